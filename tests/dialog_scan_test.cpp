// The folder scan behind "提取资源": carving a tree, presses during a scan, and closing the
// dialog while its worker runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <chrono>

#include "carve/run_ledger.h"
#include "commands/folder_scan.h"
#include "gui/dialog/program_paths.h"
#include "gui/dialog/resource.h"
#include "gui/window/worker_thread.h"
#include "output/paths.h"
#include "tests/gui_test_util.h"
#include "tests/support/test_util.h"

namespace {

// A tree of files, each with one bitmap in it.
std::string MakeTree(const TempDir& root, int files) {
  const std::string tree = root / "tree";
  EXPECT_EQ(::mkdir(tree.c_str(), 0777), 0);
  for (int i = 0; i < files; ++i) {
    WriteFileBytes(tree + "/f" + std::to_string(i), Concat({Junk(97), MakeBmp(3 + i % 5, 2, 24)}));
  }
  return tree;
}

class DialogScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dlg.Create());
    g_strProgramDir = programDir.path();
    dlg.GetSafeWidget()->show();
  }
  void TearDown() override {
    gate->Release();
    dlg.DestroyWindow();
    WaitForAllWorkers();
  }
  void Press(int id) { QTest::mouseClick(Item(dlg, id), Qt::LeftButton); }
  void Scan(const std::string& folder) {
    auto* edit = qobject_cast<QLineEdit*>(Item(dlg, IDC_FOLDER_PATH));
    edit->clear();
    QTest::keyClicks(edit, QString::fromStdString(folder));
    Press(IDC_EXTRACT_FOLDER);
  }
  std::string Images() const { return programDir / "Images"; }

  TempDir programDir;
  TempDir root;
  ModalScript modal;
  std::shared_ptr<WorkerGate> gate = std::make_shared<WorkerGate>(false);
  GatedDlg dlg{gate};
};

TEST_F(DialogScanTest, CarvesTheTreeIntoImagesAndShowsTheCounts) {
  const std::string tree = MakeTree(root, 3);
  ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0777), 0);
  const Bytes pair = Concat({MakeBmp(8, 8, 8), MakeBmp(2, 9, 24)});
  WriteFileBytes(tree + "/sub/pair", pair);
  gate->Release();

  Scan(tree);
  EXPECT_TRUE(dlg.IsScanning());
  ASSERT_TRUE(WaitUntil([&] { return !dlg.IsScanning(); }));
  EXPECT_EQ(ItemText(dlg, IDC_STATUS), CString("Bmp: 5, JPG: 0, PNG: 0, GIF: 0 \n"));
  const auto first = ListDir(Images());
  ASSERT_EQ(first.size(), 5u);
  Bytes all;
  for (const auto& name : first) {
    const Bytes b = ReadFileBytes(Images() + "/" + name);
    all.insert(all.end(), b.begin(), b.end());
  }
  EXPECT_NE(std::search(all.begin(), all.end(), pair.begin(), pair.end()), all.end());

  // A second scan in the same run: counts from 0 again, numbers go on.
  const std::string other = root / "other";
  ASSERT_EQ(::mkdir(other.c_str(), 0777), 0);
  WriteFileBytes(other + "/one", MakeBmp(4, 4, 24));
  Scan(other);
  ASSERT_TRUE(WaitUntil([&] { return !dlg.IsScanning(); }));
  EXPECT_EQ(ItemText(dlg, IDC_STATUS), CString("Bmp: 1, JPG: 0, PNG: 0, GIF: 0 \n"));
  EXPECT_EQ(ReadFileBytes(Images() + "/image_005.bmp"), MakeBmp(4, 4, 24));
  EXPECT_EQ(dlg.sinksMade, 2);
}

TEST_F(DialogScanTest, PressesDuringAScanAreIgnored) {
  const std::string tree = MakeTree(root, 2);
  Scan(tree);
  gate->WaitHeld();
  ASSERT_TRUE(
      WaitUntil([&] { return ItemText(dlg, IDC_STATUS).str().starts_with("正在扫描文件 "); }));

  Press(IDC_EXTRACT_FOLDER);
  Press(IDC_EXTRACT_FILE);
  Press(IDC_EXTRACT_RC);
  EXPECT_EQ(dlg.sinksMade, 1);
  EXPECT_TRUE(modal.fileRequests.empty());

  gate->Release();
  ASSERT_TRUE(WaitUntil([&] { return !dlg.IsScanning(); }));
  EXPECT_EQ(ListDir(Images()).size(), 2u);
  Press(IDC_EXTRACT_FILE);  // free again once the scan is over
  EXPECT_EQ(modal.fileRequests.size(), 1u);
}

TEST_F(DialogScanTest, PathThatNamesNoFolderCarvesNothing) {
  gate->Release();
  Scan(root / "missing");
  ASSERT_TRUE(WaitUntil([&] { return !dlg.IsScanning(); }));
  EXPECT_TRUE(ListDir(Images()).empty());
  EXPECT_TRUE(ItemText(dlg, IDC_STATUS).IsEmpty());
  EXPECT_TRUE(modal.boxes.empty());
}

// The scan shows nothing at its end, but images lost to a failed write are not passed over in
// silence: a message box says how many and why.
TEST_F(DialogScanTest, ImagesThatCouldNotBeWrittenAreShownInAMessageBox) {
  const std::string tree = MakeTree(root, 2);
  WriteFileBytes(tree + "/big", MakeBmp(200, 200, 24));
  gate->Release();
  {
    FileSizeLimit limit(4096);
    Scan(tree);
    ASSERT_TRUE(WaitUntil([&] { return !dlg.IsScanning(); }));
  }
  EXPECT_EQ(ListDir(Images()).size(), 2u);
  ASSERT_EQ(modal.boxes.size(), 1u);
  EXPECT_EQ(modal.boxes[0].type, MB_ICONERROR);
  EXPECT_NE(modal.boxes[0].text.str().find("1 image(s) could not be written"), std::string::npos)
      << modal.boxes[0].text.str();
  EXPECT_NE(modal.boxes[0].text.str().find("File too large"), std::string::npos);

  // An output folder that is a link is never written through, and says so.
  TempDir elsewhere;
  ASSERT_EQ(::rename(Images().c_str(), (root / "old").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), Images().c_str()), 0);
  Scan(tree);
  ASSERT_TRUE(WaitUntil([&] { return !dlg.IsScanning(); }));
  ASSERT_EQ(modal.boxes.size(), 2u);
  EXPECT_NE(modal.boxes[1].text.str().find("symbolic link"), std::string::npos)
      << modal.boxes[1].text.str();
  EXPECT_TRUE(ListDir(elsewhere.path()).empty());
}

// Closing while the worker is inside the first of many files: the close returns within the
// bounded wait, the file in progress is finished, no further entry is taken, and what the
// worker reports afterwards goes nowhere.
struct CloseCase {
  const char* name;
  bool workerEndsWithinTheWait;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

class DialogCloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(DialogCloseTest, MidScan) {
  TempDir programDir;
  TempDir root;
  const std::string tree = MakeTree(root, 64);
  auto gate = std::make_shared<WorkerGate>(GetParam().workerEndsWithinTheWait);
  ModalScript modal;
  GatedDlg dlg(gate);

  std::chrono::steady_clock::time_point closedAt;
  QTimer::singleShot(0, [&] {
    g_strProgramDir = programDir.path();
    auto* edit = qobject_cast<QLineEdit*>(Item(dlg, IDC_FOLDER_PATH));
    edit->setText(QString::fromStdString(tree));
    QTest::mouseClick(Item(dlg, IDC_EXTRACT_FOLDER), Qt::LeftButton);
    gate->WaitHeld();
    closedAt = std::chrono::steady_clock::now();
    QTest::keyClick(dlg.GetSafeWidget(), Qt::Key_Escape);
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  const auto took = std::chrono::steady_clock::now() - closedAt;

  EXPECT_EQ(dlg.GetSafeWidget(), nullptr);
  EXPECT_LT(took, std::chrono::milliseconds(2000 + 3000));  // bounded, however long the file
  EXPECT_EQ(RunningWorkers(), GetParam().workerEndsWithinTheWait ? 0 : 1);
  gate->Release();
  WaitForAllWorkers();

  ASSERT_NE(dlg.lastToDialog, nullptr);
  EXPECT_GE(dlg.lastToDialog->dropped(), 1);  // the count line of the file in progress
  EXPECT_EQ(ListDir(programDir / "Images").size(), 1u);
  ASSERT_NE(dlg.lastStop, nullptr);
  EXPECT_TRUE(dlg.lastStop->Requested());
}

INSTANTIATE_TEST_SUITE_P(Close, DialogCloseTest,
                         ::testing::Values(CloseCase{"WorkerEndsWithinTheWait", true},
                                           CloseCase{"WorkerOutlivesTheWait", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
