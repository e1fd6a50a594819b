/*
 * Implements the child lookup, window text and message boxes of CWnd over its QWidget, held
 * through a QPointer so that each call does nothing or yields empty once the widget is gone. Child
 * items are separate CWnd objects owned by the map, each wrapping one control the dialog built.
 */
#include "gui/window/cwnd.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "gui/window/modal_answers.h"

CWnd* CWnd::GetDlgItem(int id) const {
  const auto it = m_items.find(id);
  return it == m_items.end() ? nullptr : it->second.get();
}

void CWnd::AddDlgItem(int id, QWidget* widget) {
  // Id -1 marks controls nobody addresses, so they are not registered; a repeated id replaces the
  // earlier entry.
  if (id != -1) m_items[id] = std::make_unique<CWnd>(widget);
}

void CWnd::SetWindowText(const char* text) {
  QWidget* w = m_pWidget.data();
  if (w == nullptr) return;
  const QString value = QString::fromUtf8(text ? text : "");
  // Each widget kind keeps its visible text in a different property; a widget of none of these
  // kinds uses its window title.
  if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setText(value);
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    edit->setText(value);
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    button->setText(value);
  } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
    group->setTitle(value);
  } else {
    w->setWindowTitle(value);
  }
}

void CWnd::GetWindowText(CString& text) const {
  // Cleared first, so a destroyed widget yields an empty text.
  text = CString();
  const QWidget* w = m_pWidget.data();
  if (w == nullptr) return;
  QString value;
  if (const auto* label = qobject_cast<const QLabel*>(w)) {
    value = label->text();
  } else if (const auto* edit = qobject_cast<const QLineEdit*>(w)) {
    value = edit->text();
  } else if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
    value = button->text();
  } else if (const auto* group = qobject_cast<const QGroupBox*>(w)) {
    value = group->title();
  } else {
    value = w->windowTitle();
  }
  text = CString(value.toStdString());
}

int CWnd::MessageBox(const char* text, const char* caption, unsigned type) {
  MessageBoxRequest request;
  request.text = text;
  request.caption =
      caption ? CString(caption) : CString(QCoreApplication::applicationName().toStdString());
  request.type = type;
  request.owner = m_pWidget.data();
  return AskMessageBox(request);
}

void CWnd::SetIcon(const QIcon& icon, bool) {
  // One window icon serves the title bar and the task bar; Qt picks the size.
  if (m_pWidget) m_pWidget->setWindowIcon(icon);
}

bool CWnd::IsIconic() const {
  return m_pWidget && m_pWidget->isMinimized();
}
