// The image merge without a window: order, skipped files, memory, output errors.
#include "commands/merge.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "base/afx/cfile.h"
#include "tests/support/test_util.h"

namespace {

class MergeTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const Bytes& bytes) {
    WriteFileBytes(dir / name, bytes);
    return dir / name;
  }
  MergeResult Merge(const std::vector<std::string>& paths,
                    BlockAllocator allocate = AllocateBlock) {
    return WriteMergedFile(std::vector<CString>(paths.begin(), paths.end()), CString(output),
                           allocate);
  }
  TempDir dir;
  std::string output = dir / "append_images.dat";
};

TEST_F(MergeTest, AppendsInOrderAndSkipsWhatCannotBeRead) {
  const Bytes a = MakeBmp(3, 3, 24);
  const Bytes c = Junk(70000, 3);
  const std::string pa = Put("a.bmp", a);
  const std::string pe = Put("empty.png", {});
  const std::string pc = Put("c.jpg", c);
  ASSERT_EQ(::mkdir((dir / "folder.gif").c_str(), 0777), 0);
  WriteFileBytes(output, Junk(999999));  // an earlier, longer output

  const MergeResult r = Merge({pa, dir / "missing.gif", pe, dir / "folder.gif", pc, pa});
  EXPECT_EQ(ReadFileBytes(output), Concat({a, c, a}));
  EXPECT_EQ(r.appended, 4u);
  EXPECT_EQ(r.bytes, 2 * a.size() + c.size());
  ASSERT_EQ(r.skipped.size(), 2u);
  EXPECT_EQ(r.skipped[0].first, CString(dir / "missing.gif"));
  EXPECT_EQ(r.skipped[1].second, "not a regular file");
  EXPECT_FALSE(r.outOfMemory);
}

// Naming the earlier output (or a hard link of it) as an input appends its earlier bytes; the
// old output is replaced only once the new one is whole.
TEST_F(MergeTest, TheEarlierOutputAsAnInputKeepsItsBytes) {
  const Bytes earlier = Junk(750, 4);
  const Bytes x = MakeBmp(2, 2, 24);
  WriteFileBytes(output, earlier);
  ASSERT_EQ(::link(output.c_str(), (dir / "hardlink").c_str()), 0);
  const std::string px = Put("x.bmp", x);
  const MergeResult r = Merge({output, px, dir / "hardlink"});
  EXPECT_TRUE(r.skipped.empty());
  EXPECT_EQ(ReadFileBytes(output), Concat({earlier, x, earlier}));
  EXPECT_EQ(ReadFileBytes(dir / "hardlink"), earlier);
}

TEST_F(MergeTest, ALinkPlantedAtTheOutputIsReplacedNotWrittenThrough) {
  const std::string victim = Put("victim", Junk(40, 5));
  ASSERT_EQ(::symlink(victim.c_str(), output.c_str()), 0);
  const std::string px = Put("x.bmp", MakeBmp(1, 1, 24));
  Merge({px});
  EXPECT_EQ(ReadFileBytes(victim), Junk(40, 5));
  EXPECT_FALSE(IsSymlink(output));
  EXPECT_EQ(ReadFileBytes(output), MakeBmp(1, 1, 24));
}

uint64_t g_nLargestBlock = 0;

std::unique_ptr<uint8_t[]> RecordingAllocator(uint64_t size) {
  g_nLargestBlock = std::max(g_nLargestBlock, size);
  return AllocateBlock(size);
}

// A file far larger than the copy block goes through whole; a failed read or write leaves the
// earlier output as it was and no temporary file behind.
TEST_F(MergeTest, LargeFilesAreCopiedInBlocksAndAFailureKeepsTheEarlierOutput) {
  const Bytes big = Junk(3 * 1024 * 1024 + 17, 6);
  const std::string pb = Put("big", big);
  WriteFileBytes(output, Junk(10, 7));
  {
    FileSizeLimit limit(1024 * 1024);
    EXPECT_THROW(Merge({pb}), CFileException);
  }
  EXPECT_EQ(ReadFileBytes(output), Junk(10, 7));
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"append_images.dat", "big"}));
  const MergeResult r = Merge({pb}, RecordingAllocator);
  EXPECT_EQ(r.bytes, big.size());
  EXPECT_EQ(ReadFileBytes(output), big);
  // Never a block of a file's size: a 5 GiB input must not take 5 GB of memory.
  EXPECT_EQ(g_nLargestBlock, uint64_t{1} << 20);
}

std::unique_ptr<uint8_t[]> SmallBlocksOnly(uint64_t size) {
  return size > 1000 ? nullptr : AllocateBlock(size);
}

TEST_F(MergeTest, NoMemoryEndsTheLoopKeepingWhatWasWritten) {
  const Bytes a = Junk(10, 1);
  const std::string pa = Put("a", a);
  const std::string big = Put("big", Junk(5000, 2));
  const std::string pc = Put("c", Junk(20, 3));
  const MergeResult r = Merge({pa, big, pc}, SmallBlocksOnly);
  EXPECT_TRUE(r.outOfMemory);
  EXPECT_EQ(r.stoppedAt, CString(big));
  EXPECT_EQ(r.appended, 1u);
  EXPECT_EQ(ReadFileBytes(output), a);
}

TEST_F(MergeTest, OutputThatCannotBeCreatedThrows) {
  const std::string pa = Put("a", {1, 2});
  output = dir / "missing/append_images.dat";
  EXPECT_THROW(Merge({pa}), CFileException);
  EXPECT_EQ(MergedFilePath(CString("/base")), CString("/base/append_images.dat"));
}

}  // namespace
