// What scan, file and commit share: the settings their options make, and a carving run's
// ledger, display and record with the sink that feeds the last two.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "carve/run_ledger.h"
#include "carve/worker_pool.h"
#include "cli/common_options.h"
#include "cli/examiner_options.h"
#include "cli/run_display.h"
#include "commands/medium_selection.h"
#include "commands/run_record.h"

namespace cli {

// What a carving run shows and keeps.
struct RunSettings {
  DisplaySettings display;
  RecordSettings record;
  MediumSelection selection;
};

// The settings of the examiner's options; false (said on standard error) for a bad list, or
// ranges that cannot be read.
bool MakeSettings(const ExaminerOptions& ex, const CommonOptions& common,
                  const std::string& commandLine, std::vector<std::string> sources,
                  RunSettings& run);

// The workers for -j N: none for one, which walks on the calling thread.
std::unique_ptr<WorkerPool> MakePool(const CommonOptions& common);

// The display on standard error; the JSON lines on standard output.
struct CarvingRun {
  explicit CarvingRun(const RunSettings& settings);
  // Ends the record, then the display; false when the report could not be written.
  bool Finish(const std::string& stoppedAt);

  RunLedger ledger;
  RunDisplay display;
  RunRecord record;
  RecordedSink sink;
};

}  // namespace cli
