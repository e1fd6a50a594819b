// file: carves one file (also a device, EWF evidence or standard input) into
// BASE/<file name>/Images/.
#pragma once

#include <string>

#include "cli/common_options.h"
#include "cli/examiner_options.h"

namespace cli {

// The exit status.
int RunFile(const std::string& path, const CommonOptions& common, const ExaminerOptions& ex,
            const std::string& commandLine);

}  // namespace cli
