/*
 * Adds options shared by several subcommands. AddCommon adds the output base and the quiet and
 * debug flags. AddCarving adds the thread count and shard size, which CLI11 checks as they are
 * parsed.
 */
#include "cli/common_options.h"

#include <CLI/CLI.hpp>

namespace cli {

void AddCommon(CLI::App* cmd, CommonOptions& common) {
  cmd->add_option("-o,--output", common.base,
                  "Base folder for the output, made with its parents when missing (default: .)");
  cmd->add_flag("-q,--quiet", common.quiet, "Show nothing while running");
  cmd->add_flag("--debug", common.debug, "Print the diagnostic texts to standard error");
}

void AddCarving(CLI::App* cmd, CommonOptions& common) {
  cmd->add_option("-j,--jobs", common.jobs,
                  "Threads that carve (default: the machine's cores); the output is the same "
                  "at any number, and -j 1 is the one-thread walk")
      ->check(CLI::Range(1u, 1024u));
  // k, M and G are powers of 1024 here, so 16M is 16777216 bytes, checked against the shard limits
  // after conversion.
  cmd->add_option("--shard-size", common.shardSize,
                  "Files larger than this are cut into pieces of this size carved at once "
                  "(default 16M; k, M and G suffixes)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(kMinShardSize, kMaxShardSize));
}

}  // namespace cli
