// CWnd: a window or control, over a QWidget. Gives the callers GetDlgItem, the window text,
// message boxes and the handlers the dialog overrides.
#pragma once

#include <QIcon>
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>

#include "base/afx/cstring.h"
#include "gui/window/win_types.h"

class CWnd {
 public:
  CWnd() = default;
  explicit CWnd(QWidget* widget) : m_pWidget(widget) {}
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;
  virtual ~CWnd() = default;

  // The child control with that id, or null.
  CWnd* GetDlgItem(int id) const;

  // The whole text: a control's caption or content, a window's title.
  void SetWindowText(const char* text);
  void GetWindowText(CString& text) const;

  // Modal, owned by this window; returns the button pressed.
  int MessageBox(const char* text, const char* caption = nullptr, unsigned type = MB_OK);

  void SetIcon(const QIcon& icon, bool bigIcon);
  bool IsIconic() const;

  // The widget behind this window, null before it is created or after it is destroyed.
  QWidget* GetSafeWidget() const { return m_pWidget.data(); }

 protected:
  // The window is being destroyed, whichever way it was closed.
  virtual void OnDestroy() {}
  // Painting; the base draws nothing of its own.
  virtual void OnPaint() {}

  // Child controls, by id; the dialog fills this when it builds its template.
  void AddDlgItem(int id, QWidget* widget);
  void ClearDlgItems() { m_items.clear(); }

  QPointer<QWidget> m_pWidget;

 private:
  std::map<int, std::unique_ptr<CWnd>> m_items;
};
