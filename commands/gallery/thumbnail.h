// Thumbnails of carved images: each decoded by its format's library (libjpeg-turbo at a reduced
// scale, libpng, giflib's first frame, libwebp's first frame at the thumbnail's size; a bitmap's
// rows as the carve reads its layout; an icon's or cursor's largest image as the PNG or bitmap it
// is), reduced to at most kThumbnailSide on its longer side (a JPEG to the libjpeg scale
// nearest below, never less than three quarters of it), and encoded as a small JPEG (opaque) or
// PNG (with transparency). A decode reads only inside the bytes it is given and allocates by what
// it has read: a header that declares more than kThumbnailMaxPixels gets no decode at all. A
// JPEG or PNG no larger than a thumbnail in sides and not much more in bytes is its own
// thumbnail: every browser shows it, and decoding it to encode it again would cost time and
// fidelity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes/image_kind.h"

inline constexpr int32_t kThumbnailSide = 256;
// The most pixels a source image may declare (its GIF screen, its frame) to be decoded.
inline constexpr uint64_t kThumbnailMaxPixels = 100'000'000;
// The most bytes an image may hold to serve as its own thumbnail.
inline constexpr size_t kThumbnailAsIsMaxBytes = 256 * 1024;
// Memory one decode's library may take for itself (a progressive JPEG's coefficients).
inline constexpr long kThumbnailMaxLibraryMemory = 256L << 20;

struct Thumbnail {
  bool made = false;
  std::string reason;          // why not, when not made: for the placeholder
  std::vector<uint8_t> bytes;  // the encoded thumbnail
  bool png = false;            // else JPEG
  bool asIs = false;           // made: the image itself serves (no bytes)
  int32_t width = 0;
  int32_t height = 0;
  int32_t sourceWidth = 0;  // as decoded
  int32_t sourceHeight = 0;
};

Thumbnail MakeThumbnail(const uint8_t* data, size_t size, ImageKind kind);
