/*
 * Reports a command's progress and problems on one output stream. SetStatus prints each status as
 * its own line, and only when the run is not quiet and the stream is no terminal. Skip,
 * not-written and not-measured messages print even when quiet, notes only when not. Each message
 * first calls Finish, so an open progress line is erased before it, and every outside text passes
 * through Printable.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "cli/printable.h"

ProgressSink::ProgressSink(std::FILE* out, bool quiet)
    : m_out(out), m_quiet(quiet), m_tty(::isatty(::fileno(out)) != 0) {}

ProgressSink::~ProgressSink() {
  Finish();
}

void ProgressSink::Line(const char* text) {
  std::string_view line(text);
  // Only one trailing newline is dropped, since each branch adds its own line ending or none.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string shown = Printable(line);
  if (m_tty) {
    // One line, rewritten in place; cut to a sane width so it never wraps.
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    constexpr size_t kWidth = 100;
    if (shown.size() > kWidth) shown = "..." + shown.substr(shown.size() - (kWidth - 3));
    std::fprintf(m_out, "\r\033[K%s", shown.c_str());
    m_lineOpen = true;
  } else {
    std::fprintf(m_out, "%s\n", shown.c_str());
  }
  std::fflush(m_out);
}

void ProgressSink::SetStatus(const CString& text) {
  if (!m_quiet && !m_tty) Line(text);
}

void ProgressSink::FileSkipped(const CString& path, const std::string& reason) {
  Finish();
  std::fprintf(m_out, "picsifter: skipped %s: %s\n", Printable(path.str()).c_str(), reason.c_str());
  std::fflush(m_out);
}

void ProgressSink::FileNotWritten(const CString& name, const std::string& reason) {
  Finish();
  std::fprintf(m_out, "picsifter: not written %s: %s\n", Printable(name.str()).c_str(),
               reason.c_str());
  std::fflush(m_out);
}

void ProgressSink::CandidateNotMeasured(const CString& source, const RefusedCandidate& candidate) {
  Finish();
  std::fprintf(m_out, "picsifter: not written: %s: %s\n", Printable(source.str()).c_str(),
               NotMeasuredText(candidate).c_str());
  std::fflush(m_out);
}

void ProgressSink::Note(const std::string& text) {
  if (m_quiet) return;
  Finish();
  std::fprintf(m_out, "picsifter: %s\n", Printable(text).c_str());
  std::fflush(m_out);
}

void ProgressSink::Finish() {
  // "\r" returns to column one and ESC [K erases to the end of the line, so a cleared line leaves
  // nothing behind; with no line open, only the flush happens.
  if (m_lineOpen) std::fputs("\r\033[K", m_out);
  m_lineOpen = false;
  std::fflush(m_out);
}
