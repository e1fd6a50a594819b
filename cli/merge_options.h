// The merge command: the files to append, and the common options.
#pragma once

#include <string>
#include <vector>

#include "cli/common_options.h"

namespace cli {

struct MergeArgs {
  CLI::App* command = nullptr;
  std::vector<std::string> files;
};

void AddMergeCommand(CLI::App& app, MergeArgs& args, CommonOptions& common);

}  // namespace cli
