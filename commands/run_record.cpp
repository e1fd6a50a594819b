/*
 * Turns a carving command's events into the run's record. OutputReady opens the DFXML report.
 * Then, for each source, SourceStarted opens its record, and each image passes through ShouldWrite
 * and then ImageWritten. Refusals and faults gather in the open source record until SourceWalked
 * or SourceSkipped closes it. Every image record goes through Keep, either at once or through the
 * DigestQueue, to KeepNow, which writes the report entry, the list line and the JSON line. Finish
 * drains the queue and ends the report. RecordedSink gives each event to the record first and then
 * to the next sink.
 */
#include "commands/run_record.h"

#include <algorithm>
#include <cstring>

#include "output/image_name.h"

// ReportText first gives the text as the report writes it, and only quotes and backslashes are
// escaped after that: a"b becomes "a\"b".
std::string JsonText(const std::string& bytes) {
  std::string out = "\"";
  for (const char c : ReportText(bytes)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

namespace {

// The digests asked for (DigestKind bits) out of those taken.
void CopyDigests(unsigned digests, const TakenDigests& taken, std::string& md5, std::string& sha1,
                 std::string& sha256) {
  // Only the requested bits are copied, and the other strings keep their values, which are empty
  // in a fresh record.
  if (digests & kDigestMd5) md5 = taken.md5;
  if (digests & kDigestSha1) sha1 = taken.sha1;
  if (digests & kDigestSha256) sha256 = taken.sha256;
}

}  // namespace

unsigned DigestsTaken(const RecordSettings& settings) {
  // Digests cost a pass over the image: only for a report, the JSON lines, the list or the
  // copies.
  unsigned digests = settings.report || settings.json ? settings.digests : 0;
  // The list prints SHA-256 and copies are found by it, so it is taken even when report and json
  // are both off: with dedupe alone this returns just kDigestSha256.
  if (settings.listLines || settings.selection.dedupe) digests |= kDigestSha256;
  return digests;
}

RunRecord::RunRecord(const RecordSettings& settings, Text line, Text warn)
    : m_settings(settings), m_line(std::move(line)), m_warn(std::move(warn)) {
  m_digests = DigestsTaken(settings);
  // There is no queue under dedupe, because ShouldWrite needs the SHA-256 before it decides. There
  // is also none when no digest is taken, so Record then digests on this thread.
  if (!settings.selection.dedupe && m_digests != 0) {
    m_queue =
        std::make_unique<DigestQueue>(m_digests, [this](const ImageRecord& r) { KeepNow(r); });
  }
}

RunRecord::~RunRecord() {
  // The queue's callback calls KeepNow on this object, so the queue goes before any member it
  // reaches.
  m_queue.reset();
}

void RunRecord::OutputReady(const OutputFolder& images) {
  // Queued records' JSON lines prefix m_imagesFolder, so they are kept under the folder they were
  // made for before it changes.
  Drain();  // the records name files in the folder before
  m_imagesFolder = images.path();
  // A failed Begin leaves m_reportOpen false, so a later OutputReady tries again.
  if (!m_settings.report || m_reportOpen) return;
  m_report.SetCase(m_settings.caseName, m_settings.examiner, m_settings.notes);
  const int err = m_report.Begin(images, m_settings.commandLine, m_settings.sources,
                                 m_settings.digests, m_settings.rules, m_settings.ranges);
  if (err != 0) {
    m_warn("report not written in " + m_imagesFolder.str() + ": " + std::strerror(err));
    return;
  }
  m_reportOpen = true;
}

bool RunRecord::Finish(const std::string& stoppedAt) {
  uint64_t lost = 0;
  if (m_queue != nullptr) {
    // Draining before the counts and Finish lets every queued record reach the report; lost counts
    // the records the queue dropped.
    m_queue->Drain();
    lost = m_queue->lost();
  }
  m_queue.reset();  // every record kept
  if (lost > 0) {
    m_warn(std::to_string(lost) + " images are missing from the record: out of memory");
  }
  // Even without a report, lost records or failed digest setup make the run report false.
  if (!m_reportOpen) return lost == 0 && !m_digestsFailed;
  // A fault told with nothing after it still reaches the report.
  if (m_sourceOpen && !m_source.faults.empty()) m_report.AddSource(m_source);
  // Closing both flags makes a second Finish return at the check above without writing again.
  m_sourceOpen = false;
  m_reportOpen = false;
  m_report.AddCounts(m_carved, m_skipped, m_faulted, m_images, m_notWritten);
  m_report.AddRefusals(m_refusals);
  const int err = m_report.Finish(stoppedAt);
  if (err != 0) {
    m_warn("report not written in " + m_imagesFolder.str() + ": " + std::strerror(err));
    return false;
  }
  m_reportPath = m_imagesFolder.str() + m_report.name();
  return lost == 0 && !m_digestsFailed;
}

ImageRecord RunRecord::Record(const CString& source, const FoundImage& image,
                              const InputView& bytes) {
  ImageRecord r;
  r.source = source;
  r.offset = image.offset;
  r.length = image.length;
  r.kind = image.kind;
  r.width = image.width;  // as measured, from the image's own header
  r.height = image.height;
  // When the image is the whole source its digests come from the walk's. With a queue, any still
  // missing are left for Keep to hand over; without one they are taken here.
  m_pendingDigested = DigestsFromSource(r);
  if (m_queue == nullptr && !m_pendingDigested) {
    FillDigests(r, m_digests, bytes);
    m_pendingDigested = true;
  }
  return r;
}

bool RunRecord::DigestsFromSource(ImageRecord& r) const {
  // For example, with 5000 source bytes digested, an image at offset 0 of length 5000 copies them,
  // while one of length 4999 or from another path does not.
  if (!m_hasTaken || m_digests == 0 || (m_taken.digests & m_digests) != m_digests ||
      r.offset != 0 || r.length != m_taken.length || r.source.str() != m_source.path.str()) {
    return false;
  }
  CopyDigests(m_digests, m_taken, r.md5, r.sha1, r.sha256);
  return true;
}

void RunRecord::SourceDigested(const CString& path, const TakenDigests& digests) {
  // Digests for a path other than the open source start a fresh record for it.
  if (!m_sourceOpen || m_source.path.str() != path.str()) SourceStarted(path);
  m_taken = digests;
  m_hasTaken = true;
}

void RunRecord::Keep(const ImageRecord& record, const InputView& bytes) {
  if (m_queue != nullptr) {
    // A record already digested goes with an empty view, so the queue does not digest its bytes
    // again.
    m_queue->Push(record, m_pendingDigested ? InputView() : bytes);
  } else {
    KeepNow(record);
  }
}

void RunRecord::Drain() {
  if (m_queue != nullptr) m_queue->Drain();
}

void RunRecord::SourceStarted(const CString& path) {
  // Resetting the whole record drops the previous source's counts, faults and taken digests, so
  // none of them carry over.
  m_source = SourceRecord();
  m_source.path = path;
  m_sourceOpen = true;
  m_hasTaken = false;
}

void RunRecord::NotWritten() {
  ++m_source.notWritten;
  ++m_notWritten;
}

void RunRecord::NotMeasured(const CString& source, const RefusedCandidate& candidate) {
  if (!m_sourceOpen || m_source.path.str() != source.str()) SourceStarted(source);
  NotWritten();
  // Past kMaxNotMeasured the candidate is still counted as not written, but no longer listed.
  if (m_source.notMeasured.size() < SourceRecord::kMaxNotMeasured) {
    m_source.notMeasured.push_back(candidate);
  }
}

void RunRecord::SourceWalked(const CString& path, const InputView& bytes, uint64_t walked,
                             const StoredAcquisition* stored) {
  // Draining first lets this source's images reach the report before the source's own entry.
  Drain();  // the source's images first
  if (!m_sourceOpen || m_source.path.str() != path.str()) SourceStarted(path);
  m_sourceOpen = false;
  // The source counts as carved even when no report is open.
  ++m_carved;
  if (!m_reportOpen) return;
  m_source.walkedKnown = true;
  m_source.size = bytes.size;
  // walked is clamped to the mapped size. The digests are reused only if they cover exactly those
  // bytes and every digest the report asks for; otherwise they are computed over the part walked.
  m_source.walked = std::min(walked, bytes.size);
  if (stored != nullptr) m_source.stored = *stored;
  if (m_hasTaken && m_taken.length == m_source.walked &&
      (m_taken.digests & m_settings.digests) == m_settings.digests) {
    CopyDigests(m_settings.digests, m_taken, m_source.md5, m_source.sha1, m_source.sha256);
  } else {
    // Over the bytes the walk read, still mapped: the input is not read a second time.
    DigestBytes(m_settings.digests, bytes.Part(0, m_source.walked), m_source.md5, m_source.sha1,
                m_source.sha256);
  }
  m_hasTaken = false;
  m_report.AddSource(m_source);
}

void RunRecord::SourceSkipped(const CString& path, const std::string& reason) {
  Drain();
  if (!m_sourceOpen || m_source.path.str() != path.str()) SourceStarted(path);
  // Closing the source here keeps Finish from adding it a second time.
  m_sourceOpen = false;
  ++m_skipped;
  m_source.skipped = reason;
  if (m_reportOpen) m_report.AddSource(m_source);
}

void RunRecord::Fault(const CString& source, const EvidenceFault& fault) {
  Drain();
  if (!m_sourceOpen || m_source.path.str() != source.str()) SourceStarted(source);
  ++m_faulted;
  // In the source's record, once its walk is told.
  m_source.faults.push_back(fault);
  if (!m_settings.json) return;
  std::string line = "{\"source\":" + JsonText(source.str()) +
                     ",\"fault\":" + JsonText(fault.what) + ",\"ranges\":[";
  for (size_t i = 0; i < fault.ranges.size(); ++i) {
    line += std::string(i == 0 ? "" : ",") +
            "{\"offset\":" + std::to_string(fault.ranges[i].offset) +
            ",\"length\":" + std::to_string(fault.ranges[i].length) + "}";
  }
  line += "],\"ranges_left_out\":" + std::to_string(fault.rangesLeftOut) + "}\n";
  m_line(line);
}

bool RunRecord::ShouldWrite(const CString& source, const FoundImage& image,
                            const InputView& bytes) {
  // Filtered images are counted only: no record is made or kept for them.
  if (!m_settings.selection.KindAndSizeAllowed(image)) {
    ++m_filtered;
    return false;
  }
  if (m_digests != 0 && !m_digestsSetUp) {
    // libcrypto is loaded with the first image a run records, on this thread, before any
    // digest is taken on the queue's: a run that finds nothing never loads it.
    m_digestsSetUp = true;
    std::string error;
    // A failure is warned once and flagged, so Finish returns false, but carving goes on without
    // digests.
    if (!SetUpDigests(&error)) {
      m_warn(error + ": the images' digests are left out");
      m_digestsFailed = true;
    }
  }
  // m_pending stays until ImageWritten names it. A refused write leaves it unkept, since only
  // ImageWritten keeps it.
  m_pending = Record(source, image, bytes);
  if (m_settings.selection.listOnly) {
    ++m_listed;
    Keep(m_pending, bytes);
    return false;
  }
  if (m_settings.selection.dedupe) {
    // The SHA-256 is already in m_pending here, because dedupe runs without a queue.
    if (const CString* first = m_copies.Find(m_pending.sha256)) {
      m_pending.duplicateOf = *first;
      ++m_duplicates;
      Keep(m_pending, bytes);
      return false;
    }
  }
  return true;
}

void RunRecord::ImageWritten(const InputView& bytes, const CString& name) {
  m_pending.name = name;
  m_images.Add(m_pending.kind);
  m_source.images.Add(m_pending.kind);
  // The first written copy is indexed under its name, and later matches point to it through
  // duplicateOf.
  if (m_settings.selection.dedupe) m_copies.Add(m_pending.sha256, name);
  Keep(m_pending, bytes);
}

void RunRecord::KeepNow(const ImageRecord& r) {
  if (m_reportOpen) m_report.Add(r);
  if (m_settings.listLines && !m_settings.json) {
    // The column header is printed once, before the first list line. List lines give way to JSON
    // lines when both are asked for.
    if (!m_listHeaderDone) m_line("offset\tlength\tkind\tsize\tsha256\tsource\n");
    m_listHeaderDone = true;
    m_line(std::to_string(r.offset) + "\t" + std::to_string(r.length) + "\t" +
           ImageExtension(r.kind) + "\t" + std::to_string(r.width) + "x" +
           std::to_string(r.height) + "\t" + (r.sha256.empty() ? "-" : r.sha256) + "\t" +
           ReportText(r.source.str()) + "\n");
  }
  if (!m_settings.json) return;
  std::string line =
      "{\"source\":" + JsonText(r.source.str()) + ",\"offset\":" + std::to_string(r.offset) +
      ",\"length\":" + std::to_string(r.length) + ",\"type\":\"" + ImageExtension(r.kind) +
      "\",\"width\":" + std::to_string(r.width) + ",\"height\":" + std::to_string(r.height);
  if (!r.md5.empty()) line += ",\"md5\":\"" + r.md5 + "\"";
  if (!r.sha1.empty()) line += ",\"sha1\":\"" + r.sha1 + "\"";
  if (!r.sha256.empty()) line += ",\"sha256\":\"" + r.sha256 + "\"";
  // Listed and duplicate images were never written, so their file is null.
  line += ",\"file\":" +
          (r.name.IsEmpty() ? std::string("null") : JsonText(m_imagesFolder.str() + r.name.str()));
  if (!r.duplicateOf.IsEmpty()) {
    line += ",\"duplicate_of\":" + JsonText(m_imagesFolder.str() + r.duplicateOf.str());
  }
  line += "}\n";
  m_line(line);
}

void RecordedSink::OutputReady(const OutputFolder& images) {
  m_record.OutputReady(images);
  m_next.OutputReady(images);
}

void RecordedSink::FileStarted(const CString& path, uint64_t bytes) {
  m_record.SourceStarted(path);
  m_next.FileStarted(path, bytes);
}

void RecordedSink::FileSkipped(const CString& path, const std::string& reason) {
  m_record.SourceSkipped(path, reason);
  m_next.FileSkipped(path, reason);
}

void RecordedSink::FileNoted(const CString& path, const std::string& reason) {
  m_next.FileNoted(path, reason);
}

void RecordedSink::SourceWalked(const CString& path, const InputView& bytes, uint64_t walked,
                                const StoredAcquisition* stored) {
  m_record.SourceWalked(path, bytes, walked, stored);
  m_next.SourceWalked(path, bytes, walked, stored);
}

void RecordedSink::SourceDigested(const CString& path, const TakenDigests& digests) {
  m_record.SourceDigested(path, digests);
  m_next.SourceDigested(path, digests);
}

void RecordedSink::FileCarved(const CString& path, uint64_t bytes) {
  // The bytes of the file are about to go, so every record still waiting on them is finished
  // first.
  m_record.Drain();
  m_next.FileCarved(path, bytes);
}

void RecordedSink::FileFaulted(const CString& path, const EvidenceFault& fault) {
  m_record.Fault(path, fault);
  m_next.FileFaulted(path, fault);
}

void RecordedSink::FileNotWritten(const CString& name, const std::string& reason) {
  m_record.NotWritten();
  m_next.FileNotWritten(name, reason);
}

void RecordedSink::Note(const std::string& text) {
  m_next.Note(text);
}

bool RecordedSink::ShouldWrite(const CString& source, const FoundImage& image,
                               const InputView& bytes) {
  // When the record refuses an image, the next sink is never asked about it.
  return m_record.ShouldWrite(source, image, bytes) && m_next.ShouldWrite(source, image, bytes);
}

void RecordedSink::ImageWritten(const CString& source, const FoundImage& image,
                                const InputView& bytes, const CString& name) {
  m_record.ImageWritten(bytes, name);
  m_next.ImageWritten(source, image, bytes, name);
}

void RecordedSink::CandidateRefused(const CString& source, const RefusedCandidate& candidate) {
  m_record.Refused(source, candidate);
  m_next.CandidateRefused(source, candidate);
}

void RecordedSink::CandidateNotMeasured(const CString& source, const RefusedCandidate& candidate) {
  m_record.NotMeasured(source, candidate);
  m_next.CandidateNotMeasured(source, candidate);
}
