// scan: carves every file under each folder named, and each file named, into BASE/Images/.
#pragma once

#include <string>
#include <vector>

#include "cli/common_options.h"
#include "cli/examiner_options.h"

namespace cli {

// The exit status.
int RunScan(const std::vector<std::string>& inputs, const CommonOptions& common,
            const ExaminerOptions& ex, const std::string& commandLine);

}  // namespace cli
