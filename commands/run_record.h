// The examiner's record of one carving run, whichever command carves (scan, file, a cluster's
// commit): which images are written (kinds, sizes, copies, list only), their digests, the DFXML
// report beside them and the JSON lines. Nothing here prints: the JSON lines and the warnings go
// to the callbacks the face gives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/image_report.h"
#include "commands/status_sink.h"
#include "output/output_folder.h"

struct RecordSettings {
  bool json = false;  // a JSON line per image
  // Otherwise a text line per image (offset, length, kind, width x height, SHA-256, source),
  // after a line naming the columns.
  bool listLines = false;
  bool report = true;  // the DFXML report beside the images
  unsigned digests = kDigestSha256;
  ImageSelection selection;
  std::string commandLine;
  std::vector<std::string> sources;
  RuleSet rules = RuleSet::kDialog;  // what the run carved under, for the report
  // What of each medium named was carved, for the report: empty (all of it), "unallocated", or
  // the ranges in bytes.
  std::string ranges;
  // The examiner's own words for the report, as given.
  std::string caseName;
  std::string examiner;
  std::vector<std::string> notes;
};

// The digests a run under these settings takes (DigestKind bits): none without a report, JSON
// lines, a list or copies to find.
unsigned DigestsTaken(const RecordSettings& settings);

class RunRecord {
 public:
  using Text = std::function<void(const std::string&)>;
  // line: each line for standard output (JSON, or the list), with its newline; warn: what the user
  // must hear (a report that cannot be written).
  RunRecord(const RecordSettings& settings, Text line, Text warn);
  ~RunRecord();  // keeps every record; call Finish to end the report
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // The folder the images go to is ready: the report begins there (once per run).
  void OutputReady(const OutputFolder& images);
  // Asked before an image of source is numbered: false keeps it out (another kind or size, a
  // copy, list only), recorded all the same where the record keeps it.
  bool ShouldWrite(const CString& source, const FoundImage& image, const InputView& bytes);
  // Whether ShouldWrite keeps every image (no kind or size left out, no copies, not a list).
  bool KeepsEveryImage() const {
    const ImageSelection& s = m_settings.selection;
    return !s.listOnly && !s.dedupe && !s.Filters();
  }
  // The image asked about last was written under name.
  void ImageWritten(const InputView& bytes, const CString& name);
  // A candidate the walk of source refused, in walk order.
  void Refused(const CString& source, const RefusedCandidate& candidate) {
    m_refusals.Add(source, candidate);
    ++m_source.refused;
  }
  // A source opened: what follows until SourceWalked or SourceSkipped is its.
  void SourceStarted(const CString& path);
  // An image of the source that could not be written.
  void NotWritten();
  // A candidate of source not measured for lack of memory: not written, and named in the
  // source's record.
  void NotMeasured(const CString& source, const RefusedCandidate& candidate);
  // The source's walk covered its first walked bytes: their digests and the source's counts go
  // into the report.
  void SourceWalked(const CString& path, const InputView& bytes, uint64_t walked,
                    const StoredAcquisition* stored);
  // The digests kept of each source (for the report), and those of the source being carved,
  // taken beside its walk: its walk's record, and an image that is the whole source, take them
  // instead of passing over its bytes again.
  unsigned SourceDigestsKept() const { return m_reportOpen ? m_settings.digests : 0; }
  void SourceDigested(const CString& path, const TakenDigests& digests);
  // A source not carved (or not to its end), with the reason.
  void SourceSkipped(const CString& path, const std::string& reason);
  // Waits until every image so far is recorded: the bytes of a file are about to go.
  void Drain();
  // Where the bytes of source were not all the input's: in the report and the JSON lines, after
  // the images of source recorded so far.
  void Fault(const CString& source, const EvidenceFault& fault);
  // Ends the report (with where the run stopped, when it did); false when it could not be
  // written, or lacks records or digests (warned).
  bool Finish(const std::string& stoppedAt);

  const RecordSettings& settings() const { return m_settings; }
  const std::string& reportPath() const { return m_reportPath; }
  uint64_t listed() const { return m_listed; }
  uint64_t duplicates() const { return m_duplicates; }
  // Images left out by kind or size.
  uint64_t filtered() const { return m_filtered; }
  const RefusalTally& refusals() const { return m_refusals; }

 private:
  ImageRecord Record(const CString& source, const FoundImage& image, const InputView& bytes);
  // Fills the record's digests from the source's taken beside its walk when the image is the
  // whole source: true then.
  bool DigestsFromSource(ImageRecord& record) const;
  // Into the report and the JSON lines, in order; bytes: the image's, when the record still
  // lacks its digests.
  void Keep(const ImageRecord& record, const InputView& bytes);
  void KeepNow(const ImageRecord& record);

  const RecordSettings m_settings;
  const Text m_line;
  const Text m_warn;
  CString m_imagesFolder;
  DfxmlReport m_report;
  bool m_reportOpen = false;
  std::string m_reportPath;
  CopyIndex m_copies;
  ImageRecord m_pending;  // the image asked about last, written next unless its write fails
  bool m_pendingDigested = false;  // its digests are in it already
  // The digests the records take (for the report, the JSON lines or the copies), and the queue
  // that takes them apart from the thread that writes the images once enough bytes wait (not
  // for copies, which need them to decide).
  unsigned m_digests = 0;
  bool m_digestsSetUp = false;  // SetUpDigests called (with the first image recorded)
  bool m_digestsFailed = false;
  std::unique_ptr<DigestQueue> m_queue;
  uint64_t m_listed = 0;
  uint64_t m_duplicates = 0;
  uint64_t m_filtered = 0;
  RefusalTally m_refusals;
  // The source being carved, and the run's counts.
  SourceRecord m_source;
  bool m_sourceOpen = false;
  TakenDigests m_taken;  // the source's, when m_hasTaken
  bool m_hasTaken = false;
  uint64_t m_carved = 0;
  uint64_t m_skipped = 0;
  uint64_t m_faulted = 0;
  KindCounts<uint64_t> m_images;
  uint64_t m_notWritten = 0;
  bool m_listHeaderDone = false;
};

// A command's events into a record, and on to next (the face's display): what a carving command
// reports to when a run keeps a record.
class RecordedSink : public StatusSink {
 public:
  RecordedSink(RunRecord& record, StatusSink& next) : m_record(record), m_next(next) {}
  void SetStatus(const CString& text) override { m_next.SetStatus(text); }
  void OutputReady(const OutputFolder& images) override;
  void FileStarted(const CString& path, uint64_t bytes) override;
  void FileSkipped(const CString& path, const std::string& reason) override;
  void FileNoted(const CString& path, const std::string& reason) override;
  void FileCarved(const CString& path, uint64_t bytes) override;
  void SourceWalked(const CString& path, const InputView& bytes, uint64_t walked,
                    const StoredAcquisition* stored) override;
  unsigned SourceDigestsKept() const override { return m_record.SourceDigestsKept(); }
  bool KeepsEveryImage() const override {
    return m_record.KeepsEveryImage() && m_next.KeepsEveryImage();
  }
  void SourceDigested(const CString& path, const TakenDigests& digests) override;
  void FileFaulted(const CString& path, const EvidenceFault& fault) override;
  void FileNotWritten(const CString& name, const std::string& reason) override;
  void Note(const std::string& text) override;
  bool ShouldWrite(const CString& source, const FoundImage& image, const InputView& bytes) override;
  void ImageWritten(const CString& source, const FoundImage& image, const InputView& bytes,
                    const CString& name) override;
  void CandidateRefused(const CString& source, const RefusedCandidate& candidate) override;
  void CandidateNotMeasured(const CString& source, const RefusedCandidate& candidate) override;

 private:
  RunRecord& m_record;
  StatusSink& m_next;
};

// A JSON string of text, as the report writes it (valid UTF-8, no control byte).
std::string JsonText(const std::string& bytes);
