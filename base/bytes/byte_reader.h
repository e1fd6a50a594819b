// Little-endian field loads and stores at any alignment, and bounds-checked forms for parsers that
// walk declared offsets. The unchecked loads are for callers that have already checked the size.
#pragma once

#include <cstdint>
#include <optional>

inline uint16_t LoadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint32_t LoadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::optional<uint16_t> ReadLe16(const uint8_t* data, uint64_t size, uint64_t offset) {
  if (offset > size || size - offset < 2) return std::nullopt;
  return LoadLe16(data + offset);
}

inline std::optional<uint32_t> ReadLe32(const uint8_t* data, uint64_t size, uint64_t offset) {
  if (offset > size || size - offset < 4) return std::nullopt;
  return LoadLe32(data + offset);
}
