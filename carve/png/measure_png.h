// PNG measurement: the end of a PNG is taken to be the end of the first "IEND" chunk type
// behind its signature. No chunk is walked, no CRC checked, nothing decompressed.
#pragma once

#include <cstdint>

// data starts with the 8-byte PNG signature; available counts the bytes from data to the end
// of the buffer. Returns one past the end of the first "IEND" chunk whose type field starts
// before available - 4, taking the chunk's length field into account; null when there is no
// such chunk or when that end would lie beyond available. The search starts behind the
// signature, so the length field in front of a match always lies inside data.
const uint8_t* MeasurePng(const uint8_t* data, int32_t available);

// MeasurePng for a walk that measures many candidates in one buffer: it remembers where the
// next "IEND" lies, so a buffer full of signatures and without an end chunk is searched once
// instead of once per signature. Results are those of MeasurePng, call for call. Valid while
// the bytes it has seen stay unchanged; cheapest when the positions asked about only grow.
class PngEndFinder {
 public:
  const uint8_t* MeasurePng(const uint8_t* data, int32_t available);

 private:
  // Every match start in [m_from, m_to) has been looked at; m_match is the first of them, or
  // null when there is none.
  bool m_searched = false;
  const uint8_t* m_from = nullptr;
  const uint8_t* m_to = nullptr;
  const uint8_t* m_match = nullptr;
};
