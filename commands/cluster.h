// The folder scan spread over the jobs of a scheduler, with exactly the output of one machine.
// Three steps share BASE on storage every job can reach:
//   plan    lists the scan's files (the scan's order), cuts them into shards and groups the
//           shards into tasks, in BASE/picsifter-cluster/plan;
//   task K  walks each of its shards (measuring to the end of the file, as the engine's shards
//           do), keeps the images it found under their source and offset, and records the
//           walks; everything appears at once as BASE/picsifter-cluster/tasks/K/ when whole;
//   commit  checks the walks against the inputs, joins them in walk order as the engine joins
//           its shards (measuring again where the join must), numbers after what BASE/Images/
//           holds and writes each image from the input.
// A task may run on any node, in any order, more than once; the commit refuses while a task is
// missing, and a second commit changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/afx/cstring.h"
#include "commands/cluster_files.h"
#include "commands/folder_scan.h"
#include "commands/status_sink.h"

class RunLedger;
class WorkerPool;

// The folder inside BASE that holds the plan, the tasks' results and the commit's record.
inline constexpr char kClusterFolder[] = "picsifter-cluster";

struct PlanOptions {
  uint64_t shardSize = kDefaultShardSize;
  uint32_t tasks = 0;  // 0: one task per kShardsPerTask shards, at most kDefaultMaxTasks
  RuleSet rules = RuleSet::kDialog;  // what every task and the commit carve
};
inline constexpr uint32_t kShardsPerTask = 4;
inline constexpr uint32_t kDefaultMaxTasks = 1000;  // Slurm's default array size limit is 1001

struct PlanOutcome {
  bool ok = false;
  std::string error;
  ClusterPlan plan;
  uint64_t bytes = 0;  // of the files to carve
};

// Lists inputs (folders, or single files) in the order given, each folder in the scan's order
// without BASE/Images/, and writes the plan. Refused when BASE already holds a plan.
PlanOutcome PlanCluster(const std::vector<CString>& inputs, const CString& base,
                        const PlanOptions& options);

struct TaskOutcome {
  bool ok = false;
  bool alreadyDone = false;  // an earlier run finished the task: nothing was done
  std::string error;
  uint64_t shards = 0;
  uint64_t images = 0;
  uint64_t notStored = 0;  // images whose bytes could not be kept (the commit writes them)
};

// Walks task's shards (on pool's workers when given) and publishes its result.
// imageKept, when given, is told after each image the task kept, with the count of images so far
// (a test stops the task there, as a node that fails).
TaskOutcome RunClusterTask(const CString& base, uint32_t task, WorkerPool* pool, StatusSink& sink,
                           const std::function<void(uint64_t images)>& imageKept = {});

enum class CommitResult {
  kDone,
  kAlreadyDone,  // an earlier commit finished: record tells what it wrote; nothing was done
  kRefused,      // nothing written: see error, missing and changed
};

struct CommitOutcome {
  CommitResult result = CommitResult::kRefused;
  std::string error;
  std::vector<uint32_t> missing;     // tasks not finished
  std::vector<std::string> changed;  // files whose size or time differ from the plan's
  FolderScanStats stats;
  CString imagesFolder;
  CommitRecord record;
  int status = 0;  // the exit status the scan would give: 1 when an image was not written
  // Told to stop before the end: no record was written (refused: nothing was written).
  bool stopped = false;
};

// The plan in BASE, read and checked; nothing with the reason.
std::optional<ClusterPlan> LoadClusterPlan(const CString& base, std::string* error);

// Joins the tasks' results into BASE/Images/, numbered and counted in ledger, and records that it
// did. Nothing BASE holds is taken on trust, as others may write there: the plan, the results
// and the markers are read only when they are this user's own files that nobody else may write,
// the plan names only files inside its inputs, every image a result lists is measured again at
// its offset in the input, and every copy a task kept must hold exactly the input's bytes;
// anything else refuses the commit before it writes, naming the file. Each image is then written
// from the input's bytes, as the scan writes it.
// A stop requested ends the commit before its next file, or inside one at the join's next step:
// the images written are whole, and the commit is then an interrupted one (its mark stays).
// checked, when given, is told once everything is checked, before anything is written (a test
// changes BASE there).
CommitOutcome CommitCluster(const CString& base, StatusSink& sink, RunLedger& ledger,
                            const StopToken* stop = nullptr,
                            const std::function<void()>& checked = {});
