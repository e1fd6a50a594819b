// The single-file scan without a window: folder, numbering, status texts, failures.
#include "commands/file_scan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "carve/run_ledger.h"
#include "tests/support/test_util.h"

namespace {

// Records every status text in arrival order, so a test can compare the whole sequence at once.
struct RecordingSink : StatusSink {
  void SetStatus(const CString& text) override { statuses.push_back(text.str()); }
  std::vector<std::string> statuses;
};

class FileScanTest : public ::testing::Test {
 protected:
  // Every call shares the fixture's sink, base folder and ledger, so numbers taken by one scan
  // carry into the next within a test.
  FileScanOutcome Scan(const std::string& path) {
    return ScanSingleFile(sink, CString(path), CString(base.path()), ledger);
  }
  // What earlier commands of the same ledger left: n images of kind, numbered.
  void EarlierImages(ImageKind kind, int n) {
    for (int i = 0; i < n; ++i) {
      ledger.TakeNumber();
      ledger.Count(kind);
    }
  }
  RunLedger ledger;
  TempDir base;
  TempDir in;
  RecordingSink sink;
};

TEST_F(FileScanTest, CarvesIntoAFolderNamedAfterTheFile) {
  const Bytes a = MakeBmp(7, 3, 24);
  const Bytes b = MakeBmp(1, 9, 4);
  WriteFileBytes(in / "setup.exe", Concat({Junk(100), a, b, Junk(7)}));
  // After six earlier BMPs the ledger's next number is 6. This file's two bitmaps therefore land
  // as image_006 and image_007, while the status line counts only this file's 2.
  EarlierImages(IMAGE_BMP, 6);

  const FileScanOutcome out = Scan(in / "setup.exe");
  EXPECT_TRUE(out.opened);
  EXPECT_TRUE(out.folderReady);
  EXPECT_EQ(out.sourceName, CString("setup.exe"));
  EXPECT_EQ(out.imagesFolder, CString(base / "setup.exe/Images/"));
  EXPECT_EQ(ReadFileBytes(base / "setup.exe/Images/image_006.bmp"), a);
  EXPECT_EQ(ReadFileBytes(base / "setup.exe/Images/image_007.bmp"), b);
  EXPECT_EQ(sink.statuses,
            (std::vector<std::string>{"正在扫描文件....", "Bmp: 2, JPG: 0, PNG: 0, GIF: 0 \n"}));

  // Again: new numbers in the same folder, this file's counts only.
  sink.statuses.clear();
  Scan(in / "setup.exe");
  // The second scan takes two new numbers in the same folder and leaves the first two files in
  // place, giving 4.
  EXPECT_EQ(ListDir(base / "setup.exe/Images").size(), 4u);
  EXPECT_EQ(sink.statuses.back(), "Bmp: 2, JPG: 0, PNG: 0, GIF: 0 \n");
}

TEST_F(FileScanTest, UnopenableFileChangesNothingElse) {
  ASSERT_EQ(::mkdir((in / "dir").c_str(), 0777), 0);
  // A missing path and a directory are both inputs that cannot be opened as a file.
  for (const std::string& path : {in / "missing", in / "dir"}) {
    SCOPED_TRACE(path);
    sink.statuses.clear();
    ledger.ResetCounts();
    // Three GIFs are counted beforehand, so the check below shows that a failed open leaves the
    // ledger's counts alone.
    EarlierImages(IMAGE_GIF, 3);
    const FileScanOutcome out = Scan(path);
    EXPECT_FALSE(out.opened);
    EXPECT_FALSE(out.error.empty());
    EXPECT_EQ(sink.statuses, (std::vector<std::string>{"正在扫描文件....", "错误：打开不了文件"}));
    EXPECT_EQ(ledger.count(IMAGE_GIF), 3);
  }
  // Neither failure created an output folder under the base.
  EXPECT_TRUE(ListDir(base.path()).empty());
}

// A new run of the program starts its numbers at 0 again; what an earlier run left stays.
TEST_F(FileScanTest, NumbersAfterImagesAlreadyInTheFolder) {
  const Bytes a = MakeBmp(2, 2, 24);
  WriteFileBytes(in / "f", a);
  ASSERT_EQ(::mkdir((base / "f").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((base / "f/Images").c_str(), 0777), 0);
  // A fresh ledger starts at 0, but image_000.bmp already exists. The new bitmap goes to
  // image_001, and the old bytes are kept.
  WriteFileBytes(base / "f/Images/image_000.bmp", {1, 2, 3});
  Scan(in / "f");
  EXPECT_EQ(ReadFileBytes(base / "f/Images/image_000.bmp"), (Bytes{1, 2, 3}));
  EXPECT_EQ(ReadFileBytes(base / "f/Images/image_001.bmp"), a);
}

TEST_F(FileScanTest, FolderNameTakenByAFileIsReportedNotCounted) {
  // The input is base/pic, so the output folder base/pic/ would need the name the input file
  // already holds. The scan opens the file but cannot make the folder: the error names that path,
  // the counts are zero and no number is taken.
  WriteFileBytes(base / "pic", MakeBmp(3, 3, 24));
  const FileScanOutcome out = Scan(base / "pic");
  EXPECT_TRUE(out.opened);
  EXPECT_FALSE(out.folderReady);
  EXPECT_NE(out.error.find(base / "pic"), std::string::npos) << out.error;
  EXPECT_EQ(sink.statuses.back(), "Bmp: 0, JPG: 0, PNG: 0, GIF: 0 \n");
  EXPECT_EQ(ledger.nextNumber(), 0);
}

}  // namespace
