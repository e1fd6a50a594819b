#include "carve/png/measure_png.h"

#include <string.h>

#include "base/bytes/byte_reader.h"

namespace {

constexpr uint8_t kIendType[4] = {'I', 'E', 'N', 'D'};
constexpr int64_t kSignatureBytes = 8;
constexpr int64_t kTypeBytes = 4;
constexpr int64_t kLengthBytes = 4;
constexpr int64_t kCrcBytes = 4;
// Where IHDR's width and height lie, and the bytes that hold them.
constexpr uint64_t kIhdrWidth = 16;
constexpr uint64_t kIhdrHeight = 20;
constexpr uint64_t kIhdrSizeEnd = 24;
constexpr uint32_t kDimensionMask = 0x7FFFFFFF;

// The match starts that a measurement of data may consider: [first, last).
struct SearchRange {
  const uint8_t* first;
  const uint8_t* last;
};

// Empty when available leaves no room for a match behind the signature.
SearchRange RangeFor(const uint8_t* data, int32_t available) {
  const int64_t stop = static_cast<int64_t>(available) - kTypeBytes;  // the last byte never matches
  if (stop <= kSignatureBytes) return {data, data};
  return {data + kSignatureBytes, data + stop};
}

// The first "IEND" starting in [first, last), or null. All four bytes of a match starting
// before last lie before last + 3.
const uint8_t* FindIend(const uint8_t* first, const uint8_t* last) {
  if (first >= last) return nullptr;
  const size_t haystack = static_cast<size_t>(last - first) + (kTypeBytes - 1);
  return static_cast<const uint8_t*>(::memmem(first, haystack, kIendType, sizeof kIendType));
}

const uint8_t* Refuse(PngRefusal reason, PngRefusal* why) {
  if (why != nullptr) *why = reason;
  return nullptr;
}

// The end of the chunk whose type field is at match (null: no match), or null when it lies
// beyond available.
const uint8_t* EndOfChunk(const uint8_t* data, int32_t available, const uint8_t* match,
                          PngRefusal* why) {
  if (match == nullptr) return Refuse(PngRefusal::kNoEnd, why);
  const uint32_t dataLength = LoadBe32(match - kLengthBytes);
  const int64_t end = (match - data) + kTypeBytes + static_cast<int64_t>(dataLength) + kCrcBytes;
  if (end > available) return Refuse(PngRefusal::kEndPastBytes, why);
  if (why != nullptr) *why = PngRefusal::kNone;
  return data + end;
}

}  // namespace

const uint8_t* MeasurePng(const uint8_t* data, int32_t available, PngRefusal* why) {
  const SearchRange range = RangeFor(data, available);
  return EndOfChunk(data, available, FindIend(range.first, range.last), why);
}

void ReadPngSize(const uint8_t* data, uint64_t length, int32_t& width, int32_t& height) {
  width = 0;
  height = 0;
  if (length < kIhdrSizeEnd) return;
  width = static_cast<int32_t>(LoadBe32(data + kIhdrWidth) & kDimensionMask);
  height = static_cast<int32_t>(LoadBe32(data + kIhdrHeight) & kDimensionMask);
}

const uint8_t* PngEndFinder::MeasurePng(const uint8_t* data, int32_t available, PngRefusal* why) {
  const SearchRange range = RangeFor(data, available);
  if (range.first >= range.last) return Refuse(PngRefusal::kNoEnd, why);
  const bool continues = m_searched && m_from <= range.first && range.first <= m_to;
  if (!continues) {
    m_match = FindIend(range.first, range.last);
    m_to = m_match != nullptr ? m_match + 1 : range.last;
  } else if (m_match == nullptr || m_match < range.first) {
    // Nothing starts in [range.first, m_to): carry on from where the last search stopped.
    m_match = m_to < range.last ? FindIend(m_to, range.last) : nullptr;
    if (m_match != nullptr) {
      m_to = m_match + 1;
    } else if (m_to < range.last) {
      m_to = range.last;
    }
  }
  m_searched = true;
  m_from = range.first;
  if (m_match == nullptr || m_match >= range.last) return Refuse(PngRefusal::kNoEnd, why);
  return EndOfChunk(data, available, m_match, why);
}
