// Carving on a cluster (commands/cluster.h): plan cuts the inputs into tasks, shard carves one,
// commit joins them into BASE/Images/ as scan would have written them.
#pragma once

#include <string>

#include "cli/cluster_options.h"
#include "cli/common_options.h"
#include "cli/examiner_options.h"

namespace cli {

// Each gives the exit status.
int RunPlan(const ClusterArgs& args, const CommonOptions& common);
int RunShard(const ClusterArgs& args, const CommonOptions& common);
int RunCommit(const CommonOptions& common, const ExaminerOptions& ex,
              const std::string& commandLine);

}  // namespace cli
