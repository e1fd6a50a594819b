// Allocations that fail while files are carved: on the workers that walk ahead, the walk is done
// again on the committing thread and the images are those of one thread; on the committing
// thread, the file ends where it is, its images before whole, and the run goes on: the same at
// any number of workers. A candidate whose measurement finds no memory (in libjpeg, libpng,
// libwebp, libtiff, libheif or our own code) is never refused for it: it is measured again alone,
// and when that fails too it is not written, and told. This binary replaces the global allocator
// and, outside the sanitizer builds (whose runtime owns malloc), malloc itself, so that
// allocations can be made to fail; it holds nothing else.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "carve/detect.h"
#include "carve/measure.h"
#include "carve/png/verify_png.h"
#include "carve/run_ledger.h"
#include "carve/worker_pool.h"
#include "commands/cluster.h"
#include "commands/folder_scan.h"
#include "commands/image_report.h"
#include "commands/run_record.h"
#include "tests/support/cluster_fixture.h"
#include "tests/support/icon_fixture.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/refusal_print.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_fixture.h"
#include "tests/support/webp_fixture.h"

// The C libraries allocate with malloc: replaced where no sanitizer runtime replaces it, failing
// as glibc's does (null, errno ENOMEM). free stays glibc's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PICSIFTER_MALLOC_REPLACED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define PICSIFTER_MALLOC_REPLACED 0
#endif
#endif
#ifndef PICSIFTER_MALLOC_REPLACED
#define PICSIFTER_MALLOC_REPLACED 1
#endif

#if PICSIFTER_MALLOC_REPLACED
extern "C" {
void* __libc_malloc(std::size_t n) noexcept;
void* __libc_calloc(std::size_t n, std::size_t size) noexcept;
void* __libc_realloc(void* p, std::size_t n) noexcept;
}
#endif

namespace {

// glibc's own malloc, whichever malloc the process has.
void* UncountedMalloc(std::size_t n) {
#if PICSIFTER_MALLOC_REPLACED
  return __libc_malloc(n);
#else
  return std::malloc(n);
#endif
}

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

// Failures that follow the allocations' count or size, on every allocation of the process
// (malloc's too, where it is replaced): on this thread, every one from the next
// t_allocationsLeft-th on (-1: none); on any thread, the next g_largeFailures of at least
// g_largeBytes.
thread_local long t_allocationsLeft = -1;
thread_local long t_allocationsFailed = 0;
std::atomic<std::size_t> g_largeBytes{0};
std::atomic<long> g_largeFailures{0};

bool CountedFailure(std::size_t n) {
  if (t_allocationsLeft == 0) {
    ++t_allocationsFailed;
    return true;
  }
  if (t_allocationsLeft > 0) --t_allocationsLeft;
  const std::size_t large = g_largeBytes.load(std::memory_order_relaxed);
  if (large == 0 || n < large) return false;
  long left = g_largeFailures.load();
  while (left > 0) {
    if (g_largeFailures.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

void* Allocate(std::size_t n) {
  if (ShouldFail() || CountedFailure(n)) throw std::bad_alloc();
  if (void* p = UncountedMalloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t n, std::align_val_t align) {
  if (ShouldFail() || CountedFailure(n)) throw std::bad_alloc();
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

#if PICSIFTER_MALLOC_REPLACED
extern "C" {

void* malloc(std::size_t n) noexcept {
  if (CountedFailure(n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(n);
}

void* calloc(std::size_t n, std::size_t size) noexcept {
  if (CountedFailure(n * size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t n) noexcept {
  if (CountedFailure(n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(p, n);
}
}
#endif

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
  void CandidateNotMeasured(const CString& source, const RefusedCandidate& candidate) override {
    notMeasured.push_back(source.str() + ": " + NotMeasuredText(candidate));
  }
  std::vector<std::string> skipped;
  std::vector<std::string> notMeasured;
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

// --- Measurements that find no memory --------------------------------------------------------

// Fails every allocation of this thread (new's and, where replaced, malloc's) from the after-th
// on, while alive.
class FailFromAllocation {
 public:
  explicit FailFromAllocation(long after) {
    t_allocationsFailed = 0;
    t_allocationsLeft = after;
  }
  ~FailFromAllocation() { t_allocationsLeft = -1; }
  FailFromAllocation(const FailFromAllocation&) = delete;
  FailFromAllocation& operator=(const FailFromAllocation&) = delete;
  bool Failed() const { return t_allocationsFailed > 0; }
};

// Fails the next count allocations of at least bytes, on any thread, while alive.
class FailLarge {
 public:
  FailLarge(std::size_t bytes, long count) {
    g_largeFailures = count;
    g_largeBytes = bytes;
  }
  ~FailLarge() {
    g_largeBytes = 0;
    g_largeFailures = 0;
  }
  FailLarge(const FailLarge&) = delete;
  FailLarge& operator=(const FailLarge&) = delete;
};

struct MeasuredKind {
  const char* name;
  std::function<Bytes()> make;  // empty: no fixture here (a tool is missing)
  bool libpngAlone = false;     // libpng's verification itself, not the carving's measurement
  // The library itself crashes after some failed allocations (Debian 12's libwebp 1.2.4 in its
  // lossless decoder's cleanup, libtiff 4.5.0 in TIFFFreeDirectory): those steps are told, not
  // failed; every other step must hold.
  bool libraryCrashes = false;
};

void PrintTo(const MeasuredKind& k, std::ostream* os) {
  *os << k.name;
}

// memo: made before any failure is armed (null for libpng alone).
Measurement MeasureOnce(const Bytes& data, bool libpngAlone, MeasureMemo* memo) {
  if (libpngAlone) {
    PngRefusal why = PngRefusal::kNone;
    Measurement m;
    m.kind = IMAGE_PNG;
    if (VerifyPngBytesWithLibpng(data.data(), data.size(), &why, RuleSet::kComplete) == 0) {
      m.verdict = Verdict::kImage;
      m.length = data.size();
      return m;
    }
    m.reason = ToRefusal(why);
    if (why == PngRefusal::kOutOfMemory) m.verdict = Verdict::kOutOfMemory;
    return m;
  }
  return MeasureCandidate(data.data(), data.size(), MeasureRules::Carving(RuleSet::kComplete),
                          memo);
}

Bytes HeicFromTool() {
  if (RunShell("command -v convert >/dev/null && command -v heif-enc >/dev/null").status != 0) {
    return {};
  }
  TempDir dir;
  const std::string d = "'" + dir.path() + "'";
  if (RunShell("D=" + d + "; convert -size 64x48 gradient:red-blue $D/in.png && heif-enc -o " +
               "$D/out.heic $D/in.png >/dev/null 2>&1")
          .status != 0) {
    return {};
  }
  return ReadFileBytes(dir / "out.heic");
}

class MeasuringOutOfMemory : public ::testing::TestWithParam<MeasuredKind> {};

// Whichever allocation of a measurement fails (every one from there on failing too, as when
// memory is gone), the candidate is undecided for lack of memory or, where the library could
// do without, the same image: never a refusal, never another length.
TEST_P(MeasuringOutOfMemory, NoFailedAllocationRefusesTheImage) {
  if (!PICSIFTER_MALLOC_REPLACED) GTEST_SKIP() << "the sanitizer runtime owns malloc";
  const MeasuredKind& kind = GetParam();
  const Bytes image = kind.make();
  if (image.empty()) GTEST_SKIP() << "no fixture: a tool is missing";
  const Bytes data = kind.libpngAlone ? image : Concat({image, Junk(300, 4)});
  const auto memoOf = [&](std::optional<MeasureMemo>& memo) -> MeasureMemo* {
    if (kind.libpngAlone) return nullptr;
    memo.emplace(InputView::Memory(data.data(), data.size()));
    return &*memo;
  };
  std::optional<MeasureMemo> first;
  const Measurement whole = MeasureOnce(data, kind.libpngAlone, memoOf(first));
  ASSERT_EQ(whole.verdict, Verdict::kImage) << ::testing::PrintToString(whole.reason);
  ASSERT_EQ(whole.length, image.size());
  const ImageKind signature = DetectImageKind(data.data(), static_cast<uint32_t>(data.size()));
  int undecided = 0;
  int crashes = 0;
  constexpr long kMostAllocations = 200000;
  long from = 0;
  for (; from < kMostAllocations; ++from) {
    // Each step in a process of its own, so that a library's crash is one step's.
    struct Step {
      Measurement m;
      bool failed = false;
    } step;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      std::optional<MeasureMemo> memo;
      MeasureMemo* fresh = memoOf(memo);
      {
        const FailFromAllocation failing(from);
        step.m = MeasureOnce(data, kind.libpngAlone, fresh);
        step.failed = failing.Failed();
      }
      const bool sent = ::write(pipeFds[1], &step, sizeof step) == sizeof step;
      ::_exit(sent ? 0 : 1);
    }
    ::close(pipeFds[1]);
    const bool got = ::read(pipeFds[0], &step, sizeof step) == sizeof step;
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!got) {
      ASSERT_TRUE(kind.libraryCrashes && WIFSIGNALED(status))
          << "the measurement ended the process (status " << status << ") from allocation " << from;
      ++crashes;
      continue;
    }
    const Measurement& m = step.m;
    if (!step.failed) {
      EXPECT_EQ(m.verdict, Verdict::kImage);
      break;
    }
    if (m.verdict == Verdict::kOutOfMemory) {
      ++undecided;
      EXPECT_EQ(m.reason, Refusal::kOutOfMemory) << "from allocation " << from;
      EXPECT_EQ(m.kind, signature) << "from allocation " << from;
    } else {
      EXPECT_EQ(m.verdict, Verdict::kImage)
          << "refused as " << ::testing::PrintToString(m.reason) << " from allocation " << from;
      EXPECT_EQ(m.length, whole.length) << "from allocation " << from;
    }
  }
  EXPECT_LT(from, kMostAllocations);
  EXPECT_GT(undecided, 0);
  if (crashes > 0) {
    std::printf("the library crashed in %d of %ld steps\n", crashes, from + 1);
  }
}

Bytes ProgressiveJpeg(int width, int height) {
  JpegRecipe recipe = Recipe(width, height);
  recipe.progressive = true;
  return Encode(recipe);
}

INSTANTIATE_TEST_SUITE_P(
    EveryMeasurer, MeasuringOutOfMemory,
    ::testing::Values(
        MeasuredKind{"JpegBaseline", [] { return Encode(Recipe(64, 48)); }},
        MeasuredKind{"JpegProgressive", [] { return ProgressiveJpeg(64, 48); }},
        MeasuredKind{"Png",
                     [] {
                       return MakePng(PngShape{20, 10, 2, 8, false, false, 3});
                     }},
        MeasuredKind{"PngByLibpng",
                     [] {
                       return MakePng(PngShape{20, 10, 6, 8, true, false, 3});
                     },
                     true},
        MeasuredKind{"WebpLossy", [] { return MakeWebp(WebpVariant::kLossy).bytes; }},
        MeasuredKind{"WebpLossless", [] { return MakeWebp(WebpVariant::kLossless).bytes; }, false,
                     true},
        MeasuredKind{"WebpLossyAlpha", [] { return MakeWebp(WebpVariant::kLossyAlpha).bytes; },
                     false, true},
        MeasuredKind{"WebpAnimated", [] { return MakeWebp(WebpVariant::kAnimated).bytes; }, false,
                     true},
        MeasuredKind{"Tiff", [] { return MakeTiff({}).bytes; }, false, true},
        MeasuredKind{"Dng", [] { return MakeTiff({.dng = true}).bytes; }, false, true},
        MeasuredKind{"IconOfPng",
                     [] {
                       return MakeIconFile({{16, 16, 32, true}});
                     }},
        MeasuredKind{"Heic", HeicFromTool}),
    [](const ::testing::TestParamInfo<MeasuredKind>& p) { return p.param.name; });

// A file whose one large progressive JPEG (its coefficients allocated whole, over 1 MiB) lies
// among small images.
class CarvingACandidateOutOfMemory : public CarvingOutOfMemory {
 protected:
  void SetUp() override {
    const Bytes png = MakePng(PngShape{20, 10, 2, 8, false, false, 3});
    const Bytes small = Encode(Recipe(32, 16));
    big = ProgressiveJpeg(1024, 768);
    const Bytes before = Concat({Junk(5000, 7), png, small, Junk(6000, 8), png});
    bigAt = before.size();
    paths = {root / "big.bin"};
    WriteFileBytes(paths[0], Concat({before, big, Junk(3000, 9), small, png, Junk(9000, 10)}));
  }
  Bytes big;
  uint64_t bigAt = 0;
};

// The large allocation fails once (on whichever thread measures first): measured again, the
// image is written, and the run has every image of one thread.
TEST_F(CarvingACandidateOutOfMemory, OnceIsMeasuredAgainAndWritten) {
  if (!PICSIFTER_MALLOC_REPLACED) GTEST_SKIP() << "the sanitizer runtime owns malloc";
  SkipRecorder quiet;
  const Outcome reference = Scan(1, quiet);
  ASSERT_EQ(reference.images.size(), 6u);
  ASSERT_EQ(reference.images.at("image_003.jpg"), big);
  for (const unsigned jobs : {1u, 2u}) {
    SCOPED_TRACE(jobs);
    SkipRecorder sink;
    Outcome got;
    {
      const FailLarge failing(1 << 20, 1);
      got = Scan(jobs, sink);
      EXPECT_EQ(g_largeFailures.load(), 0) << "the large allocation was never made";
    }
    EXPECT_EQ(got.images, reference.images);
    EXPECT_EQ(got.stats.notWritten, 0u);
    EXPECT_TRUE(sink.notMeasured.empty());
  }
}

// It fails every time: the candidate is not written, told with its offset, counted as not
// written, and named in the report; every other image is written as ever, the same at any
// number of workers.
TEST_F(CarvingACandidateOutOfMemory, AloneTooIsNotWrittenAndTold) {
  if (!PICSIFTER_MALLOC_REPLACED) GTEST_SKIP() << "the sanitizer runtime owns malloc";
  SkipRecorder quiet;
  Files expected = Scan(1, quiet).images;
  ASSERT_EQ(expected.size(), 6u);
  // The images behind it take the numbers up.
  expected.erase("image_003.jpg");
  Files renumbered;
  int n = 0;
  for (const auto& [name, bytes] : expected) {
    char numbered[32];
    std::snprintf(numbered, sizeof numbered, "image_%03d%s", n++, name.c_str() + 9);
    renumbered[numbered] = bytes;
  }
  for (const unsigned jobs : {1u, 2u}) {
    SCOPED_TRACE(jobs);
    RecordSettings settings;
    RunRecord record(
        settings, [](const std::string&) {}, [](const std::string& w) { ADD_FAILURE() << w; });
    SkipRecorder display;
    RecordedSink sink(record, display);
    Outcome got;
    {
      const FailLarge failing(1 << 20, 1000000);
      got = Scan(jobs, sink);
    }
    ASSERT_TRUE(record.Finish(""));
    std::erase_if(got.images, [](const auto& image) { return !image.first.starts_with("image_"); });
    EXPECT_EQ(got.images, renumbered);
    EXPECT_EQ(got.stats.notWritten, 1u);
    EXPECT_TRUE(display.skipped.empty());
    ASSERT_EQ(display.notMeasured.size(), 1u);
    EXPECT_EQ(display.notMeasured[0], paths[0] + ": the jpg candidate at offset " +
                                          std::to_string(bigAt) +
                                          ": out of memory while measuring it, alone too");
    const std::string report = [&] {
      for (const std::string& name : ListDir(bases.back()->path() + "/Images")) {
        if (name.starts_with("report_")) {
          const Bytes b = ReadFileBytes(bases.back()->path() + "/Images/" + name);
          return std::string(b.begin(), b.end());
        }
      }
      return std::string();
    }();
    EXPECT_NE(report.find("<ps:not_measured kind=\"jpg\" img_offset=\"" + std::to_string(bigAt) +
                          "\" reason=\"out of memory while measuring it\"/>"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("<ps:not_written>1</ps:not_written>"), std::string::npos);
  }
}

}  // namespace
