// What the command line shows while `scan`, `file` or `commit` carves: a progress line redrawn
// from a timer on a terminal, a line per file when asked, and what went wrong, on standard
// error. The examiner's record is kept apart from it (commands/run_record.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "carve/run_ledger.h"
#include "commands/status_sink.h"

struct DisplaySettings {
  bool quiet = false;       // nothing while running
  bool verbose = false;     // a line per file, also when standard error is no terminal
  bool showSkipped = true;  // a line per input skipped (not where the command says it itself)
};

class RunDisplay : public StatusSink {
 public:
  // ledger: the counts the line shows.
  RunDisplay(const DisplaySettings& settings, std::FILE* err, const RunLedger& ledger);
  ~RunDisplay() override;
  RunDisplay(const RunDisplay&) = delete;
  RunDisplay& operator=(const RunDisplay&) = delete;

  // The redrawn line, on a terminal and when not quiet; total: the bytes to carve (0: unknown).
  void StartDisplay(uint64_t total);
  // The position inside the file being carved, which the carving keeps up to date.
  std::atomic<uint64_t>* walked() { return &m_walked; }
  // Ends the line.
  void Finish();
  // A line on standard error, "picsifter: " first.
  void Say(const std::string& line);

  void SetStatus(const CString& text) override;
  void FileStarted(const CString& path, uint64_t bytes) override;
  void FileSkipped(const CString& path, const std::string& reason) override;
  void FileNoted(const CString& path, const std::string& reason) override;
  void FileCarved(const CString& path, uint64_t bytes) override;
  void FileFaulted(const CString& path, const EvidenceFault& fault) override;
  void FileNotWritten(const CString& name, const std::string& reason) override;
  void CandidateNotMeasured(const CString& source, const RefusedCandidate& candidate) override;
  void Note(const std::string& text) override;

 private:
  void ClearLine();
  void DrawLine();
  void Display();

  DisplaySettings m_settings;
  const RunLedger& m_ledger;
  std::FILE* m_err;
  bool m_tty;

  // The display, drawn by its own thread.
  std::mutex m_mutex;  // standard error, m_current, m_stopDisplay
  std::condition_variable m_wake;
  std::thread m_display;
  bool m_stopDisplay = false;
  bool m_lineOpen = false;
  std::string m_current;
  uint64_t m_total = 0;
  std::atomic<uint64_t> m_done{0};  // bytes of the files finished
  std::atomic<uint64_t> m_walked{0};
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// 1536 → "1.5 KiB".
std::string HumanSize(uint64_t bytes);
