// What the command line shows while a command runs: a one-line progress display on a
// terminal, plain lines otherwise, nothing when quiet. Errors are always shown.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "cli/printable.h"
#include "commands/status_sink.h"

class ProgressSink : public StatusSink {
 public:
  ProgressSink(std::FILE* out, bool quiet);
  ~ProgressSink() override;

  void SetStatus(const CString& text) override;
  void FileSkipped(const CString& path, const std::string& reason) override;
  void FileNotWritten(const CString& name, const std::string& reason) override;
  void CandidateNotMeasured(const CString& source, const RefusedCandidate& candidate) override;
  void Note(const std::string& text) override;
  // Clears the progress line before other output.
  void Finish();

 private:
  void Line(const char* text);

  std::FILE* m_out;
  bool m_quiet;
  bool m_tty;
  bool m_lineOpen = false;
};
