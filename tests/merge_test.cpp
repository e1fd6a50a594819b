// The image merge without a window: order, skipped files, memory, output errors.
#include "commands/merge.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

  const MergeResult r = Merge({pa, dir / "missing.gif", pe, dir / "folder.gif", output, pc, pa});
  EXPECT_EQ(ReadFileBytes(output), Concat({a, c, a}));
  EXPECT_EQ(r.appended, 4u);
  EXPECT_EQ(r.bytes, 2 * a.size() + c.size());
  ASSERT_EQ(r.skipped.size(), 3u);
  EXPECT_EQ(r.skipped[0].first, CString(dir / "missing.gif"));
  EXPECT_EQ(r.skipped[1].second, "not a regular file");
  EXPECT_EQ(r.skipped[2].second, "it is the output file");
  EXPECT_FALSE(r.outOfMemory);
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
