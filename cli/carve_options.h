// The scan and file commands: what they carve, and the common, carving and examiner options.
#pragma once

#include <string>
#include <vector>

#include "cli/common_options.h"
#include "cli/examiner_options.h"

namespace cli {

struct ScanArgs {
  CLI::App* command = nullptr;
  std::vector<std::string> inputs;
};

struct FileArgs {
  CLI::App* command = nullptr;
  std::string file;
};

void AddScanCommand(CLI::App& app, ScanArgs& args, CommonOptions& common, ExaminerOptions& ex);
void AddFileCommand(CLI::App& app, FileArgs& args, CommonOptions& common, ExaminerOptions& ex);

}  // namespace cli
