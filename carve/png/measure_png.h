// PNG measurement: the end of a PNG is taken to be the end of the first "IEND" chunk type
// behind its signature. No chunk is walked, no CRC checked, nothing decompressed.
#pragma once

#include <cstdint>

#include "carve/png/png_refusal.h"

// data starts with the 8-byte PNG signature; available counts the bytes from data to the end
// of the buffer. Returns one past the end of the first "IEND" chunk whose type field starts
// before available - 4, taking the chunk's length field into account; null when there is no
// such chunk or when that end would lie beyond available. The search starts behind the
// signature, so the length field in front of a match always lies inside data. why (when given)
// receives kNoEnd or kEndPastBytes for a null result, kNone otherwise.
const uint8_t* MeasurePng(const uint8_t* data, int32_t available, PngRefusal* why = nullptr);

// The width and height that IHDR, the first chunk, stores (big-endian at 16 and 20, the top bit
// dropped), when the length bytes of the PNG at data hold them; 0 and 0 otherwise. Nothing else
// is checked: a walk measures many PNGs that are not verified.
void ReadPngSize(const uint8_t* data, uint64_t length, int32_t& width, int32_t& height);

// MeasurePng for a walk that measures many candidates in one buffer: it remembers where the
// next "IEND" lies, so a buffer full of signatures and without an end chunk is searched once
// instead of once per signature. Results are those of MeasurePng, call for call. Valid while
// the bytes it has seen stay unchanged; cheapest when the positions asked about only grow.
class PngEndFinder {
 public:
  const uint8_t* MeasurePng(const uint8_t* data, int32_t available, PngRefusal* why = nullptr);

 private:
  // Every match start in [m_from, m_to) has been looked at; m_match is the first of them, or
  // null when there is none.
  bool m_searched = false;
  const uint8_t* m_from = nullptr;
  const uint8_t* m_to = nullptr;
  const uint8_t* m_match = nullptr;
};
