/*
 * Carries status text and the scan's end from a worker thread to the GUI thread. Under a mutex the
 * sink keeps only the latest text and the end, and posts one queued Drain, then no other until
 * Take clears the flag. Many reports between two drains therefore collapse into one. After Detach,
 * status reports are dropped and counted, an end is ignored, and anything pending is discarded.
 */
#include "gui/dialog/queued_status.h"

#include <QMetaObject>

QueuedStatusSink::QueuedStatusSink(StatusReceiver* receiver) : m_receiver(receiver) {}

void QueuedStatusSink::WakeLocked() {
  // Posted under the lock, so that Detach cannot let the receiver go in between.
  if (m_woken) return;
  m_woken = true;
  QMetaObject::invokeMethod(m_receiver, "Drain", Qt::QueuedConnection);
}

void QueuedStatusSink::SetStatus(const CString& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_receiver == nullptr) {
    ++m_dropped;
    return;
  }
  m_text = text;
  WakeLocked();
}

void QueuedStatusSink::ScanEnded(std::string failure) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_receiver == nullptr) return;
  m_ended = true;
  m_failure = std::move(failure);
  WakeLocked();
}

// Hands over and clears everything pending. Clearing m_woken here lets the next report post a
// fresh Drain.
void QueuedStatusSink::Take(std::optional<CString>* text, bool* ended, std::string* failure) {
  std::lock_guard<std::mutex> lock(m_mutex);
  *text = std::move(m_text);
  m_text.reset();
  *ended = m_ended;
  m_ended = false;
  *failure = std::move(m_failure);
  m_failure.clear();
  m_woken = false;
}

void QueuedStatusSink::Detach() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_receiver = nullptr;
  m_text.reset();
  m_ended = false;
  m_failure.clear();
}

int QueuedStatusSink::dropped() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dropped;
}

StatusReceiver::StatusReceiver(std::function<void(const CString&)> show,
                               std::function<void(const std::string&)> ended)
    : m_show(std::move(show)), m_ended(std::move(ended)) {}

void StatusReceiver::Drain() {
  if (!m_sink) return;
  std::optional<CString> text;
  bool ended = false;
  std::string failure;
  m_sink->Take(&text, &ended, &failure);
  if (text) m_show(*text);
  if (ended) m_ended(failure);
}
