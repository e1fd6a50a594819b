#include "commands/folder_scan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/output/paths.h"
#include "carve/counters.h"
#include "tests/test_util.h"

namespace {

struct RecordingSink : StatusSink {
  void SetStatus(const CString& text) override { statuses.push_back(text.str()); }
  void FileSkipped(const CString& path, const std::string&) override {
    skipped.push_back(path.str());
  }
  std::vector<std::string> statuses;
  std::vector<std::string> skipped;
};

class FolderScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCarveState();
    g_bStopScan = 0;
    ASSERT_EQ(::mkdir(tree.c_str(), 0777), 0);
  }
  void TearDown() override { g_bStopScan = 0; }
  void MkDir(const std::string& rel) { ASSERT_EQ(::mkdir((tree + "/" + rel).c_str(), 0777), 0); }
  void Put(const std::string& rel, const Bytes& b) { WriteFileBytes(tree + "/" + rel, b); }
  std::string Images() const { return base.path() + "/Images"; }

  TempDir base;
  TempDir root;
  std::string tree = root / "tree";
  RecordingSink sink;
};

TEST_F(FolderScanTest, CarvesEveryFileOfTheTreeWithStatusBeforeAndCountsAfter) {
  const Bytes bmp = MakeBmp(3, 2, 24);
  MkDir("sub");
  MkDir("sub/deeper");
  Put("top.bin", Concat({Junk(13), bmp}));
  Put("sub/deeper/two.bin", Concat({bmp, bmp}));
  Put("empty", {});

  FolderScan scan(sink, CString(base.path()));
  ASSERT_TRUE(scan.Run(CString(tree)));

  EXPECT_EQ(ListDir(Images()).size(), 3u);
  EXPECT_EQ(g_nBmpCount, 3);
  EXPECT_EQ(scan.stats().files, 3u);
  EXPECT_EQ(scan.stats().bytes, 13 + 3 * bmp.size());
  ASSERT_EQ(sink.statuses.size(), 6u);  // two texts per file
  for (size_t i = 0; i < sink.statuses.size(); i += 2) {
    EXPECT_EQ(sink.statuses[i].rfind("正在扫描文件 " + tree + "/", 0), 0u) << sink.statuses[i];
  }
  EXPECT_EQ(sink.statuses.back(), "Bmp: 3, JPG: 0, PNG: 0, GIF: 0 \n");
}

// Depth-first, pre-order: a sub-folder is walked completely where the walk meets it.
TEST_F(FolderScanTest, SubFolderIsWalkedWhereItIsMet) {
  MkDir("d");
  for (const char* name : {"a", "b", "c", "d/x", "d/y"}) Put(name, {1});
  FolderScan scan(sink, CString(base.path()));
  scan.Run(CString(tree));
  std::vector<std::string> order;
  for (const auto& s : sink.statuses) {
    if (s.rfind("正在扫描文件 ", 0) == 0) order.push_back(s.substr(s.find(tree) + tree.size() + 1));
  }
  ASSERT_EQ(order.size(), 5u);
  // Both files of d/ come one after the other, with no top-level file between them.
  const auto x = std::find(order.begin(), order.end(), "d/x") - order.begin();
  const auto y = std::find(order.begin(), order.end(), "d/y") - order.begin();
  EXPECT_EQ(std::abs(x - y), 1);
}

TEST_F(FolderScanTest, OutputFolderInsideTheTreeIsNeverWalked) {
  const Bytes bmp = MakeBmp(2, 2, 24);
  Put("a.bin", bmp);
  // The base is the scanned tree itself, so Images/ lies inside it.
  FolderScan scan(sink, CString(tree));
  ASSERT_TRUE(scan.Run(CString(tree)));
  FolderScan again(sink, CString(tree));
  ASSERT_TRUE(again.Run(CString(tree)));
  EXPECT_EQ(ListDir(tree + "/Images"),
            (std::vector<std::string>{"image_000.bmp", "image_001.bmp"}));
  EXPECT_FALSE(FolderScan(sink, CString(tree)).Run(CString(tree + "/Images")));
}

TEST_F(FolderScanTest, NewRunNumbersAfterTheImagesAlreadyThere) {
  const Bytes bmp = MakeBmp(2, 2, 24);
  Put("a.bin", bmp);
  ASSERT_EQ(::mkdir(Images().c_str(), 0777), 0);
  WriteFileBytes(Images() + "/image_041.gif", {9, 9});
  FolderScan scan(sink, CString(base.path()));
  scan.Run(CString(tree));
  EXPECT_EQ(ReadFileBytes(Images() + "/image_041.gif"), (Bytes{9, 9}));
  EXPECT_EQ(ReadFileBytes(Images() + "/image_042.bmp"), bmp);
}

TEST_F(FolderScanTest, StopFlagEndsTheWalkBeforeTheNextEntry) {
  Put("a", MakeBmp(1, 1, 24));
  g_bStopScan = 1;
  FolderScan scan(sink, CString(base.path()));
  scan.Run(CString(tree));
  EXPECT_TRUE(sink.statuses.empty());
  EXPECT_TRUE(ListDir(Images()).empty());
}

TEST_F(FolderScanTest, UnreadableEntriesAreReportedAndSkipped) {
  ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0666), 0);
  Put("ok", MakeBmp(1, 1, 24));
  FolderScan scan(sink, CString(base.path()));
  scan.Run(CString(tree));
  EXPECT_EQ(sink.skipped, std::vector<std::string>{tree + "/fifo"});
  EXPECT_EQ(scan.stats().skipped, 1u);
  EXPECT_EQ(g_nBmpCount, 1);
}

TEST_F(FolderScanTest, MissingFolderWalksNothing) {
  FolderScan scan(sink, CString(base.path()));
  EXPECT_TRUE(scan.Run(CString(tree + "/missing")));
  EXPECT_TRUE(sink.statuses.empty());
}

TEST_F(FolderScanTest, TrailingSeparatorAndLongPaths) {
  std::string rel;
  for (int i = 0; i < 5; ++i) {
    rel += (i ? "/" : "") + std::string(70, static_cast<char>('k' + i));
    MkDir(rel);
  }
  const std::string deep = rel + "/file.bin";
  ASSERT_GT((tree + "/" + deep).size(), 260u);
  Put(deep, MakeBmp(4, 4, 24));
  FolderScan scan(sink, CString(base.path()));
  scan.Run(CString(tree + "/"));
  EXPECT_EQ(ListDir(Images()), std::vector<std::string>{"image_000.bmp"});
}

}  // namespace
