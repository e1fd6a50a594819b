#include <gtest/gtest.h>

#include <unistd.h>

#include "output/image_name.h"
#include "output/paths.h"
#include "output/save_bytes.h"
#include "tests/support/test_util.h"

namespace {

struct NameCase {
  int32_t kind;
  int32_t number;
  const char* expected;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.expected;
}

class MakeImageNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MakeImageNameTest, Formats) {
  EXPECT_STREQ(MakeImageName(GetParam().kind, GetParam().number), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Names, MakeImageNameTest,
                         ::testing::Values(NameCase{IMAGE_JPEG, 0, "image_000.jpg"},
                                           NameCase{IMAGE_BMP, 42, "image_042.bmp"},
                                           NameCase{IMAGE_PNG, 999, "image_999.png"},
                                           NameCase{IMAGE_GIF, 7, "image_007.gif"},
                                           NameCase{IMAGE_NONE, 12, "image_012.unknown"},
                                           NameCase{-1, 3, "image_003.unknown"},
                                           NameCase{IMAGE_BMP, 1234, "image_1234.bmp"},
                                           NameCase{IMAGE_JPEG, 1000, "image_1000.jpg"}));

TEST(MakeProgramPath, OneSeparatorBeforeEachPart) {
  const CString saved = g_strProgramDir;
  g_strProgramDir = "/opt/ps";
  EXPECT_STREQ(MakeProgramPath("resinfo.txt"), "/opt/ps/resinfo.txt");
  EXPECT_STREQ(MakeProgramPath(""), "/opt/ps/");
  EXPECT_STREQ(MakeProgramPath("a.dll", "Images"), "/opt/ps/a.dll/Images");
  EXPECT_STREQ(MakeProgramPath("", ""), "/opt/ps//");
  g_strProgramDir = "";  // program at the root
  EXPECT_STREQ(JoinPath(g_strProgramDir, ImagesSuffix()), "/Images/");
  g_strProgramDir = saved;
}

TEST(JoinPath, InsertsNothing) {
  EXPECT_STREQ(JoinPath(CString("a"), "b"), "ab");
  EXPECT_STREQ(JoinPath(CString("/x"), CString("/y/")), "/x/y/");
}

TEST(GetModuleDir, IsTheFolderOfThisExecutable) {
  const CString dir = GetModuleDir();
  ASSERT_FALSE(dir.IsEmpty());
  EXPECT_NE(dir.str().back(), '/');
  EXPECT_TRUE(FileExists(dir.str() + "/picsifter_tests"));
}

TEST(SaveBytes, WritesExactlyTheRange) {
  TempDir dir;
  const Bytes data = {1, 2, 3, 4, 5};
  EXPECT_TRUE(SaveBytes(data.data() + 1, 3, CString(dir / "f")));
  EXPECT_EQ(ReadFileBytes(dir / "f"), (Bytes{2, 3, 4}));
}

TEST(SaveBytes, TruncatesALongerFile) {
  TempDir dir;
  WriteFileBytes(dir / "f", Bytes(100, 9));
  const Bytes data = {7, 7};
  EXPECT_TRUE(SaveBytes(data.data(), data.size(), CString(dir / "f")));
  EXPECT_EQ(ReadFileBytes(dir / "f"), data);
}

TEST(SaveBytes, ZeroLengthTouchesNothing) {
  TempDir dir;
  const Bytes data = {1};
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

TEST(SaveBytes, FailedWriteRemovesThePartialFile) {
  TempDir dir;
  // /dev/full takes the open and refuses every write with "no space".
  ASSERT_EQ(::symlink("/dev/full", (dir / "full").c_str()), 0);
  const Bytes data(4096, 1);
  EXPECT_FALSE(SaveBytes(data.data(), data.size(), CString(dir / "full")));
  EXPECT_TRUE(ListDir(dir.path()).empty());
  EXPECT_TRUE(FileExists("/dev/full"));
}

TEST(SaveBytes, PathLongerThan260Bytes) {
  TempDir dir;
  std::string folder = dir.path();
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

TEST(NextFreeImageNumber, OnePastTheHighestImageFile) {
  TempDir dir;
  EXPECT_EQ(NextFreeImageNumber(dir.path().c_str()), 0);
  EXPECT_EQ(NextFreeImageNumber((dir / "missing").c_str()), 0);
  for (const char* name : {"image_003.bmp", "image_1200.png", "image_99.gif", "other_5000.bmp",
                           "image_.bmp", "image_77", "image_x12.jpg"}) {
    WriteFileBytes(dir / name, {1});
  }
  EXPECT_EQ(NextFreeImageNumber(dir.path().c_str()), 1201);
}

}  // namespace
