// The folder scan spread over tasks writes what the scan writes on one machine: the same names,
// bytes and reports, at any shard size and task count, with images across task borders and
// PNGs whose write fails; a task that did not finish is never taken, a task or a commit run
// again changes nothing, and files changed since the plan are refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "carve/run_ledger.h"
#include "carve/worker_pool.h"
#include "commands/cluster.h"
#include "tests/support/cluster_fixture.h"
#include "tests/support/test_util.h"

namespace {

using Files = std::map<std::string, Bytes>;

struct SeenImage {
  std::string source;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Everything a run tells and leaves.
struct Record {
  std::vector<std::string> events;
  Files files;
  std::vector<SeenImage> images;
  friend bool operator==(const Record& a, const Record& b) {
    return a.events == b.events && a.files == b.files;
  }
};

struct RecordingSink : StatusSink {
  void SetStatus(const CString& text) override { events.push_back("status " + text.str()); }
  void FileSkipped(const CString& path, const std::string& reason) override {
    events.push_back("skipped " + path.str() + ": " + reason);
  }
  void FileCarved(const CString& path, uint64_t bytes) override {
    events.push_back("carved " + path.str() + " " + std::to_string(bytes));
  }
  void FileNotWritten(const CString& name, const std::string& reason) override {
    events.push_back("not written " + name.str() + ": " + reason);
  }
  void ImageWritten(const CString& source, const FoundImage& image, const InputView&,
                    const CString& name) override {
    events.push_back("image " + name.str() + " from " + source.str() + " at " +
                     std::to_string(image.offset));
    images.push_back({source.str(), image.offset, image.length});
  }
  std::vector<std::string> events;
  std::vector<SeenImage> images;
};

Files ImagesOf(const std::string& base) {
  Files files;
  for (const std::string& name : ListDir(base + "/Images")) {
    files[name] = ReadFileBytes(base + "/Images/" + name);
  }
  return files;
}

// The record with the run's own base folder written as BASE.
Record Finish(RecordingSink& sink, const std::string& base) {
  Record record;
  record.events = sink.events;
  for (std::string& e : record.events) {
    for (auto at = e.find(base); at != std::string::npos; at = e.find(base)) {
      e.replace(at, base.size(), "BASE");
    }
  }
  record.files = ImagesOf(base);
  record.images = sink.images;
  return record;
}

constexpr uint64_t kNoLimit = uint64_t{1} << 40;
// Below the large PNG, above every other file written (the plan is written before it applies).
constexpr uint64_t kPngFails = kLargePngBytes - 4000;

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteClusterTree(tree, 160000, 11); }

  Record Scan(uint64_t limit = kNoLimit) {
    TempDir& base = *bases.emplace_back(std::make_unique<TempDir>());
    RecordingSink sink;
    RunLedger ledger;
    FolderScan scan(sink, CString(base.path()), ledger);
    {
      FileSizeLimit sizeLimit(limit);
      EXPECT_EQ(scan.Run(CString(tree)), FolderScanResult::kDone);
    }
    return Finish(sink, base.path());
  }

  // A fresh base with a plan of the tree.
  std::string Plan(uint64_t shardSize, uint32_t tasks) {
    TempDir& base = *bases.emplace_back(std::make_unique<TempDir>());
    const PlanOutcome planned =
        PlanCluster({CString(tree)}, CString(base.path()), {shardSize, tasks});
    EXPECT_TRUE(planned.ok) << planned.error;
    plan = planned.plan;
    return base.path();
  }

  TaskOutcome Task(const std::string& base, uint32_t task, WorkerPool* pool = nullptr,
                   uint64_t limit = kNoLimit) {
    NullStatusSink sink;
    FileSizeLimit sizeLimit(limit);
    return RunClusterTask(CString(base), task, pool, sink);
  }

  CommitOutcome Commit(const std::string& base, RecordingSink& sink, uint64_t limit = kNoLimit) {
    FileSizeLimit sizeLimit(limit);
    RunLedger ledger;
    return CommitCluster(CString(base), sink, ledger);
  }

  // Plan, every task in order, commit.
  Record Cluster(uint64_t shardSize, uint32_t tasks, const std::vector<uint32_t>& order = {},
                 WorkerPool* pool = nullptr, uint64_t limit = kNoLimit) {
    const std::string base = Plan(shardSize, tasks);
    std::vector<uint32_t> run = order;
    if (run.empty()) {
      for (uint32_t k = 0; k < plan.tasks; ++k) run.push_back(k);
    }
    for (const uint32_t k : run) {
      const TaskOutcome done = Task(base, k, pool, limit);
      EXPECT_TRUE(done.ok) << "task " << k << ": " << done.error;
    }
    RecordingSink sink;
    const CommitOutcome committed = Commit(base, sink, limit);
    EXPECT_EQ(committed.result, CommitResult::kDone) << committed.error;
    return Finish(sink, base);
  }

  // Images of a record that begin in one task's shards and end in another's.
  size_t ImagesAcrossTasks(const Record& record) const {
    std::map<std::string, std::vector<std::pair<uint64_t, uint32_t>>> shardsOf;
    for (const PlanShard& s : plan.shards) {
      shardsOf[plan.files[s.file].path.str()].push_back({s.from, s.task});
    }
    auto taskAt = [&](const std::string& source, uint64_t at) {
      const auto& shards = shardsOf.at(source);
      const auto it =
          std::upper_bound(shards.begin(), shards.end(), std::make_pair(at, UINT32_MAX));
      return std::prev(it)->second;
    };
    size_t across = 0;
    for (const SeenImage& image : record.images) {
      if (image.length > 0 && taskAt(image.source, image.offset) !=
                                  taskAt(image.source, image.offset + image.length - 1)) {
        ++across;
      }
    }
    return across;
  }

  TempDir root;
  std::string tree = root / "tree";
  std::vector<std::unique_ptr<TempDir>> bases;
  ClusterPlan plan;
};

struct ClusterCase {
  const char* name;
  uint64_t shardSize;
  uint32_t tasks;  // 0: the default
  unsigned workers;
  bool reversed;  // tasks run last to first
  uint64_t limit;
};

void PrintTo(const ClusterCase& c, std::ostream* os) {
  *os << c.name;
}

class ClusterIdentity : public ClusterTest, public ::testing::WithParamInterface<ClusterCase> {};

TEST_P(ClusterIdentity, SameNamesBytesAndReportsAsTheScan) {
  const ClusterCase& c = GetParam();
  const Record reference = Scan(c.limit);
  ASSERT_GE(reference.files.size(), 50u);
  if (c.limit != kNoLimit) {
    bool refused = false;
    for (const std::string& e : reference.events) refused |= e.starts_with("not written");
    ASSERT_TRUE(refused) << "the limit should fail the large PNG's write";
  }
  std::unique_ptr<WorkerPool> pool;
  if (c.workers > 1) pool = std::make_unique<WorkerPool>(c.workers);
  const std::string base = Plan(c.shardSize, c.tasks);
  std::vector<uint32_t> order;
  for (uint32_t k = 0; k < plan.tasks; ++k) order.push_back(k);
  if (c.reversed) std::reverse(order.begin(), order.end());
  for (const uint32_t k : order) {
    const TaskOutcome done = Task(base, k, pool.get(), c.limit);
    ASSERT_TRUE(done.ok) << "task " << k << ": " << done.error;
  }
  RecordingSink sink;
  const CommitOutcome committed = Commit(base, sink, c.limit);
  ASSERT_EQ(committed.result, CommitResult::kDone) << committed.error;
  const Record got = Finish(sink, base);
  EXPECT_EQ(got.files, reference.files);
  EXPECT_EQ(got.events, reference.events);
  if (plan.tasks > 1 && c.shardSize < 8192) {
    EXPECT_GE(ImagesAcrossTasks(got), 1u) << "the case should cut images at task borders";
  }
  // Nothing the tasks kept is left in them.
  size_t left = 0;
  for (uint32_t k = 0; k < plan.tasks; ++k) {
    for (const std::string& name :
         ListDir(base + "/picsifter-cluster/tasks/" + std::to_string(k))) {
      left += name != "result" && name != "done";
    }
  }
  EXPECT_EQ(left, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClusterIdentity,
    ::testing::Values(ClusterCase{"OneTaskWholeFiles", 1 << 20, 1, 1, false, kNoLimit},
                      ClusterCase{"SmallestShardsEveryShardATask", 4096, kMaxTasks, 1, true,
                                  kNoLimit},
                      ClusterCase{"OddShardsSevenTasksTwoWorkers", 5000, 7, 2, false, kNoLimit},
                      ClusterCase{"DefaultTasksReversed", 4096, 0, 1, true, kNoLimit},
                      ClusterCase{"PngWriteFailsFiveTasks", 4096, 5, 1, false, kPngFails},
                      ClusterCase{"PngWriteFailsOneTask", 65536, 1, 3, true, kPngFails}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ClusterTest, CommitRefusesUnfinishedTasksUntilTheyAreRun) {
  const Record reference = Scan();
  const std::string base = Plan(4096, 6);
  ASSERT_EQ(plan.tasks, 6u);
  for (const uint32_t k : {5u, 0u, 3u, 1u}) ASSERT_TRUE(Task(base, k).ok);
  // A task that fails midway (here it throws after keeping its first image, as a node that
  // dies) leaves its own folder, never the task's name; so does one killed on another node.
  const std::string tasks = base + "/picsifter-cluster/tasks/";
  struct NodeFailed {};
  NullStatusSink quiet;
  EXPECT_THROW(
      RunClusterTask(CString(base), 2, nullptr, quiet, [](uint64_t) { throw NodeFailed{}; }),
      NodeFailed);
  size_t partial = 0;
  for (const std::string& name : ListDir(tasks)) partial += name.starts_with(".2.partial-");
  EXPECT_EQ(partial, 1u);
  ASSERT_EQ(::mkdir((tasks + ".2.partial-node-1-0").c_str(), 0777), 0);
  WriteFileBytes(tasks + ".2.partial-node-1-0/7-10.jpg", Bytes(10, 1));
  WriteFileBytes(tasks + ".2.partial-node-1-0/result", Bytes(3, 'x'));
  // A folder under the task's name without its done marker is not finished either.
  ASSERT_EQ(::mkdir((tasks + "4").c_str(), 0777), 0);

  RecordingSink refused;
  const CommitOutcome first = Commit(base, refused);
  EXPECT_EQ(first.result, CommitResult::kRefused);
  EXPECT_EQ(first.missing, (std::vector<uint32_t>{2, 4}));
  EXPECT_TRUE(ImagesOf(base).empty());
  EXPECT_FALSE(FileExists(base + "/picsifter-cluster/commit.started"));

  ASSERT_EQ(::rmdir((tasks + "4").c_str()), 0);
  ASSERT_TRUE(Task(base, 4).ok);
  ASSERT_TRUE(Task(base, 2).ok);
  RecordingSink sink;
  ASSERT_EQ(Commit(base, sink).result, CommitResult::kDone);
  EXPECT_EQ(Finish(sink, base), reference);
}

TEST_F(ClusterTest, TasksAndCommitRunAgainChangeNothing) {
  const std::string base = Plan(4096, 4);
  const std::string task1 = base + "/picsifter-cluster/tasks/1";
  for (uint32_t k = 0; k < 4; ++k) ASSERT_TRUE(Task(base, k).ok);
  Files kept;
  for (const std::string& name : ListDir(task1)) kept[name] = ReadFileBytes(task1 + "/" + name);
  ASSERT_GT(kept.size(), 3u);

  // Again while done: nothing is done.
  const TaskOutcome again = Task(base, 1);
  EXPECT_TRUE(again.ok && again.alreadyDone);
  // Again from nothing (the result lost with a node): the same result, the same kept images.
  std::filesystem::remove_all(task1);
  const TaskOutcome redone = Task(base, 1);
  ASSERT_TRUE(redone.ok && !redone.alreadyDone) << redone.error;
  Files rekept;
  for (const std::string& name : ListDir(task1)) rekept[name] = ReadFileBytes(task1 + "/" + name);
  EXPECT_EQ(rekept, kept);

  RecordingSink sink;
  const CommitOutcome first = Commit(base, sink);
  ASSERT_EQ(first.result, CommitResult::kDone);
  const Files written = ImagesOf(base);
  ASSERT_EQ(first.record.images.size(), written.size());
  for (const std::string& name : first.record.images) EXPECT_EQ(written.count(name), 1u) << name;

  for (int round = 0; round < 2; ++round) {
    RecordingSink quiet;
    const CommitOutcome second = Commit(base, quiet);
    EXPECT_EQ(second.result, CommitResult::kAlreadyDone);
    EXPECT_EQ(second.record.images, first.record.images);
    EXPECT_EQ(second.record.counts[1], first.record.counts[1]);
    EXPECT_TRUE(quiet.events.empty());
    EXPECT_EQ(ImagesOf(base), written);
    EXPECT_TRUE(Task(base, 2).alreadyDone);
  }
}

// What the test changes in a BASE whose tasks have all run, as one who can write to BASE might.
struct Tampering {
  const char* name;
  // Changes BASE (plan: the plan's files and shards, as the test read them; tree: the input).
  std::function<void(const std::string& base, const ClusterPlan& plan, const std::string& tree)>
      apply;
  const char* refused;  // a piece of the reason
  bool needsRoot = false;
};

void PrintTo(const Tampering& t, std::ostream* os) {
  *os << t.name;
}

std::string TextOf(const std::string& path) {
  const Bytes b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// path's text replaced by another file of the same user (as a writer of BASE would replace it).
void Rewrite(const std::string& path, const std::string& text) {
  ASSERT_EQ(::unlink(path.c_str()), 0);
  WriteFileBytes(path, Bytes(text.begin(), text.end()));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
}

// The folder of the first task that kept a copy of an image of kind (its extension), and the copy.
std::pair<std::string, std::string> KeptCopy(const std::string& base, const ClusterPlan& plan,
                                             const std::string& extension) {
  for (uint32_t k = 0; k < plan.tasks; ++k) {
    const std::string folder = base + "/picsifter-cluster/tasks/" + std::to_string(k);
    for (const std::string& name : ListDir(folder)) {
      if (name.ends_with("." + extension)) return {folder, name};
    }
  }
  ADD_FAILURE() << "no kept " << extension;
  return {};
}

// The result line of the kept copy found by KeptCopy: "image OFFSET LENGTH KIND WIDTH HEIGHT 1".
std::string ImageLine(const std::string& folder, const std::string& copy) {
  const std::string text = TextOf(folder + "/result");
  const std::string offset = copy.substr(copy.find('-') + 1, copy.find('.') - copy.find('-') - 1);
  const size_t at = text.find("\nimage " + offset + " ");
  EXPECT_NE(at, std::string::npos) << copy;
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// The result line of the copy with its fields changed by change (fields: image, offset, length,
// kind, width, height, stored).
void ChangeImageLine(const std::string& base, const ClusterPlan& plan, const std::string& kind,
                     const std::function<void(std::vector<std::string>&)>& change) {
  const auto [folder, copy] = KeptCopy(base, plan, kind);
  const std::string line = ImageLine(folder, copy);
  std::vector<std::string> fields;
  for (size_t at = 0; at <= line.size();) {
    const size_t end = std::min(line.find(' ', at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(fields.size(), 7u) << line;
  change(fields);
  std::string changed;
  for (const std::string& f : fields) changed += (changed.empty() ? "" : " ") + f;
  std::string text = TextOf(folder + "/result");
  text.replace(text.find(line), line.size(), changed);
  Rewrite(folder + "/result", text);
}

const Tampering kTamperings[] = {
    {"KeptCopyLonger",
     [](const std::string& base, const ClusterPlan& plan, const std::string&) {
       const auto [folder, copy] = KeptCopy(base, plan, "png");
       const Bytes b = ReadFileBytes(folder + "/" + copy);
       Rewrite(folder + "/" + copy, std::string(b.begin(), b.end()) + "x");
     },
     "bytes, where the image has"},
    {"KeptCopyOfForeignBytes",
     [](const std::string& base, const ClusterPlan& plan, const std::string&) {
       const auto [folder, copy] = KeptCopy(base, plan, "jpg");
       Bytes b = ReadFileBytes(folder + "/" + copy);
       b[b.size() / 2] ^= 0x55;
       Rewrite(folder + "/" + copy, std::string(b.begin(), b.end()));
     },
     "that is not the input's bytes"},
    {"KeptCopyOfAnotherUser",
     [](const std::string& base, const ClusterPlan& plan, const std::string&) {
       const auto [folder, copy] = KeptCopy(base, plan, "gif");
       ASSERT_EQ(::chown((folder + "/" + copy).c_str(), 65534, 65534), 0);
     },
     "owned by user 65534", true},
    {"KeptCopyOthersMayWrite",
     [](const std::string& base, const ClusterPlan& plan, const std::string&) {
       const auto [folder, copy] = KeptCopy(base, plan, "bmp");
       ASSERT_EQ(::chmod((folder + "/" + copy).c_str(), 0664), 0);
     },
     "writable by its group or by others (mode 0664)"},
    {"KeptCopyALink",
     [](const std::string& base, const ClusterPlan& plan, const std::string&) {
       const auto [folder, copy] = KeptCopy(base, plan, "jpg");
       const std::string path = folder + "/" + copy;
       ASSERT_EQ(::rename(path.c_str(), (base + "/elsewhere.jpg").c_str()), 0);
       ASSERT_EQ(::symlink((base + "/elsewhere.jpg").c_str(), path.c_str()), 0);
     },
     "a link, not a file"},
    {"ResultShortensAnImage",
     [](const std::string& base, const ClusterPlan& plan, const std::string&) {
       ChangeImageLine(base, plan, "png", [](std::vector<std::string>& f) {
         f[2] = std::to_string(std::stoull(f[2]) - 12);
       });
     },
     "where the file holds a png of"},
    {"ResultSwapsAKind",
     [](const std::string& base, const ClusterPlan& plan, const std::string&) {
       ChangeImageLine(base, plan, "jpg", [](std::vector<std::string>& f) { f[3] = "png"; });
     },
     "where the file holds a jpg of"},
    {"ResultChangesASize",
     [](const std::string& base, const ClusterPlan& plan, const std::string&) {
       ChangeImageLine(base, plan, "gif", [](std::vector<std::string>& f) { f[4] = "9999"; });
     },
     "where the file holds a gif of"},
    {"ResultOthersMayWrite",
     [](const std::string& base, const ClusterPlan&, const std::string&) {
       ASSERT_EQ(::chmod((base + "/picsifter-cluster/tasks/0/result").c_str(), 0666), 0);
     },
     "writable by its group or by others (mode 0666)"},
    {"DoneMarkerOfAnotherUser",
     [](const std::string& base, const ClusterPlan&, const std::string&) {
       ASSERT_EQ(::chown((base + "/picsifter-cluster/tasks/0/done").c_str(), 65534, 65534), 0);
     },
     "the done marker of task 0", true},
    {"PlanOfAnotherUser",
     [](const std::string& base, const ClusterPlan&, const std::string&) {
       ASSERT_EQ(::chown((base + "/picsifter-cluster/plan").c_str(), 65534, 65534), 0);
     },
     "owned by user 65534", true},
    // A plan that names a private file beside the inputs, in place of one of the tree's files of
    // the same size and time: its bytes would be read, and the images in them written.
    {"PlanNamesAFileOutsideItsInputs",
     [](const std::string& base, const ClusterPlan& plan, const std::string& tree) {
       const PlanFile* victim = nullptr;
       for (const PlanFile& f : plan.files) {
         if (f.path.str().ends_with("/container.bin")) victim = &f;
       }
       ASSERT_NE(victim, nullptr);
       const std::string secret = tree + "-private.bin";
       ASSERT_EQ(::link(victim->path.c_str(), secret.c_str()), 0);
       ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
       const std::string path = base + "/picsifter-cluster/plan";
       std::string text = TextOf(path);
       const std::string from = " " + PercentEncode(victim->path.str()) + "\n";
       const size_t at = text.find(from);
       ASSERT_NE(at, std::string::npos);
       text.replace(at, from.size(), " " + PercentEncode(secret) + "\n");
       Rewrite(path, text);
     },
     "names a file outside the plan's inputs"},
};

class ClusterTampering : public ClusterTest, public ::testing::WithParamInterface<Tampering> {};

// Whatever one who can write to BASE changes there, the commit writes nothing that is not the
// input's, and nothing outside the inputs: it refuses, naming what it refused, and writes
// nothing.
TEST_P(ClusterTampering, IsRefusedBeforeAnythingIsWritten) {
  const Tampering& t = GetParam();
  if (t.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file away";
  const std::string base = Plan(4096, 3);
  for (uint32_t k = 0; k < plan.tasks; ++k) ASSERT_TRUE(Task(base, k).ok);
  t.apply(base, plan, tree);
  RecordingSink sink;
  const CommitOutcome refused = Commit(base, sink);
  EXPECT_EQ(refused.result, CommitResult::kRefused);
  EXPECT_NE(refused.error.find(t.refused), std::string::npos) << refused.error;
  EXPECT_TRUE(ImagesOf(base).empty());
  EXPECT_FALSE(FileExists(base + "/picsifter-cluster/commit.started"));
  EXPECT_FALSE(FileExists(base + "/picsifter-cluster/committed"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClusterTampering, ::testing::ValuesIn(kTamperings),
                         [](const auto& p) { return std::string(p.param.name); });

// A kept copy swapped for a link, or given another mode, once the checks are done: the images are
// written from the input as the committer's own files, never a link, never a kept file moved.
TEST_F(ClusterTest, KeptCopiesChangedAfterTheChecksNeverReachTheImages) {
  const Record reference = Scan();
  const std::string base = Plan(4096, 3);
  for (uint32_t k = 0; k < plan.tasks; ++k) ASSERT_TRUE(Task(base, k).ok);
  std::vector<std::string> copies;
  for (uint32_t k = 0; k < plan.tasks; ++k) {
    const std::string folder = base + "/picsifter-cluster/tasks/" + std::to_string(k);
    for (const std::string& name : ListDir(folder)) {
      if (name != "result" && name != "done") copies.push_back(folder + "/" + name);
    }
  }
  ASSERT_GT(copies.size(), 10u);
  for (const std::string& copy : copies) ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
  TempDir elsewhere;
  const std::string secret = elsewhere / "secret";
  WriteFileBytes(secret, Bytes(100, 's'));
  RecordingSink sink;
  RunLedger ledger;
  const CommitOutcome out = CommitCluster(CString(base), sink, ledger, nullptr, [&] {
    for (const std::string& copy : copies) {
      ASSERT_EQ(::unlink(copy.c_str()), 0);
      ASSERT_EQ(::symlink(secret.c_str(), copy.c_str()), 0);
    }
  });
  ASSERT_EQ(out.result, CommitResult::kDone) << out.error;
  EXPECT_EQ(Finish(sink, base), reference);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const std::string& name : ListDir(base + "/Images")) {
    struct stat st {};
    ASSERT_EQ(::lstat((base + "/Images/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << name;
  }
  EXPECT_EQ(ReadFileBytes(secret), Bytes(100, 's'));
}

TEST_F(ClusterTest, FilesChangedSinceThePlanAreRefused) {
  struct Change {
    const char* name;
    void (*apply)(const std::string& path);
    const char* says;
  };
  const Change changes[] = {
      {"grew",
       [](const std::string& path) {
         Bytes b = ReadFileBytes(path);
         b.push_back(0);
         WriteFileBytes(path, b);
       },
       "size changed"},
      {"touched",
       [](const std::string& path) {
         const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       "modified"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const std::string base = Plan(4096, 2);
    const std::string victim = tree + "/container.bin";
    const Bytes original = ReadFileBytes(victim);
    change.apply(victim);
    // The tasks with shards of the container refuse it; the others finish.
    std::set<uint32_t> holding;
    for (const PlanShard& s : plan.shards) {
      if (plan.files[s.file].path.str() == victim) holding.insert(s.task);
    }
    ASSERT_FALSE(holding.empty());
    for (uint32_t k = 0; k < plan.tasks; ++k) {
      const TaskOutcome out = Task(base, k);
      EXPECT_EQ(out.ok, holding.count(k) == 0) << k << ": " << out.error;
      if (!out.ok) {
        EXPECT_NE(out.error.find(change.says), std::string::npos) << out.error;
      }
    }
    RecordingSink sink;
    const CommitOutcome refused = Commit(base, sink);
    EXPECT_EQ(refused.result, CommitResult::kRefused);
    ASSERT_EQ(refused.changed.size(), 1u) << refused.error;
    EXPECT_NE(refused.changed[0].find(victim), std::string::npos);
    EXPECT_TRUE(ImagesOf(base).empty());
    WriteFileBytes(victim, original);
  }
}

TEST_F(ClusterTest, AMalformedResultIsRefusedWithItsTask) {
  const std::string base = Plan(4096, 3);
  for (uint32_t k = 0; k < 3; ++k) ASSERT_TRUE(Task(base, k).ok);
  const std::string result = base + "/picsifter-cluster/tasks/1/result";
  const Bytes bytes = ReadFileBytes(result);
  std::string text(bytes.begin(), bytes.end());
  const auto at = text.find("\nimage ");
  ASSERT_NE(at, std::string::npos);
  text.insert(at + 7, "9");  // an offset far past its shard
  ASSERT_EQ(::unlink(result.c_str()), 0);
  WriteFileBytes(result, Bytes(text.begin(), text.end()));
  RecordingSink sink;
  const CommitOutcome refused = Commit(base, sink);
  EXPECT_EQ(refused.result, CommitResult::kRefused);
  EXPECT_NE(refused.error.find("task 1"), std::string::npos) << refused.error;
  EXPECT_TRUE(ImagesOf(base).empty());
}

TEST_F(ClusterTest, PlanRefusesABaseThatHoldsOneAndTheOutputFolder) {
  const std::string base = Plan(4096, 2);
  PlanOutcome again = PlanCluster({CString(tree)}, CString(base), {4096, 2});
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.error.find("already holds a plan"), std::string::npos) << again.error;
  TempDir other;
  ASSERT_EQ(::mkdir((other / "Images").c_str(), 0777), 0);
  again = PlanCluster({CString(other / "Images")}, CString(other.path()), {4096, 2});
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.error.find("output folder"), std::string::npos) << again.error;
  NullStatusSink sink;
  const TaskOutcome noSuchTask = RunClusterTask(CString(base), 2, nullptr, sink);
  EXPECT_FALSE(noSuchTask.ok);
  EXPECT_NE(noSuchTask.error.find("no task 2"), std::string::npos) << noSuchTask.error;
}

TEST_F(ClusterTest, APlanThatCannotBeWrittenLeavesNothingInTheWay) {
  TempDir base;
  {
    FileSizeLimit full(100);
    const PlanOutcome failed = PlanCluster({CString(tree)}, CString(base.path()), {4096, 2});
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.error.find("cannot write the plan"), std::string::npos) << failed.error;
  }
  EXPECT_FALSE(FileExists(base / "picsifter-cluster"));
  EXPECT_TRUE(PlanCluster({CString(tree)}, CString(base.path()), {4096, 2}).ok);
}

// A commit told to stop ends at once: what it wrote is the start of the scan's images, whole;
// its mark stays and no record is written, so the next commit refuses as after a kill.
TEST_F(ClusterTest, AStoppedCommitKeepsWholeImagesAndItsMark) {
  const Files reference = Scan().files;
  const std::string base = Plan(8192, 3);
  for (uint32_t k = 0; k < plan.tasks; ++k) ASSERT_TRUE(Task(base, k).ok);
  StopToken stop;
  struct StopAfterTwo : RecordingSink {
    explicit StopAfterTwo(StopToken& s) : stop(s) {}
    void ImageWritten(const CString& source, const FoundImage& image, const InputView& bytes,
                      const CString& name) override {
      RecordingSink::ImageWritten(source, image, bytes, name);
      if (images.size() == 2) stop.Request();
    }
    StopToken& stop;
  } sink(stop);
  RunLedger ledger;
  const CommitOutcome out = CommitCluster(CString(base), sink, ledger, &stop);
  EXPECT_TRUE(out.stopped);
  const Files written = ImagesOf(base);
  ASSERT_EQ(written.size(), 2u);
  auto expected = reference.begin();
  for (const auto& [name, bytes] : written) {
    EXPECT_EQ(name, expected->first);
    EXPECT_EQ(bytes, expected->second);
    ++expected;
  }
  EXPECT_TRUE(FileExists(base + "/picsifter-cluster/commit.started"));
  EXPECT_FALSE(FileExists(base + "/picsifter-cluster/committed"));
  RecordingSink again;
  EXPECT_EQ(Commit(base, again).result, CommitResult::kRefused);
}

// Two commits of one plan started together: one writes every image once, the other says that a
// commit finished or is running and writes nothing; no mark is left behind.
TEST_F(ClusterTest, TwoCommitsAtOnceWriteEveryImageOnce) {
  const Files reference = Scan().files;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::string base = Plan(32768, 2);
    for (uint32_t k = 0; k < plan.tasks; ++k) ASSERT_TRUE(Task(base, k).ok);
    CommitOutcome outcomes[2];
    std::thread other([&] {
      NullStatusSink sink;
      RunLedger ledger;
      outcomes[1] = CommitCluster(CString(base), sink, ledger);
    });
    {
      NullStatusSink sink;
      RunLedger ledger;
      outcomes[0] = CommitCluster(CString(base), sink, ledger);
    }
    other.join();
    int done = 0;
    for (const CommitOutcome& out : outcomes) {
      if (out.result == CommitResult::kDone) {
        ++done;
      } else {
        EXPECT_TRUE(out.result == CommitResult::kAlreadyDone ||
                    out.error.find("another commit") != std::string::npos ||
                    out.error.find("commit of this plan is running") != std::string::npos)
            << out.error;
      }
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(ImagesOf(base), reference);
    EXPECT_FALSE(FileExists(base + "/picsifter-cluster/commit.started"));
  }
}

// Two inputs are carved in the order given, as two scans one after the other.
TEST_F(ClusterTest, InputsInTheOrderGiven) {
  const std::string second = root / "second";
  WriteClusterTree(second, 30000, 5);
  TempDir scanBase;
  RecordingSink scanSink;
  RunLedger ledger;
  FolderScan scan(scanSink, CString(scanBase.path()), ledger);
  ASSERT_EQ(scan.Run(CString(second)), FolderScanResult::kDone);
  ASSERT_EQ(scan.Run(CString(tree)), FolderScanResult::kDone);
  const Files reference = ImagesOf(scanBase.path());

  TempDir base;
  const PlanOutcome planned =
      PlanCluster({CString(second), CString(tree)}, CString(base.path()), {4096, 5});
  ASSERT_TRUE(planned.ok) << planned.error;
  for (uint32_t k = 0; k < planned.plan.tasks; ++k) ASSERT_TRUE(Task(base.path(), k).ok);
  RecordingSink sink;
  ASSERT_EQ(Commit(base.path(), sink).result, CommitResult::kDone);
  EXPECT_EQ(ImagesOf(base.path()), reference);
}

// The files' parsers: what the writers make reads back; anything cut short or changed out of
// form is refused with the line.
TEST(ClusterFiles, PercentEncodingKeepsEveryByteButNul) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  const std::string encoded = PercentEncode(all);
  for (const char c : encoded) {
    EXPECT_TRUE(c > 0x20 && c < 0x7F) << static_cast<int>(c);
  }
  EXPECT_EQ(PercentDecode(encoded), all);
  for (const char* bad : {"%", "%4", "%G1", "%00", "a b", "a\nb", "\x7F", "%4g"}) {
    EXPECT_FALSE(PercentDecode(bad).has_value()) << bad;
  }
}

// text with the first from replaced by to.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

ClusterPlan SamplePlan() {
  ClusterPlan plan;
  plan.id = "0123456789abcdef0123456789abcdef";
  plan.shardSize = 4096;
  plan.tasks = 2;
  plan.cwd = "/work dir";
  plan.inputs = {"in put"};
  plan.files = {{CString("in put/a%b"), {}, false, 9000, -5},
                {CString("in put/sub"), "Permission denied", true, 0, 0},
                {CString("in put/empty"), {}, false, 0, 7},
                {CString("in put/fifo"), "not a regular file", false, 0, 0},
                {CString("in put/b"), {}, false, 4096, 1},
                {CString("in put/link"), "a link to a folder, not followed", false, 0, 0, true}};
  plan.shards = {{0, 0, 4096, 0}, {0, 4096, 8192, 0}, {0, 8192, 9000, 1}, {4, 0, 4096, 1}};
  return plan;
}

TEST(ClusterFiles, PlanReadsBackAndRefusesDamage) {
  const ClusterPlan plan = SamplePlan();
  const std::string text = WritePlan(plan);
  std::string error;
  const auto parsed = ParsePlan(text, &error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(WritePlan(*parsed), text);
  EXPECT_EQ(parsed->files[1].skipReason, "Permission denied");
  EXPECT_TRUE(parsed->files[1].folder);
  EXPECT_FALSE(parsed->files[1].noted);
  EXPECT_TRUE(parsed->files[5].noted);
  EXPECT_EQ(parsed->files[5].skipReason, "a link to a folder, not followed");
  EXPECT_EQ(parsed->TaskShards(1), (std::pair<size_t, size_t>{2, 4}));
  // Every cut short.
  for (size_t keep = 0; keep < text.size(); ++keep) {
    EXPECT_FALSE(ParsePlan(text.substr(0, keep), &error)) << keep;
  }
  const std::pair<std::string, std::string> damage[] = {
      {"plan 2\n", "plan 3\n"},
      {"rules dialog", "rules all"},
      {"rules dialog\n", ""},
      {"id 0123", "id X123"},
      {"shard-size 4096", "shard-size 4095"},
      {"tasks 2", "tasks 0"},
      {"tasks 2", "tasks 02"},
      {"cwd /work", "cwd work"},
      {"shard 0 4096 8192 0", "shard 0 4096 8191 0"},  // not cut at the shard size
      {"shard 0 4096 8192 0\n", ""},                   // a shard missing
      {"shard 0 8192 9000 1", "shard 0 8192 9000 0\nshard 0 8192 9000 1"},
      {"shard 4 0 4096 1", "shard 4 0 4096 0"},  // tasks out of walk order
      {"shard 4 0 4096 1", "shard 4 0 4096 2"},  // no such task
      {"shard 4 0 4096 1\n", ""},                // a file without its shard
      {"shard 4 0 4096 1", "shard 4 0 4096 1 extra"},
      {"shard 4", "shard  4"},
      {"file 9000", "file 99999999999999999999"},
      {"%25b", "%00b"},
      {"end\n", "end\nmore\n"},
      {"end\n", "end"},
      {"file 4096 1 in", "skip 4096 1 in"},
      {"input in%20put\n", ""},
      // Every file inside an input, as a listing names it.
      {"file 4096 1 in%20put/b", "file 4096 1 /etc/shadow"},
      {"file 4096 1 in%20put/b", "file 4096 1 in%20put/../b"},
      {"file 4096 1 in%20put/b", "file 4096 1 in%20put/./b"},
      {"file 4096 1 in%20put/b", "file 4096 1 in%20put//b"},
      {"file 4096 1 in%20put/b", "file 4096 1 in%20putb"},
      {"skip in%20put/sub", "skip in%20put/sub/.."},
  };
  for (const auto& [from, to] : damage) {
    error.clear();
    EXPECT_FALSE(ParsePlan(Replaced(text, from, to), &error)) << from << " -> " << to;
    EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
  }
  EXPECT_FALSE(
      ParsePlan(Replaced(text, "cwd /work%20dir", "cwd /" + std::string(kMaxLine, 'a')), &error));
}

// The plan names the rules its tasks and commit carve under; a plan of version 1, written before
// there was a choice, carved under the dialog's.
TEST(ClusterFiles, PlanKeepsItsRuleSet) {
  ClusterPlan plan = SamplePlan();
  for (const RuleSet rules : {RuleSet::kComplete, RuleSet::kDialog}) {
    plan.rules = rules;
    std::string error;
    const auto parsed = ParsePlan(WritePlan(plan), &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->rules, rules);
  }
  plan.rules = RuleSet::kComplete;
  const std::string v1 =
      Replaced(Replaced(WritePlan(plan), "plan 2\n", "plan 1\n"), "rules complete\n", "");
  std::string error;
  const auto parsed = ParsePlan(v1, &error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->rules, RuleSet::kDialog);
  EXPECT_EQ(parsed->files.size(), plan.files.size());
  // A version 1 plan naming rules is no plan of either version.
  EXPECT_FALSE(ParsePlan(Replaced(WritePlan(plan), "plan 2\n", "plan 1\n"), &error));
}

TEST(ClusterFiles, ResultReadsBackAndRefusesWhatCouldMisleadTheJoin) {
  const ClusterPlan plan = SamplePlan();
  std::vector<ShardWalkRecord> walks(2);
  walks[0].walk = {
      {{8200, 100, IMAGE_PNG, 4, 3}, {8300, 0, IMAGE_BMP, 1, 1}},
      {{8193, IMAGE_GIF, Refusal::kGifTruncated}, {8301, IMAGE_PNG, Refusal::kPngNoEnd}},
      9000,
      false};
  walks[0].stored = {true, false};
  walks[1].walk = {
      {{10, 4000, IMAGE_JPEG, -1, 2}}, {{4, IMAGE_BMP, Refusal::kBmpFileSize}}, 4010, true};
  walks[1].stored = {false};
  const std::string text = WriteTaskResult(plan, 1, walks);
  std::string error;
  const auto parsed = ParseTaskResult(text, plan, 1, &error);
  ASSERT_TRUE(parsed) << error;
  ASSERT_EQ(parsed->walks.size(), 2u);
  EXPECT_EQ(parsed->walks[0].walk.images, walks[0].walk.images);
  EXPECT_EQ(parsed->walks[0].walk.refusals, walks[0].walk.refusals);
  EXPECT_EQ(parsed->walks[1].walk.refusals, walks[1].walk.refusals);
  EXPECT_EQ(parsed->walks[1].walk.stopped, true);
  EXPECT_EQ(parsed->walks[0].stored, walks[0].stored);
  EXPECT_FALSE(ParseTaskResult(text, plan, 0, &error));
  for (size_t keep = 0; keep < text.size(); ++keep) {
    EXPECT_FALSE(ParseTaskResult(text.substr(0, keep), plan, 1, &error)) << keep;
  }
  const std::pair<std::string, std::string> damage[] = {
      {"plan 0123", "plan 1123"},
      {"walk 0 8192 9000 9000 0 2 2", "walk 0 8192 9000 9000 0 3 2"},  // an image missing
      {"walk 0 8192 9000 9000 0 2 2", "walk 0 8192 9000 8300 1 2 2"},  // before the last image
      {"walk 0 8192 9000 9000 0 2 2", "walk 0 8192 9000 8302 1 2 2"},  // fine: stopped there
      {"walk 0 8192 9000 9000 0 2 2", "walk 0 8192 9000 8301 1 2 2"},  // before a refusal
      {"walk 0 8192 9000 9000 0 2 2", "walk 0 8192 9000 9001 0 2 2"},  // past the file
      {"walk 0 8192 9000 9000 0 2 2", "walk 0 8192 9000 9000 0 2 3"},  // a refusal missing
      {"walk 4 0 4096 4010 1 1", "walk 4 0 4096 4010 0 1"},            // not stopped, short
      {"refused 8193 gif", "refused 8191 gif"},                        // before its shard
      {"refused 8301 png", "refused 8200 png"},                        // at an image
      {"refused 8301 png", "refused 8250 png"},                        // inside an image
      {"refused 8301 png", "refused 8193 png"},                        // out of order
      {"refused 4 bmp 4", "refused 4 bmp 1"},                          // no signature is none
      {"refused 4 bmp 4", "refused 4 bmp 99"},                         // no such reason
      {"walk 4 0 4096", "walk 4 1 4096"},
      {"image 8200 100", "image 8100 100"},  // before its shard
      {"image 8300 0", "image 8250 0"},      // inside the image before
      {"image 10 4000", "image 10 4087"},    // past the file's end
      {"image 10 4000 jpg", "image 10 4000 tga"},
      {"bmp 1 1 0", "bmp 1 1 1"},  // nothing to keep of no bytes
      {"image 8200 100 png 4 3 1", "image 8200 100 png 4 3 2"},
      {"png 4 3", "png 4 99999999999"},
  };
  for (const auto& [from, to] : damage) {
    error.clear();
    const bool ok = ParseTaskResult(Replaced(text, from, to), plan, 1, &error).has_value();
    EXPECT_EQ(ok, to == "walk 0 8192 9000 8302 1 2 2") << from << " -> " << to << ": " << error;
  }
}

TEST(ClusterFiles, MarkersAndRecordsReadBack) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  std::string error;
  EXPECT_TRUE(ParseDoneMarker(WriteDoneMarker(id, 7), id, 7, &error)) << error;
  EXPECT_FALSE(ParseDoneMarker(WriteDoneMarker(id, 7), id, 8, &error));
  EXPECT_FALSE(ParseDoneMarker(WriteDoneMarker(id, 7) + "\n", id, 7, &error));
  CommitRecord record;
  record.plan = id;
  record.status = 1;
  record.files = 4;
  // Every kind's count, the last row's too, comes back under its own kind.
  for (size_t r = 0; r < record.counts.size(); ++r)
    record.counts.row(r) = static_cast<int32_t>(r * 3 + 1);
  record.first = 12;
  record.images = {"image_012.png", "image_014.jpg"};
  const auto parsed = ParseCommitRecord(WriteCommitRecord(record), &error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->images, record.images);
  for (const ImageFormatFacts& row : kImageFormats) {
    EXPECT_EQ(parsed->counts[row.kind], record.counts[row.kind]) << row.extension;
  }
  EXPECT_EQ(parsed->first, 12);
  EXPECT_FALSE(ParseCommitRecord("picsifter-cluster-commit 1\n", &error));
}

}  // namespace
