#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "carve/carve_buffer.h"
#include "carve/run_ledger.h"
#include "carve/worker_pool.h"
#include "output/output_folder.h"
#include "output/paths.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"

namespace {

class CarveBufferTest : public ::testing::Test {
 protected:
  CString Folder() const { return CString(dir.path() + "/"); }
  void Carve(const Bytes& b) { CarveBuffer(b.data(), b.size(), Folder(), ledger); }
  Bytes Image(const std::string& name) const { return ReadFileBytes(dir / name); }

  TempDir dir;
  RunLedger ledger;
};

TEST_F(CarveBufferTest, BmpAtOddOffsetIsCarvedByteExact) {
  const Bytes bmp = MakeBmp(5, 3, 24);
  Carve(Concat({Junk(1001), bmp, Junk(77, 2)}));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"image_000.bmp"});
  EXPECT_EQ(Image("image_000.bmp"), bmp);
  EXPECT_EQ(ledger.count(IMAGE_BMP), 1);
  EXPECT_EQ(ledger.nextNumber(), 1);
}

TEST_F(CarveBufferTest, BackToBackImagesGetConsecutiveNumbers) {
  const Bytes a = MakeBmp(2, 2, 24);
  const Bytes b = MakeBmp(7, 1, 8);
  Carve(Concat({a, b}));
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"image_000.bmp", "image_001.bmp"}));
  EXPECT_EQ(Image("image_000.bmp"), a);
  EXPECT_EQ(Image("image_001.bmp"), b);
}

// Every result must shift with the data: 65 bytes in front change nothing but offsets.
TEST_F(CarveBufferTest, ResultsDoNotDependOnWhereTheDataStarts) {
  const Bytes a = MakeBmp(3, 3, 32);
  const Bytes b = MakeBmp(9, 2, 4);
  const Bytes sample = Concat({Junk(10), a, Junk(33, 3), b, Junk(5)});
  Carve(sample);
  Carve(Concat({Junk(65, 9), sample}));
  EXPECT_EQ(ListDir(dir.path()).size(), 4u);
  EXPECT_EQ(Image("image_000.bmp"), Image("image_002.bmp"));
  EXPECT_EQ(Image("image_001.bmp"), Image("image_003.bmp"));
  EXPECT_EQ(Image("image_000.bmp"), a);
}

TEST_F(CarveBufferTest, NothingInsideAnAcceptedImageIsCarvedAgain) {
  Bytes outer = MakeBmp(20, 20, 24);
  const Bytes inner = MakeBmp(2, 2, 24);
  std::copy(inner.begin(), inner.end(), outer.begin() + 100);
  Carve(outer);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"image_000.bmp"});
}

TEST_F(CarveBufferTest, RefusedCandidateIsExaminedByteByByte) {
  // A "BM" whose header is refused, with a real bitmap right behind it.
  Bytes fake = {'B', 'M', 1, 0, 0, 0, 0, 0};
  Carve(Concat({fake, MakeBmp(2, 2, 24)}));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"image_000.bmp"});
}

TEST_F(CarveBufferTest, ZeroLengthMeasurementStillMovesOn) {
  Bytes zero = MakeBmp(2, 2, 24);
  zero[2] = zero[3] = zero[4] = zero[5] = 0;  // bfSize 0: accepted with length 0
  const Bytes real = MakeBmp(2, 1, 24);
  Carve(Concat({zero, Junk(3), real}));
  // Numbered and counted like any measured image, but there are no bytes to write; the walk
  // then goes on and finds the next image.
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"image_001.bmp"});
  EXPECT_EQ(Image("image_001.bmp"), real);
  EXPECT_EQ(ledger.count(IMAGE_BMP), 2);
  EXPECT_EQ(ledger.nextNumber(), 2);
}

TEST_F(CarveBufferTest, BuffersShorterThanEightBytesYieldNothing) {
  Bytes tiny = {'B', 'M', 7, 0, 0, 0, 0};
  Carve(tiny);
  Carve({});
  EXPECT_TRUE(ListDir(dir.path()).empty());
  EXPECT_EQ(ledger.nextNumber(), 0);
}

TEST_F(CarveBufferTest, NumbersContinueAcrossBuffersAndWidenPast999) {
  RunLedger numbered(998);
  const Bytes bmp = MakeBmp(1, 1, 24);
  CarveBuffer(bmp.data(), bmp.size(), Folder(), numbered);
  const Bytes two = Concat({bmp, bmp});
  CarveBuffer(two.data(), two.size(), Folder(), numbered);
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"image_1000.bmp", "image_998.bmp", "image_999.bmp"}));
  EXPECT_EQ(numbered.count(IMAGE_BMP), 3);
  EXPECT_EQ(ledger.count(IMAGE_BMP), 0);  // another run's ledger counts nothing of it
}

TEST_F(CarveBufferTest, UnwritableFolderKeepsTheNumberButNotTheCount) {
  const Bytes bmp = MakeBmp(1, 1, 24);
  const CString missing(dir.path() + "/missing/");
  CarveBuffer(bmp.data(), bmp.size(), missing, ledger);
  EXPECT_EQ(ledger.count(IMAGE_BMP), 0);  // counted only once written
  EXPECT_EQ(ledger.nextNumber(), 1);
  Carve(bmp);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"image_001.bmp"});
}

// Everything the loop reports besides the counts.
struct RecordingObserver : CarveObserver {
  void ImageNotWritten(const CString& name, const std::string& reason) override {
    failures.emplace_back(name.str(), reason);
  }
  std::vector<std::pair<std::string, std::string>> failures;
};

class CarveIntoFolderTest : public CarveBufferTest {
 protected:
  void CarveInto(const Bytes& b) { CarveInto(b, ledger); }
  void CarveInto(const Bytes& b, RunLedger& into) {
    OutputFolder folder;
    ASSERT_TRUE(folder.Open(Folder(), nullptr));
    CarveBuffer(b.data(), b.size(), folder, into, &observer);
  }
  RecordingObserver observer;
};

// A link planted under the next image's name (by whoever can write into the output folder)
// is never written through: the image takes the next free number instead.
TEST_F(CarveIntoFolderTest, APlantedLinkIsPassedOverNotWrittenThrough) {
  TempDir elsewhere;
  WriteFileBytes(elsewhere / "victim", Bytes(8, 1));
  ASSERT_EQ(::symlink((elsewhere / "victim").c_str(), (dir / "image_000.bmp").c_str()), 0);
  const Bytes bmp = MakeBmp(3, 2, 24);
  CarveInto(bmp);
  EXPECT_EQ(ReadFileBytes(elsewhere / "victim"), Bytes(8, 1));
  EXPECT_TRUE(IsSymlink(dir / "image_000.bmp"));
  EXPECT_EQ(Image("image_001.bmp"), bmp);
  EXPECT_EQ(ledger.count(IMAGE_BMP), 1);
  EXPECT_EQ(ledger.nextNumber(), 2);
  EXPECT_TRUE(observer.failures.empty());
}

// On a full disk the images that fit are written and counted; every other one is reported with
// its reason and leaves nothing under a final name. A PNG that cannot be written gives its
// number back, as a refused one does.
TEST_F(CarveIntoFolderTest, WritesThatFailAreReportedAndNotCounted) {
  const Bytes small = MakeBmp(2, 2, 24);
  const Bytes big = MakeBmp(200, 200, 24);
  const Bytes png = MakePngOfSize(40000);
  {
    FileSizeLimit limit(4096);
    CarveInto(Concat({small, Junk(5), big, Junk(7), png, Junk(3), small}));
  }
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"image_000.bmp", "image_002.bmp"}));
  EXPECT_EQ(Image("image_002.bmp"), small);
  EXPECT_EQ(ledger.count(IMAGE_BMP), 2);
  EXPECT_EQ(ledger.count(IMAGE_PNG), 0);
  ASSERT_EQ(observer.failures.size(), 2u);
  EXPECT_EQ(observer.failures[0].first, "image_001.bmp");
  EXPECT_EQ(observer.failures[0].second, std::strerror(EFBIG));
  EXPECT_EQ(observer.failures[1].first, "image_002.png");
  EXPECT_EQ(ledger.nextNumber(), 3);
}

// Numbers never wrap: the last one is used once, then every image is refused with the reason.
TEST_F(CarveIntoFolderTest, NumberingStopsAtTheLimitInsteadOfReusingANameOrWrapping) {
  RunLedger last(std::numeric_limits<int32_t>::max());
  const Bytes bmp = MakeBmp(1, 1, 24);
  CarveInto(Concat({bmp, bmp}), last);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"image_2147483647.bmp"});
  ASSERT_EQ(observer.failures.size(), 1u);
  EXPECT_NE(observer.failures[0].second.find("no image number is left"), std::string::npos);
  EXPECT_EQ(last.count(IMAGE_BMP), 1);
  EXPECT_LT(last.nextNumber(), 0);  // and it stays used up
  CarveInto(bmp, last);
  EXPECT_EQ(observer.failures.size(), 2u);
}

TEST_F(CarveIntoFolderTest, AFolderWhoseNumbersAreUsedUpIsRefusedUpFront) {
  WriteFileBytes(dir / "image_2147483647.gif", {1});
  EXPECT_FALSE(ledger.ContinueAfterExisting(Folder()));
  EXPECT_NE(NumbersUsedUpText(Folder()).find("image_2147483647"), std::string::npos);
  ASSERT_EQ(std::remove((dir / "image_2147483647.gif").c_str()), 0);
  WriteFileBytes(dir / "image_2147483646.gif", {1});
  RunLedger fresh;
  EXPECT_TRUE(fresh.ContinueAfterExisting(Folder()));
  EXPECT_EQ(fresh.nextNumber(), std::numeric_limits<int32_t>::max());
}

}  // namespace

// Ahead of the join the workers walk many small buffers (a folder of small files), but never more
// bytes than four full shards a worker: what is walked ahead is written ahead too.
TEST(CarvePipeline, WalksManySmallBuffersAheadButBoundedBytes) {
  WorkerPool pool(2);
  CarveOptions options;
  options.pool = &pool;
  options.shardSize = 1000;
  struct Case {
    size_t size;
    int added;  // buffers added while there was room
  };
  for (const Case& c : {Case{100, 32}, Case{900, 9}, Case{1000, 8}, Case{20000, 1}}) {
    const Bytes data = Junk(c.size);
    CarvePipeline pipeline(options);
    int added = 0;
    do {
      pipeline.Add(InputView::Memory(data.data(), data.size()));
      ++added;
    } while (pipeline.HasRoom() && added < 1000);
    EXPECT_EQ(added, c.added) << c.size;
  }
}

namespace {

// Runs body in a child process with a file system of size bytes (tmpfs) mounted at a new
// folder, in a mount namespace of its own (as root, or through a user namespace): its exit
// status, or 77 where this machine allows no such mount.
int OnSmallDisk(uint64_t size, const std::function<int(const std::string&)>& body) {
  char dir[] = "/tmp/picsifter-disk-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 77;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto write = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY);
      const bool ok =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (::unshare(CLONE_NEWNS) != 0 &&
        (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write("/proc/self/setgroups", "deny") ||
         !write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
         !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
      ::_exit(77);
    }
    const std::string options = "size=" + std::to_string(size);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir, "tmpfs", 0, options.c_str()) != 0) {
      ::_exit(77);
    }
    ::_exit(body(dir));
  }
  int status = 0;
  const bool waited = pid > 0 && ::waitpid(pid, &status, 0) == pid;
  ::rmdir(dir);
  return waited && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Holds the commit of the first image until the workers have written what they walked ahead.
struct WaitingObserver : CarveObserver {
  bool ShouldWrite(const FoundImage& image, const InputView&) override {
    if (image.offset != 0) return true;
    size_t last = 0;
    for (int steady = 0, round = 0; steady < 10 && round < 300; ++round) {
      const auto names = ListDir(folder);
      const size_t parts = static_cast<size_t>(std::count_if(
          names.begin(), names.end(), [](const auto& n) { return n.starts_with(".picsifter-"); }));
      steady = parts == last ? steady + 1 : 0;
      last = parts;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  void ImageNotWritten(const CString&, const std::string&) override {}
  std::string folder;
};

}  // namespace

// On a nearly full disk, the files workers wrote ahead for later images must not take the
// space an earlier image needs: which images fit is decided in walk order, as on one thread.
// Here the last image's shard is short, so a worker writes it long before the second large
// image, which would otherwise find no room.
TEST(CarvePipeline, ANearlyFullDiskKeepsTheImagesOfOneThread) {
  constexpr uint64_t kShard = 4 << 20;
  const Bytes first = MakeBmp(8, 8, 24);      // one page
  const Bytes large = MakeBmp(400, 426, 24);  // 125 pages each
  const Bytes last = MakeBmp(100, 100, 24);   // 8 pages: 259 of 256 with all
  const auto shard = [&](const Bytes& image, uint32_t seed) {
    return Concat({image, Junk(kShard - image.size(), seed)});
  };
  const Bytes data = Concat({shard(first, 1), shard(large, 2), shard(large, 3), last});
  const int status = OnSmallDisk(1 << 20, [&](const std::string& disk) {
    std::map<std::string, Bytes> reference;
    for (int round = 0; round < 7; ++round) {
      const std::string out = disk + "/" + std::to_string(round);
      ::mkdir(out.c_str(), 0755);
      OutputFolder folder;
      if (!folder.Open(CString(out + "/"), nullptr)) return 2;
      WorkerPool pool(2);
      CarveOptions options;
      options.shardSize = kShard;
      if (round > 0) {
        options.pool = &pool;
        options.writeAhead = &folder;
      }
      WaitingObserver observer;
      observer.folder = out;
      RunLedger ledger;
      CarveBuffer(InputView::Memory(data.data(), data.size()), folder, ledger, &observer, options);
      std::map<std::string, Bytes> files;
      for (const std::string& name : ListDir(out)) files[name] = ReadFileBytes(out + "/" + name);
      if (round == 0) {
        // One thread: the first three fit, the last does not.
        const std::map<std::string, Bytes> expected{
            {"image_000.bmp", first}, {"image_001.bmp", large}, {"image_002.bmp", large}};
        if (files != expected) return 3;
        reference = files;
      } else if (files != reference) {
        for (const auto& [name, bytes] : files) {
          std::fprintf(stderr, "round %d: %s (%zu bytes)\n", round, name.c_str(), bytes.size());
        }
        return 4;
      }
      for (const std::string& name : ListDir(out)) ::unlink((out + "/" + name).c_str());
    }
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no file system can be mounted here";
  EXPECT_EQ(status, 0);
}
