/*
 * Implements the dialog-test helpers: ModalScript answers file dialogs and message boxes,
 * WaitUntil runs the Qt event loop, and WorkerGate with GatedSink lets a test stop the scan worker
 * at its first status text. GatedDlg::MakeScanSink wraps the dialog's queued sink in a GatedSink
 * that shares the test's gate. The first report is passed on to the dialog before Hold blocks. The
 * test calls WaitHeld, inspects the dialog, then calls Release. WorkerGate's flags are guarded by
 * one mutex and one condition variable, which both threads share.
 */
#include "tests/gui_test_util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>

#include "commands/folder_scan.h"

ModalScript::ModalScript() {
  // Each request is recorded, then answered with the front of the queue. With nothing queued the
  // answer stays empty.
  SetFileDialogAnswerer([this](const FileDialogRequest& request) {
    fileRequests.push_back(request);
    std::optional<std::vector<CString>> answer;
    if (!fileAnswers.empty()) {
      answer = fileAnswers.front();
      fileAnswers.pop_front();
    }
    return answer;
  });
  // Every box is recorded and answered IDOK, whatever buttons it offers.
  SetMessageBoxAnswerer([this](const MessageBoxRequest& request) {
    boxes.push_back(request);
    return IDOK;
  });
}

// Both answerers capture this, so they are cleared before the script goes away. Later tests then
// never reach a destroyed object.
ModalScript::~ModalScript() {
  SetFileDialogAnswerer(nullptr);
  SetMessageBoxAnswerer(nullptr);
}

// done() is checked once more after the loop, so a timeout still reports true if the condition
// came about during the last slice of events.
bool WaitUntil(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limitMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return done();
}

// m_held is set and announced before blocking, so WaitHeld wakes up. The wait runs in 1 ms slices
// because the stop token is not tied to this condition variable, and its change can only be seen
// by polling.
void WorkerGate::Hold(const StopToken& stop) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_held = true;
  m_changed.notify_all();
  while (!m_released && !(m_releaseOnStop && stop.Requested())) {
    m_changed.wait_for(lock, std::chrono::milliseconds(1));
  }
}

// m_held is never reset, so after the first hold every later call returns at once.
void WorkerGate::WaitHeld() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [this] { return m_held; });
}

void WorkerGate::Release() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_released = true;
  m_changed.notify_all();
}

bool WorkerGate::held() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_held;
}

namespace {

// Passes every report on; the first status text then waits at the gate.
class GatedSink : public StatusSink {
 public:
  GatedSink(std::shared_ptr<StatusSink> next, std::shared_ptr<WorkerGate> gate,
            std::shared_ptr<const StopToken> stop)
      : m_next(std::move(next)), m_gate(std::move(gate)), m_stop(std::move(stop)) {}
  // The text is forwarded before the hold, so the dialog already has the first report while the
  // worker waits.
  void SetStatus(const CString& text) override {
    m_next->SetStatus(text);
    if (!m_passed) {
      m_passed = true;
      m_gate->Hold(*m_stop);
    }
  }

 private:
  std::shared_ptr<StatusSink> m_next;
  std::shared_ptr<WorkerGate> m_gate;
  std::shared_ptr<const StopToken> m_stop;
  bool m_passed = false;
};

}  // namespace

// The count and the last queue and stop token are kept so tests can check what the dialog handed
// to its scan.
std::shared_ptr<StatusSink> GatedDlg::MakeScanSink(std::shared_ptr<QueuedStatusSink> toDialog,
                                                   std::shared_ptr<const StopToken> stop) {
  ++sinksMade;
  lastToDialog = toDialog;
  lastStop = stop;
  return std::make_shared<GatedSink>(toDialog, m_gate, std::move(stop));
}

// Gives null when the dialog has no control with that id.
QWidget* Item(const CWnd& dialog, int id) {
  CWnd* item = dialog.GetDlgItem(id);
  return item ? item->GetSafeWidget() : nullptr;
}

CString ItemText(const CWnd& dialog, int id) {
  CString text;
  if (CWnd* item = dialog.GetDlgItem(id)) item->GetWindowText(text);
  return text;
}
