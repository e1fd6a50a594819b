// The verify command: a run's report checked against its sources and images.
#pragma once

#include <string>

#include "cli/common_options.h"

namespace CLI {
class App;
}

namespace cli {

struct VerifyArgs {
  CLI::App* command = nullptr;
  std::string report;
};

void AddVerifyCommand(CLI::App& app, VerifyArgs& args, CommonOptions& common);

// picsifter verify REPORT: the exit status.
int RunVerify(const std::string& report, const CommonOptions& common);

}  // namespace cli
