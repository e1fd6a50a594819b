/*
 * Turns a DialogTemplate into a Qt dialog and runs it. Create builds the window, lays out the
 * controls in pixels from dialog units, registers each control by id, binds the derived dialog's
 * command table and then the default OK and Cancel handlers, and last runs OnInitDialog. Every
 * button click and every rejection passes through RunCommand, which turns an escaping exception
 * into an error box. DoModal is Create, exec and DestroyWindow in that order. EndDialog records
 * the result before touching the window, so a dialog ended during OnInitDialog never enters exec.
 */
#include "gui/window/cdialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <exception>
#include <new>
#include <vector>

#include "gui/window/dialog_units.h"

// The dialog window: routes rejection (Esc, the title-bar close) and painting to the CDialog.
class CDialog::Window : public QDialog {
 public:
  Window(CDialog* owner, QWidget* parent) : QDialog(parent), m_owner(owner) {}
  // Esc and the close box come here instead of closing the window, so OnCancel decides how the
  // dialog ends and its exceptions are caught like a button's.
  void reject() override {
    m_owner->RunCommand([this] { m_owner->OnCancel(); });
  }

 protected:
  // The widgets are painted first, then OnPaint draws over them.
  void paintEvent(QPaintEvent* event) override {
    QDialog::paintEvent(event);
    m_owner->OnPaint();
  }

 private:
  CDialog* m_owner;
};

CDialog::CDialog(const DialogTemplate& dialogTemplate, CWnd* parent)
    : m_template(dialogTemplate), m_pParent(parent) {}

CDialog::~CDialog() {
  // A derived dialog destroys its window in its own destructor so that its OnDestroy runs;
  // this only frees what is left.
  ClearDlgItems();
  // m_pWidget is a QPointer, so after DestroyWindow it is null and this delete does nothing.
  delete m_pWidget.data();
}

bool CDialog::Create() {
  // A second call leaves the existing window and its bindings as they are.
  if (m_pWidget) return false;
  auto* window = new Window(this, m_pParent ? m_pParent->GetSafeWidget() : nullptr);
  m_pWidget = window;
  // Reset before OnInitDialog, which may call EndDialog; DoModal then skips exec.
  m_nEndResult = -1;
  window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                         Qt::MSWindowsFixedSizeDialogHint);
  window->setWindowTitle(QString::fromUtf8(m_template.caption));
  window->setFont(DialogFont(m_template.fontFace, m_template.pointSize));
  BuildControls();
  ConnectCommands();
  // The defaults for the two standard buttons, unless the table binds them itself.
  if (!m_boundIds.count(IDOK)) BindCommand(IDOK, [this] { OnOK(); });
  if (!m_boundIds.count(IDCANCEL)) BindCommand(IDCANCEL, [this] { OnCancel(); });

  // Only when OnInitDialog returns true does the first visible tab-stop control, in template
  // order, get the focus.
  if (OnInitDialog()) {
    for (const ControlTemplate& c : m_template.controls) {
      QWidget* w = GetDlgItem(c.id) ? GetDlgItem(c.id)->GetSafeWidget() : nullptr;
      if (w && (c.style & WS_TABSTOP) && (c.style & WS_VISIBLE)) {
        w->setFocus(Qt::OtherFocusReason);
        break;
      }
    }
  }
  return true;
}

void CDialog::BuildControls() {
  QWidget* window = m_pWidget.data();
  // Example: with an average character width of 6 and a height of 13 pixels, a 200 by 100 unit
  // template becomes 300 by 163 pixels (1200/4 = 300, 1300/8 = 162.5 rounded up).
  const QSize base = DialogBaseUnits(window->font());
  window->setFixedSize(MapDialogRect(QRect(0, 0, m_template.cx, m_template.cy), base).size());

  std::vector<QWidget*> tabStops;
  std::vector<QWidget*> created;
  m_controls.clear();
  for (const ControlTemplate& c : m_template.controls) {
    const QString text = QString::fromUtf8(c.text);
    QWidget* w = nullptr;
    switch (c.kind) {
      case ControlKind::DefPushButton:
      case ControlKind::PushButton: {
        auto* button = new QPushButton(text, window);
        // Every push button takes Enter while it has the focus; only the DefPushButton is the
        // default when no button has it.
        button->setAutoDefault(true);
        button->setDefault(c.kind == ControlKind::DefPushButton);
        w = button;
        break;
      }
      case ControlKind::Static: {
        auto* label = new QLabel(text, window);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setWordWrap(true);
        w = label;
        break;
      }
      case ControlKind::Edit: {
        auto* edit = new QLineEdit(text, window);
        edit->setFrame((c.style & WS_BORDER) != 0);
        w = edit;
        break;
      }
      case ControlKind::GroupBox:
        w = new QGroupBox(text, window);
        // Like the platform's group boxes: a frame that clicks pass through.
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
        break;
    }
    w->setGeometry(MapDialogRect(QRect(c.x, c.y, c.cx, c.cy), base));
    const bool focusable = c.kind != ControlKind::Static && c.kind != ControlKind::GroupBox;
    // Statics and group boxes never take the focus; other controls reach it by Tab only with
    // WS_TABSTOP, and by a click either way.
    w->setFocusPolicy(!focusable                    ? Qt::NoFocus
                      : (c.style & WS_TABSTOP) != 0 ? Qt::StrongFocus
                                                    : Qt::ClickFocus);
    w->setVisible((c.style & WS_VISIBLE) != 0);
    if (focusable && (c.style & WS_TABSTOP)) tabStops.push_back(w);
    created.push_back(w);
    m_controls.emplace_back(w);
    AddDlgItem(c.id, w);
  }
  // The first control of the template lies on top, as on the platform.
  for (auto it = created.rbegin(); it != created.rend(); ++it) (*it)->raise();
  // Chains Tab through the tab-stop controls in template order; with fewer than two nothing is
  // chained.
  for (size_t i = 1; i < tabStops.size(); ++i) QWidget::setTabOrder(tabStops[i - 1], tabStops[i]);
}

QWidget* CDialog::GetControlAt(size_t index) const {
  // Null for an index past the table or for a control whose widget is already deleted.
  return index < m_controls.size() ? m_controls[index].data() : nullptr;
}

void CDialog::BindCommand(int id, std::function<void()> handler) {
  m_boundIds.insert(id);
  CWnd* item = GetDlgItem(id);
  // An id that has no button still counts as bound, so the defaults above skip it, but nothing
  // gets connected.
  auto* button = item ? qobject_cast<QAbstractButton*>(item->GetSafeWidget()) : nullptr;
  if (button == nullptr) return;
  // The button is the connection's context, so the connection ends with the button.
  QObject::connect(button, &QAbstractButton::clicked, button,
                   [this, handler = std::move(handler)] { RunCommand(handler); });
}

void CDialog::RunCommand(const std::function<void()>& handler) {
  const char* failure = nullptr;
  std::string detail;
  try {
    // Only std::exception and its subclasses are caught below; anything else keeps propagating.
    handler();
    return;
  } catch (const std::bad_alloc&) {
    failure = "Out of memory.";
  } catch (const std::exception& e) {
    failure = "The command could not be completed:";
    detail = e.what();
  }
  CString text(failure);
  // Example: a std::runtime_error("disk full") gives "The command could not be completed:" and
  // "disk full" on a second line; bad_alloc gives only its one line.
  if (!detail.empty()) text += ("\n" + detail).c_str();
  MessageBox(text, nullptr, MB_ICONERROR);
}

INT_PTR CDialog::DoModal() {
  Create();
  auto* window = static_cast<QDialog*>(m_pWidget.data());
  // exec is skipped when EndDialog already ran inside Create, for example from OnInitDialog.
  if (m_nEndResult == -1) window->exec();
  // A window closed without EndDialog counts as IDCANCEL.
  const int result = m_nEndResult == -1 ? IDCANCEL : m_nEndResult;
  DestroyWindow();
  return result;
}

void CDialog::EndDialog(int result) {
  m_nEndResult = result;
  // done hides the window and ends a running exec; without a window only the result is kept.
  if (auto* window = static_cast<QDialog*>(m_pWidget.data())) window->done(result);
}

void CDialog::DestroyWindow() {
  if (!m_pWidget) return;
  // OnDestroy runs while the controls still exist, before the items and widgets go.
  OnDestroy();
  ClearDlgItems();
  m_controls.clear();
  delete m_pWidget.data();
  m_pWidget = nullptr;
}
