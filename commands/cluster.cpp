#include "commands/cluster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <random>

#include "base/afx/mapped_file.h"
#include "base/evidence/evidence_source.h"
#include "carve/committer.h"
#include "carve/run_ledger.h"
#include "carve/worker_pool.h"
#include "output/file_writer.h"
#include "output/folder_files.h"
#include "output/output_folder.h"
#include "output/paths.h"

namespace {

constexpr char kPlanFile[] = "plan";
constexpr char kTasksFolder[] = "tasks";
constexpr char kResultFile[] = "result";
constexpr char kDoneFile[] = "done";
constexpr char kCommitStarted[] = "commit.started";
constexpr char kCommitRecord[] = "committed";
// What a shard costs besides its bytes (opening its file, starting its walk), in bytes: many
// small files then spread over the tasks like a few large ones.
constexpr double kShardCost = 64 * 1024;

int64_t ModifiedNs(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

int WriteText(const OutputFolder& folder, const char* name, const std::string& text) {
  return WriteNewFile(folder, name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool LoadPlan(const OutputFolder& work, ClusterPlan& plan, std::string* error) {
  std::string text;
  std::string why;
  const CString path = work.path() + kPlanFile;
  if (!ReadSmallFile(work.fd(), kPlanFile, kMaxPlanBytes, text, &why)) {
    *error = "cannot read the plan '" + path.str() + "': " + why;
    return false;
  }
  auto parsed = ParsePlan(text, &why);
  if (!parsed) {
    *error = "the plan '" + path.str() + "' is malformed: " + why;
    return false;
  }
  plan = std::move(*parsed);
  return true;
}

// What a task and the commit start from: BASE, its cluster folder (which must exist), the
// tasks' folder, and the plan.
struct Work {
  OutputFolder base;
  OutputFolder work;
  OutputFolder tasks;
  ClusterPlan plan;

  bool Open(const CString& path, std::string* error) {
    if (!base.Open(path, error)) return false;
    if (!EntryExists(base.fd(), kClusterFolder)) {
      *error = "'" + JoinPath(path, kClusterFolder).str() + "' holds no plan (run plan first)";
      return false;
    }
    return work.OpenInside(base, kClusterFolder, error) && LoadPlan(work, plan, error) &&
           tasks.OpenInside(work, kTasksFolder, error);
  }
};

// Where a listed path is opened from: relative ones from the folder the plan ran in.
CString Resolve(const ClusterPlan& plan, const CString& path) {
  if (!path.IsEmpty() && path.str()[0] == kPathSep) return path;
  return CString(plan.cwd + kPathSepStr + path.str());
}

// Why file no longer matches the plan, or empty.
std::string Changed(const PlanFile& file, uint64_t size, int64_t modifiedNs) {
  if (size != file.size) {
    return "its size changed since the plan (" + std::to_string(file.size) + " bytes, now " +
           std::to_string(size) + ")";
  }
  if (modifiedNs != file.modifiedNs) return "it was modified since the plan";
  return {};
}

std::string MakePlanId() {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id += kHex[random() % 16];
  return id;
}

// Groups the shards, in walk order, into tasks of about the same work; every task gets one.
uint32_t AssignTasks(std::vector<PlanShard>& shards, uint32_t wanted) {
  const auto n = static_cast<uint64_t>(shards.size());
  uint32_t tasks = wanted != 0 ? wanted
                               : static_cast<uint32_t>(std::min<uint64_t>(
                                     (n + kShardsPerTask - 1) / kShardsPerTask, kDefaultMaxTasks));
  tasks = static_cast<uint32_t>(std::clamp<uint64_t>(tasks, 1, std::max<uint64_t>(n, 1)));
  double total = 0;
  for (const PlanShard& s : shards) total += static_cast<double>(s.to - s.from) + kShardCost;
  double done = 0;
  uint32_t task = 0;
  for (uint64_t i = 0; i < n; ++i) {
    shards[i].task = task;
    done += static_cast<double>(shards[i].to - shards[i].from) + kShardCost;
    const uint64_t shardsLeft = n - i - 1;
    const uint64_t tasksLeft = tasks - task - 1;
    if (tasksLeft > 0 &&
        (shardsLeft == tasksLeft || done >= total * (task + 1) / static_cast<double>(tasks))) {
      ++task;
    }
  }
  return tasks;
}

// A file of task's folder (never reached through a link), read whole.
bool ReadTaskFile(const OutputFolder& tasks, uint32_t task, const char* name, uint64_t limit,
                  std::string& text, std::string* why) {
  const int dir = ::openat(tasks.fd(), std::to_string(task).c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    *why = std::strerror(errno);
    return false;
  }
  const bool ok = ReadSmallFile(dir, name, limit, text, why);
  ::close(dir);
  return ok;
}

bool TaskDone(const OutputFolder& tasks, const ClusterPlan& plan, uint32_t task, std::string* why) {
  std::string text;
  return ReadTaskFile(tasks, task, kDoneFile, 4096, text, why) &&
         ParseDoneMarker(text, plan.id, task, why);
}

}  // namespace

std::optional<ClusterPlan> LoadClusterPlan(const CString& base, std::string* error) {
  Work opened;
  if (!opened.Open(base, error)) return std::nullopt;
  return std::move(opened.plan);
}

PlanOutcome PlanCluster(const std::vector<CString>& inputs, const CString& base,
                        const PlanOptions& options) {
  PlanOutcome out;
  ClusterPlan& plan = out.plan;
  if (inputs.empty()) {
    out.error = "nothing to plan: no input given";
    return out;
  }
  if (options.shardSize < kMinShardSize || options.shardSize > kMaxShardSize) {
    out.error = "the shard size is out of range";
    return out;
  }
  if (options.tasks > kMaxTasks) {
    out.error = "at most " + std::to_string(kMaxTasks) + " tasks";
    return out;
  }
  OutputFolder baseFolder;
  OutputFolder images;
  if (!baseFolder.Open(base, &out.error)) return out;
  if (EntryExists(baseFolder.fd(), kClusterFolder)) {
    out.error = "'" + JoinPath(base, kClusterFolder).str() +
                "' already holds a plan; remove it, or plan into another base";
    return out;
  }
  // Made before the listing, as the scan makes it, so it is never listed.
  struct stat st {};
  if (!images.OpenInside(baseFolder, "Images", &out.error) || ::fstat(images.fd(), &st) != 0) {
    out.error = "cannot make the output folder: " + out.error;
    return out;
  }
  const FolderIdentity imagesId{st.st_dev, st.st_ino};
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    out.error = std::string("cannot tell the current folder: ") + std::strerror(errno);
    return out;
  }
  plan.id = MakePlanId();
  plan.shardSize = options.shardSize;
  plan.rules = options.rules;
  plan.cwd = cwd;

  for (const CString& input : inputs) {
    // The tasks map the files they walk: evidence that scan reads through a reader of its own
    // (EWF media, a block device, standard input, a FIFO) would be carved differently here.
    const InputClass what = ClassifyInput(input.str());
    if (what.kind == InputKind::kRefused) {
      out.error = "cannot open '" + input.str() + "': " + what.reason;
      return out;
    }
    if (what.kind != InputKind::kFolder && what.kind != InputKind::kRegularFile) {
      out.error = "cannot plan '" + input.str() + "' (" + InputKindName(what.kind) +
                  "): a cluster run carves folders and plain files; carve it with picsifter scan";
      return out;
    }
    struct stat in {};
    if (input.IsEmpty() || ::stat(input, &in) != 0) {
      out.error = "cannot open '" + input.str() + "': " + std::strerror(errno);
      return out;
    }
    if (S_ISDIR(in.st_mode) && IsSameFolder(input, imagesId)) {
      out.error = "'" + input.str() + "' is the output folder itself; pick another base";
      return out;
    }
    plan.inputs.push_back(input.str());
    std::vector<ScanEntry> entries;
    if (S_ISDIR(in.st_mode)) {
      if (::access(input, R_OK | X_OK) != 0) {
        out.error = "cannot read folder '" + input.str() + "'";
        return out;
      }
      entries = ListScanOrder(input, imagesId, nullptr);
    } else {
      entries.push_back({input, 0, {}});
    }
    for (const ScanEntry& entry : entries) {
      PlanFile file;
      file.path = entry.path;
      if (entry.skipped()) {
        file.skipReason = entry.reason;
        file.folder = true;
      } else {
        // Opened as the scan opens it, so the same files are left out for the same reasons.
        const int fd = ::open(entry.path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat fs {};
        if (fd < 0 || ::fstat(fd, &fs) != 0) {
          file.skipReason = std::strerror(errno);
        } else if (!S_ISREG(fs.st_mode)) {
          file.skipReason = "not a regular file";
        } else {
          file.size = static_cast<uint64_t>(fs.st_size);
          file.modifiedNs = ModifiedNs(fs);
        }
        if (fd >= 0) ::close(fd);
      }
      plan.files.push_back(std::move(file));
    }
  }
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const PlanFile& file = plan.files[i];
    if (!file.skipReason.empty()) continue;
    out.bytes += file.size;
    for (const uint64_t at : ShardStarts(file.size, plan.shardSize)) {
      plan.shards.push_back(
          {static_cast<uint32_t>(i), at, std::min(file.size, at + plan.shardSize), 0});
    }
  }
  plan.tasks = AssignTasks(plan.shards, options.tasks);

  // The folder appears only now: a plan of a tree holding BASE does not list it.
  if (::mkdirat(baseFolder.fd(), kClusterFolder, 0777) != 0) {
    out.error =
        "cannot make '" + JoinPath(base, kClusterFolder).str() + "': " + std::strerror(errno);
    return out;
  }
  OutputFolder work;
  OutputFolder tasks;
  if (!work.OpenInside(baseFolder, kClusterFolder, &out.error) ||
      !tasks.OpenInside(work, kTasksFolder, &out.error)) {
    return out;
  }
  if (const int err = WriteText(work, kPlanFile, WritePlan(plan)); err != 0) {
    out.error =
        "cannot write the plan '" + (work.path() + kPlanFile).str() + "': " + std::strerror(err);
    // Nothing is left that would refuse the next plan.
    ::unlinkat(work.fd(), kTasksFolder, AT_REMOVEDIR);
    ::unlinkat(baseFolder.fd(), kClusterFolder, AT_REMOVEDIR);
    return out;
  }
  out.ok = true;
  return out;
}

TaskOutcome RunClusterTask(const CString& base, uint32_t task, WorkerPool* pool, StatusSink& sink,
                           const std::function<void(uint64_t kept)>& imageKept) {
  TaskOutcome out;
  Work opened;
  if (!opened.Open(base, &out.error)) return out;
  const ClusterPlan& plan = opened.plan;
  const OutputFolder& tasks = opened.tasks;
  if (task >= plan.tasks) {
    out.error = "the plan has " + std::to_string(plan.tasks) + " tasks, numbered from 0; there " +
                "is no task " + std::to_string(task);
    return out;
  }
  const std::string finalName = std::to_string(task);
  std::string why;
  if (TaskDone(tasks, plan, task, &why)) {
    out.ok = out.alreadyDone = true;
    return out;
  }

  // Everything is made in a folder of this run's own and published whole, by one rename.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  for (char& c : host) {
    if (c == '/') c = '_';
  }
  const std::string partial = "." + finalName + ".partial-" + host + "-" +
                              std::to_string(::getpid()) + "-" + MakePlanId().substr(0, 8);
  OutputFolder folder;
  if (::mkdirat(tasks.fd(), partial.c_str(), 0777) != 0 ||
      !folder.OpenInside(tasks, partial.c_str(), &out.error)) {
    if (out.error.empty()) out.error = std::string("cannot make a folder: ") + std::strerror(errno);
    return out;
  }
  auto fail = [&](std::string error) {
    out.error = std::move(error);
    RemoveFolder(tasks.fd(), partial.c_str());
    return out;
  };

  const auto [first, last] = plan.TaskShards(task);
  std::vector<ShardWalkRecord> records;
  for (size_t shard = first; shard < last;) {
    // The task's shards of one file: walked at once, then their images kept in order.
    const uint32_t fileIndex = plan.shards[shard].file;
    size_t end = shard;
    while (end < last && plan.shards[end].file == fileIndex) ++end;
    const PlanFile& file = plan.files[fileIndex];
    const CString path = Resolve(plan, file.path);
    CString status;
    status.Format("正在扫描文件 %s", file.path.c_str());
    sink.SetStatus(status);
    MappedFile mapped;
    std::string error;
    if (!mapped.Open(path, &error)) return fail("cannot read '" + path.str() + "': " + error);
    if (const std::string changed = Changed(file, mapped.size(), mapped.modifiedNs());
        !changed.empty()) {
      return fail("'" + path.str() + "': " + changed + "; plan again");
    }
    std::vector<std::future<WalkResult>> walks;
    for (size_t s = shard; s < end; ++s) {
      const InputView data = mapped.view();
      const uint64_t from = plan.shards[s].from;
      const uint64_t to = plan.shards[s].to;
      const RuleSet rules = plan.rules;
      if (pool != nullptr && end - shard > 1) {
        auto job = std::make_shared<std::packaged_task<WalkResult()>>(
            [=] { return WalkShard(data, from, to, /*speculative=*/false, rules); });
        walks.push_back(job->get_future());
        pool->Submit([job] { (*job)(); });
      } else {
        std::promise<WalkResult> now;
        now.set_value(WalkShard(data, from, to, /*speculative=*/false, rules));
        walks.push_back(now.get_future());
      }
    }
    for (auto& walk : walks) {
      ShardWalkRecord record;
      record.walk = walk.get();
      if (record.walk.stopped) {
        sink.Note("a walk in '" + file.path.str() + "' left part of its shard to the commit");
      }
      for (const FoundImage& image : record.walk.images) {
        bool stored = false;
        if (image.length > 0) {
          const std::string name = StoredImageName(fileIndex, image);
          const int err =
              WriteNewFile(folder, name.c_str(), mapped.view().Part(image.offset, image.length));
          stored = err == 0;
          if (!stored) {
            ++out.notStored;
            sink.Note("kept no copy of " + name + " (" + std::strerror(err) +
                      "); the commit writes it from the input");
          }
        }
        record.stored.push_back(stored);
        ++out.images;
        if (stored && imageKept) imageKept(out.images);
      }
      records.push_back(std::move(record));
    }
    if (mapped.Truncated()) return fail("'" + path.str() + "' shrank while it was read");
    out.shards += end - shard;
    shard = end;
  }

  if (const int err = WriteText(folder, kResultFile, WriteTaskResult(plan, task, records));
      err != 0) {
    return fail(std::string("cannot write the task's result: ") + std::strerror(err));
  }
  if (const int err = WriteText(folder, kDoneFile, WriteDoneMarker(plan.id, task)); err != 0) {
    return fail(std::string("cannot write the task's done marker: ") + std::strerror(err));
  }
  if (::fsync(folder.fd()) != 0 && errno != EINVAL) {
    return fail(std::string("cannot flush the task's folder: ") + std::strerror(errno));
  }
  int renamed =
      ::renameat2(tasks.fd(), partial.c_str(), tasks.fd(), finalName.c_str(), RENAME_NOREPLACE);
  if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // Without an atomic no-replace rename, a plain one still never replaces a folder that
    // holds files.
    renamed = ::renameat(tasks.fd(), partial.c_str(), tasks.fd(), finalName.c_str());
  }
  if (renamed != 0) {
    const int err = errno;
    if ((err == EEXIST || err == ENOTEMPTY) && TaskDone(tasks, plan, task, &why)) {
      // Another run of the same task finished first; its result is the same.
      RemoveFolder(tasks.fd(), partial.c_str());
      out.alreadyDone = true;
      out.ok = true;
      return out;
    }
    return fail("cannot publish the task as '" + (tasks.path() + finalName).str() +
                "': " + std::strerror(err));
  }
  ::fsync(tasks.fd());
  out.ok = true;
  return out;
}

namespace {

// The carving events, with the names written kept for the commit's record.
class RecordingEvents : public CarveEvents {
 public:
  RecordingEvents(StatusSink& sink, const CString& source, const CString& folder,
                  uint64_t& notWritten, std::vector<std::string>& names)
      : CarveEvents(sink, source, folder, notWritten), m_names(names) {}
  void ImageWritten(const FoundImage& image, const InputView& bytes, const CString& name) override {
    if (image.length > 0) m_names.push_back(name.str());
    CarveEvents::ImageWritten(image, bytes, name);
  }

 private:
  std::vector<std::string>& m_names;
};

}  // namespace

CommitOutcome CommitCluster(const CString& base, StatusSink& sink, RunLedger& ledger,
                            const StopToken* stop) {
  CommitOutcome out;
  Work opened;
  if (!opened.Open(base, &out.error)) return out;
  const ClusterPlan& plan = opened.plan;
  const OutputFolder& work = opened.work;
  const OutputFolder& tasks = opened.tasks;
  std::string why;
  std::string text;
  // Whether an earlier commit finished: out then tells what it wrote, or why its record is
  // unusable.
  const auto committed = [&] {
    if (!EntryExists(work.fd(), kCommitRecord)) return false;
    std::optional<CommitRecord> record;
    if (ReadSmallFile(work.fd(), kCommitRecord, kMaxResultBytes, text, &why)) {
      record = ParseCommitRecord(text, &why);
    }
    if (!record || record->plan != plan.id) {
      out.error = "the commit record '" + (work.path() + kCommitRecord).str() +
                  "' is unreadable or not this plan's: " + (record ? "another plan" : why);
      return true;
    }
    out.record = std::move(*record);
    out.status = out.record.status;
    out.imagesFolder = JoinPath(base, ImagesSuffix());
    out.result = CommitResult::kAlreadyDone;
    return true;
  };
  if (committed()) return out;
  if (EntryExists(work.fd(), kCommitStarted)) {
    out.error = "a commit of this plan is running, or was interrupted ('" +
                (work.path() + kCommitStarted).str() +
                "' says from which image number it wrote); see the README on an interrupted "
                "commit";
    return out;
  }

  // Every task's result, checked whole before anything is written.
  std::vector<ShardWalkRecord> records(plan.shards.size());
  for (uint32_t task = 0; task < plan.tasks; ++task) {
    if (!TaskDone(tasks, plan, task, &why)) {
      out.missing.push_back(task);
      continue;
    }
    const std::string name = std::to_string(task) + "/" + kResultFile;
    std::optional<TaskResult> result;
    if (ReadTaskFile(tasks, task, kResultFile, kMaxResultBytes, text, &why)) {
      result = ParseTaskResult(text, plan, task, &why);
    }
    if (!result) {
      out.error = "the result of task " + std::to_string(task) + " ('" +
                  (tasks.path() + name).str() + "') is unusable: " + why +
                  "; remove its folder and run the task again";
      return out;
    }
    const size_t first = plan.TaskShards(task).first;
    for (size_t i = 0; i < result->walks.size(); ++i) {
      records[first + i] = std::move(result->walks[i]);
    }
  }
  for (const PlanFile& file : plan.files) {
    struct stat st {};
    if (!file.skipReason.empty() || ::stat(Resolve(plan, file.path), &st) != 0) continue;
    const std::string changed = Changed(file, static_cast<uint64_t>(st.st_size), ModifiedNs(st));
    if (!changed.empty()) out.changed.push_back(file.path.str() + ": " + changed);
  }
  if (!out.missing.empty()) {
    out.error = std::to_string(out.missing.size()) + " of " + std::to_string(plan.tasks) +
                " tasks have not finished";
  }
  if (!out.changed.empty()) {
    out.error += std::string(out.error.empty() ? "" : "; ") + std::to_string(out.changed.size()) +
                 " files changed since the plan, which no longer describes them: plan again";
  }
  if (!out.error.empty()) return out;

  // The output folder, prepared as the scan prepares it.
  OutputFolder images;
  struct stat st {};
  out.imagesFolder = JoinPath(base, ImagesSuffix());
  if (!images.OpenInside(opened.base, "Images", &out.error) || ::fstat(images.fd(), &st) != 0 ||
      ::faccessat(images.fd(), ".", W_OK | X_OK, 0) != 0) {
    if (out.error.empty()) out.error = std::strerror(errno);
    out.error = "cannot write to the output folder '" + out.imagesFolder.str() + "': " + out.error;
    return out;
  }
  ledger.ResetCounts();
  if (!ledger.ContinueAfterExisting(out.imagesFolder)) {
    out.error = NumbersUsedUpText(out.imagesFolder);
    return out;
  }
  CommitRecord& record = out.record;
  record.plan = plan.id;
  record.first = ledger.nextNumber();
  if (const int err = WriteText(
          work, kCommitStarted,
          "picsifter-cluster-commit-started 1\nfirst " + std::to_string(record.first) + "\n");
      err != 0) {
    out.error = err == EEXIST
                    ? "another commit of this plan has just started"
                    : std::string("cannot mark the commit as started: ") + std::strerror(err);
    return out;
  }
  // A commit that finished between the check above and the mark has left no mark to refuse
  // this one: asked again under the mark, it is seen.
  if (committed()) {
    ::unlinkat(work.fd(), kCommitStarted, 0);
    return out;
  }
  sink.OutputReady(images);

  FolderScanStats& stats = out.stats;
  // The folder of the task whose kept images are being moved.
  OutputFolder taskFolder;
  uint32_t openTask = UINT32_MAX;
  size_t shard = 0;  // the first shard of the current file
  for (size_t index = 0; index < plan.files.size() && !stats.stoppedInFile; ++index) {
    if (StopRequested(stop)) {
      out.stopped = true;
      break;
    }
    const PlanFile& file = plan.files[index];
    if (file.folder) {
      FilePassedOver(sink, stats, file.path, file.skipReason);
      continue;
    }
    FileTakenUp(sink, file.path);
    if (!file.skipReason.empty()) {
      FilePassedOver(sink, stats, file.path, file.skipReason);
      continue;
    }
    const size_t firstShard = shard;
    while (shard < plan.shards.size() && plan.shards[shard].file == index) ++shard;
    MappedFile mapped;
    std::string error;
    if (!mapped.Open(Resolve(plan, file.path), &error)) {
      FilePassedOver(sink, stats, file.path, error);
      continue;
    }
    if (const std::string changed = Changed(file, mapped.size(), mapped.modifiedNs());
        !changed.empty()) {
      out.changed.push_back(file.path.str() + ": " + changed);
      FilePassedOver(sink, stats, file.path,
                     changed + " while the commit ran; its images are not written");
      continue;
    }
    const InputView data = mapped.view();
    const uint64_t size = data.size;
    sink.FileStarted(file.path, size);
    RecordingEvents events(sink, file.path, out.imagesFolder, stats.notWritten, record.images);
    ImageCommitter fileCommitter(images, ledger, &events);
    CarveOutcome outcome{false, size};
    if (size > 0) {
      std::vector<uint64_t> starts;
      for (size_t s = firstShard; s < shard; ++s) starts.push_back(plan.shards[s].from);
      ShardJoin join(
          data, starts, [&](size_t i) -> const WalkResult& { return records[firstShard + i].walk; },
          MeasureRules::Carving(plan.rules), stop);
      // The task kept an image's bytes when its shard's walk found the same image.
      StoredImage stored;
      std::string storedName;
      outcome =
          CommitJoin(data, join, fileCommitter, [&](const FoundImage& image) -> const StoredImage* {
            const auto at = std::upper_bound(starts.begin(), starts.end(), image.offset);
            const size_t s = firstShard + static_cast<size_t>(at - starts.begin()) - 1;
            const ShardWalkRecord& rec = records[s];
            const auto found = std::lower_bound(
                rec.walk.images.begin(), rec.walk.images.end(), image.offset,
                [](const FoundImage& a, uint64_t offset) { return a.offset < offset; });
            if (found == rec.walk.images.end() || !(*found == image) ||
                !rec.stored[static_cast<size_t>(found - rec.walk.images.begin())]) {
              return nullptr;
            }
            const uint32_t task = plan.shards[s].task;
            if (task != openTask) {
              taskFolder = OutputFolder();
              std::string ignored;
              taskFolder.OpenInside(tasks, std::to_string(task).c_str(), &ignored);
              openTask = task;
            }
            storedName = StoredImageName(static_cast<uint32_t>(index), image);
            stored = {&taskFolder, storedName.c_str()};
            return &stored;
          });
    }
    FileDone(sink, stats, ledger, file.path, size, outcome, mapped.Truncated());
  }
  out.status = stats.notWritten == 0 && stats.skipped == 0 && out.changed.empty() ? 0 : 1;
  if (out.stopped || stats.stoppedInFile) {
    // Interrupted: the images written are whole, and the mark stays, as for a commit killed.
    out.stopped = true;
    out.result = CommitResult::kDone;
    return out;
  }
  record.status = out.status;
  record.files = stats.files;
  record.bytes = stats.bytes;
  record.skipped = stats.skipped;
  record.notWritten = stats.notWritten;
  record.counts[0] = ledger.count(IMAGE_BMP);
  record.counts[1] = ledger.count(IMAGE_JPEG);
  record.counts[2] = ledger.count(IMAGE_PNG);
  record.counts[3] = ledger.count(IMAGE_GIF);
  if (const int err = WriteText(work, kCommitRecord, WriteCommitRecord(record)); err != 0) {
    out.error = std::string("the images are written, but the commit record is not: ") +
                std::strerror(err) + "; do not commit again";
    out.status = 1;
    out.result = CommitResult::kDone;
    return out;
  }
  ::unlinkat(work.fd(), kCommitStarted, 0);
  // The copies the join had no use for (images inside others that began in an earlier shard),
  // and what killed runs of tasks left.
  taskFolder = OutputFolder();
  for (uint32_t task = 0; task < plan.tasks; ++task) {
    RemoveFilesWhere(tasks.fd(), std::to_string(task).c_str(), [](const std::string& name) {
      return name != kResultFile && name != kDoneFile;
    });
  }
  // What killed runs of tasks left: ".K.partial-..." folders.
  RemoveFoldersWhere(tasks.fd(), [](const std::string& name) {
    return name.starts_with(".") && name.find(".partial-") != std::string::npos;
  });
  out.result = CommitResult::kDone;
  return out;
}
