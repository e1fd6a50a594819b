// The dialog's own paths and its path-based writing of a byte range.
#include "gui/dialog/program_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/paths.h"
#include "tests/support/test_util.h"

namespace {

// MakeProgramPath puts one '/' before each part, even an empty one, so separators are never merged
// or dropped.
TEST(MakeProgramPath, OneSeparatorBeforeEachPart) {
  // The global program directory is saved here and restored at the end so other tests see their
  // own value.
  const CString saved = g_strProgramDir;
  g_strProgramDir = "/opt/ps";
  EXPECT_STREQ(MakeProgramPath("resinfo.txt"), "/opt/ps/resinfo.txt");
  EXPECT_STREQ(MakeProgramPath(""), "/opt/ps/");
  EXPECT_STREQ(MakeProgramPath("a.dll", "Images"), "/opt/ps/a.dll/Images");
  EXPECT_STREQ(MakeProgramPath("", ""), "/opt/ps//");
  g_strProgramDir = "";  // program at the root
  // With an empty program directory the join still puts '/' before the suffix, giving a path at
  // the root.
  EXPECT_STREQ(JoinPath(g_strProgramDir, ImagesSuffix()), "/Images/");
  g_strProgramDir = saved;
}

TEST(SaveBytes, WritesExactlyTheRange) {
  TempDir dir;
  const Bytes data = {1, 2, 3, 4, 5};
  // Starts at data + 1, so exactly the three bytes 2, 3 and 4 reach the file.
  EXPECT_TRUE(SaveBytes(data.data() + 1, 3, CString(dir / "f")));
  EXPECT_EQ(ReadFileBytes(dir / "f"), (Bytes{2, 3, 4}));
}

TEST(SaveBytes, TruncatesALongerFile) {
  TempDir dir;
  WriteFileBytes(dir / "f", Bytes(100, 9));
  const Bytes data = {7, 7};
  // The 100-byte file shrinks to the two bytes written; nothing of the old content remains.
  EXPECT_TRUE(SaveBytes(data.data(), data.size(), CString(dir / "f")));
  EXPECT_EQ(ReadFileBytes(dir / "f"), data);
}

TEST(SaveBytes, ZeroLengthTouchesNothing) {
  TempDir dir;
  const Bytes data = {1};
  // A zero length returns false before any file is created, and an existing file keeps its four
  // bytes.
  EXPECT_FALSE(SaveBytes(data.data(), 0, CString(dir / "new")));
  EXPECT_FALSE(FileExists(dir / "new"));
  WriteFileBytes(dir / "old", Bytes(4, 1));
  EXPECT_FALSE(SaveBytes(data.data(), 0, CString(dir / "old")));
  EXPECT_EQ(ReadFileBytes(dir / "old").size(), 4u);
}

TEST(SaveBytes, MissingFolderFails) {
  TempDir dir;
  const Bytes data = {1};
  EXPECT_FALSE(SaveBytes(data.data(), 1, CString(dir / "no/such/file")));
}

TEST(SaveBytes, FailedWriteLeavesNoPartialFile) {
  TempDir dir;
  WriteFileBytes(dir / "old", Bytes(10, 3));
  // 64 KiB is far above the 4096-byte limit, so both saves fail part-way; the limit object ends
  // with the block, before the folder is listed.
  const Bytes data(64 * 1024, 1);
  {
    FileSizeLimit limit(4096);  // the write stops part-way with EFBIG
    EXPECT_FALSE(SaveBytes(data.data(), data.size(), CString(dir / "new")));
    EXPECT_FALSE(SaveBytes(data.data(), data.size(), CString(dir / "old")));
  }
  // Neither a partial file nor a temporary one; the earlier file keeps its bytes.
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"old"});
  EXPECT_EQ(ReadFileBytes(dir / "old"), Bytes(10, 3));
}

TEST(SaveBytes, ALinkAtThePathIsReplacedNotWrittenThrough) {
  TempDir dir;
  WriteFileBytes(dir / "victim", Bytes(5, 9));
  // f is a link to victim; SaveBytes must put a new regular file at f and leave victim's five
  // bytes alone.
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "f").c_str()), 0);
  const Bytes data = {1, 2};
  EXPECT_TRUE(SaveBytes(data.data(), data.size(), CString(dir / "f")));
  EXPECT_EQ(ReadFileBytes(dir / "victim"), Bytes(5, 9));
  EXPECT_FALSE(IsSymlink(dir / "f"));
  EXPECT_EQ(ReadFileBytes(dir / "f"), data);
}

TEST(SaveBytes, PathLongerThan260Bytes) {
  TempDir dir;
  std::string folder = dir.path();
  // Six nested folders of 60 characters add 366 bytes to the path, so it passes 260 whatever the
  // temporary folder's own length.
  for (int i = 0; i < 6; ++i) {
    folder += "/" + std::string(60, static_cast<char>('a' + i));
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  }
  const std::string path = folder + "/image_000.bmp";
  ASSERT_GT(path.size(), 260u);
  const Bytes data = {4, 5, 6};
  EXPECT_TRUE(SaveBytes(data.data(), data.size(), CString(path)));
  EXPECT_EQ(ReadFileBytes(path), data);
}

}  // namespace
