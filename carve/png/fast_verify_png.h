// PNG verification without libpng for every PNG whose decode is certain: any size, colour type,
// bit depth, interlaced or not. The chunks are walked and their CRCs checked (libdeflate's
// CRC-32), the image data inflated as a stream in a small window each thread reuses
// (image_data.h) and its rows counted pass by pass with their filter bytes. It decides only
// where libpng's decode would succeed for certain: a well-formed PNG with every chunk's
// checksum intact, chunks where libpng wants them, and image data that ends exactly behind
// its last row. Anything else (an unusual chunk, a damaged one, data libpng would only warn
// about or would refuse) is left to libpng, which also gives the texts of the debug channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes/rule_set.h"
#include "carve/png/png_refusal.h"

// What libpng's verification under the rules would decide (kNone: kept; kColourType: a grey
// image the dialog's rules refuse), where that is certain; nothing: ask libpng.
std::optional<PngRefusal> FastVerifyPng(const uint8_t* data, size_t size, RuleSet set);

// What that walk of the chunks finds in a PNG it is sure of (every chunk as libpng would take
// it, checksums intact, IEND last and at the end): for a reader of the image data that checks
// it with InflatesToRows (image_data.h) itself.
struct PngChunkWalk {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t depth = 0;
  uint8_t colorType = 0;  // PNG_COLOR_TYPE_*
  uint8_t channels = 0;   // samples a pixel
  bool interlaced = false;
  bool transparency = false;  // a tRNS chunk
  size_t firstIdat = 0;       // the offset of the first IDAT chunk
};
std::optional<PngChunkWalk> WalkPngChunks(const uint8_t* data, size_t size);
