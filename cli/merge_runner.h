// merge: writes files one after the other to BASE/append_images.dat.
#pragma once

#include <string>
#include <vector>

#include "cli/common_options.h"

namespace cli {

// The exit status.
int RunMerge(const std::vector<std::string>& files, const CommonOptions& common);

}  // namespace cli
