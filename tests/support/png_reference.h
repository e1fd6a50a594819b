// The reading of a PNG's image data that the fast path is held to: zlib, driven call for call as
// libpng drives it (reads of at most 8 KiB within a chunk, a whole row of output per call), over
// rows counted here on their own.
#pragma once

#include <cstdint>
#include <optional>

#include "carve/png/image_data.h"
#include "tests/support/test_util.h"

// The image data of png as InflatesToRows takes it: the first run of IDAT chunks (every chunk up
// to its end inside the bytes) and the rows IHDR declares. Nothing when there is no such run or
// IHDR is not the first chunk.
struct ImageDataOf {
  IdatRun run;
  PngRowLayout layout;
};
std::optional<ImageDataOf> FindImageData(const Bytes& png);

// True when libpng's zlib calls would inflate exactly the rows IHDR declares, each with a filter
// type 0 to 4, reach the stream's end (its Adler-32 right) and find nothing behind it in the
// run. png must hold IHDR first (FindImageData found it).
bool InflatesToRowsWithZlib(const Bytes& png);
