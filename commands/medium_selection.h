// What of a named medium is carved: all of it, the ranges an examiner gives, or its unallocated
// space as sleuthkit reads it. Either way the walk keeps to the runs, an image never reaches
// across a gap, and every offset told is the medium's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/afx/input_view.h"
#include "base/bytes/byte_runs.h"
#include "carve/carve_buffer.h"

struct MediumSelection {
  bool unallocated = false;
  // The ranges given, sorted and joined; null: none given.
  std::shared_ptr<const std::vector<ByteRun>> ranges;

  bool any() const { return unallocated || ranges != nullptr; }
  // For the report: "unallocated", or the ranges in bytes, END inclusive ("0-511,4096-8191"),
  // the first thousand of them, then how many more.
  std::string Text() const;
};

struct SelectedCarve {
  CarveOutcome outcome;
  uint64_t walked = 0;   // bytes of the runs walked
  std::string refused;   // the medium cannot be read as asked (no file system): nothing carved
  std::string cutShort;  // sleuthkit failed while it listed the blocks: the rest not carved
  std::vector<std::string> notes;  // partitions passed over, ranges past the end
};

// Carves the runs selection picks of medium.
SelectedCarve CarveSelected(const InputView& medium, const MediumSelection& selection,
                            const OutputFolder& folder, RunLedger& ledger, CarveObserver* observer,
                            const CarveOptions& options);
