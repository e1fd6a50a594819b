/*
 * Turns each found image into a numbered file in the output folder and tells the observer the
 * outcome. Commit moves the offset into the medium and lets the observer skip the image. It then
 * passes the bytes to WriteImage, which uses a file a worker already wrote, or writes one here and
 * retries once after a full disk. WriteImage takes ledger numbers until CommitNew places the file
 * under a free name. Commit counts a success, and for a failed PNG alone gives the number back and
 * returns false.
 */
#include "carve/committer.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "carve/carve_buffer.h"
#include "carve/run_ledger.h"
#include "output/file_writer.h"
#include "output/image_name.h"
#include "output/output_folder.h"

namespace {

struct Written {
  bool ok = false;
  std::optional<int32_t> number;  // the last number taken
};

// Replaces writer with a new one for folder and writes all of bytes. Write is skipped when Begin
// fails, so the first nonzero error is returned.
int WriteWhole(std::unique_ptr<FileWriter>& writer, const OutputFolder& folder,
               const InputView& bytes) {
  writer = std::make_unique<FileWriter>(folder);
  int err = writer->Begin();
  if (err == 0) err = writer->Write(bytes);
  return err;
}

// ahead: the image already written whole under a temporary name, or null. release: frees what
// was written ahead of later images (see ImageCommitter::SetWrittenAhead), or null.
Written WriteImage(const OutputFolder& folder, RunLedger& ledger, CarveObserver* observer,
                   ImageKind kind, const InputView& bytes, std::unique_ptr<FileWriter> ahead,
                   const ImageCommitter::ReleaseAhead& release) {
  Written out;
  std::unique_ptr<FileWriter> writer = std::move(ahead);
  int err = 0;
  if (writer == nullptr) {
    err = WriteWhole(writer, folder, bytes);
    // Only a full disk or an exhausted quota is retried, and only once, and only when release
    // reports it freed the files written ahead.
    if ((err == ENOSPC || err == EDQUOT) && release && release()) {
      err = WriteWhole(writer, folder, bytes);
    }
  }
  // EEXIST means the name was taken meanwhile, so the next number is tried. Any other error ends
  // the loop and keeps its number as a gap.
  while (err == 0 || err == EEXIST) {
    out.number = ledger.TakeNumber();
    if (!out.number) {
      if (observer) observer->ImageNotWritten("", NumbersUsedUpText(folder.path()));
      return out;
    }
    err = writer->CommitNew(MakeImageName(kind, *out.number));
    if (err == 0) {
      out.ok = true;
      return out;
    }
  }
  // Set here only when writing failed before any CommitNew. The name is then reported, and the
  // number is a gap unless Commit gives a PNG's back.
  if (!out.number) out.number = ledger.TakeNumber();  // the number the image would have had
  if (observer) {
    observer->ImageNotWritten(out.number ? MakeImageName(kind, *out.number) : CString(),
                              std::strerror(err));
  }
  return out;
}

}  // namespace

ImageCommitter::ImageCommitter(const OutputFolder& folder, RunLedger& ledger,
                               CarveObserver* observer, uint64_t origin)
    : m_folder(folder), m_ledger(ledger), m_pObserver(observer), m_nOrigin(origin) {}

bool ImageCommitter::Commit(const InputView& data, const FoundImage& found) {
  TraceMeasurement({Verdict::kImage, found.kind, found.length, found.width, found.height});
  const InputView bytes = data.Part(found.offset, found.length);
  FoundImage image = found;
  // data.Part above needs the offset within data, so the shift comes after it; m_takeWritten below
  // is also given the unshifted found.
  image.offset += m_nOrigin;
  if (m_pObserver && !m_pObserver->ShouldWrite(image, bytes)) return true;
  if (image.length == 0) {
    // Nothing to write, yet measured: numbered and counted like any image.
    const auto number = m_ledger.TakeNumber();
    m_ledger.Count(image.kind);
    if (m_pObserver && number) {
      m_pObserver->ImageWritten(image, bytes, MakeImageName(image.kind, *number));
    }
    return true;
  }
  const Written written =
      WriteImage(m_folder, m_ledger, m_pObserver, image.kind, bytes,
                 m_takeWritten ? m_takeWritten(found) : nullptr, m_releaseAhead);
  if (written.ok) {
    m_ledger.Count(image.kind);
    if (m_pObserver)
      m_pObserver->ImageWritten(image, bytes, MakeImageName(image.kind, *written.number));
    return true;
  }
  if (image.kind != IMAGE_PNG) return true;
  if (written.number) m_ledger.GiveBack(*written.number);
  return false;
}

void ImageCommitter::Refused(const RefusedCandidate& candidate) {
  if (m_pObserver == nullptr) return;
  RefusedCandidate at = candidate;
  at.offset += m_nOrigin;
  m_pObserver->CandidateRefused(at);
}

void ImageCommitter::NotMeasured(const RefusedCandidate& candidate) {
  if (m_pObserver == nullptr) return;
  RefusedCandidate at = candidate;
  at.offset += m_nOrigin;
  m_pObserver->CandidateNotMeasured(at);
}
