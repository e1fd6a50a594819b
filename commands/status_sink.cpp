/*
 * StatusSink's defaults ignore every event except FileFaulted, which becomes a Note, and they
 * accept every image. CarveEvents forwards a carve loop's observer calls to a sink, adds the
 * source path to each one, and counts what could not be written or measured.
 */
#include "commands/status_sink.h"

void StatusSink::OutputReady(const OutputFolder&) {}
void StatusSink::FileStarted(const CString&, uint64_t) {}
void StatusSink::FileSkipped(const CString&, const std::string&) {}
void StatusSink::FileNoted(const CString&, const std::string&) {}
void StatusSink::FileCarved(const CString&, uint64_t) {}
void StatusSink::SourceWalked(const CString&, const InputView&, uint64_t,
                              const StoredAcquisition*) {}
void StatusSink::FileFaulted(const CString& path, const EvidenceFault& fault) {
  Note(path.str() + ": " + fault.Text());
}
void StatusSink::FileNotWritten(const CString&, const std::string&) {}
void StatusSink::Note(const std::string&) {}

// Asking for no digest kinds means a command takes no source digests for this listener.
unsigned StatusSink::SourceDigestsKept() const {
  return 0;
}
void StatusSink::SourceDigested(const CString&, const TakenDigests&) {}

// This agrees with the default ShouldWrite, which accepts every image, so workers may write images
// ahead of their turn.
bool StatusSink::KeepsEveryImage() const {
  return true;
}

bool StatusSink::ShouldWrite(const CString&, const FoundImage&, const InputView&) {
  return true;
}
void StatusSink::ImageWritten(const CString&, const FoundImage&, const InputView&, const CString&) {
}

void StatusSink::CandidateRefused(const CString&, const RefusedCandidate&) {}
void StatusSink::CandidateNotMeasured(const CString&, const RefusedCandidate&) {}

void CarveEvents::ImageNotWritten(const CString& name, const std::string& reason) {
  // This counter is shared with the caller by reference. Refused candidates are not counted; only
  // images that were not written and candidates that were not measured are.
  ++m_count;
  // The observer's name is relative to the carve folder, so the folder is prefixed to give the
  // sink a full path.
  m_sink.FileNotWritten(m_folder + name, reason);
}

bool CarveEvents::ShouldWrite(const FoundImage& image, const InputView& bytes) {
  return m_sink.ShouldWrite(m_source, image, bytes);
}

void CarveEvents::ImageWritten(const FoundImage& image, const InputView& bytes,
                               const CString& name) {
  m_sink.ImageWritten(m_source, image, bytes, name);
}

void CarveEvents::CandidateRefused(const RefusedCandidate& candidate) {
  m_sink.CandidateRefused(m_source, candidate);
}

void CarveEvents::CandidateNotMeasured(const RefusedCandidate& candidate) {
  ++m_count;
  m_sink.CandidateNotMeasured(m_source, candidate);
}
