// Helpers for the dialog tests: scripted answers for file dialogs and message boxes, waiting
// on the event loop, and a dialog whose folder-scan worker can be held at its first file.
#pragma once

#include <QWidget>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "gui/dialog/carvex_dlg.h"
#include "gui/dialog/queued_status.h"
#include "gui/window/modal_answers.h"

// Answers every file dialog and message box while alive, and records what was asked. A file
// dialog with no answer left is cancelled.
class ModalScript {
 public:
  ModalScript();
  ~ModalScript();
  ModalScript(const ModalScript&) = delete;
  ModalScript& operator=(const ModalScript&) = delete;

  std::deque<std::optional<std::vector<CString>>> fileAnswers;
  std::vector<FileDialogRequest> fileRequests;
  std::vector<MessageBoxRequest> boxes;
};

// Runs the event loop until done() holds or limitMs passes; returns done().
bool WaitUntil(const std::function<bool()>& done, int limitMs = 30000);

// Where a held worker waits: at its first status text, until released (or, if asked, until
// the stop flag goes up).
class WorkerGate {
 public:
  explicit WorkerGate(bool releaseOnStop) : m_releaseOnStop(releaseOnStop) {}
  void Hold(const StopToken& stop);  // worker side
  void WaitHeld();                   // test side
  void Release();                    // test side
  bool held() const;

 private:
  const bool m_releaseOnStop;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_held = false;
  bool m_released = false;
};

// The main dialog with the worker's reports passing a gate.
class GatedDlg : public CCarvexDlg {
 public:
  explicit GatedDlg(std::shared_ptr<WorkerGate> gate) : m_gate(std::move(gate)) {}
  int sinksMade = 0;
  std::shared_ptr<QueuedStatusSink> lastToDialog;
  std::shared_ptr<const StopToken> lastStop;

 protected:
  std::shared_ptr<StatusSink> MakeScanSink(std::shared_ptr<QueuedStatusSink> toDialog,
                                           std::shared_ptr<const StopToken> stop) override;

 private:
  std::shared_ptr<WorkerGate> m_gate;
};

// Text shown by the control with that id.
CString ItemText(const CWnd& dialog, int id);
QWidget* Item(const CWnd& dialog, int id);
