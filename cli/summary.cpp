/*
 * Prints the end-of-run summaries: PrintSummary for scans, PrintAlreadyCommitted for a commit
 * reported as already committed, and PrintResourceSummary for the resources command. Each prints
 * one "label: value" line per count; optional lines appear only when their count is nonzero or
 * their option was set. PrintScanCounts and PrintRefusals are shared building blocks, and
 * SummaryOf copies a scan's stats into the RunSummary that the caller completes with the folder,
 * the stop point and the time.
 */
#include "cli/summary.h"

#include "cli/run_display.h"

namespace cli {

namespace {

// The counts of images written, and of those found but not written (each reported on its own).
void PrintImageCounts(std::FILE* out, const RunLedger& ledger, uint64_t notWritten) {
  std::fprintf(out, "images: %s\n", ledger.CountList().c_str());
  if (notWritten > 0) {
    std::fprintf(out, "not written: %llu\n", static_cast<unsigned long long>(notWritten));
  }
}

}  // namespace

// Only the counts are copied; folder, stoppedAt and seconds keep their defaults for the caller to
// set.
RunSummary SummaryOf(const FolderScanStats& stats) {
  RunSummary summary;
  summary.files = stats.files;
  summary.bytes = stats.bytes;
  summary.skipped = stats.skipped;
  summary.noted = stats.noted;
  summary.faulted = stats.faulted;
  summary.notWritten = stats.notWritten;
  return summary;
}

void PrintScanCounts(std::FILE* out, const RunLedger& ledger, uint64_t files, uint64_t bytes,
                     uint64_t skipped, uint64_t notWritten) {
  // Bytes print both exact and in binary units, e.g. "1536 bytes, 1.5 KiB".
  std::fprintf(out, "files scanned: %llu (%llu bytes, %s), skipped: %llu\n",
               static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes),
               HumanSize(bytes).c_str(), static_cast<unsigned long long>(skipped));
  PrintImageCounts(out, ledger, notWritten);
}

void PrintRefusals(std::FILE* out, const RefusalTally& refusals, bool reported) {
  // Nothing at all is printed when no candidate was refused.
  if (refusals.total() == 0) return;
  std::fprintf(out, "refused: %llu candidates, %llu with sound headers%s\n",
               static_cast<unsigned long long>(refusals.total()),
               static_cast<unsigned long long>(refusals.sound()),
               refusals.sound() > 0 && reported ? " (their offsets in the report)" : "");
  // One indented row per format with refusals, listing each nonzero reason with its count, e.g.
  // "<ext> 5: <reason> 3, <reason> 2".
  for (const ImageFormatFacts& row : kImageFormats) {
    if (refusals.count(row.kind) == 0) continue;
    std::string reasons;
    for (int r = 0; r < kRefusalCount; ++r) {
      const uint64_t n = refusals.count(row.kind, static_cast<Refusal>(r));
      if (n == 0) continue;
      reasons += (reasons.empty() ? "" : ", ") + ReasonText(static_cast<Refusal>(r)) + " " +
                 std::to_string(n);
    }
    std::fprintf(out, "  %s %llu: %s\n", row.extension,
                 static_cast<unsigned long long>(refusals.count(row.kind)), reasons.c_str());
  }
}

void PrintSummary(std::FILE* out, const RunSummary& s, const RunLedger& ledger,
                  const RunRecord& record) {
  PrintScanCounts(out, ledger, s.files, s.bytes, s.skipped, s.notWritten);
  if (s.noted > 0) {
    std::fprintf(out,
                 "passed over by design: %llu (links to folders, FIFOs, devices, files met again; "
                 "-v names each)\n",
                 static_cast<unsigned long long>(s.noted));
  }
  if (s.faulted > 0) {
    std::fprintf(out, "faults: %llu (files carved as read whose bytes were not all the input's)\n",
                 static_cast<unsigned long long>(s.faulted));
  }
  // The listed, left-out and copy lines depend on the selection the record ran with, not on the
  // counts, so a zero still prints when the option was on.
  const ImageSelection& selection = record.settings().selection;
  if (selection.listOnly) {
    std::fprintf(out, "listed: %llu\n", static_cast<unsigned long long>(record.listed()));
  }
  if (selection.Filters()) {
    std::fprintf(out, "left out by kind or size: %llu\n",
                 static_cast<unsigned long long>(record.filtered()));
  }
  if (selection.dedupe) {
    std::fprintf(out, "copies not written: %llu\n",
                 static_cast<unsigned long long>(record.duplicates()));
  }
  PrintRefusals(out, record.refusals(), !record.reportPath().empty());
  if (!s.stoppedAt.empty()) std::fprintf(out, "stopped: %s\n", s.stoppedAt.c_str());
  std::fprintf(out, "output: %s\n", s.folder.c_str());
  if (!record.reportPath().empty()) {
    std::fprintf(out, "report: %s\n", record.reportPath().c_str());
  }
  // A zero duration shows a rate of 0 B/s instead of dividing by zero.
  const double rate = s.seconds > 0 ? static_cast<double>(s.bytes) / s.seconds : 0;
  std::fprintf(out, "time: %.3f s (%s/s)\n", s.seconds,
               HumanSize(static_cast<uint64_t>(rate)).c_str());
}

void PrintAlreadyCommitted(std::FILE* out, const CommitOutcome& commit) {
  const CommitRecord& r = commit.record;
  std::fprintf(out, "already committed: %zu images written from image number %lld on\n",
               r.images.size(), static_cast<long long>(r.first));
  std::fprintf(out, "files scanned: %llu (%llu bytes, %s), skipped: %llu\n",
               static_cast<unsigned long long>(r.files), static_cast<unsigned long long>(r.bytes),
               HumanSize(r.bytes).c_str(), static_cast<unsigned long long>(r.skipped));
  std::string counts;
  // Each row of the record's counts is named by the kImageFormats entry at the same index, and
  // zeros are included, e.g. "<ext> 3, <ext> 0".
  for (size_t k = 0; k < r.counts.size(); ++k) {
    counts += std::string(counts.empty() ? "" : ", ") + kImageFormats[k].extension + " " +
              std::to_string(r.counts.row(k));
  }
  std::fprintf(out, "images: %s\n", counts.c_str());
  if (r.notWritten > 0) {
    std::fprintf(out, "not written: %llu\n", static_cast<unsigned long long>(r.notWritten));
  }
  std::fprintf(out, "output: %s\n", commit.imagesFolder.c_str());
}

void PrintResourceSummary(std::FILE* out, const ModuleResourcesStats& stats,
                          const RunLedger& ledger, bool icons, bool writing,
                          const CString& moduleFolder) {
  std::fprintf(out, "resource types: %u, resources: %u, skipped: %u, not written: %u\n",
               stats.types, stats.resources, stats.skipped, stats.notWritten);
  if (stats.renamed > 0) std::fprintf(out, "renamed to keep names distinct: %u\n", stats.renamed);
  std::fprintf(out, "images: %s\n", ledger.CountList().c_str());
  // Icon images of plain DIB data are pictures the counts above leave out.
  if (stats.iconImages > 0) {
    std::fprintf(out, "not an image: %u icon and cursor images of plain DIB data%s\n",
                 stats.iconImages,
                 icons ? "" : " (--icons rebuilds their groups as .ico and .cur files)");
  }
  if (icons) {
    std::fprintf(out, "icon files: %u, groups not rebuilt: %u, group entries skipped: %u\n",
                 stats.iconFiles, stats.iconGroupsNotRebuilt, stats.iconEntriesSkipped);
  }
  // A listing without --save writes nothing, so the folder is shown only as where the output would
  // go.
  if (writing) {
    std::fprintf(out, "output: %s\n", moduleFolder.c_str());
  } else {
    std::fprintf(out, "nothing written (--list without --save); output would go to: %s\n",
                 moduleFolder.c_str());
  }
}

}  // namespace cli
