/*
 * Runs the file command. It prepares the base folder and settings, carves the one input on a
 * worker pool under a progress display, then finishes the run, prints the summary, makes the
 * gallery when asked and picks the exit status. Failures found before carving return at once. Once
 * carving has run, the summary and the gallery come before the status is chosen, so both happen
 * even when the carve ended early.
 */
#include "cli/file_runner.h"

#include <sys/stat.h>

#include <chrono>

#include "base/evidence/evidence_source.h"
#include "cli/carving_run.h"
#include "cli/gallery_runner.h"
#include "cli/process.h"
#include "cli/summary.h"
#include "commands/file_scan.h"

namespace cli {

int RunFile(const std::string& path, const CommonOptions& common, const ExaminerOptions& ex,
            const std::string& commandLine) {
  std::string error;
  if (!MakeBase(common.base, &error)) return Fail(error);
  RunSettings settings;
  if (!MakeSettings(ex, common, commandLine, {path}, settings)) return kExitUsage;
  // A file that cannot be read is this command's own error, said once below.
  settings.display.showSkipped = false;
  StopToken& stop = ProcessStop();
  const auto start = std::chrono::steady_clock::now();
  CarvingRun run(settings);
  const auto pool = MakePool(common);
  StopOnInterrupt();
  // Of selected runs the total is not known ahead: bytes and rate are shown.
  run.display.StartDisplay(settings.selection.any() ? 0 : KnownInputSize(path));
  const FileScanOutcome out =
      ScanSingleFile(run.sink, CString(path), CString(common.base), run.ledger,
                     {pool.get(), common.shardSize, &stop, run.display.walked(), common.rules},
                     settings.selection);
  // This is checked before the open failure below, so an input left unopened because of an
  // interrupt reports as interrupted, not as unreadable.
  if (!out.opened && stop.Requested()) {
    Fail("interrupted while '" + path + "' was read; nothing was carved");
    return kExitInterrupted;
  }
  if (!out.opened) return Fail("cannot open file '" + path + "': " + out.error);
  if (!out.folderReady) return Fail(out.error + "; pick another base with -o");
  // Unlike the earlier returns, this one finishes the run, with no stop point, before failing.
  if (!out.refused.empty()) {
    run.Finish({});
    return Fail("cannot carve the unallocated space of '" + path + "': " + out.refused);
  }
  RunSummary summary;
  summary.files = out.carved.outOfMemory ? 0 : 1;
  const bool ended = out.carved.stopped || out.carved.outOfMemory;
  // With a selection, the bytes walked are counted. Otherwise a stop or a lack of memory counts up
  // to the position reached, so a stop at offset 4096 gives 4096. A full run counts the input's
  // whole byte count.
  summary.bytes = settings.selection.any() ? out.walked : ended ? out.carved.position : out.bytes;
  summary.skipped = out.carved.outOfMemory ? 1 : 0;
  summary.notWritten = out.notWritten;
  summary.faulted = out.fault.none() ? 0 : 1;
  summary.folder = out.imagesFolder;
  if (out.carved.stopped) {
    summary.stoppedAt = path + " at offset " + std::to_string(out.carved.position);
  }
  const bool reported = run.Finish(summary.stoppedAt);
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!common.quiet) PrintSummary(ex.json ? stderr : stdout, summary, run.ledger, run.record);
  const bool stopped = ProcessStop().Requested();
  // A stopped run skips GalleryAfterRun through the short circuit, and the gallery counts as made.
  const bool gallery = stopped || GalleryAfterRun(ex, common, run.record);
  // The token is asked again, so an interrupt that arrives while the gallery is being made also
  // ends here.
  if (stop.Requested()) {
    Fail("interrupted; every image written is complete");
    return kExitInterrupted;
  }
  if (out.carved.outOfMemory) {
    return Fail("'" + path + "' not carved to its end: " + OutOfMemoryText(out.carved.position));
  }
  if (!out.cutShort.empty()) {
    return Fail("'" + path + "' not carved to its end: " + out.cutShort);
  }
  // The status is kExitOk only when every image was written, nothing faulted, the report was
  // finished and the gallery, if asked for, was made.
  return out.notWritten == 0 && out.fault.none() && reported && gallery ? kExitOk : kExitIncomplete;
}

}  // namespace cli
