/*
 * Turns parsed options into the settings of a carving run, builds the optional worker pool, and
 * wires a run's ledger, display, record and sink together. MakeSettings checks the digest and kind
 * lists and reads --ranges, printing any problem on standard error and returning false. CarvingRun
 * sends JSON lines to standard output and messages through the display.
 */
#include "cli/carving_run.h"

#include <cstdio>
#include <fstream>
#include <utility>

#include "base/evidence/range_list.h"

namespace cli {

namespace {

// The ranges of --ranges (and its unit and offset), sorted and joined; false with the reason.
bool ReadRanges(const ExaminerOptions& ex, MediumSelection& selection, std::string* error) {
  RangeList list(ex.rangeUnit, ex.rangeOffset);
  // Callers pass only a non-empty ranges text, so front() has a character. A leading @ names a
  // file of ranges; anything else is the list itself.
  if (ex.ranges.front() == '@') {
    const std::string path = ex.ranges.substr(1);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      *error = "cannot read the ranges file '" + path + "'";
      return false;
    }
    if (!list.ParseFile(in, path, error)) return false;
  } else if (!list.ParseList(ex.ranges, error)) {
    return false;
  }
  // Held through a shared_ptr to const, so copies of the selection share one vector of runs.
  selection.ranges = std::make_shared<const std::vector<ByteRun>>(list.Runs());
  return true;
}

}  // namespace

bool MakeSettings(const ExaminerOptions& ex, const CommonOptions& common,
                  const std::string& commandLine, std::vector<std::string> sources,
                  RunSettings& run) {
  run.display.quiet = common.quiet;
  run.display.verbose = ex.verbose;
  RecordSettings& settings = run.record;
  settings.json = ex.json;
  settings.report = !ex.noReport;
  settings.digests = ParseDigestKinds(ex.hashes);
  if (settings.digests == 0) {
    std::fprintf(stderr, "picsifter: --hash takes md5, sha1 and sha256, not '%s'\n",
                 ex.hashes.c_str());
    return false;
  }
  // An empty -t leaves the selection's default kinds in place.
  if (!ex.types.empty()) {
    settings.selection.kinds = ImageSelection::ParseKinds(ex.types);
    if (settings.selection.kinds == 0) {
      std::fprintf(stderr, "picsifter: -t takes the kinds %s, not '%s'\n", ImageKindList().c_str(),
                   ex.types.c_str());
      return false;
    }
  }
  settings.selection.minSize = ex.minSize;
  settings.selection.maxSize = ex.maxSize;
  settings.selection.dedupe = ex.dedupe;
  settings.selection.listOnly = ex.list;
  // Plain list lines are printed only when JSON lines are not.
  settings.listLines = ex.list && !ex.json;
  run.selection.unallocated = ex.unallocated;
  if (!ex.ranges.empty()) {
    std::string error;
    if (!ReadRanges(ex, run.selection, &error)) {
      std::fprintf(stderr, "picsifter: --ranges: %s\n", error.c_str());
      return false;
    }
  }
  // Taken after the ranges are read, so the record holds the text of the ranges actually chosen.
  settings.ranges = run.selection.Text();
  settings.rules = common.rules;
  settings.commandLine = commandLine;
  settings.caseName = ex.caseName;
  settings.examiner = ex.examiner;
  settings.notes = ex.notes;
  settings.sources = std::move(sources);
  return true;
}

std::unique_ptr<WorkerPool> MakePool(const CommonOptions& common) {
  return common.jobs > 1 ? std::make_unique<WorkerPool>(common.jobs) : nullptr;
}

// Members are built in declaration order: the display takes the ledger, the record sends messages
// through the display, and the sink takes both, so that order must stay.
CarvingRun::CarvingRun(const RunSettings& settings)
    : display(settings.display, stderr, ledger),
      record(
          settings.record, [](const std::string& line) { std::fputs(line.c_str(), stdout); },
          [this](const std::string& text) { display.Say(text); }),
      sink(record, display) {}

bool CarvingRun::Finish(const std::string& stoppedAt) {
  // The record ends first, while the display still exists to show a failure to write the report.
  const bool reported = record.Finish(stoppedAt);
  display.Finish();
  return reported;
}

}  // namespace cli
