/*
 * Runs the scan command. Each input is classified and checked before anything is made; then the
 * output base and run settings are prepared, folders are listed, named files are added as entries,
 * and all entries are carved in one pass under the process stop token. Afterwards the stats become
 * a summary and the run's report is finished, with the gallery step after it. The status is 130
 * when interrupted, and 0 only when nothing was skipped, faulted or left unwritten and both the
 * report and gallery steps returned true.
 */
#include "cli/scan_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/evidence/evidence_source.h"
#include "cli/carving_run.h"
#include "cli/gallery_runner.h"
#include "cli/process.h"
#include "cli/summary.h"
#include "commands/folder_scan.h"

namespace cli {

int RunScan(const std::vector<std::string>& inputs, const CommonOptions& common,
            const ExaminerOptions& ex, const std::string& commandLine) {
  std::vector<InputClass> kinds;
  for (const std::string& input : inputs) {
    kinds.push_back(ClassifyInput(input));
    // A refused input, or a folder without read and search permission, ends the run before the
    // base is created.
    if (kinds.back().kind == InputKind::kRefused) {
      return Fail("cannot open '" + input + "': " + kinds.back().reason);
    }
    if (kinds.back().kind == InputKind::kFolder && ::access(input.c_str(), R_OK | X_OK) != 0) {
      return Fail("cannot read folder '" + input + "': " + std::strerror(errno));
    }
  }
  // Selections apply to media only, so any folder among the inputs ends the run with the usage
  // status.
  if (ex.selects()) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (kinds[i].kind != InputKind::kFolder) continue;
      std::fprintf(stderr,
                   "picsifter: --unallocated and --ranges select of media named as inputs, and "
                   "'%s' is a folder (see picsifter scan --help)\n",
                   inputs[i].c_str());
      return kExitUsage;
    }
  }
  std::string error;
  if (!MakeBase(common.base, &error)) return Fail(error);
  RunSettings settings;
  if (!MakeSettings(ex, common, commandLine, inputs, settings)) return kExitUsage;

  StopToken& stop = ProcessStop();
  const auto start = std::chrono::steady_clock::now();
  CarvingRun run(settings);
  FolderScan scan(run.sink, CString(common.base), run.ledger, &stop);
  const auto pool = MakePool(common);
  scan.SetCarveOptions({pool.get(), common.shardSize, &stop, run.display.walked(), common.rules});
  scan.SetSelection(settings.selection);
  // From here on, a first Ctrl-C raises the shared token instead of ending the process, before
  // Prepare and the listing begin.
  StopOnInterrupt();
  if (scan.Prepare() != FolderScanResult::kDone) return Fail(scan.error());
  // Files named are carved where they stand among the inputs; folders are walked.
  std::vector<ScanEntry> entries;
  ListedFiles listedFiles;  // a file reached by several paths is carved once
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    if (kinds[i].kind == InputKind::kFolder) {
      if (scan.IsOutputFolder(CString(input))) {
        return Fail("'" + input + "' is the output folder itself; pick another base with -o");
      }
      std::vector<ScanEntry> listed = scan.List(CString(input), &listedFiles);
      entries.insert(entries.end(), std::make_move_iterator(listed.begin()),
                     std::make_move_iterator(listed.end()));
    } else {
      struct stat st {};
      const std::string* first = nullptr;
      // A regular file already reached through another input is entered with size 0 and a text
      // naming its first path, so it adds nothing to the total; other named inputs take their
      // known size.
      if (kinds[i].kind == InputKind::kRegularFile && ::stat(input.c_str(), &st) == 0) {
        first = listedFiles.Seen(st.st_dev, st.st_ino, input);
      }
      if (first != nullptr) {
        entries.push_back({CString(input), 0, SameFileText(*first), true, true});
      } else {
        // Named inputs are read as evidence: a device, EWF media, standard input.
        entries.push_back({CString(input), KnownInputSize(input), {}, true});
      }
    }
  }
  uint64_t total = 0;
  for (const ScanEntry& entry : entries) total += entry.size;
  // Of selected runs the total is not known ahead: bytes and rate are shown.
  run.display.StartDisplay(settings.selection.any() ? 0 : total);
  scan.Carve(entries);

  const FolderScanStats& stats = scan.stats();
  RunSummary summary = SummaryOf(stats);
  summary.folder = scan.imagesFolder();
  const bool interrupted = stop.Requested();
  // A stop inside a file names the file and the byte offset, e.g. "disk.img at offset 4096"; a
  // stop between files says only that.
  if (stats.stoppedInFile) {
    summary.stoppedAt = stats.stoppedAt.str() + " at offset " + std::to_string(stats.stoppedOffset);
  } else if (interrupted) {
    summary.stoppedAt = "between files";
  }
  const bool reported = run.Finish(summary.stoppedAt);
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!common.quiet) PrintSummary(ex.json ? stderr : stdout, summary, run.ledger, run.record);
  const bool stopped = ProcessStop().Requested();
  // Once stopped, GalleryAfterRun is not called and the gallery counts as done.
  const bool gallery = stopped || GalleryAfterRun(ex, common, run.record);
  if (interrupted) {
    Fail("interrupted; every image written is complete");
    return kExitInterrupted;
  }
  return stats.skipped == 0 && stats.faulted == 0 && stats.notWritten == 0 && reported && gallery
             ? kExitOk
             : kExitIncomplete;
}

}  // namespace cli
