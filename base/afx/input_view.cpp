/*
 * Slices an InputView while keeping its file offset in step with its bytes. The piece walkers read
 * large file-backed views with pread into a 1 MiB buffer per thread, and use the mapped bytes when
 * no read is possible.
 */
#include "base/afx/input_view.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

InputView InputView::Part(uint64_t pos, uint64_t n) const {
  // Clamped: a pos past the end gives an empty view at the end; e.g. with size 10, Part(8, 5)
  // covers bytes 8 and 9 at fileOffset + 8.
  const uint64_t from = std::min(pos, size);
  return {data + from, std::min(n, size - from), fd,
          fd >= 0 ? fileOffset + static_cast<int64_t>(from) : 0};
}

bool InputView::ReadFromFile(uint64_t pos, size_t n, uint8_t* buffer) const {
  // Written as n > size - pos so that pos + n cannot overflow.
  if (fd < 0 || pos > size || n > size - pos) return false;
  const auto offset = fileOffset + static_cast<int64_t>(pos);
  size_t done = 0;
  while (done < n) {
    // pread does not move the descriptor's shared offset, so several threads can read the same
    // file at once.
    const ssize_t got = ::pread(fd, buffer + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool ForEachPieceWhile(const InputView& bytes,
                       const std::function<bool(const uint8_t*, size_t)>& use) {
  constexpr size_t kPiece = size_t{1} << 20;
  thread_local ThreadBlockBuffer pieces(kPiece);
  // Views under 64 KiB (kPiece / 16) are used in place.
  bool read = bytes.HasFile() && bytes.size >= kPiece / 16;  // a few pages cost less than a read
  for (uint64_t done = 0; done < bytes.size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, bytes.size - done));
    // The buffer's own address serves as its reader token.
    const uint8_t* piece = read ? pieces.Read(&pieces, bytes, done, want) : nullptr;
    // Once a read fails, this piece and every later one come from the mapping.
    read = piece != nullptr;  // the file shrank: the rest in place
    if (!use(piece != nullptr ? piece : bytes.data + done, want)) return false;
    done += want;
  }
  return true;
}

void ForEachPiece(const InputView& bytes, const std::function<void(const uint8_t*, size_t)>& use) {
  ForEachPieceWhile(bytes, [&use](const uint8_t* piece, size_t n) {
    use(piece, n);
    return true;
  });
}
