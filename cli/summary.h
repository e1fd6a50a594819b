// The lines a command ends with: the counts of a carving run (scan, file, commit), of a commit
// done before, and of a module's resources.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "carve/run_ledger.h"
#include "commands/cluster.h"
#include "commands/folder_scan.h"
#include "commands/module_resources.h"
#include "commands/run_record.h"

namespace cli {

// The end of a scan, file or commit run: the same fields for each.
struct RunSummary {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t skipped = 0;
  uint64_t noted = 0;    // entries left alone by design
  uint64_t faulted = 0;  // files carved whose bytes were not all the input's
  uint64_t notWritten = 0;
  std::string stoppedAt;  // "FILE at offset N", when stopped
  CString folder;
  double seconds = 0;
};

// The counts of a folder scan's (or a cluster commit's) files.
RunSummary SummaryOf(const FolderScanStats& stats);

// The counts every carving command ends with.
void PrintScanCounts(std::FILE* out, const RunLedger& ledger, uint64_t files, uint64_t bytes,
                     uint64_t skipped, uint64_t notWritten);

// What the walks refused: the total, how many had sound headers (reported: the report lists
// them), and a line per kind with its reasons.
void PrintRefusals(std::FILE* out, const RefusalTally& refusals, bool reported);

// The counts, what the record left out, where the run stopped, the output, the report and the
// time.
void PrintSummary(std::FILE* out, const RunSummary& s, const RunLedger& ledger,
                  const RunRecord& record);

// What an earlier commit wrote, from its record, when commit is asked again.
void PrintAlreadyCommitted(std::FILE* out, const CommitOutcome& commit);

// The resources command's counts. writing: false for a listing alone, which says where the
// output would go.
void PrintResourceSummary(std::FILE* out, const ModuleResourcesStats& stats,
                          const RunLedger& ledger, bool icons, bool writing,
                          const CString& moduleFolder);

}  // namespace cli
