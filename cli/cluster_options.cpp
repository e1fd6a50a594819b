/*
 * Registers the three cluster subcommands. plan takes the inputs, the common options and its own
 * shard size and task count. shard and commit take the base folder as a positional argument
 * instead of -o. commit also adds the examiner options.
 */
#include "cli/cluster_options.h"

#include <CLI/CLI.hpp>

#include "commands/cluster.h"

namespace cli {

void AddClusterCommands(CLI::App& app, ClusterArgs& args, CommonOptions& common,
                        ExaminerOptions& examiner) {
  args.plan = app.add_subcommand(
      "plan", "List INPUTs in the scan's order and cut them into tasks under BASE/" +
                  std::string(kClusterFolder) + "/; prints the number of tasks");
  args.plan->add_option("INPUT", args.inputs, "Folders (or files), carved in this order")
      ->required();
  AddCommon(args.plan, common);
  args.plan
      ->add_option("--shard-size", common.shardSize,
                   "Files are cut into shards of this size (default 16M; k, M and G suffixes)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(kMinShardSize, kMaxShardSize));
  args.plan
      ->add_option("--tasks", args.tasks,
                   "Tasks to group the shards into (default: one per " +
                       std::to_string(kShardsPerTask) + " shards, at most " +
                       std::to_string(kDefaultMaxTasks) + ")")
      ->check(CLI::Range(1u, kMaxTasks));

  args.shard = app.add_subcommand("shard", "Carve task K of the plan in BASE (K from 0)");
  args.shard->add_option("BASE", common.base, "The base folder given to plan")->required();
  args.shard->add_option("K", args.task, "The task's number")->required();
  args.shard->add_flag("-q,--quiet", common.quiet, "Show nothing while running");
  // Its own thread count, bound to taskJobs rather than to the -j of scan and file.
  args.shard->add_option("-j,--jobs", args.taskJobs, "Threads that walk the task's shards")
      ->check(CLI::Range(1u, 1024u));

  args.commit = app.add_subcommand(
      "commit", "Join the finished tasks in BASE into BASE/Images/, as scan would have written");
  args.commit->add_option("BASE", common.base, "The base folder given to plan")->required();
  args.commit->add_flag("-q,--quiet", common.quiet, "Show nothing while running");
  AddExaminer(args.commit, examiner);
}

}  // namespace cli
