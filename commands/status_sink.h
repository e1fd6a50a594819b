// How a command reports while it runs. The dialog shows SetStatus on its status line; the
// command line also listens to the per-file events.
#pragma once

#include <cstdint>
#include <string>

#include "base/afx/cstring.h"
#include "base/evidence/evidence_source.h"
#include "carve/carve_buffer.h"
#include "commands/source_digests.h"

class OutputFolder;

class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // The folder images go to is ready, nothing written yet. What a run keeps beside its images
  // goes there too: a scan never walks it.
  virtual void OutputReady(const OutputFolder& images);
  // A file opened for carving, before its first image.
  virtual void FileStarted(const CString& path, uint64_t bytes);
  // The whole new text of the status line.
  virtual void SetStatus(const CString& text) = 0;
  // A file that could not be read; the scan passes over it.
  virtual void FileSkipped(const CString& path, const std::string& reason);
  // An entry left alone by design (a link to a folder, a FIFO, a file met again): no failure.
  virtual void FileNoted(const CString& path, const std::string& reason);
  // A file that has been read whole and carved.
  virtual void FileCarved(const CString& path, uint64_t bytes);
  // The bytes of a file carved, told before FileCarved (after FileFaulted): its walk covered
  // the first walked of them (all, unless it stopped), which are still mapped. stored: what an
  // EWF set stores of its acquisition (null for other inputs).
  virtual void SourceWalked(const CString& path, const InputView& bytes, uint64_t walked,
                            const StoredAcquisition* stored);
  // The digests (DigestKind bits) the listener keeps of each source carved: a command may take
  // them beside the walk and tell them with SourceDigested, after FileStarted and before
  // SourceWalked (before the source's images where it waits for them).
  virtual unsigned SourceDigestsKept() const;
  virtual void SourceDigested(const CString& path, const TakenDigests& digests);
  // A file carved as read whose bytes were not all the input's (it shrank, pages could not be
  // read, EWF chunks failed their checksum): told after its images, before FileCarved. By
  // default a Note.
  virtual void FileFaulted(const CString& path, const EvidenceFault& fault);
  // A file the command meant to write that could not be written (name: where it would have
  // gone); the command goes on.
  virtual void FileNotWritten(const CString& name, const std::string& reason);
  // Something the user should know that is no failure.
  virtual void Note(const std::string& text);
  // The images found in source, in walk order: asked before one is numbered (false: not
  // written, not counted; the walk steps over it all the same), told once one is written into
  // the output folder under name.
  virtual bool ShouldWrite(const CString& source, const FoundImage& image, const InputView& bytes);
  // Whether ShouldWrite says yes to every image: the commands then have the workers write the
  // images they find ahead of their turn (a file written for an image kept out is removed).
  virtual bool KeepsEveryImage() const;
  virtual void ImageWritten(const CString& source, const FoundImage& image, const InputView& bytes,
                            const CString& name);
  // A candidate of source the walk measured and refused, in walk order among its images.
  virtual void CandidateRefused(const CString& source, const RefusedCandidate& candidate);
  // A candidate of source whose measurement ran out of memory, alone too: not written, and
  // counted so by the command (CarveObserver::CandidateNotMeasured).
  virtual void CandidateNotMeasured(const CString& source, const RefusedCandidate& candidate);
};

// The carving loop's events for the images of source, carved into folder, told to sink;
// images that could not be written, and candidates that could not be measured, are also counted
// in notWritten.
class CarveEvents : public CarveObserver {
 public:
  CarveEvents(StatusSink& sink, const CString& source, const CString& folder, uint64_t& notWritten)
      : m_sink(sink), m_source(source), m_folder(folder), m_count(notWritten) {}
  void ImageNotWritten(const CString& name, const std::string& reason) override;
  bool ShouldWrite(const FoundImage& image, const InputView& bytes) override;
  void ImageWritten(const FoundImage& image, const InputView& bytes, const CString& name) override;
  void CandidateRefused(const RefusedCandidate& candidate) override;
  void CandidateNotMeasured(const RefusedCandidate& candidate) override;

 private:
  StatusSink& m_sink;
  const CString& m_source;
  const CString& m_folder;
  uint64_t& m_count;
};

// Discards everything.
class NullStatusSink : public StatusSink {
 public:
  void SetStatus(const CString&) override {}
};
