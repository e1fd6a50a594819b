// resources: saves the images among a module's resources, or lists them.
#pragma once

#include <string>

#include "cli/common_options.h"
#include "cli/resource_options.h"

namespace cli {

// The exit status.
int RunResources(const std::string& module, const CommonOptions& common,
                 const ResourceOptions& options);

}  // namespace cli
