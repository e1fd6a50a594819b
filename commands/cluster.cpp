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
#include <new>
#include <random>

#include "base/afx/mapped_file.h"
#include "base/evidence/evidence_source.h"
#include "carve/committer.h"
#include "carve/run_ledger.h"
#include "carve/worker_pool.h"
#include "output/file_writer.h"
#include "output/folder_files.h"
#include "output/image_name.h"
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

// What the cluster keeps in BASE is writable by its owner alone: the commit refuses anything
// else, as others who can write to BASE may have put it there (whatever the umask, say 002).
constexpr mode_t kClusterFileMode = 0644;

int WriteText(const OutputFolder& folder, const char* name, const std::string& text) {
  return WriteNewFile(folder, name, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                      kClusterFileMode);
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

// Task's folder, never reached through a link: a descriptor, or -1.
int OpenTaskFolder(const OutputFolder& tasks, uint32_t task) {
  return ::openat(tasks.fd(), std::to_string(task).c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A file of task's folder, read whole.
bool ReadTaskFile(const OutputFolder& tasks, uint32_t task, const char* name, uint64_t limit,
                  std::string& text, std::string* why) {
  const int dir = OpenTaskFolder(tasks, task);
  if (dir < 0) {
    *why = std::strerror(errno);
    return false;
  }
  const bool ok = ReadSmallFile(dir, name, limit, text, why);
  ::close(dir);
  return ok;
}

bool TaskFileExists(const OutputFolder& tasks, uint32_t task, const char* name) {
  const int dir = OpenTaskFolder(tasks, task);
  const bool exists = dir >= 0 && EntryExists(dir, name);
  if (dir >= 0) ::close(dir);
  return exists;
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

  ListedFiles listedFiles;  // as the scan lists: a file reached by several paths is carved once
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
      entries = ListScanOrder(input, imagesId, nullptr, &listedFiles);
    } else if (const std::string* first = listedFiles.Seen(in.st_dev, in.st_ino, input.str())) {
      entries.push_back({input, 0, SameFileText(*first), false, true});
    } else {
      entries.push_back({input, 0, {}});
    }
    for (const ScanEntry& entry : entries) {
      PlanFile file;
      file.path = entry.path;
      if (entry.passedOver()) {
        file.skipReason = entry.reason;
        file.folder = !entry.noted;
        file.noted = entry.noted;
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
    // Every walk has ended before the mapping goes, however this file's turn ends.
    struct WaitForWalks {
      std::vector<std::future<WalkResult>>& walks;
      ~WaitForWalks() {
        for (auto& walk : walks) {
          if (walk.valid()) walk.wait();
        }
      }
    } waitForWalks{walks};
    for (size_t s = shard; s < end; ++s) {
      const InputView data = mapped.view();
      const uint64_t from = plan.shards[s].from;
      const uint64_t to = plan.shards[s].to;
      const RuleSet rules = plan.rules;
      auto job = std::make_shared<std::packaged_task<WalkResult()>>(
          [=] { return WalkShard(data, from, to, /*speculative=*/false, rules); });
      walks.push_back(job->get_future());
      if (pool != nullptr && end - shard > 1) {
        pool->Submit([job] { (*job)(); });
      } else {
        (*job)();
      }
    }
    for (auto& walk : walks) {
      ShardWalkRecord record;
      try {
        record.walk = walk.get();
      } catch (const std::bad_alloc&) {
        return fail("out of memory while '" + path.str() +
                    "' was walked; run the task again, with fewer jobs or more memory");
      }
      if (record.walk.stopped) {
        sink.Note("a walk in '" + file.path.str() + "' left part of its shard to the commit");
      }
      for (const FoundImage& image : record.walk.images) {
        bool stored = false;
        if (image.length > 0) {
          const std::string name = StoredImageName(fileIndex, image);
          const int err =
              WriteNewFile(folder, name.c_str(), mapped.view().Part(image.offset, image.length),
                           kClusterFileMode);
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

// "a png of 1000 bytes (20 x 10)".
std::string ImageText(const FoundImage& image) {
  return std::string("a ") + ImageExtension(image.kind) + " of " + std::to_string(image.length) +
         " bytes (" + std::to_string(image.width) + " x " + std::to_string(image.height) + ")";
}

// Why the image a walk lists at its offset in data[0, size) is not what one measurement there
// finds (the task's rules: to the end of the file); empty when it is.
std::string MeasuredAgain(const uint8_t* data, uint64_t size, const FoundImage& image,
                          RuleSet rules, MeasureMemo& memo) {
  Measurement m;
  do {
    m = MeasureCandidate(data + image.offset, size - image.offset, MeasureRules::Carving(rules),
                         &memo);
  } while (m.verdict == Verdict::kRetryAlone);
  if (m.verdict != Verdict::kImage) {
    return "where the file holds no image (" + std::string(RefusalText(m.reason)) + ")";
  }
  const FoundImage found{image.offset, m.length, m.kind, m.width, m.height};
  if (found == image) return {};
  return "where the file holds " + ImageText(found);
}

// Why the copy name in the task folder dir is not the image's bytes (length bytes at bytes), read
// through the one descriptor its checks were made on; empty when it is, or when it is gone (a
// commit interrupted before took it: the image is written from the input all the same).
std::string KeptCopyDiffers(int dir, const char* name, const uint8_t* bytes, uint64_t length,
                            std::vector<uint8_t>& block) {
  struct stat st {};
  std::string why;
  const int fd = OpenOwnFile(dir, name, st, &why);
  if (fd < 0) return errno == ENOENT ? std::string() : why;
  if (st.st_nlink == 0) {
    // Removed since it was opened: a commit running beside this one has finished, which this
    // one sees once it takes its mark.
    ::close(fd);
    return {};
  }
  if (st.st_nlink != 1) {
    why = "linked under another name too";
  } else if (static_cast<uint64_t>(st.st_size) != length) {
    why = "of " + std::to_string(st.st_size) + " bytes, where the image has " +
          std::to_string(length);
  }
  for (uint64_t done = 0; why.empty() && done < length;) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(block.size(), length - done));
    const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = n < 0 ? std::strerror(errno) : "cut short while it was read";
    } else if (std::memcmp(block.data(), bytes + done, static_cast<size_t>(n)) != 0) {
      why = "not the input's bytes";
    } else {
      done += static_cast<uint64_t>(n);
    }
  }
  ::close(fd);
  return why;
}

// Whether the tasks' walks describe the inputs: every image a walk lists measures again as that
// image at its offset in the input, and every copy a task kept is a file of this user's own
// holding exactly the input's bytes of its image. Others can write to BASE: nothing of it is
// taken on trust. False with the reason in *error, naming the file; a stop requested ends the
// checks with *stopped set. Files that cannot be read, or changed, are left to the join, which
// passes them over.
bool CheckWalks(const ClusterPlan& plan, const OutputFolder& tasks,
                const std::vector<ShardWalkRecord>& records, const StopToken* stop, bool* stopped,
                std::string* error) {
  std::vector<uint8_t> block(size_t{1} << 20);
  int taskDir = -1;
  uint32_t openTask = UINT32_MAX;
  const auto fail = [&](uint32_t task, const std::string& what) {
    *error =
        "task " + std::to_string(task) + " " + what + "; remove its folder and run the task again";
    if (taskDir >= 0) ::close(taskDir);
    return false;
  };
  for (size_t shard = 0; shard < plan.shards.size();) {
    const uint32_t index = plan.shards[shard].file;
    size_t end = shard;
    bool anyImage = false;
    for (; end < plan.shards.size() && plan.shards[end].file == index; ++end) {
      anyImage = anyImage || !records[end].walk.images.empty();
    }
    const PlanFile& file = plan.files[index];
    MappedFile mapped;
    std::string unused;
    if (!anyImage || !mapped.Open(Resolve(plan, file.path), &unused) ||
        !Changed(file, mapped.size(), mapped.modifiedNs()).empty()) {
      shard = end;
      continue;
    }
    if (StopRequested(stop)) {
      *stopped = true;
      break;
    }
    MeasureMemo memo(mapped.view());
    // A file that shrinks while it is checked is passed over by the join; its task is not to
    // blame.
    for (size_t s = shard; s < end && !mapped.Truncated(); ++s) {
      const ShardWalkRecord& walked = records[s];
      const uint32_t task = plan.shards[s].task;
      for (size_t i = 0; i < walked.walk.images.size(); ++i) {
        const FoundImage& image = walked.walk.images[i];
        const std::string measured =
            MeasuredAgain(mapped.data(), mapped.size(), image, plan.rules, memo);
        if (!measured.empty() && !mapped.Truncated()) {
          return fail(task, "lists " + ImageText(image) + " at offset " +
                                std::to_string(image.offset) + " of '" + file.path.str() + "', " +
                                measured);
        }
        if (!walked.stored[i]) continue;
        if (task != openTask) {
          if (taskDir >= 0) ::close(taskDir);
          taskDir = OpenTaskFolder(tasks, task);
          openTask = task;
        }
        const std::string name = StoredImageName(index, image);
        const std::string differs = KeptCopyDiffers(
            taskDir, name.c_str(), mapped.data() + image.offset, image.length, block);
        if (!differs.empty() && !mapped.Truncated()) {
          return fail(task, "kept a copy of the image at offset " + std::to_string(image.offset) +
                                " of '" + file.path.str() + "' ('" +
                                (tasks.path() + std::to_string(task) + "/" + name).str() +
                                "') that is " + differs);
        }
      }
    }
    shard = end;
  }
  if (taskDir >= 0) ::close(taskDir);
  return true;
}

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
                            const StopToken* stop, const std::function<void()>& checked) {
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
      if (!TaskFileExists(tasks, task, kDoneFile)) {
        out.missing.push_back(task);
        continue;
      }
      out.error = "the done marker of task " + std::to_string(task) + " ('" +
                  (tasks.path() + std::to_string(task) + "/" + kDoneFile).str() +
                  "') is unusable: " + why + "; remove its folder and run the task again";
      return out;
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
  try {
    if (!CheckWalks(plan, tasks, records, stop, &out.stopped, &out.error)) return out;
  } catch (const std::bad_alloc&) {
    out.error = "out of memory while the tasks' images were checked against the inputs";
    return out;
  }
  if (out.stopped) {
    out.error = "interrupted before anything was written";
    return out;
  }
  if (checked) checked();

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
  size_t shard = 0;  // the first shard of the current file
  for (size_t index = 0; index < plan.files.size() && !stats.stoppedInFile; ++index) {
    if (StopRequested(stop)) {
      out.stopped = true;
      break;
    }
    const PlanFile& file = plan.files[index];
    if (file.folder || file.noted) {
      FilePassedOver(sink, stats, file.path, file.skipReason, file.noted);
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
      // Every image from the input's bytes, read here: the copies the tasks kept only
      // confirmed them.
      CarveOptions joining;
      joining.stop = stop;
      joining.rules = plan.rules;
      outcome = CommitJoin(
          data, starts, [&](size_t i) -> const WalkResult& { return records[firstShard + i].walk; },
          joining, fileCommitter);
    }
    FileDone(sink, stats, ledger, file.path, data, outcome, MappingFault(mapped, false));
  }
  out.status =
      stats.notWritten == 0 && stats.skipped == 0 && stats.faulted == 0 && out.changed.empty() ? 0
                                                                                               : 1;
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
  record.counts = ledger.counts();
  if (const int err = WriteText(work, kCommitRecord, WriteCommitRecord(record)); err != 0) {
    out.error = std::string("the images are written, but the commit record is not: ") +
                std::strerror(err) + "; do not commit again";
    out.status = 1;
    out.result = CommitResult::kDone;
    return out;
  }
  ::unlinkat(work.fd(), kCommitStarted, 0);
  // The copies the tasks kept, and what killed runs of tasks left.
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
