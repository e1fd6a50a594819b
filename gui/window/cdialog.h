// CDialog: a dialog built from a template. DoModal runs it to its end; Create builds it
// without running it (tests drive it that way). Button clicks reach the handlers through a
// table of (id, member) entries that the dialog binds in ConnectCommands.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <vector>

#include "gui/window/cwnd.h"
#include "gui/window/dlg_template.h"

class QDialog;

template <class T>
struct CommandEntry {
  int id;
  void (T::*handler)();
};

class CDialog : public CWnd {
 public:
  CDialog(const DialogTemplate& dialogTemplate, CWnd* parent);
  ~CDialog() override;

  // Builds the window, shows it modally, destroys it; IDOK, IDCANCEL or EndDialog's value.
  INT_PTR DoModal();
  // Builds the window and runs OnInitDialog; the caller shows it. False when already built.
  bool Create();
  // Ends the dialog with result (hides the window; DoModal then destroys it).
  void EndDialog(int result);
  // Runs OnDestroy and deletes the window and its controls.
  void DestroyWindow();

  // The value EndDialog was given, or -1 while the dialog has not ended.
  int GetEndResult() const { return m_nEndResult; }
  const DialogTemplate& GetTemplate() const { return m_template; }
  // The control built from row index of the template, or null.
  QWidget* GetControlAt(size_t index) const;

 protected:
  // TRUE puts the focus on the first control with a tab stop.
  virtual bool OnInitDialog() { return true; }
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  // Binds the dialog's command table; called once the controls exist.
  virtual void ConnectCommands() {}

  template <class T>
  void BindCommands(T* self, std::span<const CommandEntry<T>> table) {
    for (const CommandEntry<T>& entry : table) {
      auto handler = entry.handler;
      BindCommand(entry.id, [self, handler] { (self->*handler)(); });
    }
  }

 private:
  class Window;
  void BindCommand(int id, std::function<void()> handler);
  // An exception that leaves a handler ends that command and is reported in a message box.
  void RunCommand(const std::function<void()>& handler);
  void BuildControls();

  const DialogTemplate& m_template;
  CWnd* m_pParent;
  int m_nEndResult = -1;
  std::set<int> m_boundIds;
  std::vector<QPointer<QWidget>> m_controls;  // in template order
};
