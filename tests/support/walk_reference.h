// The one-thread walk written as plainly as it can be, to hold the engine's walks against, and
// the same walk rebuilt from shards that start at the given cut points.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "carve/walk.h"

// Images whose write fails (the walk then re-enters one byte behind a PNG's start).
using WriteFails = std::function<bool(const FoundImage&)>;

// The images the carving loop keeps, in order: at each position, measure; an image moves the
// walk behind it (a failed PNG by one byte, and is not kept), anything else by one byte.
std::vector<FoundImage> ReferenceWalk(const uint8_t* data, uint64_t size,
                                      const WriteFails& fails = {});

// The shards [cuts[i], cuts[i + 1]) walked one after another, then joined.
std::vector<FoundImage> JoinedWalk(const uint8_t* data, uint64_t size, std::vector<uint64_t> cuts,
                                   const WriteFails& fails = {});
