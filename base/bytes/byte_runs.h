// Runs of a medium's bytes to carve, handed out one at a time in ascending order, so a list of
// millions of extents never has to be held whole.
#pragma once

#include <cstdint>

struct ByteRun {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t end() const { return offset + length; }
  friend bool operator==(const ByteRun&, const ByteRun&) = default;
};

class ByteRuns {
 public:
  virtual ~ByteRuns() = default;
  // The next run: after the previous one's end, never touching it (runs that touch are one
  // run), never empty. False at the end, or once the source failed (see its own error).
  virtual bool Next(ByteRun& run) = 0;
};
