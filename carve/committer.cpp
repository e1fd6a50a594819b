#include "carve/committer.h"

#include <fcntl.h>
#include <sys/stat.h>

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

// Whether stored is a file of its own (not a link, not linked elsewhere) of length bytes.
bool StoredFits(const StoredImage& stored, uint64_t length) {
  struct stat st {};
  return stored.folder != nullptr && stored.folder->IsOpen() &&
         ::fstatat(stored.folder->fd(), stored.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_nlink == 1 && static_cast<uint64_t>(st.st_size) == length;
}

Written WriteImage(const OutputFolder& folder, RunLedger& ledger, CarveObserver* observer,
                   ImageKind kind, const InputView& bytes, const StoredImage* stored) {
  const uint64_t length = bytes.size;
  Written out;
  FileWriter writer(folder);
  bool moving = stored != nullptr && StoredFits(*stored, length);
  int err = 0;
  if (!moving) {
    err = writer.Begin();
    if (err == 0) err = writer.Write(bytes);
  }
  while (err == 0 || err == EEXIST) {
    out.number = ledger.TakeNumber();
    if (!out.number) {
      if (observer) observer->ImageNotWritten("", NumbersUsedUpText(folder.path()));
      return out;
    }
    const CString name = MakeImageName(kind, *out.number);
    if (moving) {
      err = MoveNewFile(*stored->folder, stored->name, folder, name);
      if (err != 0 && err != EEXIST) {
        // Another file system, or one that cannot move: the bytes are written under the same
        // number instead.
        moving = false;
        err = writer.Begin();
        if (err == 0) err = writer.Write(bytes);
        if (err == 0) err = writer.CommitNew(name);
      }
    } else {
      err = writer.CommitNew(name);
    }
    if (err == 0) {
      out.ok = true;
      return out;
    }
  }
  if (!out.number) out.number = ledger.TakeNumber();  // the number the image would have had
  if (observer) {
    observer->ImageNotWritten(out.number ? MakeImageName(kind, *out.number) : CString(),
                              std::strerror(err));
  }
  return out;
}

}  // namespace

ImageCommitter::ImageCommitter(const OutputFolder& folder, RunLedger& ledger,
                               CarveObserver* observer)
    : m_folder(folder), m_ledger(ledger), m_pObserver(observer) {}

bool ImageCommitter::Commit(const InputView& data, const FoundImage& image,
                            const StoredImage* stored) {
  TraceMeasurement({Verdict::kImage, image.kind, image.length, image.width, image.height});
  const InputView bytes = data.Part(image.offset, image.length);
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
  const Written written = WriteImage(m_folder, m_ledger, m_pObserver, image.kind, bytes, stored);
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
