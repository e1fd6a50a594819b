// picsifter: carve the images out of files from the command line.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/afx/cfile.h"
#include "base/afx/debug_output.h"
#include "base/evidence/evidence_source.h"
#include "carve/run_ledger.h"
#include "carve/worker_pool.h"
#include "cli/progress.h"
#include "cli/resource_list.h"
#include "cli/run_display.h"
#include "commands/cluster.h"
#include "commands/file_scan.h"
#include "commands/folder_scan.h"
#include "commands/merge.h"
#include "commands/module_resources.h"
#include "commands/run_record.h"

namespace {

// Exit statuses, documented in --help and the README.
constexpr int kExitOk = 0;
constexpr int kExitIncomplete = 1;  // some input skipped or some image not written
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

constexpr const char* kExitCodesText =
    "Exit status: 0 every input carved and every image written; 1 some input skipped or some "
    "image not written (each one reported), or the command failed; 2 usage error; 130 "
    "interrupted (Ctrl-C or SIGTERM; the images written so far are complete and in the report).";

struct CommonOptions {
  std::string base = ".";
  bool quiet = false;
  bool debug = false;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  uint64_t shardSize = CarveOptions{}.shardSize;
};

// What scan and file add for examiners: report, filters, digests.
struct ExaminerOptions {
  bool verbose = false;
  bool json = false;
  bool noReport = false;
  std::string hashes = "sha256";
  std::string types;
  uint64_t minSize = 0;
  uint64_t maxSize = UINT64_MAX;
  bool dedupe = false;
  bool list = false;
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

void AddExaminer(CLI::App* cmd, ExaminerOptions& ex) {
  cmd->add_flag("-v,--verbose", ex.verbose, "A line per file carved, also when not on a terminal");
  cmd->add_flag("--json", ex.json,
                "One JSON object per image on standard output (source, offset, length, type, "
                "width, height, digests, file); the summary then goes to standard error");
  cmd->add_flag("--no-report", ex.noReport,
                "Write no DFXML report (by default report_<UTC time>.xml beside the images, never "
                "replacing an earlier one)");
  cmd->add_option("--hash", ex.hashes, "Digests of each image: any of md5,sha1,sha256")
      ->default_str("sha256")
      ->check(CLI::Validator(
          [](std::string& v) {
            return ParseDigestKinds(v) != 0 ? std::string() : "takes md5, sha1 and sha256";
          },
          "LIST"));
  cmd->add_option("-t,--types", ex.types,
                  "Write only these kinds: any of jpg,png,gif,bmp. The other kinds are still "
                  "measured and stepped over, so the images written are exactly those an "
                  "unfiltered run writes of these kinds")
      ->check(CLI::Validator(
          [](std::string& v) {
            return ImageSelection::ParseKinds(v) != 0 ? std::string()
                                                      : "takes jpg, png, gif and bmp";
          },
          "LIST"));
  cmd->add_option("--min-size", ex.minSize, "Write no image smaller than this (k, M suffixes)")
      ->transform(CLI::AsSizeValue(false));
  cmd->add_option("--max-size", ex.maxSize, "Write no image larger than this (k, M suffixes)")
      ->transform(CLI::AsSizeValue(false));
  cmd->add_flag("--dedupe", ex.dedupe,
                "Write no image whose bytes (SHA-256) were already written in this run; the "
                "report names the first copy");
  cmd->add_flag("--list", ex.list, "Measure and report every image; write none");
}

// The workers for -j N: none for one, which walks on the calling thread.
std::unique_ptr<WorkerPool> MakePool(const CommonOptions& common) {
  return common.jobs > 1 ? std::make_unique<WorkerPool>(common.jobs) : nullptr;
}

void AddCommon(CLI::App* cmd, CommonOptions& common) {
  cmd->add_option("-o,--output", common.base,
                  "Base folder for the output, made with its parents when missing (default: .)");
  cmd->add_flag("-q,--quiet", common.quiet, "Show nothing while running");
  cmd->add_flag("--debug", common.debug, "Print the diagnostic texts to standard error");
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Raised by the first Ctrl-C or SIGTERM: the listing, an evidence copy and the carving end at
// their next step. The one stop of every run of this process.
StopToken g_stop;

// The first Ctrl-C (or SIGTERM) stops the carving within its current step, so the images
// written so far are complete and recorded; a second one ends the program at once.
void StopOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = [](int) { g_stop.Request(); };
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "picsifter: %s\n", message.c_str());
  return kExitIncomplete;
}

// The base folder, made with its parents when missing; false with the failing call's reason.
bool MakeBase(const std::string& base, std::string* error) {
  if (IsFolder(base)) return true;
  std::string path;
  size_t at = 0;
  while (at != std::string::npos) {
    at = base.find('/', at + 1);
    path = base.substr(0, at);
    if (path.empty() || IsFolder(path)) continue;
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
      *error =
          "cannot create output base '" + base + "': mkdir '" + path + "': " + std::strerror(errno);
      return false;
    }
  }
  if (IsFolder(base)) return true;
  *error = "output base '" + base + "' is not a folder";
  return false;
}

std::string CommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line;
}

// The counts of images written, and of those found but not written (each reported on its own).
void PrintImageCounts(std::FILE* out, const RunLedger& ledger, uint64_t notWritten) {
  std::fprintf(out, "images: %s\n", ledger.CountList().c_str());
  if (notWritten > 0) {
    std::fprintf(out, "not written: %llu\n", static_cast<unsigned long long>(notWritten));
  }
}

// The end of a scan or file run: the same fields for both.
struct RunSummary {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t skipped = 0;
  uint64_t notWritten = 0;
  std::string stoppedAt;  // "FILE at offset N", when stopped
  CString folder;
  double seconds = 0;
};

// The counts every carving command ends with.
void PrintScanCounts(std::FILE* out, const RunLedger& ledger, uint64_t files, uint64_t bytes,
                     uint64_t skipped, uint64_t notWritten) {
  std::fprintf(out, "files scanned: %llu (%llu bytes, %s), skipped: %llu\n",
               static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes),
               HumanSize(bytes).c_str(), static_cast<unsigned long long>(skipped));
  PrintImageCounts(out, ledger, notWritten);
}

void PrintSummary(std::FILE* out, const RunSummary& s, const RunLedger& ledger,
                  const RunRecord& record) {
  PrintScanCounts(out, ledger, s.files, s.bytes, s.skipped, s.notWritten);
  const ImageSelection& selection = record.settings().selection;
  if (selection.listOnly) {
    std::fprintf(out, "listed: %llu\n", static_cast<unsigned long long>(record.listed()));
  }
  if (selection.dedupe) {
    std::fprintf(out, "copies not written: %llu\n",
                 static_cast<unsigned long long>(record.duplicates()));
  }
  if (!s.stoppedAt.empty()) std::fprintf(out, "stopped: %s\n", s.stoppedAt.c_str());
  std::fprintf(out, "output: %s\n", s.folder.c_str());
  if (!record.reportPath().empty()) {
    std::fprintf(out, "report: %s\n", record.reportPath().c_str());
  }
  const double rate = s.seconds > 0 ? static_cast<double>(s.bytes) / s.seconds : 0;
  std::fprintf(out, "time: %.3f s (%s/s)\n", s.seconds,
               HumanSize(static_cast<uint64_t>(rate)).c_str());
}

// What a carving run shows and keeps.
struct RunSettings {
  DisplaySettings display;
  RecordSettings record;
};

// The settings of the examiner's options; false (said on standard error) for a bad list.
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
      std::fprintf(stderr, "picsifter: -t takes jpg, png, gif and bmp, not '%s'\n",
                   ex.types.c_str());
      return false;
    }
  }
  settings.selection.minSize = ex.minSize;
  settings.selection.maxSize = ex.maxSize;
  settings.selection.dedupe = ex.dedupe;
  settings.selection.listOnly = ex.list;
  settings.commandLine = commandLine;
  settings.sources = std::move(sources);
  return true;
}

// A carving run's ledger, display and record, and the sink that feeds the last two.
struct CarvingRun {
  explicit CarvingRun(const RunSettings& settings)
      : display(settings.display, stderr, ledger),
        record(
            settings.record, [](const std::string& line) { std::fputs(line.c_str(), stdout); },
            [this](const std::string& text) { display.Say(text); }),
        sink(record, display) {}
  // Ends the record, then the display; false when the report could not be written.
  bool Finish(const std::string& stoppedAt) {
    const bool reported = record.Finish(stoppedAt);
    display.Finish();
    return reported;
  }

  RunLedger ledger;
  RunDisplay display;
  RunRecord record;
  RecordedSink sink;
};

int RunScan(const std::vector<std::string>& inputs, const CommonOptions& common,
            const ExaminerOptions& ex, const std::string& commandLine) {
  std::vector<InputClass> kinds;
  for (const std::string& input : inputs) {
    kinds.push_back(ClassifyInput(input));
    if (kinds.back().kind == InputKind::kRefused) {
      return Fail("cannot open '" + input + "': " + kinds.back().reason);
    }
    if (kinds.back().kind == InputKind::kFolder && ::access(input.c_str(), R_OK | X_OK) != 0) {
      return Fail("cannot read folder '" + input + "': " + std::strerror(errno));
    }
  }
  std::string error;
  if (!MakeBase(common.base, &error)) return Fail(error);
  RunSettings settings;
  if (!MakeSettings(ex, common, commandLine, inputs, settings)) return kExitUsage;

  const auto start = std::chrono::steady_clock::now();
  CarvingRun run(settings);
  FolderScan scan(run.sink, CString(common.base), run.ledger, &g_stop);
  const auto pool = MakePool(common);
  scan.SetCarveOptions({pool.get(), common.shardSize, &g_stop, run.display.walked()});
  StopOnInterrupt();
  if (scan.Prepare() != FolderScanResult::kDone) return Fail(scan.error());
  // Files named are carved where they stand among the inputs; folders are walked.
  std::vector<ScanEntry> entries;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    if (kinds[i].kind == InputKind::kFolder) {
      if (scan.IsOutputFolder(CString(input))) {
        return Fail("'" + input + "' is the output folder itself; pick another base with -o");
      }
      std::vector<ScanEntry> listed = scan.List(CString(input));
      entries.insert(entries.end(), std::make_move_iterator(listed.begin()),
                     std::make_move_iterator(listed.end()));
    } else {
      // Named inputs are read as evidence: a device, EWF media, standard input.
      struct stat st {};
      const bool sized = ::stat(input.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      entries.push_back({CString(input), sized ? static_cast<uint64_t>(st.st_size) : 0, {}, true});
    }
  }
  uint64_t total = 0;
  for (const ScanEntry& entry : entries) total += entry.size;
  run.display.StartDisplay(total);
  scan.Carve(entries);

  const FolderScanStats& stats = scan.stats();
  RunSummary summary;
  summary.files = stats.files;
  summary.bytes = stats.bytes;
  summary.skipped = stats.skipped;
  summary.notWritten = stats.notWritten;
  summary.folder = scan.imagesFolder();
  const bool interrupted = g_stop.Requested();
  if (stats.stoppedInFile) {
    summary.stoppedAt = stats.stoppedAt.str() + " at offset " + std::to_string(stats.stoppedOffset);
  } else if (interrupted) {
    summary.stoppedAt = "between files";
  }
  const bool reported = run.Finish(summary.stoppedAt);
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PrintSummary(ex.json ? stderr : stdout, summary, run.ledger, run.record);
  if (interrupted) {
    Fail("interrupted; every image written is complete");
    return kExitInterrupted;
  }
  return stats.skipped == 0 && stats.notWritten == 0 && reported ? kExitOk : kExitIncomplete;
}

struct ResourceOptions {
  bool list = false;
  bool save = false;  // with list: save as well
  bool icons = false;
};

int RunResources(const std::string& module, const CommonOptions& common,
                 const ResourceOptions& options) {
  // A listing alone writes nothing, so it needs no output folder.
  const bool writing = !options.list || options.save;
  if (std::string error; writing && !MakeBase(common.base, &error)) return Fail(error);

  ProgressSink sink(stderr, common.quiet);
  RunLedger ledger;
  ModuleResources command(sink, CString(common.base), ledger);
  ResourceListPrinter printer(stdout, writing);
  command.SetOptions({writing, options.icons, options.list ? &printer : nullptr});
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
  std::printf("images: %s\n", ledger.CountList().c_str());
  // Icon images of plain DIB data are pictures the counts above leave out.
  if (stats.iconImages > 0) {
    std::printf("not an image: %u icon and cursor images of plain DIB data%s\n", stats.iconImages,
                options.icons ? "" : " (--icons rebuilds their groups as .ico and .cur files)");
  }
  if (options.icons) {
    std::printf("icon files: %u, groups not rebuilt: %u, group entries skipped: %u\n",
                stats.iconFiles, stats.iconGroupsNotRebuilt, stats.iconEntriesSkipped);
  }
  if (writing) {
    std::printf("output: %s\n", command.moduleFolder().c_str());
  } else {
    std::printf("nothing written (--list without --save); output would go to: %s\n",
                command.moduleFolder().c_str());
  }
  return stats.notWritten == 0 ? 0 : 1;
}

int RunFile(const std::string& path, const CommonOptions& common, const ExaminerOptions& ex,
            const std::string& commandLine) {
  std::string error;
  if (!MakeBase(common.base, &error)) return Fail(error);
  RunSettings settings;
  if (!MakeSettings(ex, common, commandLine, {path}, settings)) return kExitUsage;
  settings.record.sourcesAreMedia = true;
  // A file that cannot be read is this command's own error, said once below.
  settings.display.showSkipped = false;
  const auto start = std::chrono::steady_clock::now();
  CarvingRun run(settings);
  const auto pool = MakePool(common);
  StopOnInterrupt();
  struct stat st {};
  run.display.StartDisplay(::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0);
  const FileScanOutcome out =
      ScanSingleFile(run.sink, CString(path), CString(common.base), run.ledger,
                     {pool.get(), common.shardSize, &g_stop, run.display.walked()});
  if (!out.opened && g_stop.Requested()) {
    Fail("interrupted while '" + path + "' was read; nothing was carved");
    return kExitInterrupted;
  }
  if (!out.opened) return Fail("cannot open file '" + path + "': " + out.error);
  if (!out.folderReady) return Fail(out.error + "; pick another base with -o");
  RunSummary summary;
  summary.files = 1;
  summary.bytes = out.carved.stopped ? out.carved.position : out.bytes;
  summary.notWritten = out.notWritten;
  summary.folder = out.imagesFolder;
  if (out.carved.stopped) {
    summary.stoppedAt = path + " at offset " + std::to_string(out.carved.position);
  }
  const bool reported = run.Finish(summary.stoppedAt);
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PrintSummary(ex.json ? stderr : stdout, summary, run.ledger, run.record);
  if (g_stop.Requested()) {
    Fail("interrupted; every image written is complete");
    return kExitInterrupted;
  }
  return out.notWritten == 0 && reported ? kExitOk : kExitIncomplete;
}

int RunMerge(const std::vector<std::string>& files, const CommonOptions& common) {
  if (std::string error; !MakeBase(common.base, &error)) return Fail(error);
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

void AddClusterCommands(CLI::App& app, ClusterArgs& args, CommonOptions& common,
                        ExaminerOptions& examiner) {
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
  AddExaminer(args.commit, examiner);
}

int RunPlan(const ClusterArgs& args, const CommonOptions& common) {
  if (std::string error; !MakeBase(common.base, &error)) return Fail(error);
  const std::vector<CString> inputs(args.inputs.begin(), args.inputs.end());
  const PlanOutcome out = PlanCluster(inputs, CString(common.base), {common.shardSize, args.tasks});
  if (!out.ok) return Fail(out.error);
  std::printf("files: %zu (%llu bytes), shards: %zu\n", out.plan.files.size(),
              static_cast<unsigned long long>(out.bytes), out.plan.shards.size());
  std::printf("tasks: %u\n", out.plan.tasks);
  return 0;
}

// Skipped files, unwritten images and notes, but not the dialog's per-file texts, which
// would fill a job's log.
class JobSink : public ProgressSink {
 public:
  using ProgressSink::ProgressSink;
  void SetStatus(const CString&) override {}
};

int RunShard(const ClusterArgs& args, const CommonOptions& common) {
  JobSink sink(stderr, common.quiet);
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

int RunCommit(const CommonOptions& common, const ExaminerOptions& ex,
              const std::string& commandLine) {
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  const auto plan = LoadClusterPlan(CString(common.base), &error);
  if (!plan) return Fail("commit refused: " + error);
  RunSettings settings;
  if (!MakeSettings(ex, common, commandLine, plan->inputs, settings)) return kExitUsage;
  CarvingRun run(settings);
  // The dialog's texts per file would fill a job's log.
  struct JobDisplay : RecordedSink {
    using RecordedSink::RecordedSink;
    void SetStatus(const CString&) override {}
  } sink(run.record, run.display);
  run.display.StartDisplay(0);
  const CommitOutcome out = CommitCluster(CString(common.base), sink, run.ledger);
  const bool reported = run.Finish("");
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
      std::printf("files scanned: %llu (%llu bytes, %s), skipped: %llu\n",
                  static_cast<unsigned long long>(r.files),
                  static_cast<unsigned long long>(r.bytes), HumanSize(r.bytes).c_str(),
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
  RunSummary summary;
  summary.files = out.stats.files;
  summary.bytes = out.stats.bytes;
  summary.skipped = out.stats.skipped;
  summary.notWritten = out.stats.notWritten;
  summary.folder = out.imagesFolder;
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PrintSummary(ex.json ? stderr : stdout, summary, run.ledger, run.record);
  if (!out.error.empty()) return Fail(out.error);
  return reported ? out.status : kExitIncomplete;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "picsifter: finds the JPEG, PNG, GIF and BMP images stored inside files and "
      "writes each one out byte for byte."};
  app.set_version_flag("--version", std::string("picsifter ") + PICSIFTER_VERSION);
  app.require_subcommand(1);
  app.footer(kExitCodesText);

  CommonOptions common;
  ExaminerOptions examiner;
  std::vector<std::string> inputs;
  CLI::App* scan = app.add_subcommand(
      "scan", "Carve every file under each FOLDER, and each FILE named, into BASE/Images/");
  scan->add_option("INPUT", inputs,
                   "Folders to walk (sub-folders included) and files to carve, in this order; "
                   "a file may be a disk image, a block device (read-only), EWF evidence "
                   "(.E01 and its segments) or - for standard input")
      ->required();
  AddCommon(scan, common);
  AddCarving(scan, common);
  AddExaminer(scan, examiner);

  std::string file;
  CLI::App* one = app.add_subcommand("file", "Carve one FILE into BASE/<file name>/Images/");
  one->add_option("FILE", file,
                  "File to carve: also a block device (read-only), EWF evidence (.E01) or - "
                  "for standard input")
      ->required();
  AddCommon(one, common);
  AddCarving(one, common);
  AddExaminer(one, examiner);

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
  ResourceOptions resourceOptions;
  resources->add_flag("--list", resourceOptions.list,
                      "Print one tab-separated line per resource: type, name, language, file "
                      "offset of its bytes, size, and what was saved or why not; writes nothing "
                      "unless --save is given too");
  resources->add_flag("--save", resourceOptions.save,
                      "With --list: also save everything as without it (the default without "
                      "--list)");
  resources->add_flag("--icons", resourceOptions.icons,
                      "Also rebuild every icon group as BASE/<module name>/14/<name>.ico and "
                      "every cursor group as 12/<name>.cur, from the images they name");
  AddCommon(resources, common);

  ClusterArgs cluster;
  AddClusterCommands(app, cluster, common, examiner);

  // A first word that names no command is a misspelling, not a missing command.
  std::string names;
  bool known = false;
  for (const CLI::App* sub : app.get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
    known = known || (argc > 1 && sub->get_name() == argv[1]);
  }
  if (argc > 1 && argv[1][0] != '-' && !known) {
    std::fprintf(stderr, "picsifter: unknown command '%s'; the commands are: %s (see --help)\n",
                 argv[1], names.c_str());
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  // A file-size limit then fails the write (EFBIG), which is reported, instead of killing the
  // process with a truncated image on disk.
  ::signal(SIGXFSZ, SIG_IGN);
  if (common.debug) SetDebugToStderr(true);

  const std::string commandLine = CommandLine(argc, argv);
  if (*scan) return RunScan(inputs, common, examiner, commandLine);
  if (*one) return RunFile(file, common, examiner, commandLine);
  if (*merge) return RunMerge(files, common);
  if (*resources) return RunResources(module, common, resourceOptions);
  if (*cluster.plan) return RunPlan(cluster, common);
  if (*cluster.shard) return RunShard(cluster, common);
  if (*cluster.commit) return RunCommit(common, examiner, commandLine);
  return kExitOk;
}
