// The main dialog as built from its template: controls, start state, keyboard, empty path.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "gui/dialog/carvex_dlg.h"
#include "gui/dialog/dialog_template.h"
#include "gui/dialog/program_icon.h"
#include "gui/dialog/program_paths.h"
#include "gui/dialog/resource.h"
#include "gui/window/dialog_units.h"
#include "output/paths.h"
#include "tests/gui_test_util.h"
#include "tests/support/test_util.h"

namespace {

// Each test shows the dialog and waits until it is the active window, so focus and key tests reach
// it.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dlg.Create());
    // This is set after Create, because Create fills g_strProgramDir itself (see DialogInit).
    g_strProgramDir = programDir.path();
    window()->show();
    window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
  }
  void TearDown() override { dlg.DestroyWindow(); }
  QWidget* window() const { return dlg.GetSafeWidget(); }

  TempDir programDir;
  ModalScript modal;
  CCarvexDlg dlg;
};

// What each row of the template must become, in template order.
struct ControlCase {
  int id;
  const char* kind;  // Qt class
  const char* text;
  bool hidden;
  bool insideArea;  // meets the dialog's 265 x 47 area
  bool tabStop;
};

// Indexed by GetControlAt and by the template's rows, so the order here must match the template.
// The four rows marked insideArea are the only ones that meet the visible area, and the merge
// button is the only hidden row.
constexpr ControlCase kControls[] = {
    {IDOK, "QPushButton", "确定", false, false, true},
    {IDCANCEL, "QPushButton", "取消", false, false, true},
    {IDC_STATUS, "QLabel", "", false, false, false},
    {IDC_EXTRACT_RC, "QPushButton", "提取RC资源", false, false, true},
    {IDC_EXTRACT_FILE, "QPushButton", "提取文件嵌入资源", false, false, true},
    {IDC_MERGE_IMAGES, "QPushButton", "合并图片文件", true, false, true},
    {IDC_FOLDER_PATH, "QLineEdit", "", false, true, true},
    {-1, "QLabel", "目录路径：", false, true, false},
    {-1, "QGroupBox", "提取目录文件夹图片资源", false, true, false},
    {IDC_EXTRACT_FOLDER, "QPushButton", "提取资源", false, true, true},
    {-1, "QGroupBox", "扫描单个文件", false, false, false},
};

// Reads each widget's visible text. Any widget of another class gives an empty string.
QString Caption(QWidget* w) {
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
  return {};
}

TEST_F(DialogTest, BuildsTheElevenControlsOfTheTemplate) {
  // The template and this table must have the same number of rows before they are indexed side by
  // side.
  ASSERT_EQ(dlg.GetTemplate().controls.size(), std::size(kControls));
  const QRect area(QPoint(0, 0), window()->size());
  const QSize base = DialogBaseUnits(window()->font());
  // The window's size is the template's dialog area mapped through the font's base units.
  EXPECT_EQ(area.size(), MapDialogRect(QRect(0, 0, 265, 47), base).size());
  for (size_t i = 0; i < std::size(kControls); ++i) {
    const ControlCase& want = kControls[i];
    SCOPED_TRACE(want.text);
    QWidget* w = dlg.GetControlAt(i);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->metaObject()->className(), want.kind);
    // Rows with id -1 have no ID to look up, so only their class and placement are checked.
    if (want.id != -1) {
      EXPECT_EQ(Item(dlg, want.id), w);
    }
    EXPECT_EQ(Caption(w), QString::fromUtf8(want.text));
    EXPECT_EQ(w->isHidden(), want.hidden);
    EXPECT_EQ(area.intersects(w->geometry()), want.insideArea);
    // A control is a tab stop exactly when its focus policy is StrongFocus.
    EXPECT_EQ(w->focusPolicy() == Qt::StrongFocus, want.tabStop);
    const ControlTemplate& row = dlg.GetTemplate().controls[i];
    // Each control sits where its template rectangle maps, with no extra offset.
    EXPECT_EQ(w->geometry(), MapDialogRect(QRect(row.x, row.y, row.cx, row.cy), base));
  }
  auto* ok = qobject_cast<QPushButton*>(Item(dlg, IDOK));
  ASSERT_NE(ok, nullptr);
  // OK is the default button, which is why Enter in the folder box ends the dialog with IDOK.
  EXPECT_TRUE(ok->isDefault());
}

// Worked numbers, first rectangle: 212*6/4=318, 278*13/8=451.75→452, 50*6/4=75, 14*13/8=22.75→23.
// Second rectangle: 262*7/4=458.5→459, so a half rounds up.
TEST(DialogUnits, ConvertWithTheFontsCharacterSize) {
  // x: units * width / 4, y: units * height / 8, to the nearest pixel.
  EXPECT_EQ(MapDialogRect(QRect(212, 278, 50, 14), QSize(6, 13)), QRect(318, 452, 75, 23));
  EXPECT_EQ(MapDialogRect(QRect(1, 4, 262, 40), QSize(7, 16)), QRect(2, 8, 459, 80));
  const QSize base = DialogBaseUnits(QApplication::font());
  EXPECT_GT(base.width(), 0);
  EXPECT_GT(base.height(), base.width());
}

TEST_F(DialogTest, StartState) {
  // OK has focus at start, matching its place as the first tab stop.
  EXPECT_EQ(QApplication::focusWidget(), Item(dlg, IDOK));
  EXPECT_TRUE(ItemText(dlg, IDC_STATUS).IsEmpty());  // the placeholder text is gone
  EXPECT_TRUE(ItemText(dlg, IDC_FOLDER_PATH).IsEmpty());
  EXPECT_FALSE(dlg.IsScanning());

  const std::string caption = window()->windowTitle().toStdString();
  const std::string fixed = "Picsifter  By：Quillmoor  ";
  // The caption must go past the fixed prefix; the rest is checked to hold no further space.
  ASSERT_GT(caption.size(), fixed.size());
  EXPECT_EQ(caption.substr(0, fixed.size()), fixed);
  EXPECT_EQ(caption.find(' ', fixed.size()), std::string::npos);  // then one web address

  const QIcon icon = window()->windowIcon();
  // Every size in kIconSizes must be present in the window icon.
  for (const int size : kIconSizes) {
    EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
  }
  EXPECT_FALSE(icon.pixmap(16, 16).toImage().isNull());
}

TEST(DialogInit, FillsTheProgramDirectory) {
  // Seeding a different value proves that Create replaces it with GetModuleDir's result.
  g_strProgramDir = "elsewhere";
  CCarvexDlg dlg;
  ASSERT_TRUE(dlg.Create());
  EXPECT_EQ(g_strProgramDir, GetModuleDir());
  EXPECT_FALSE(g_strProgramDir.IsEmpty());
  dlg.DestroyWindow();
}

enum class Action { Enter, Escape, CloseWindow, Space };

struct KeyCase {
  const char* name;
  int focus;  // control that has the focus
  Action action;
  // The value GetEndResult must report after the action.
  int result;  // how the dialog ends
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

class DialogKeyTest : public DialogTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(DialogKeyTest, EndsTheDialog) {
  QWidget* focus = Item(dlg, GetParam().focus);
  // The focus is checked before the key is sent, so the key reaches the control the case names.
  focus->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), focus);
  switch (GetParam().action) {
    case Action::Enter:
      QTest::keyClick(focus, Qt::Key_Return);
      break;
    case Action::Escape:
      QTest::keyClick(focus, Qt::Key_Escape);
      break;
    case Action::Space:
      QTest::keyClick(focus, Qt::Key_Space);
      break;
    case Action::CloseWindow:
      window()->close();
      break;
  }
  EXPECT_EQ(dlg.GetEndResult(), GetParam().result);
  EXPECT_FALSE(window()->isVisible());
}

// Enter follows the focused button, or the default OK when the folder box has focus. Escape, Space
// on Cancel and the title-bar close all end with IDCANCEL.
INSTANTIATE_TEST_SUITE_P(
    Keys, DialogKeyTest,
    ::testing::Values(KeyCase{"EnterInFolderBox", IDC_FOLDER_PATH, Action::Enter, IDOK},
                      KeyCase{"EscInFolderBox", IDC_FOLDER_PATH, Action::Escape, IDCANCEL},
                      KeyCase{"EnterOnOk", IDOK, Action::Enter, IDOK},
                      KeyCase{"EnterOnCancel", IDCANCEL, Action::Enter, IDCANCEL},
                      KeyCase{"SpaceOnCancel", IDCANCEL, Action::Space, IDCANCEL},
                      KeyCase{"TitleBarClose", IDC_FOLDER_PATH, Action::CloseWindow, IDCANCEL}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DialogTest, TabCycleSkipsTheHiddenMergeButton) {
  QWidget* edit = Item(dlg, IDC_FOLDER_PATH);
  edit->setFocus();
  // Order follows the template rows, skipping the hidden merge button and the label and group
  // boxes. It wraps from the last tab stop back to the first.
  const int expected[] = {
      IDC_EXTRACT_FOLDER, IDOK, IDCANCEL, IDC_EXTRACT_RC, IDC_EXTRACT_FILE, IDC_FOLDER_PATH,
      IDC_EXTRACT_FOLDER};
  for (const int id : expected) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Item(dlg, id)) << "expected " << id;
  }
  // Tabbing never ends the dialog.
  EXPECT_EQ(dlg.GetEndResult(), -1);
}

TEST_F(DialogTest, EmptyPathShowsTheWarningAndStartsNothing) {
  // With the folder box still empty, the press only warns.
  QTest::mouseClick(Item(dlg, IDC_EXTRACT_FOLDER), Qt::LeftButton);
  ASSERT_EQ(modal.boxes.size(), 1u);
  EXPECT_EQ(modal.boxes[0].text, CString("目录路径为空"));
  EXPECT_EQ(modal.boxes[0].caption, CString("提示"));
  EXPECT_EQ(modal.boxes[0].type, MB_ICONWARNING);
  // The warning box is owned by the dialog window.
  EXPECT_EQ(modal.boxes[0].owner, window());
  EXPECT_FALSE(dlg.IsScanning());
  // No scan starts, so nothing is written to the program folder.
  EXPECT_TRUE(ListDir(programDir.path()).empty());
}

}  // namespace
