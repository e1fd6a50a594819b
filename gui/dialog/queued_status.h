// How the folder-scan worker reaches the status line. The worker never calls the dialog: it
// leaves the newest text with the sink, which wakes a receiver on the GUI thread with a queued
// call. Once the dialog detaches the sink, texts go nowhere, so a worker that outlives the
// dialog cannot touch it.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/status_sink.h"

class StatusReceiver;

class QueuedStatusSink : public StatusSink {
 public:
  explicit QueuedStatusSink(StatusReceiver* receiver);

  // Any thread. Only the newest text waits: the status line shows whole texts, one at a time.
  void SetStatus(const CString& text) override;
  // The worker's last word: failure is empty, or says what could not be written.
  void ScanEnded(std::string failure = {});

  // GUI thread: what has arrived since the last call; failure only with ended.
  void Take(std::optional<CString>* text, bool* ended, std::string* failure);
  // GUI thread: from now on nothing is delivered.
  void Detach();
  // Texts that arrived after Detach.
  int dropped() const;

 private:
  void WakeLocked();

  mutable std::mutex m_mutex;
  StatusReceiver* m_receiver;
  std::optional<CString> m_text;
  bool m_ended = false;
  std::string m_failure;
  bool m_woken = false;
  int m_dropped = 0;
};

// Lives on the GUI thread as long as the dialog's window.
class StatusReceiver : public QObject {
  Q_OBJECT

 public:
  StatusReceiver(std::function<void(const CString&)> show,
                 std::function<void(const std::string& failure)> ended);
  void Listen(std::shared_ptr<QueuedStatusSink> sink) { m_sink = std::move(sink); }

 public slots:
  void Drain();

 private:
  std::function<void(const CString&)> m_show;
  std::function<void(const std::string&)> m_ended;
  std::shared_ptr<QueuedStatusSink> m_sink;
};
