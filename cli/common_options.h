// The options the commands share: the output base, quiet and debug; and for the commands that
// carve, -j, --shard-size and --rules.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

#include "carve/carve_buffer.h"

namespace CLI {
class App;
}

namespace cli {

struct CommonOptions {
  std::string base = ".";
  bool quiet = false;
  bool debug = false;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  uint64_t shardSize = CarveOptions{}.shardSize;
  // The command line carves every variant the reference decoders read unless told otherwise.
  RuleSet rules = RuleSet::kComplete;
};

// -o, -q and --debug.
void AddCommon(CLI::App* cmd, CommonOptions& common);
// -j and --shard-size, for the commands that carve.
void AddCarving(CLI::App* cmd, CommonOptions& common);
// --rules, for the commands that choose what is carved (scan, file, plan).
void AddRules(CLI::App* cmd, CommonOptions& common);

}  // namespace cli
