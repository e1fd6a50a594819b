// The commands that run on the dialog's thread: the single-file scan (1003), the resource
// command (1002) and the image merge (1004, hidden but wired).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QAbstractButton>
#include <QTest>

#include "carve/run_ledger.h"
#include "gui/dialog/program_paths.h"
#include "gui/dialog/resource.h"
#include "output/paths.h"
#include "tests/gui_test_util.h"
#include "tests/support/pe_writer.h"
#include "tests/support/test_util.h"

namespace {

// Each test gets a fresh dialog, a fresh program folder and its own inputs folder. File dialogs
// and message boxes go through the scripted modal, so a command runs without a user.
class DialogCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dlg.Create());
    // This is set after Create, because Create overwrites g_strProgramDir with the module's
    // folder. Every output then lands in this test's own folder.
    g_strProgramDir = programDir.path();
    dlg.GetSafeWidget()->show();
  }
  void TearDown() override { dlg.DestroyWindow(); }
  // Buttons outside the visible area are pressed the way the keyboard does.
  void Press(int id) { qobject_cast<QAbstractButton*>(Item(dlg, id))->click(); }
  // Queues the paths that the next file dialog returns. Answers are taken in the order they were
  // queued, one for each request.
  void Answer(const std::vector<std::string>& paths) {
    modal.fileAnswers.emplace_back(std::vector<CString>(paths.begin(), paths.end()));
  }
  // An empty answer makes the next file request end as if the user had cancelled it.
  void Cancel() { modal.fileAnswers.emplace_back(std::nullopt); }

  // The dialog is declared last, so it is destroyed before the modal script and the folders it
  // writes into.
  TempDir programDir;
  TempDir inputs;
  ModalScript modal;
  CCarvexDlg dlg;
};

// --- single-file scan ---

enum class Pick { Cancel, Missing, Empty, TwoImages, NameTakenByAFile };

// One row for each way the single-file pick can go, along with everything the command is expected
// to leave behind.
struct FileCase {
  const char* name;
  Pick pick;
  const char* status;  // nullptr: left as it was
  int images;          // written under <program dir>/<name>/Images, -1: no folder
  // When true, exactly one MB_ICONERROR box is expected; when false, no box at all.
  bool errorBox;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

class DialogFileScanTest : public DialogCommandTest,
                           public ::testing::WithParamInterface<FileCase> {};

TEST_P(DialogFileScanTest, StatusFolderAndCounts) {
  const FileCase& c = GetParam();
  const Bytes a = MakeBmp(5, 3, 24);
  const Bytes b = MakeBmp(2, 2, 8);
  // Most picks live in the inputs folder. NameTakenByAFile moves the pick into the program folder,
  // so the output folder "<program dir>/pick.bin" would have the same path as the file itself.
  std::string path = inputs / "pick.bin";
  switch (c.pick) {
    case Pick::Cancel:
    case Pick::Missing:
      break;
    case Pick::Empty:
      WriteFileBytes(path, {});
      break;
    case Pick::TwoImages:
      // Filler sits before, between and after the two bitmaps, so each one must be found by its
      // own header. Neither starts at offset 0.
      WriteFileBytes(path, Concat({Junk(31), a, Junk(5), b}));
      break;
    case Pick::NameTakenByAFile:
      path = programDir / "pick.bin";
      WriteFileBytes(path, a);
      break;
  }
  if (c.pick == Pick::Cancel) {
    Cancel();
  } else {
    Answer({path});
  }
  // Seeds the state the command is checked against: a status text, 40 numbers already taken, and a
  // BMP count of 7.
  dlg.GetDlgItem(IDC_STATUS)->SetWindowText("before");
  for (int i = 0; i < 40; ++i) dlg.ledger().TakeNumber();  // by earlier commands
  for (int i = 0; i < 7; ++i) dlg.ledger().Count(IMAGE_BMP);

  Press(IDC_EXTRACT_FILE);

  // A single, single-select open request with the executable and DLL filter.
  ASSERT_EQ(modal.fileRequests.size(), 1u);
  EXPECT_TRUE(modal.fileRequests[0].open);
  EXPECT_FALSE(modal.fileRequests[0].multiSelect);
  EXPECT_EQ(modal.fileRequests[0].filter,
            CString("Exe Files(*.exe)|*.exe|dll Files(*.dll)|*.dll|All files(*.*)|*.*||"));
  EXPECT_EQ(ItemText(dlg, IDC_STATUS), CString(c.status ? c.status : "before"));
  // Output goes to a folder named after the picked file, inside the program folder.
  const std::string images = programDir / "pick.bin/Images";
  if (c.images < 0) {
    EXPECT_FALSE(FileExists(images));
  } else {
    EXPECT_EQ(ListDir(images).size(), static_cast<size_t>(c.images));
  }
  if (c.pick == Pick::TwoImages) {
    // Numbering carries on from the 40 numbers already taken, so the two bitmaps become 040 and
    // 041 in the order they appear in the file.
    EXPECT_EQ(ReadFileBytes(images + "/image_040.bmp"), a);
    EXPECT_EQ(ReadFileBytes(images + "/image_041.bmp"), b);
    EXPECT_EQ(g_strSourceName, CString("pick.bin"));
  }
  const bool opened = c.pick != Pick::Cancel && c.pick != Pick::Missing;
  // Once a file is opened, the count is reset and then counts what was carved: EmptyFile gives 0,
  // TwoImages gives 2, and NameTakenByAFile (images -1) gives 0. Cancel and Missing never reach
  // the reset and keep the seeded 7.
  EXPECT_EQ(dlg.ledger().count(IMAGE_BMP), opened ? c.images > 0 ? c.images : 0 : 7);
  EXPECT_EQ(modal.boxes.size(), c.errorBox ? 1u : 0u);
  if (c.errorBox) {
    EXPECT_EQ(modal.boxes[0].type, MB_ICONERROR);
  }
}

// The lambda names each instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(
    Picks, DialogFileScanTest,
    ::testing::Values(
        FileCase{"Cancel", Pick::Cancel, nullptr, -1, false},
        FileCase{"Unopenable", Pick::Missing, "错误：打开不了文件", -1, false},
        FileCase{"EmptyFile", Pick::Empty, "Bmp: 0, JPG: 0, PNG: 0, GIF: 0 \n", 0, false},
        FileCase{"TwoImages", Pick::TwoImages, "Bmp: 2, JPG: 0, PNG: 0, GIF: 0 \n", 2, false},
        // <program dir>/pick.bin is the picked file itself: no folder, nothing carved, said so.
        FileCase{"NameTakenByAFile", Pick::NameTakenByAFile, "Bmp: 0, JPG: 0, PNG: 0, GIF: 0 \n",
                 -1, true}),
    [](const auto& p) { return std::string(p.param.name); });

// --- merge ---

// Each run picks files by letter ("-" is a file that does not exist, "=" the output itself);
// nullptr cancels. The output starts as "OLD".
struct MergeCase {
  // Used as the test name.
  const char* name;
  // One string per press of the merge button, used in order.
  std::vector<const char*> runs;
  // The output's whole content after the last run.
  const char* expected;
};

void PrintTo(const MergeCase& c, std::ostream* os) {
  *os << c.name;
}

class DialogMergeTest : public DialogCommandTest,
                        public ::testing::WithParamInterface<MergeCase> {};

TEST_P(DialogMergeTest, WritesTheChosenFilesInOrder) {
  const std::string output = programDir / "append_images.dat";
  // The output starts as "OLD", so a run that writes nothing or is cancelled shows whether the old
  // bytes survive.
  WriteFileBytes(output, {'O', 'L', 'D'});
  // Each input holds its letter twice, so the order of the files can be read straight from the
  // output.
  for (const char* letter : {"A", "B", "C"}) {
    WriteFileBytes(inputs / letter,
                   {static_cast<uint8_t>(letter[0]), static_cast<uint8_t>(letter[0])});
  }
  for (const char* run : GetParam().runs) {
    if (run == nullptr) {
      Cancel();
      continue;
    }
    std::vector<std::string> paths;
    // Each character of a run becomes one chosen path.
    for (const char* p = run; *p; ++p) {
      paths.push_back(*p == '-'   ? inputs / "missing"
                      : *p == '=' ? output
                                  : inputs / std::string(1, *p));
    }
    Answer(paths);
  }
  // Each press takes the next queued answer.
  for (size_t i = 0; i < GetParam().runs.size(); ++i) Press(IDC_MERGE_IMAGES);

  // One request per press. Only the first request's flags and filter are checked.
  ASSERT_EQ(modal.fileRequests.size(), GetParam().runs.size());
  EXPECT_TRUE(modal.fileRequests[0].multiSelect);
  EXPECT_EQ(modal.fileRequests[0].filter,
            CString("Image Files (*.jpg);(*.png);(*.bmp);(*.gif)|*.jpg;*.png;*.bmp;*.gif|"));
  // "SecondRunReplaces" expects "CC", not "AABBCC": each successful run rewrites the output from
  // the start. "OutputAmongTheChosen" expects the old "OLD" to be copied in where the output
  // appears in the list.
  const Bytes got = ReadFileBytes(output);
  EXPECT_EQ(std::string(got.begin(), got.end()), GetParam().expected);
  EXPECT_TRUE(modal.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Runs, DialogMergeTest,
                         ::testing::Values(MergeCase{"InOrder", {"ABC"}, "AABBCC"},
                                           MergeCase{"AsReturned", {"CA"}, "CCAA"},
                                           MergeCase{"UnopenableSkipped", {"A-C"}, "AACC"},
                                           MergeCase{"NoneOpens", {"-"}, ""},
                                           MergeCase{"OutputAmongTheChosen", {"A=B"}, "AAOLDBB"},
                                           MergeCase{"SecondRunReplaces", {"AB", "C"}, "CC"},
                                           MergeCase{"CancelLeavesIt", {nullptr}, "OLD"},
                                           MergeCase{"CancelAfterARun", {"B", nullptr}, "BB"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(DialogCommandTest, MergeIntoAnUnwritablePlaceIsAFailedCommand) {
  WriteFileBytes(inputs / "A", {1});
  // Points the program folder at a folder that does not exist, so the output file cannot be
  // created.
  g_strProgramDir = CString(inputs / "no-such-folder");
  Answer({inputs / "A"});
  Press(IDC_MERGE_IMAGES);
  ASSERT_EQ(modal.boxes.size(), 1u);
  EXPECT_EQ(modal.boxes[0].type, MB_ICONERROR);
  // The error names the full output path it could not write.
  EXPECT_NE(modal.boxes[0].text.str().find(inputs / "no-such-folder/append_images.dat"),
            std::string::npos)
      << modal.boxes[0].text.str();
  EXPECT_NE(dlg.GetSafeWidget(), nullptr);  // the dialog goes on
  // -1 means the dialog has not ended, the same value the tab test expects while the dialog stays
  // open.
  EXPECT_EQ(dlg.GetEndResult(), -1);
}

// --- resource command ---

TEST_F(DialogCommandTest, ResourceCommandSavesTheModulesBitmaps) {
  const Bytes bmp = MakeBmp(4, 4, 24);
  // Resource type 2, name 101, holding the bitmap without its 14-byte file header. The saved file
  // must equal the whole bitmap, so the command puts the header back.
  WriteFileBytes(inputs / "mylib.dll",
                 BuildPe({{Id(2), Id(101), 0, Bytes(bmp.begin() + 14, bmp.end())}}).bytes);
  // A non-zero count makes the status check prove that the count starts again at 0.
  for (int i = 0; i < 9; ++i) dlg.ledger().Count(IMAGE_BMP);
  Answer({inputs / "mylib.dll"});
  Press(IDC_EXTRACT_RC);
  ASSERT_EQ(modal.fileRequests.size(), 1u);
  EXPECT_EQ(modal.fileRequests[0].filter,
            CString("Exe Files(*.exe)|*.exe|dll Files(*.dll)|*.dll|All files(*.*)|*.*||"));
  // Saved as <module name>/<type>/<name>.bmp under the program folder.
  EXPECT_EQ(ReadFileBytes(programDir / "mylib.dll/2/101.bmp"), bmp);
  EXPECT_EQ(ReadFileBytes(programDir / "resinfo.txt").size(), 46u);
  EXPECT_EQ(ItemText(dlg, IDC_STATUS), CString("Bmp: 1, JPG: 0, PNG: 0, GIF: 0 \n"));
  EXPECT_TRUE(modal.boxes.empty());
}

TEST_F(DialogCommandTest, ResourceCommandRefusesAFileThatIsNoModule) {
  // 300 bytes of text, which LoadLibrary cannot load as a module.
  WriteFileBytes(inputs / "notes.txt", Bytes(300, 'n'));
  g_strSourceName = "before";
  for (int i = 0; i < 9; ++i) dlg.ledger().Count(IMAGE_BMP);
  Answer({inputs / "notes.txt"});
  Press(IDC_EXTRACT_RC);
  ASSERT_EQ(modal.boxes.size(), 1u);
  EXPECT_EQ(modal.boxes[0].text, CString("Could not LoadLibrary."));
  EXPECT_EQ(modal.boxes[0].caption, CString("Error"));
  EXPECT_EQ(dlg.ledger().count(IMAGE_BMP), 0);  // reset once the pick was confirmed
  // The status is left at the text the command shows while extracting, since the command stops at
  // the error box.
  EXPECT_EQ(ItemText(dlg, IDC_STATUS), CString("正在提取资源...."));
  // Neither the resource folder nor resinfo.txt is made.
  EXPECT_TRUE(ListDir(programDir.path()).empty());
  EXPECT_EQ(g_strSourceName, CString("before"));  // the name of a module only
}

TEST_F(DialogCommandTest, ResourceCommandCancelledHasNoEffect) {
  for (int i = 0; i < 9; ++i) dlg.ledger().Count(IMAGE_BMP);
  dlg.GetDlgItem(IDC_STATUS)->SetWindowText("before");
  // Cancelling before any pick must leave the count, the status and the program folder as they
  // were.
  Cancel();
  Press(IDC_EXTRACT_RC);
  EXPECT_EQ(modal.fileRequests.size(), 1u);
  EXPECT_EQ(dlg.ledger().count(IMAGE_BMP), 9);
  EXPECT_EQ(ItemText(dlg, IDC_STATUS), CString("before"));
  EXPECT_TRUE(ListDir(programDir.path()).empty());
}

}  // namespace
