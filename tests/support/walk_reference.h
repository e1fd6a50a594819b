// The one-thread walk written as plainly as it can be, to hold the engine's walks against, and
// the same walk rebuilt from shards that start at the given cut points.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "carve/walk.h"

// Images whose write fails (the walk then re-enters one byte behind a PNG's start).
using WriteFails = std::function<bool(const FoundImage&)>;

// The images the carving loop keeps, in order: at each position, measure; an image moves the
// walk behind it (a failed PNG by one byte, and is not kept), anything else by one byte.
// refusals (when given) gets every candidate refused, in walk order.
std::vector<FoundImage> ReferenceWalk(const uint8_t* data, uint64_t size,
                                      const WriteFails& fails = {},
                                      RuleSet rules = RuleSet::kDialog,
                                      std::vector<RefusedCandidate>* refusals = nullptr);

// The shards [cuts[i], cuts[i + 1]) walked one after another, then joined; refusals as above.
std::vector<FoundImage> JoinedWalk(const uint8_t* data, uint64_t size, std::vector<uint64_t> cuts,
                                   const WriteFails& fails = {}, RuleSet rules = RuleSet::kDialog,
                                   std::vector<RefusedCandidate>* refusals = nullptr);

// One step of a run as the reference walk has it, in walk order: an image kept, or a PNG whose
// write failed (reported under the number it would have had, which is given back).
struct ReferenceStep {
  FoundImage image;
  int32_t number = 0;
  bool pngFailed = false;
  bool written = false;  // a file with its bytes is left (not empty, not over the size limit)
  std::string name;      // image_NNN.<ext>
};

// The steps of a run over data that numbers from next (advanced past the numbers taken), where
// a file larger than sizeLimit bytes cannot be written: such a PNG is not kept and the walk
// re-enters one byte behind its start; any other kind keeps its number as a gap.
std::vector<ReferenceStep> ReferenceRun(const uint8_t* data, uint64_t size, uint64_t sizeLimit,
                                        int32_t& next);
