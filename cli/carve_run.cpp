/*
 * Handles a command-line carving run's output. It decides which found images are written and turns
 * each into a record with dimensions and digests. Records go in order to the DFXML report and to
 * JSON lines on the output stream. Digests are computed inline when copies must be detected,
 * otherwise by a DigestQueue that calls back into KeepNow. A separate thread redraws a progress
 * line on the error stream, and m_mutex keeps that drawing apart from Say.
 */
#include "cli/carve_run.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include "cli/printable.h"
#include "output/image_name.h"

namespace {

// A JSON string of report text (which holds no control byte and is valid UTF-8).
std::string Json(const std::string& bytes) {
  std::string out = "\"";
  for (const char c : ReportText(bytes)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Duration(double seconds) {
  // Rounds to whole seconds: 3725.4 gives 3725, shown as 1:02:05. Under an hour only minutes and
  // seconds appear, so 125 gives 2:05.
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
  // Falls back to 100 columns when the query on the stream's descriptor fails or reports fewer
  // than 20 columns.
  if (::ioctl(::fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 100;
}

}  // namespace

std::string HumanSize(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  auto value = static_cast<double>(bytes);
  size_t unit = 0;
  // Divides by 1024 until below 1024 or at the largest unit, so 3 × 2^30 gives 3.0 GiB and 2^60
  // bytes stays at 1024.0 PiB.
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

CarveRun::CarveRun(const CarveRunSettings& settings, std::FILE* err, std::FILE* out,
                   const RunLedger& ledger)
    : m_settings(settings),
      m_ledger(ledger),
      m_err(err),
      m_out(out),
      m_tty(::isatty(::fileno(err)) != 0) {
  // Digests cost a pass over the image: only for a report, the JSON lines or the copies.
  m_digests = settings.report || settings.json ? settings.digests : 0;
  // Copies are found by SHA-256 before writing, so it is added even without a report or JSON. The
  // digests then stay inline, because the write decision cannot wait for a queue.
  if (settings.selection.dedupe) {
    m_digests |= kDigestSha256;
  } else if (m_digests != 0) {
    m_queue =
        std::make_unique<DigestQueue>(m_digests, [this](const ImageRecord& r) { KeepNow(r); });
  }
}

CarveRun::~CarveRun() {
  Finish("");
}

void CarveRun::StartDisplay(uint64_t total) {
  m_total = total;
  m_start = std::chrono::steady_clock::now();
  // Total and start time are set even when no thread starts. If a display is already running, a
  // second call starts no new thread.
  if (m_settings.quiet || !m_tty || m_display.joinable()) return;
  m_display = std::thread([this] { Display(); });
}

void CarveRun::Display() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The timed wait releases m_mutex, so Say and the file callbacks can take it between redraws. A
  // notify from Finish ends the wait early.
  while (!m_stopDisplay) {
    DrawLine();
    m_wake.wait_for(lock, std::chrono::milliseconds(250));
  }
}

// Called with m_mutex held.
void CarveRun::DrawLine() {
  // Bytes of finished files plus the position in the current one. The callbacks zero m_walked when
  // a file starts or ends, so no byte is counted twice.
  const uint64_t done = m_done.load() + m_walked.load();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string line;
  char text[64];
  // For 512 MiB done of 2 GiB at 64 MiB/s, the line starts with 25.0%. The ETA is 1536 MiB / 64
  // MiB/s = 24 s, shown as 0:24.
  if (m_total > 0) {
    std::snprintf(
        text, sizeof text, "%5.1f%% ",
        100.0 * static_cast<double>(std::min(done, m_total)) / static_cast<double>(m_total));
    line += text;
  }
  line += HumanSize(done);
  if (m_total > 0) line += " of " + HumanSize(m_total);
  line += ", " + HumanSize(static_cast<uint64_t>(rate)) + "/s";
  if (m_total > done && rate > 0) {
    line += ", ETA " + Duration(static_cast<double>(m_total - done) / rate);
  }
  line += " | " + m_ledger.CountList(" ");
  if (!m_current.empty()) line += " | " + Printable(m_current);
  // With 80 columns the width is 79, and a longer line is cut to 76 characters plus three dots,
  // leaving the last column unused.
  const size_t width = TerminalWidth(m_err) - 1;
  if (line.size() > width) line = line.substr(0, width - 3) + "...";
  // A carriage return and erase-to-end-of-line overwrite the previous drawing in place. No newline
  // is written, so ClearLine must run before any other text.
  std::fprintf(m_err, "\r\033[K%s", line.c_str());
  std::fflush(m_err);
  m_lineOpen = true;
}

// Called with m_mutex held.
void CarveRun::ClearLine() {
  if (m_lineOpen) std::fputs("\r\033[K", m_err);
  m_lineOpen = false;
}

void CarveRun::Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ClearLine();
  std::fprintf(m_err, "picsifter: %s\n", Printable(line).c_str());
  std::fflush(m_err);
}

bool CarveRun::Finish(const std::string& stoppedAt) {
  // The queue is emptied first, so its records reach the report and the JSON lines before the
  // report is closed.
  m_queue.reset();  // every record kept
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopDisplay = true;
  }
  m_wake.notify_all();
  if (m_display.joinable()) m_display.join();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearLine();
    std::fflush(m_err);
  }
  // Without an open report there is nothing to fail, so this returns true. m_reportPath is set
  // only after a successful close.
  if (!m_reportOpen) return true;
  m_reportOpen = false;
  const int err = m_report.Finish(stoppedAt);
  if (err != 0) {
    Say("report not written in " + m_imagesFolder.str() + ": " + std::strerror(err));
    return false;
  }
  m_reportPath = m_imagesFolder.str() + m_report.name();
  return true;
}

void CarveRun::SetStatus(const CString&) {
  // The dialog's texts; the command line draws its own line.
}

void CarveRun::OutputReady(const OutputFolder& images) {
  DrainRecords();  // the records name files in the folder before
  m_imagesFolder = images.path();
  // Only the first folder opens a report. A failed open is said, and the run carries on without a
  // report.
  if (!m_settings.report || m_reportOpen) return;
  const int err =
      m_report.Begin(images, m_settings.commandLine, m_settings.sources, m_settings.digests);
  if (err != 0) {
    Say("report not written in " + m_imagesFolder.str() + ": " + std::strerror(err));
    return;
  }
  m_reportOpen = true;
}

void CarveRun::FileStarted(const CString& path, uint64_t) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_current = path.str();
  m_walked = 0;
}

void CarveRun::FileSkipped(const CString& path, const std::string& reason) {
  DrainRecords();
  Say("skipped " + path.str() + ": " + reason);
}

void CarveRun::FileCarved(const CString& path, uint64_t bytes) {
  DrainRecords();
  {
    // m_done grows and m_walked is zeroed under the lock the drawing holds, so a redraw never
    // counts the finished file twice.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done += bytes;
    m_walked = 0;
    m_current.clear();
  }
  if (m_settings.verbose && !m_settings.quiet) {
    Say("carved " + path.str() + " (" + HumanSize(bytes) + ")");
  }
}

void CarveRun::FileNotWritten(const CString& name, const std::string& reason) {
  Say("not written " + name.str() + ": " + reason);
}

void CarveRun::Note(const std::string& text) {
  if (!m_settings.quiet) Say(text);
}

ImageRecord CarveRun::Record(const CString& source, const FoundImage& image,
                             const uint8_t* bytes) const {
  ImageRecord r;
  r.source = source;
  r.inImage = m_settings.sourcesAreMedia;
  r.offset = image.offset;
  r.length = image.length;
  r.kind = image.kind;
  FillDimensions(r, image, bytes);
  // Digests are filled here only when there is no queue; otherwise the queue fills them from the
  // bytes passed to Keep.
  if (m_queue == nullptr) FillDigests(r, m_digests, bytes);
  return r;
}

void CarveRun::Keep(const ImageRecord& record, const uint8_t* bytes) {
  if (m_queue != nullptr) {
    m_queue->Push(record, bytes);
  } else {
    KeepNow(record);
  }
}

void CarveRun::DrainRecords() {
  if (m_queue != nullptr) m_queue->Drain();
}

bool CarveRun::ShouldWrite(const CString& source, const FoundImage& image, const uint8_t* bytes) {
  if (!m_settings.selection.KindAndSizeAllowed(image)) return false;
  m_pending = Record(source, image, bytes);
  // In list-only mode, every allowed image is counted and recorded, but none is written.
  if (m_settings.selection.listOnly) {
    ++m_listed;
    Keep(m_pending, bytes);
    return false;
  }
  if (m_settings.selection.dedupe) {
    // Dedupe forces inline SHA-256, so m_pending already holds the digest. A match is recorded as
    // a duplicate of the first written copy and is not written.
    if (const CString* first = m_copies.Find(m_pending.sha256)) {
      m_pending.duplicateOf = *first;
      ++m_duplicates;
      Keep(m_pending, bytes);
      return false;
    }
  }
  return true;
}

void CarveRun::ImageWritten(const CString&, const FoundImage&, const uint8_t* bytes,
                            const CString& name) {
  m_pending.name = name;
  // Only written images enter the index, so later identical images point at this file.
  if (m_settings.selection.dedupe) m_copies.Add(m_pending.sha256, name);
  Keep(m_pending, bytes);
}

// The report takes every record while it is open. Then one JSON object per line follows, with file
// null for an image not written and digests only where computed.
void CarveRun::KeepNow(const ImageRecord& r) {
  if (m_reportOpen) m_report.Add(r);
  if (!m_settings.json) return;
  std::string line =
      "{\"source\":" + Json(r.source.str()) + ",\"offset\":" + std::to_string(r.offset) +
      ",\"length\":" + std::to_string(r.length) + ",\"type\":\"" + ImageExtension(r.kind) +
      "\",\"width\":" + std::to_string(r.width) + ",\"height\":" + std::to_string(r.height);
  if (!r.md5.empty()) line += ",\"md5\":\"" + r.md5 + "\"";
  if (!r.sha1.empty()) line += ",\"sha1\":\"" + r.sha1 + "\"";
  if (!r.sha256.empty()) line += ",\"sha256\":\"" + r.sha256 + "\"";
  line += ",\"file\":" +
          (r.name.IsEmpty() ? std::string("null") : Json(m_imagesFolder.str() + r.name.str()));
  if (!r.duplicateOf.IsEmpty()) {
    line += ",\"duplicate_of\":" + Json(m_imagesFolder.str() + r.duplicateOf.str());
  }
  line += "}\n";
  std::fputs(line.c_str(), m_out);
}
