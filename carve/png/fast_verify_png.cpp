#include "carve/png/fast_verify_png.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "base/afx/huge_page_buffer.h"
#include "base/bytes/byte_reader.h"
#include "carve/png/verify_png.h"

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t kIhdrLength = 13;
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;
// Past these, libpng's own limits or a large buffer come into play: left to libpng.
constexpr uint64_t kMaxRawBytes = uint64_t{16} << 20;
constexpr uint32_t kMaxAncillaryChunks = 500;
// The thread keeps the buffers of ordinary PNGs between candidates (PNG after PNG would take
// fresh pages otherwise); larger ones are given back.
constexpr size_t kKeptBytes = size_t{4} << 20;

constexpr uint32_t Type(const char (&name)[5]) {
  return uint32_t{static_cast<uint8_t>(name[0])} << 24 |
         uint32_t{static_cast<uint8_t>(name[1])} << 16 |
         uint32_t{static_cast<uint8_t>(name[2])} << 8 | uint32_t{static_cast<uint8_t>(name[3])};
}

constexpr uint32_t kIHDR = Type("IHDR");
constexpr uint32_t kPLTE = Type("PLTE");
constexpr uint32_t kIDAT = Type("IDAT");
constexpr uint32_t kIEND = Type("IEND");
constexpr uint32_t kTRNS = Type("tRNS");
// Animation chunks, which some libpng builds check strictly.
constexpr uint32_t kACTL = Type("acTL");
constexpr uint32_t kFCTL = Type("fcTL");
constexpr uint32_t kFDAT = Type("fdAT");

constexpr uint8_t kRgb = 2;
constexpr uint8_t kPalette = 3;
constexpr uint8_t kRgbAlpha = 6;

bool IsLetter(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsAncillary(const uint8_t* type) {
  return (type[0] & 0x20) != 0;
}

struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t depth = 0;
  uint8_t colorType = 0;
};

// The IHDR fields libpng checks, restricted to the kinds verification keeps.
bool ReadHeader(const uint8_t* d, Header& h) {
  h.width = LoadBe32(d);
  h.height = LoadBe32(d + 4);
  h.depth = d[8];
  h.colorType = d[9];
  if (h.width == 0 || h.height == 0 || h.width > kPngMaxWidth || h.height > kPngMaxHeight) {
    return false;
  }
  if (d[10] != 0 || d[11] != 0 || d[12] != 0) return false;  // compression, filter, interlace
  switch (h.colorType) {
    case kRgb:
    case kRgbAlpha:
      return h.depth == 8 || h.depth == 16;
    case kPalette:
      return h.depth == 1 || h.depth == 2 || h.depth == 4 || h.depth == 8;
    default:
      return false;  // grey: verification refuses it, libpng says so
  }
}

uint64_t Channels(uint8_t colorType) {
  return colorType == kRgb ? 3 : colorType == kRgbAlpha ? 4 : 1;
}

// One row as stored: the filter byte and the packed samples.
uint64_t StoredRowBytes(const Header& h) {
  return 1 + (uint64_t{h.width} * Channels(h.colorType) * h.depth + 7) / 8;
}

// One row once expanded, which verification bounds.
uint64_t ExpandedRowBytes(const Header& h) {
  if (h.colorType == kPalette) return uint64_t{h.width} * 4;
  return uint64_t{h.width} * Channels(h.colorType) * (h.depth / 8);
}

struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() { libdeflate_free_decompressor(d); }
};

// Every row starts with a filter type libpng knows.
bool FiltersKnown(const uint8_t* raw, uint64_t size, uint64_t rowBytes) {
  for (uint64_t at = 0; at < size; at += rowBytes) {
    if (raw[at] > 4) return false;
  }
  return true;
}

// zlib, as libpng drives it, holds a stream to the window its header declares; libdeflate does
// not. So only a full 32 KiB window, within which every deflate distance lies, goes to
// libdeflate; a narrower one is inflated by zlib in one call.
bool Inflate(const uint8_t* stream, size_t size, uint8_t* raw, uint64_t expected) {
  if ((stream[0] >> 4) == 7) {
    thread_local Decompressor decompressor;
    size_t consumed = 0;
    size_t produced = 0;
    return decompressor.d != nullptr &&
           libdeflate_zlib_decompress_ex(decompressor.d, stream, size, raw, expected, &consumed,
                                         &produced) == LIBDEFLATE_SUCCESS &&
           consumed == size && produced == expected;
  }
  z_stream z{};
  if (inflateInit2(&z, 0) != Z_OK) return false;  // 0: the window of the stream's header
  z.next_in = const_cast<Bytef*>(stream);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = raw;
  z.avail_out = static_cast<uInt>(expected);
  const int status = inflate(&z, Z_FINISH);
  const bool whole = status == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 0;
  inflateEnd(&z);
  return whole;
}

// The zlib stream inflates to exactly expected bytes, uses nothing behind itself, and every row
// starts with a filter type libpng knows.
bool InflatesExactly(const uint8_t* stream, size_t size, uint64_t expected, uint64_t rowBytes) {
  if (size < 2 || (stream[0] & 0x0F) != 8 || (stream[0] >> 4) > 7) return false;
  thread_local HugePageBuffer buffer;
  uint8_t* raw = buffer.Reserve(static_cast<size_t>(expected));
  const bool ok = raw != nullptr && Inflate(stream, size, raw, expected) &&
                  FiltersKnown(raw, expected, rowBytes);
  buffer.Trim(kKeptBytes);
  return ok;
}

// The image data of a PNG whose IDAT chunks must be joined, kept by the thread (a large one
// until the next PNG).
std::vector<uint8_t>& JoinedData() {
  thread_local std::vector<uint8_t> joined;
  joined.clear();
  if (joined.capacity() > kKeptBytes) std::vector<uint8_t>().swap(joined);
  return joined;
}

}  // namespace

bool FastAcceptPng(const uint8_t* data, size_t size) {
  if (size < sizeof kSignature + 12 + kIhdrLength ||
      std::memcmp(data, kSignature, sizeof kSignature) != 0) {
    return false;
  }
  Header header;
  uint32_t paletteEntries = 0;
  bool seenIdat = false;
  bool idatDone = false;
  uint32_t ancillary = 0;
  std::vector<uint8_t>& joined = JoinedData();  // the image data, when it spans IDAT chunks
  const uint8_t* firstIdat = nullptr;
  size_t firstIdatLength = 0;
  size_t at = sizeof kSignature;
  bool first = true;
  for (;;) {
    if (size - at < 12) return false;
    const uint32_t length = LoadBe32(data + at);
    const uint8_t* type = data + at + 4;
    if (length > kMaxChunkLength || length > size - at - 12) return false;
    for (int i = 0; i < 4; ++i) {
      if (!IsLetter(type[i])) return false;
    }
    const uint8_t* body = type + 4;
    const uint32_t name = LoadBe32(type);
    const bool critical = !IsAncillary(type);
    // libpng stops on a bad checksum of a critical chunk and warns about an ancillary one: both
    // are left to it, so that its texts reach the debug channel as before.
    if (libdeflate_crc32(0, type, length + 4) != LoadBe32(body + length)) return false;
    if (name != kIDAT && length > kPngMaxChunkBytes) return false;
    if (first != (name == kIHDR)) return false;
    first = false;
    if (seenIdat && name != kIDAT) idatDone = true;

    if (name == kIHDR) {
      if (length != kIhdrLength || !ReadHeader(body, header)) return false;
    } else if (name == kPLTE) {
      if (header.colorType != kPalette || paletteEntries != 0 || seenIdat || length == 0 ||
          length % 3 != 0 || length / 3 > (1u << header.depth)) {
        return false;
      }
      paletteEntries = length / 3;
    } else if (name == kIDAT) {
      if (idatDone || (header.colorType == kPalette && paletteEntries == 0)) return false;
      if (!seenIdat) {
        firstIdat = body;
        firstIdatLength = length;
      } else {
        if (joined.empty()) joined.assign(firstIdat, firstIdat + firstIdatLength);
        joined.insert(joined.end(), body, body + length);
      }
      seenIdat = true;
    } else if (name == kIEND) {
      if (length != 0 || !seenIdat || at + 12 != size) return false;
      break;
    } else if (!critical && name != kACTL && name != kFCTL && name != kFDAT &&
               ++ancillary <= kMaxAncillaryChunks) {
      // Skipped, or read with at most a warning; only where tRNS stands matters here.
      if (name == kTRNS &&
          (seenIdat || (header.colorType == kPalette ? length == 0 || length > paletteEntries
                                                     : header.colorType != kRgb || length != 6))) {
        return false;
      }
    } else {
      return false;  // a critical chunk libpng does not know, or one it may check strictly
    }
    at += 12 + length;
  }

  const uint64_t rowBytes = StoredRowBytes(header);
  const uint64_t expected = rowBytes * header.height;
  if (expected > kMaxRawBytes || ExpandedRowBytes(header) * header.height > kPngMaxImageBytes) {
    return false;
  }
  return joined.empty() ? InflatesExactly(firstIdat, firstIdatLength, expected, rowBytes)
                        : InflatesExactly(joined.data(), joined.size(), expected, rowBytes);
}
