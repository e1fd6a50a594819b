// WebP fixtures made in code with libwebp's encoders and muxer: every variant the format has,
// so the core tests run wherever the library is (cwebp and img2webp make more in the CLI tests).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

enum class WebpVariant {
  kLossy,          // RIFF, VP8
  kLossless,       // RIFF, VP8L
  kLossyAlpha,     // VP8X, ALPH, VP8
  kLosslessAlpha,  // RIFF, VP8L with its alpha (a simple file)
  kMetadata,       // VP8X, ICCP, VP8, EXIF and XMP (of odd sizes: padded chunks)
  kUnpaddedLast,   // the same, its last chunk (XMP, of odd size) without its pad byte, as some
                   // writers leave it: libwebp's still decoder reads it
  kAnimated,       // VP8X, ANIM, three ANMF frames, lossy and lossless
};

struct WebpFixture {
  std::string name;
  Bytes bytes;
  int width = 0;
  int height = 0;
  int frames = 1;
};

inline void PrintTo(const WebpFixture& fixture, std::ostream* os) {
  *os << fixture.name;
}

WebpFixture MakeWebp(WebpVariant variant, int width = 13, int height = 9);
std::vector<WebpFixture> EveryWebpVariant();
