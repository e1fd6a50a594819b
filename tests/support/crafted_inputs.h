// Inputs crafted so that every candidate in them would cost work in proportion to all the bytes
// behind it: the regressions of the work bound per candidate. Each generator fills about the
// bytes asked for (a test asks for a few KiB, a benchmark for MiB) and is fast at any size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/support/test_util.h"

// WebP candidates chained: each one's RIFF size runs to the end of the bytes, and a JUNK chunk
// holds the next one's header, so every chunk walk passes over every later chunk and ends right.
// extended: each a VP8X file with no frame (libwebp reads every chunk before refusing it);
// else a simple file whose VP8L frame is cut short (libwebp refuses its frame).
Bytes ChainedWebps(size_t bytes, bool extended);

// A whole lossless WebP of width x height pixels of one colour in 32 bytes: a VP8L bitstream
// with no transform and a single symbol in each prefix code, so its pixels take no bits.
Bytes TinyWebp(uint32_t width, uint32_t height, uint32_t argb);

// Copies of TinyWebp(8192, 8192, ...), each of another colour, back to back.
Bytes RepeatedHugeWebps(size_t bytes);

// Back-to-back 54-byte bitmap headers declaring size 0 and run-length pixel data (RLE8, or RLE4)
// that starts at the next header: the codes they make never end the bitmap, so each candidate's
// data runs on to the end of the bytes.
Bytes BackToBackRleBmps(size_t bytes, bool fourBits = false);

// A PNG of width x height black RGB pixels, compressed as far as zlib goes.
Bytes BlackPng(uint32_t width, uint32_t height);

// Icon directories of 38 bytes, back to back, each naming png (stored once, behind them all)
// and, second, a 40-byte image of zeros (no bitmap header): each directory is refused only
// after its PNG has been measured. Then 40 zero bytes and png.
Bytes IconsNamingOnePng(size_t directories, const Bytes& png);
