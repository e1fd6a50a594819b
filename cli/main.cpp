// picsifter: carve the images out of files from the command line.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/afx/cfile.h"
#include "base/afx/debug_output.h"
#include "carve/counters.h"
#include "carve/worker_pool.h"
#include "cli/progress.h"
#include "commands/cluster.h"
#include "commands/file_scan.h"
#include "commands/folder_scan.h"
#include "commands/merge.h"
#include "commands/module_resources.h"

namespace {

struct CommonOptions {
  std::string base = ".";
  bool quiet = false;
  bool debug = false;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  uint64_t shardSize = CarveOptions{}.shardSize;
};

// -j and --shard-size, for the commands that carve.
void AddCarving(CLI::App* cmd, CommonOptions& common) {
  cmd->add_option("-j,--jobs", common.jobs,
                  "Threads that carve (default: the machine's cores); the output is the same "
                  "at any number, and -j 1 is the one-thread walk")
      ->check(CLI::Range(1u, 1024u));
  cmd->add_option("--shard-size", common.shardSize,
                  "Files larger than this are cut into pieces of this size carved at once "
                  "(default 16M; k, M and G suffixes)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(uint64_t{4096}, uint64_t{1} << 40));
}

// The workers for -j N: none for one, which walks on the calling thread.
std::unique_ptr<WorkerPool> MakePool(const CommonOptions& common) {
  return common.jobs > 1 ? std::make_unique<WorkerPool>(common.jobs) : nullptr;
}

void AddCommon(CLI::App* cmd, CommonOptions& common) {
  cmd->add_option("-o,--output", common.base, "Base folder for the output (default: .)");
  cmd->add_flag("-q,--quiet", common.quiet, "Show nothing while running");
  cmd->add_flag("--debug", common.debug, "Print the diagnostic texts to standard error");
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Ctrl-C ends the walk after the file being carved, so no image is left half-written; a
// second Ctrl-C ends the program at once.
void StopOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = [](int) { g_bStopScan = 1; };
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "picsifter: %s\n", message.c_str());
  return 1;
}

// The counts of images written, and of those found but not written (each reported on its own).
void PrintImageCounts(uint64_t notWritten) {
  std::printf("images: bmp %d, jpg %d, png %d, gif %d\n", g_nBmpCount.load(), g_nJpgCount.load(),
              g_nPngCount.load(), g_nGifCount.load());
  if (notWritten > 0) {
    std::printf("not written: %llu\n", static_cast<unsigned long long>(notWritten));
  }
}

void PrintSummary(const FolderScanStats& stats, double seconds, const CString& folder) {
  std::printf("files scanned: %llu (%llu bytes), skipped: %llu\n",
              static_cast<unsigned long long>(stats.files),
              static_cast<unsigned long long>(stats.bytes),
              static_cast<unsigned long long>(stats.skipped));
  PrintImageCounts(stats.notWritten);
  std::printf("output: %s\n", folder.c_str());
  std::printf("time: %.3f s\n", seconds);
}

int RunScan(const std::string& folder, const CommonOptions& common) {
  if (!IsFolder(folder)) return Fail("cannot open folder '" + folder + "'");
  if (::access(folder.c_str(), R_OK | X_OK) != 0) {
    return Fail("cannot read folder '" + folder + "'");
  }
  if (!IsFolder(common.base)) return Fail("output base '" + common.base + "' is not a folder");

  const auto start = std::chrono::steady_clock::now();
  ProgressSink sink(stderr, common.quiet);
  FolderScan scan(sink, CString(common.base));
  const auto pool = MakePool(common);
  scan.SetCarveOptions({pool.get(), common.shardSize});
  ResetImageCounts();
  g_bStopScan = 0;
  StopOnInterrupt();
  switch (scan.Run(CString(folder))) {
    case FolderScanResult::kIsOutputFolder:
      return Fail("'" + folder + "' is the output folder itself; pick another base with -o");
    case FolderScanResult::kOutputUnusable:
      return Fail(scan.error());
    case FolderScanResult::kDone:
      break;
  }
  sink.Finish();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  PrintSummary(scan.stats(), took.count(), scan.imagesFolder());
  if (g_bStopScan != 0) return Fail("interrupted; the file being carved was finished");
  return scan.stats().notWritten == 0 ? 0 : 1;
}

int RunResources(const std::string& module, const CommonOptions& common) {
  if (!IsFolder(common.base)) return Fail("output base '" + common.base + "' is not a folder");

  ProgressSink sink(stderr, common.quiet);
  ModuleResources command(sink, CString(common.base));
  const ModuleResourcesResult result = command.Run(CString(module));
  sink.Finish();
  switch (result) {
    case ModuleResourcesResult::kNotAModule:
      return Fail("cannot read '" + module + "' as a module (" + command.error() +
                  "): " + kCouldNotLoadLibraryText);
    case ModuleResourcesResult::kReportNotOpened:
      return Fail("cannot create '" + command.reportPath().str() + "' (" + command.error() +
                  "): " + kCouldNotOpenFileText);
    case ModuleResourcesResult::kFolderUnusable:
      return Fail(command.error());
    case ModuleResourcesResult::kDone:
      break;
  }
  const ModuleResourcesStats& stats = command.stats();
  std::printf("resource types: %u, resources: %u, skipped: %u, not written: %u\n", stats.types,
              stats.resources, stats.skipped, stats.notWritten);
  if (stats.renamed > 0) std::printf("renamed to keep names distinct: %u\n", stats.renamed);
  std::printf("images: bmp %d, jpg %d, png %d, gif %d\n", g_nBmpCount.load(), g_nJpgCount.load(),
              g_nPngCount.load(), g_nGifCount.load());
  std::printf("output: %s\n", command.moduleFolder().c_str());
  return stats.notWritten == 0 ? 0 : 1;
}

// Only the images that could not be written: a file that cannot be read is the command's own
// error below, and the summary says the rest.
class FileScanSink : public ProgressSink {
 public:
  FileScanSink() : ProgressSink(stderr, true) {}
  void FileSkipped(const CString&, const std::string&) override {}
};

int RunFile(const std::string& path, const CommonOptions& common) {
  if (!IsFolder(common.base)) return Fail("output base '" + common.base + "' is not a folder");
  FileScanSink sink;
  const auto pool = MakePool(common);
  const FileScanOutcome out =
      ScanSingleFile(sink, CString(path), CString(common.base), {pool.get(), common.shardSize});
  if (!out.opened) return Fail("cannot open file '" + path + "': " + out.error);
  if (!out.folderReady) return Fail(out.error + "; pick another base with -o");
  std::printf("file scanned: %s (%llu bytes)\n", path.c_str(),
              static_cast<unsigned long long>(out.bytes));
  PrintImageCounts(out.notWritten);
  std::printf("output: %s\n", out.imagesFolder.c_str());
  return out.notWritten == 0 ? 0 : 1;
}

int RunMerge(const std::vector<std::string>& files, const CommonOptions& common) {
  if (!IsFolder(common.base)) return Fail("output base '" + common.base + "' is not a folder");
  std::vector<CString> paths(files.begin(), files.end());
  const CString output = MergedFilePath(CString(common.base));
  MergeResult result;
  try {
    result = WriteMergedFile(paths, output);
  } catch (const CFileException& e) {
    return Fail(std::string("merge failed: ") + e.what());
  }
  for (const auto& [path, reason] : result.skipped) {
    std::fprintf(stderr, "picsifter: skipped %s: %s\n", path.c_str(), reason.c_str());
  }
  std::printf("files appended: %zu (%llu bytes), skipped: %zu\n", result.appended,
              static_cast<unsigned long long>(result.bytes), result.skipped.size());
  std::printf("output: %s\n", output.c_str());
  if (result.outOfMemory) {
    return Fail("out of memory reading '" + result.stoppedAt.str() +
                "'; it and the files after it were not appended");
  }
  return result.skipped.empty() ? 0 : 1;
}

// Carving on a cluster: plan, the tasks, commit (commands/cluster.h).
struct ClusterArgs {
  std::vector<std::string> inputs;
  uint32_t tasks = 0;
  uint32_t task = 0;
  unsigned taskJobs = 1;  // a scheduler gives a task one CPU unless asked for more
  CLI::App* plan = nullptr;
  CLI::App* shard = nullptr;
  CLI::App* commit = nullptr;
};

void AddClusterCommands(CLI::App& app, ClusterArgs& args, CommonOptions& common) {
  args.plan = app.add_subcommand(
      "plan", "List INPUTs in the scan's order and cut them into tasks under BASE/" +
                  std::string(kClusterFolder) + "/; prints the number of tasks");
  args.plan->add_option("INPUT", args.inputs, "Folders (or files), carved in this order")
      ->required();
  AddCommon(args.plan, common);
  args.plan
      ->add_option("--shard-size", common.shardSize,
                   "Files are cut into shards of this size (default 16M; k, M and G suffixes)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(kMinShardSize, kMaxShardSize));
  args.plan
      ->add_option("--tasks", args.tasks,
                   "Tasks to group the shards into (default: one per " +
                       std::to_string(kShardsPerTask) + " shards, at most " +
                       std::to_string(kDefaultMaxTasks) + ")")
      ->check(CLI::Range(1u, kMaxTasks));

  args.shard = app.add_subcommand("shard", "Carve task K of the plan in BASE (K from 0)");
  args.shard->add_option("BASE", common.base, "The base folder given to plan")->required();
  args.shard->add_option("K", args.task, "The task's number")->required();
  args.shard->add_flag("-q,--quiet", common.quiet, "Show nothing while running");
  args.shard->add_option("-j,--jobs", args.taskJobs, "Threads that walk the task's shards")
      ->check(CLI::Range(1u, 1024u));

  args.commit = app.add_subcommand(
      "commit", "Join the finished tasks in BASE into BASE/Images/, as scan would have written");
  args.commit->add_option("BASE", common.base, "The base folder given to plan")->required();
  args.commit->add_flag("-q,--quiet", common.quiet, "Show nothing while running");
}

int RunPlan(const ClusterArgs& args, const CommonOptions& common) {
  if (!IsFolder(common.base)) return Fail("output base '" + common.base + "' is not a folder");
  const std::vector<CString> inputs(args.inputs.begin(), args.inputs.end());
  const PlanOutcome out = PlanCluster(inputs, CString(common.base), {common.shardSize, args.tasks});
  if (!out.ok) return Fail(out.error);
  std::printf("files: %zu (%llu bytes), shards: %zu\n", out.plan.files.size(),
              static_cast<unsigned long long>(out.bytes), out.plan.shards.size());
  std::printf("tasks: %u\n", out.plan.tasks);
  return 0;
}

int RunShard(const ClusterArgs& args, const CommonOptions& common) {
  ProgressSink sink(stderr, common.quiet);
  const auto pool = args.taskJobs > 1 ? std::make_unique<WorkerPool>(args.taskJobs) : nullptr;
  const TaskOutcome out = RunClusterTask(CString(common.base), args.task, pool.get(), sink);
  sink.Finish();
  if (!out.ok) return Fail("task " + std::to_string(args.task) + ": " + out.error);
  if (out.alreadyDone) {
    std::printf("task %u: already done\n", args.task);
  } else {
    std::printf("task %u: done: %llu shards, %llu images\n", args.task,
                static_cast<unsigned long long>(out.shards),
                static_cast<unsigned long long>(out.images));
  }
  return 0;
}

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

int RunCommit(const CommonOptions& common) {
  const auto start = std::chrono::steady_clock::now();
  ProgressSink sink(stderr, common.quiet);
  const CommitOutcome out = CommitCluster(CString(common.base), sink);
  sink.Finish();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  switch (out.result) {
    case CommitResult::kRefused:
      if (!out.missing.empty()) {
        std::fprintf(stderr, "picsifter: tasks not finished: %s\n", TaskList(out.missing).c_str());
        std::fprintf(stderr, "picsifter: run `picsifter shard %s K` for each, then commit again\n",
                     common.base.c_str());
      }
      for (const std::string& changed : out.changed) {
        std::fprintf(stderr, "picsifter: changed: %s\n", changed.c_str());
      }
      return Fail("commit refused: " + out.error);
    case CommitResult::kAlreadyDone: {
      const CommitRecord& r = out.record;
      std::printf("already committed: %zu images written from image number %lld on\n",
                  r.images.size(), static_cast<long long>(r.first));
      std::printf("files scanned: %llu (%llu bytes), skipped: %llu\n",
                  static_cast<unsigned long long>(r.files),
                  static_cast<unsigned long long>(r.bytes),
                  static_cast<unsigned long long>(r.skipped));
      std::printf("images: bmp %d, jpg %d, png %d, gif %d\n", r.counts[0], r.counts[1], r.counts[2],
                  r.counts[3]);
      if (r.notWritten > 0) {
        std::printf("not written: %llu\n", static_cast<unsigned long long>(r.notWritten));
      }
      std::printf("output: %s\n", out.imagesFolder.c_str());
      return out.status;
    }
    case CommitResult::kDone:
      break;
  }
  PrintSummary(out.stats, took.count(), out.imagesFolder);
  if (!out.error.empty()) return Fail(out.error);
  return out.status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "picsifter: finds the JPEG, PNG, GIF and BMP images stored inside files and "
      "writes each one out byte for byte."};
  app.set_version_flag("--version", std::string("picsifter ") + PICSIFTER_VERSION);
  app.require_subcommand(1);

  CommonOptions common;
  std::string folder;
  CLI::App* scan = app.add_subcommand("scan", "Carve every file under FOLDER into BASE/Images/");
  scan->add_option("FOLDER", folder, "Folder to walk, sub-folders included")->required();
  AddCommon(scan, common);
  AddCarving(scan, common);

  std::string file;
  CLI::App* one = app.add_subcommand("file", "Carve one FILE into BASE/<file name>/Images/");
  one->add_option("FILE", file, "File to carve")->required();
  AddCommon(one, common);
  AddCarving(one, common);

  std::vector<std::string> files;
  CLI::App* merge =
      app.add_subcommand("merge", "Write the FILEs one after the other to BASE/append_images.dat");
  merge->add_option("FILE", files, "Files to append, in this order")->required();
  AddCommon(merge, common);

  std::string module;
  CLI::App* resources = app.add_subcommand(
      "resources",
      "Save the bitmap resources of MODULE (an executable or DLL, read as a file and never run), "
      "and every resource that begins with an image, under BASE/<module name>/<type>/");
  resources->add_option("MODULE", module, "The executable or DLL")->required();
  AddCommon(resources, common);

  ClusterArgs cluster;
  AddClusterCommands(app, cluster, common);

  CLI11_PARSE(app, argc, argv);
  // A file-size limit then fails the write (EFBIG), which is reported, instead of killing the
  // process with a truncated image on disk.
  ::signal(SIGXFSZ, SIG_IGN);
  if (common.debug) SetDebugToStderr(true);

  if (*scan) return RunScan(folder, common);
  if (*one) return RunFile(file, common);
  if (*merge) return RunMerge(files, common);
  if (*resources) return RunResources(module, common);
  if (*cluster.plan) return RunPlan(cluster, common);
  if (*cluster.shard) return RunShard(cluster, common);
  if (*cluster.commit) return RunCommit(common);
  return 0;
}
