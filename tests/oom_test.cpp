// Allocations that fail while files are carved: on the workers that walk ahead, the walk is done
// again on the committing thread and the images are those of one thread; on the committing
// thread, the file ends where it is, its images before whole, and the run goes on: the same at
// any number of workers. This binary replaces the global allocator, so that allocations can be
// made to fail, and holds nothing else.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "carve/run_ledger.h"
#include "carve/worker_pool.h"
#include "commands/cluster.h"
#include "commands/folder_scan.h"
#include "commands/image_report.h"
#include "tests/support/cluster_fixture.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"

namespace {

enum class Failing { kNone, kOtherThreads, kNextOnThisThread };
std::atomic<Failing> g_failing{Failing::kNone};
pthread_t g_armedBy;

bool ShouldFail() {
  switch (g_failing.load(std::memory_order_acquire)) {
    case Failing::kNone:
      return false;
    case Failing::kOtherThreads:
      return !pthread_equal(pthread_self(), g_armedBy);
    case Failing::kNextOnThisThread: {
      if (!pthread_equal(pthread_self(), g_armedBy)) return false;
      Failing expected = Failing::kNextOnThisThread;
      return g_failing.compare_exchange_strong(expected, Failing::kNone);
    }
  }
  return false;
}

void* Allocate(std::size_t n) {
  if (ShouldFail()) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t n, std::align_val_t align) {
  if (ShouldFail()) throw std::bad_alloc();
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

// Arms how allocations fail while alive.
class FailAllocations {
 public:
  explicit FailAllocations(Failing how) { Arm(how); }
  ~FailAllocations() { g_failing = Failing::kNone; }
  static void Arm(Failing how) {
    g_armedBy = pthread_self();
    g_failing = how;
  }
};

}  // namespace

void* operator new(std::size_t n) {
  return Allocate(n);
}
void* operator new[](std::size_t n) {
  return Allocate(n);
}
// The callers of these expect a null and carry on without the memory: the failures armed are
// those that throw.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return AllocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return AllocateAligned(n, a);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

using Files = std::map<std::string, Bytes>;

// Three files of several shards each, images in all of them.
class CarvingOutOfMemory : public ::testing::Test {
 protected:
  static constexpr uint64_t kShard = 4096;

  void SetUp() override {
    const Bytes bmp = MakeBmp(7, 5, 24);
    const Bytes png = MakePng(PngShape{20, 10, 2, 8, false, false, 3});
    const Bytes jpeg = Encode(Recipe(32, 16));
    int seed = 1;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
      Bytes file;
      for (int i = 0; i < 6; ++i) {
        file = Concat({file, Junk(3000, static_cast<uint32_t>(seed++)), bmp, png, jpeg});
      }
      paths.push_back(root / name);
      WriteFileBytes(paths.back(), file);
    }
  }

  struct Outcome {
    Files images;
    std::vector<std::string> skipped;
    FolderScanStats stats;
  };

  // The files scanned in order with workers (none for 1), into a fresh base. sink may arm a
  // failure while it listens.
  Outcome Scan(unsigned jobs, StatusSink& sink, Failing duringCarve = Failing::kNone) {
    TempDir& base = *bases.emplace_back(std::make_unique<TempDir>());
    std::unique_ptr<WorkerPool> pool;
    if (jobs > 1) pool = std::make_unique<WorkerPool>(jobs);
    RunLedger ledger;
    FolderScan scan(sink, CString(base.path()), ledger);
    scan.SetCarveOptions({pool.get(), kShard, nullptr, nullptr});
    EXPECT_EQ(scan.Prepare(), FolderScanResult::kDone);
    std::vector<ScanEntry> entries;
    for (const std::string& path : paths) entries.push_back({CString(path), 0, {}, false});
    {
      FailAllocations failing(duringCarve);
      scan.Carve(entries);
    }
    Outcome out;
    out.stats = scan.stats();
    for (const std::string& name : ListDir(base / "Images")) {
      out.images[name] = ReadFileBytes(base / "Images/" + name);
    }
    return out;
  }

  TempDir root;
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<TempDir>> bases;
};

struct SkipRecorder : StatusSink {
  void SetStatus(const CString&) override {}
  void FileSkipped(const CString& path, const std::string& reason) override {
    skipped.push_back(path.str() + ": " + reason);
  }
  std::vector<std::string> skipped;
};

TEST_F(CarvingOutOfMemory, WalksFailingOnTheWorkersGiveTheImagesOfOneThread) {
  SkipRecorder quiet;
  const Outcome reference = Scan(1, quiet);
  ASSERT_EQ(reference.images.size(), 54u);
  for (const unsigned jobs : {2u, 3u}) {
    SCOPED_TRACE(jobs);
    SkipRecorder sink;
    const Outcome got = Scan(jobs, sink, Failing::kOtherThreads);
    EXPECT_EQ(got.images, reference.images);
    EXPECT_TRUE(sink.skipped.empty());
    EXPECT_EQ(got.stats.files, 3u);
  }
}

// A listener that keeps a record of each image runs out of memory at the second image of b.bin,
// on the committing thread: b.bin ends there as skipped (its first image whole, no partial
// file), a.bin and c.bin are carved whole; the same at any number of workers.
TEST_F(CarvingOutOfMemory, AFailureOnTheCommittingThreadEndsThatFileAtAnyJobs) {
  struct ArmAtSecondImageOfB : SkipRecorder {
    bool ShouldWrite(const CString& source, const FoundImage& image, const InputView&) override {
      if (source.str().ends_with("b.bin") && ++seenInB == 2) {
        failedAt = image.offset;
        FailAllocations::Arm(Failing::kNextOnThisThread);
      }
      records.push_back(source.str() + " at " + std::to_string(image.offset));
      return true;
    }
    int seenInB = 0;
    uint64_t failedAt = 0;
    std::vector<std::string> records;
  };
  std::vector<Outcome> outcomes;
  for (const unsigned jobs : {1u, 2u}) {
    SCOPED_TRACE(jobs);
    ArmAtSecondImageOfB sink;
    outcomes.push_back(Scan(jobs, sink));
    const Outcome& got = outcomes.back();
    EXPECT_EQ(got.stats.files, 2u);
    EXPECT_EQ(got.stats.skipped, 1u);
    ASSERT_EQ(sink.skipped.size(), 1u);
    EXPECT_EQ(sink.skipped[0], paths[1] + ": out of memory at offset " +
                                   std::to_string(sink.failedAt) +
                                   " (its images before it are written)");
    // 18 images of a.bin, one of b.bin, 18 of c.bin; nothing partial left.
    EXPECT_EQ(got.images.size(), 37u);
    for (const auto& [name, bytes] : got.images) {
      EXPECT_TRUE(name.starts_with("image_")) << name;
    }
  }
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].images, outcomes[1].images);
}

// The digests' own thread running out of memory loses the records it was taking (counted, for
// the run to report) instead of ending the process.
TEST(DigestQueueOutOfMemory, LosesTheRecordsItCouldNotKeep) {
  const Bytes bytes(5000, 7);
  for (const Failing failing : {Failing::kNone, Failing::kOtherThreads}) {
    size_t kept = 0;
    {
      FailAllocations armed(failing);  // ends after the queue
      DigestQueue queue(
          kDigestSha256, [&](const ImageRecord&) { ++kept; }, /*wakeBytes=*/1);
      for (int i = 0; i < 20; ++i) {
        ImageRecord record;
        record.length = bytes.size();
        queue.Push(record, InputView::Memory(bytes.data(), bytes.size()));
      }
    }  // the queue's thread keeps what is left as it ends
    EXPECT_EQ(kept, failing == Failing::kNone ? 20u : 0u);
  }
}

// A cluster task whose walks run out of memory on its workers fails as a task that cannot read
// its file does, leaving nothing under the task's name; run again, it finishes.
TEST(ClusterTaskOutOfMemory, FailsCleanlyAndRunsAgain) {
  TempDir root;
  TempDir base;
  WriteClusterTree(root / "tree", 60000, 3);
  const PlanOutcome planned =
      PlanCluster({CString(root / "tree")}, CString(base.path()), {4096, 1});
  ASSERT_TRUE(planned.ok) << planned.error;
  WorkerPool pool(2);
  NullStatusSink sink;
  {
    FailAllocations failing(Failing::kOtherThreads);
    const TaskOutcome failed = RunClusterTask(CString(base.path()), 0, &pool, sink);
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.error.find("out of memory while"), std::string::npos) << failed.error;
  }
  EXPECT_TRUE(ListDir(base / "picsifter-cluster/tasks").empty());
  const TaskOutcome again = RunClusterTask(CString(base.path()), 0, &pool, sink);
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_GT(again.images, 10u);
}

}  // namespace
