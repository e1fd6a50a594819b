#include "cli/carving_run.h"

#include <cstdio>
#include <utility>

namespace cli {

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
  settings.listLines = ex.list && !ex.json;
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

CarvingRun::CarvingRun(const RunSettings& settings)
    : display(settings.display, stderr, ledger),
      record(
          settings.record, [](const std::string& line) { std::fputs(line.c_str(), stdout); },
          [this](const std::string& text) { display.Say(text); }),
      sink(record, display) {}

bool CarvingRun::Finish(const std::string& stoppedAt) {
  const bool reported = record.Finish(stoppedAt);
  display.Finish();
  return reported;
}

}  // namespace cli
