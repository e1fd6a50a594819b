// Thumbnails of any bytes as any kind (the first byte picks it): each decode reads only inside
// the bytes, allocates by what its header may declare, and gives a thumbnail of at most 256 a
// side (or the image itself, when no larger) or a placeholder with its reason. One of the PNG
// picks has every chunk's checksum made right first, so that mutated image data gets past the
// chunk walk into the gallery's own inflating and unfiltering.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "commands/gallery/thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte modulo 16 picks the kind (the seeds begin with '0' to '9': 0 to 9 here); 14
  // stays GIF, as 126 picked it for the regression found then.
  static const ImageKind kKinds[] = {
      IMAGE_JPEG, IMAGE_PNG,  IMAGE_GIF,  IMAGE_BMP, IMAGE_WEBP, IMAGE_ICO, IMAGE_GIF, IMAGE_CUR,
      IMAGE_TIFF, IMAGE_HEIC, IMAGE_JPEG, IMAGE_PNG, IMAGE_GIF,  IMAGE_BMP, IMAGE_GIF, IMAGE_AVIF};
  const ImageKind kind = kKinds[data[0] % 16];
  // An exact-size copy so that any read past the end is caught.
  std::vector<uint8_t> copy(data + 1, data + size);
  if (data[0] % 16 == 11) {
    for (size_t at = 8; at + 12 <= copy.size();) {
      const size_t length = size_t{copy[at]} << 24 | size_t{copy[at + 1]} << 16 |
                            size_t{copy[at + 2]} << 8 | copy[at + 3];
      if (length > copy.size() - at - 12) break;
      const uLong crc = crc32(0, copy.data() + at + 4, static_cast<uInt>(length + 4));
      for (int i = 0; i < 4; ++i)
        copy[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
      at += 12 + length;
    }
  }
  const Thumbnail t = MakeThumbnail(copy.data(), copy.size(), kind);
  // An image that serves as its own thumbnail has no bytes of one; every other has.
  if (t.made ? (t.bytes.empty() != t.asIs || t.width < 1 || t.height < 1 ||
                t.width > kThumbnailSide || t.height > kThumbnailSide)
             : t.reason.empty()) {
    std::abort();
  }
  return 0;
}
