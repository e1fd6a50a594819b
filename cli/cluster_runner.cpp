/*
 * Runs the plan, shard and commit commands, each returning an exit status. plan makes the base
 * folder and cuts the inputs into tasks. shard carves one task, with an optional worker pool, and
 * says whether it was already done. commit loads the plan, builds a carving run from the examiner
 * options and joins the finished tasks. It maps refusal, interruption and report or gallery
 * failures to exit codes.
 */
#include "cli/cluster_runner.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "carve/worker_pool.h"
#include "cli/carving_run.h"
#include "cli/gallery_runner.h"
#include "cli/process.h"
#include "cli/progress.h"
#include "cli/summary.h"
#include "commands/cluster.h"

namespace cli {

namespace {

// Skipped files, unwritten images and notes, but not the dialog's per-file texts, which
// would fill a job's log.
class JobSink : public ProgressSink {
 public:
  using ProgressSink::ProgressSink;
  void SetStatus(const CString&) override {}
};

// "0-3, 7": task numbers, runs joined.
std::string TaskList(const std::vector<uint32_t>& tasks) {
  std::string text;
  for (size_t i = 0; i < tasks.size();) {
    size_t j = i;
    while (j + 1 < tasks.size() && tasks[j + 1] == tasks[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(tasks[i]);
    if (j > i) text += "-" + std::to_string(tasks[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace

int RunPlan(const ClusterArgs& args, const CommonOptions& common) {
  if (std::string error; !MakeBase(common.base, &error)) return Fail(error);
  const std::vector<CString> inputs(args.inputs.begin(), args.inputs.end());
  const PlanOutcome out =
      PlanCluster(inputs, CString(common.base), {common.shardSize, args.tasks, common.rules});
  if (!out.ok) return Fail(out.error);
  if (!common.quiet) {
    std::printf("files: %zu (%llu bytes), shards: %zu\n", out.plan.files.size(),
                static_cast<unsigned long long>(out.bytes), out.plan.shards.size());
  }
  // The task count is printed even when quiet.
  std::printf("tasks: %u\n", out.plan.tasks);
  return kExitOk;
}

int RunShard(const ClusterArgs& args, const CommonOptions& common) {
  JobSink sink(stderr, common.quiet);
  // Only more than one job gets a pool; otherwise a null pool is passed.
  const auto pool = args.taskJobs > 1 ? std::make_unique<WorkerPool>(args.taskJobs) : nullptr;
  // A test of the command line kills the task midway, as a node that fails, through the
  // environment: the one way to reach a running binary.
  std::function<void(uint64_t)> imageKept;
  if (const char* after = std::getenv("PICSIFTER_TEST_KILL_TASK_AFTER_IMAGES")) {
    // An unparsable value reads as 0, and a limit of 0 never kills.
    const uint64_t limit = std::strtoull(after, nullptr, 10);
    imageKept = [limit](uint64_t images) {
      if (limit != 0 && images >= limit) ::raise(SIGKILL);
    };
  }
  const TaskOutcome out =
      RunClusterTask(CString(common.base), args.task, pool.get(), sink, imageKept);
  sink.Finish();
  if (!out.ok) return Fail("task " + std::to_string(args.task) + ": " + out.error);
  // Quiet prints nothing on success; failures still go through Fail above.
  if (common.quiet) {
  } else if (out.alreadyDone) {
    std::printf("task %u: already done\n", args.task);
  } else {
    std::printf("task %u: done: %llu shards, %llu images\n", args.task,
                static_cast<unsigned long long>(out.shards),
                static_cast<unsigned long long>(out.images));
  }
  return kExitOk;
}

int RunCommit(const CommonOptions& common, const ExaminerOptions& ex,
              const std::string& commandLine) {
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  const auto plan = LoadClusterPlan(CString(common.base), &error);
  if (!plan) return Fail("commit refused: " + error);
  RunSettings settings;
  if (!MakeSettings(ex, common, commandLine, plan->inputs, settings)) return kExitUsage;
  settings.record.rules = plan->rules;  // the tasks carved under the plan's rules
  CarvingRun run(settings);
  // The dialog's texts per file would fill a job's log.
  struct JobDisplay : RecordedSink {
    using RecordedSink::RecordedSink;
    void SetStatus(const CString&) override {}
  } sink(run.record, run.display);
  // A total of 0 shows bytes and rate without a percentage or ETA.
  run.display.StartDisplay(0);
  StopToken& stop = ProcessStop();
  StopOnInterrupt();
  const CommitOutcome out = CommitCluster(CString(common.base), sink, run.ledger, &stop);
  std::string stoppedAt;
  // A stop inside a file names it and its offset, such as "a.dd at offset 4096". A stop between
  // files says so, and otherwise the text stays empty.
  if (out.stats.stoppedInFile) {
    stoppedAt = out.stats.stoppedAt.str() + " at offset " + std::to_string(out.stats.stoppedOffset);
  } else if (out.stopped) {
    stoppedAt = "between files";
  }
  // Finished before the result is examined, so the display and report are closed on every path
  // below.
  const bool reported = run.Finish(stoppedAt);
  switch (out.result) {
    case CommitResult::kRefused:
      // An interrupted refusal wrote nothing and gets its own exit code.
      if (out.stopped) {
        Fail("interrupted; nothing was written");
        return kExitInterrupted;
      }
      if (!out.missing.empty()) {
        std::fprintf(stderr, "picsifter: tasks not finished: %s\n", TaskList(out.missing).c_str());
        std::fprintf(stderr, "picsifter: run `picsifter shard %s K` for each, then commit again\n",
                     common.base.c_str());
      }
      for (const std::string& changed : out.changed) {
        std::fprintf(stderr, "picsifter: changed: %s\n", changed.c_str());
      }
      return Fail("commit refused: " + out.error);
    case CommitResult::kAlreadyDone:
      // The earlier commit's result is printed, and its status is returned unchanged.
      if (!common.quiet) PrintAlreadyCommitted(stdout, out);
      return out.status;
    case CommitResult::kDone:
      break;
  }
  RunSummary summary = SummaryOf(out.stats);
  summary.folder = out.imagesFolder;
  summary.stoppedAt = stoppedAt;
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // With JSON lines on standard output, the summary goes to standard error so the two streams do
  // not mix.
  if (!common.quiet) PrintSummary(ex.json ? stderr : stdout, summary, run.ledger, run.record);
  const bool stopped = ProcessStop().Requested();
  // Short-circuits: after a stop request no gallery is made, and that counts as success.
  const bool gallery = stopped || GalleryAfterRun(ex, common, run.record);
  if (out.stopped) {
    Fail(
        "interrupted; every image written is complete; to finish, see the README on an "
        "interrupted commit");
    return kExitInterrupted;
  }
  if (!out.error.empty()) return Fail(out.error);
  // Interruption and errors are handled first. Otherwise a missed report or gallery turns the
  // status into kExitIncomplete.
  return reported && gallery ? out.status : kExitIncomplete;
}

}  // namespace cli
