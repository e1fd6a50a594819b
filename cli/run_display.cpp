/*
 * Draws carving progress on standard error. On a terminal, and when not quiet, StartDisplay starts
 * a thread that redraws one status line every 250 ms or when woken, while the sink callbacks
 * update the shared counters and print their messages. Every write to the stream holds m_mutex,
 * and Say clears the status line first, so messages and the redrawn line never interleave. Finish
 * stops and joins the thread and clears the line; the destructor calls it, so the thread never
 * outlives the object.
 */
#include "cli/run_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include "cli/printable.h"

namespace {

std::string Duration(double seconds) {
  // Rounds to the nearest second; 3725.4 s prints 1:02:05 and 65 s prints 1:05.
  const auto s = static_cast<uint64_t>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600, s / 60 % 60,
                  s % 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, s / 60, s % 60);
  }
  return text;
}

size_t TerminalWidth(std::FILE* f) {
  winsize ws{};
  // A failed query, or a width under 20 columns, falls back to 100.
  if (::ioctl(::fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 100;
}

}  // namespace

std::string HumanSize(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  auto value = static_cast<double>(bytes);
  size_t unit = 0;
  // Divides until the value is under 1024 or the unit is PiB, e.g. 5 * 1024^3 gives "5.0 GiB";
  // below 1024 the exact byte count prints with no decimals.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

RunDisplay::RunDisplay(const DisplaySettings& settings, std::FILE* err, const RunLedger& ledger)
    : m_settings(settings), m_ledger(ledger), m_err(err), m_tty(::isatty(::fileno(err)) != 0) {}

RunDisplay::~RunDisplay() {
  Finish();
}

void RunDisplay::StartDisplay(uint64_t total) {
  m_total = total;
  m_start = std::chrono::steady_clock::now();
  // The start time and total are set even when no thread is drawn, and a second call never starts
  // a second thread.
  if (m_settings.quiet || !m_tty || m_display.joinable()) return;
  m_display = std::thread([this] { Display(); });
}

void RunDisplay::Display() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopDisplay) {
    DrawLine();
    m_wake.wait_for(lock, std::chrono::milliseconds(250));
  }
}

// Called with m_mutex held.
void RunDisplay::DrawLine() {
  // Bytes of finished files plus the position in the current one; the percentage clamps this to
  // the total, so it never shows over 100%.
  const uint64_t done = m_done.load() + m_walked.load();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string line;
  char text[64];
  if (m_total > 0) {
    std::snprintf(
        text, sizeof text, "%5.1f%% ",
        100.0 * static_cast<double>(std::min(done, m_total)) / static_cast<double>(m_total));
    line += text;
  }
  line += HumanSize(done);
  if (m_total > 0) line += " of " + HumanSize(m_total);
  line += ", " + HumanSize(static_cast<uint64_t>(rate)) + "/s";
  // An ETA needs a known total not yet reached and a nonzero rate; e.g. 600 MB left at 10 MB/s
  // shows 1:00.
  if (m_total > done && rate > 0) {
    line += ", ETA " + Duration(static_cast<double>(m_total - done) / rate);
  }
  line += " | " + m_ledger.CountList(" ");
  if (!m_current.empty()) line += " | " + Printable(m_current);
  // One column stays free so the line never fills the terminal; a longer line is cut to width - 3
  // characters plus "...", and the minimum width of 20 keeps that from underflowing.
  const size_t width = TerminalWidth(m_err) - 1;
  if (line.size() > width) line = line.substr(0, width - 3) + "...";
  std::fprintf(m_err, "\r\033[K%s", line.c_str());
  std::fflush(m_err);
  m_lineOpen = true;
}

// Called with m_mutex held.
void RunDisplay::ClearLine() {
  if (m_lineOpen) std::fputs("\r\033[K", m_err);
  m_lineOpen = false;
}

void RunDisplay::Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ClearLine();
  std::fprintf(m_err, "picsifter: %s\n", Printable(line).c_str());
  std::fflush(m_err);
}

void RunDisplay::Finish() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopDisplay = true;
  }
  m_wake.notify_all();
  if (m_display.joinable()) m_display.join();
  std::lock_guard<std::mutex> lock(m_mutex);
  ClearLine();
  std::fflush(m_err);
}

void RunDisplay::SetStatus(const CString&) {
  // The dialog's texts; the command line draws its own line.
}

void RunDisplay::FileStarted(const CString& path, uint64_t) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_current = path.str();
  m_walked = 0;
}

void RunDisplay::FileSkipped(const CString& path, const std::string& reason) {
  if (!m_settings.showSkipped) return;
  Say("skipped " + path.str() + ": " + reason);
}

void RunDisplay::FileNoted(const CString& path, const std::string& reason) {
  if (m_settings.verbose && !m_settings.quiet) Say("passed over " + path.str() + ": " + reason);
}

void RunDisplay::FileCarved(const CString& path, uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The finished file's bytes move into m_done as its position resets, so the drawn total never
    // counts them twice.
    m_done += bytes;
    m_walked = 0;
    m_current.clear();
  }
  if (m_settings.verbose && !m_settings.quiet) {
    Say("carved " + path.str() + " (" + HumanSize(bytes) + ")");
  }
}

void RunDisplay::FileFaulted(const CString& path, const EvidenceFault& fault) {
  // An examiner must hear of it however quiet the run.
  Say("fault in " + path.str() + ": " + fault.Text());
}

void RunDisplay::FileNotWritten(const CString& name, const std::string& reason) {
  Say("not written " + name.str() + ": " + reason);
}

void RunDisplay::CandidateNotMeasured(const CString& source, const RefusedCandidate& candidate) {
  Say("not written: " + source.str() + ": " + NotMeasuredText(candidate));
}

void RunDisplay::Note(const std::string& text) {
  if (!m_settings.quiet) Say(text);
}
