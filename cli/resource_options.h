// The resources command: the module, what to do with its resources, and the common options.
#pragma once

#include <string>

#include "cli/common_options.h"

namespace cli {

struct ResourceOptions {
  bool list = false;
  bool save = false;  // with list: save as well
  bool icons = false;
};

struct ResourceArgs {
  CLI::App* command = nullptr;
  std::string module;
  ResourceOptions options;
};

void AddResourceCommand(CLI::App& app, ResourceArgs& args, CommonOptions& common);

}  // namespace cli
