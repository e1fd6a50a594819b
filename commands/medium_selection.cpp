/*
 * Formats a selection for the report and carves the runs it picks: unallocated space is read
 * through UnallocatedRuns, and otherwise the given ranges go through ListedRuns, bounded by the
 * medium's size. Both paths hand their runs to CarveRuns with the caller's options minus the
 * walked pointer, and the walked byte count lands in the result.
 */
#include "commands/medium_selection.h"

#include "base/evidence/range_list.h"
#include "base/evidence/unallocated.h"

namespace {

// Ranges past this count are summed, not named; with 1200 ranges the first 1000 are named, then
// "and 200 more ranges (N bytes in all)".
constexpr size_t kRangesNamed = 1000;

}  // namespace

std::string MediumSelection::Text() const {
  if (unallocated) return "unallocated";
  if (ranges == nullptr) return {};
  std::string text;
  uint64_t bytes = 0;
  for (size_t i = 0; i < ranges->size(); ++i) {
    const ByteRun& run = (*ranges)[i];
    bytes += run.length;
    if (i < kRangesNamed) {
      // end() is one past the last byte, so a run at offset 0 of length 512 prints "0-511".
      text +=
          (i == 0 ? "" : ",") + std::to_string(run.offset) + "-" + std::to_string(run.end() - 1);
    }
  }
  if (ranges->size() > kRangesNamed) {
    text += " and " + std::to_string(ranges->size() - kRangesNamed) + " more ranges (" +
            std::to_string(bytes) + " bytes in all)";
  }
  return text;
}

SelectedCarve CarveSelected(const InputView& medium, const MediumSelection& selection,
                            const OutputFolder& folder, RunLedger& ledger, CarveObserver* observer,
                            const CarveOptions& options) {
  SelectedCarve out;
  // Runs are walked apart and told at the medium's offsets; the display follows files, not
  // positions inside runs.
  CarveOptions used = options;
  used.walked = nullptr;
  if (selection.unallocated) {
    UnallocatedRuns runs(medium);
    if (!runs.Open(&out.refused)) return out;
    out.outcome = CarveRuns(medium, runs, folder, ledger, observer, used, &out.walked);
    out.notes = runs.notes();
    out.cutShort = runs.error();
    return out;
  }
  // Null ranges give this empty list, so no runs are carved and no bytes lie past the end.
  static const std::vector<ByteRun> kNone;
  ListedRuns runs(selection.ranges ? *selection.ranges : kNone, medium.size);
  out.outcome = CarveRuns(medium, runs, folder, ledger, observer, used, &out.walked);
  if (const uint64_t past = runs.bytesPastEnd(); past > 0) {
    out.notes.push_back(std::to_string(past) + " bytes of the ranges lie past the medium's end (" +
                        std::to_string(medium.size) + " bytes); not carved");
  }
  return out;
}
