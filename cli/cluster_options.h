// Carving on a cluster (commands/cluster.h): the plan, shard and commit commands and their
// options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/common_options.h"
#include "cli/examiner_options.h"

namespace cli {

struct ClusterArgs {
  std::vector<std::string> inputs;
  uint32_t tasks = 0;
  uint32_t task = 0;
  unsigned taskJobs = 1;  // a scheduler gives a task one CPU unless asked for more
  CLI::App* plan = nullptr;
  CLI::App* shard = nullptr;
  CLI::App* commit = nullptr;
};

void AddClusterCommands(CLI::App& app, ClusterArgs& args, CommonOptions& common,
                        ExaminerOptions& examiner);

}  // namespace cli
