// A bitmap's pixels as RGBA rows, for pictures of what was carved: every depth and encoding the
// complete rules accept (1 to 64 bits a pixel, bit fields, RLE4 and RLE8, OS/2 headers, rows
// stored either way up), read through the same layout the measurement reads.
#pragma once

#include <cstdint>

// The rows of the bitmap in [p, p + size), handed to row(context, y, pixels) one at a time (y
// counted from the top; in the order they are stored, so not always from the top); pixels a
// run-length bitmap skips are transparent, rows it never reaches are not handed over, nor rows
// past the bytes there are. width and height are set before the first row. False with why where
// the layout is refused, the pixels are JPEG or PNG data (their own decoders read them), or
// width x height exceeds maxPixels. Work and memory: one row, and each byte read once.
bool ReadBmpRowsWith(const uint8_t* p, uint64_t size, uint64_t maxPixels,
                     void (*row)(void* context, uint32_t y, const uint8_t* rgba), void* context,
                     uint32_t& width, uint32_t& height, const char*& why);
