// JPEG measurement, CxImage's buffer side: construction, Create and the accessors.
#include "carve/jpeg/cx_image.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr uint32_t kHeaderBytes = sizeof(BitmapInfoHeader);

// Rounds a bit count up to a depth the block supports: 3 becomes 4, and 16 or 32 become 24.
// Raising an already raised depth leaves it unchanged.
uint32_t RaiseDepth(uint32_t bitCount) {
  if (bitCount <= 1) return 1;
  if (bitCount <= 4) return 4;
  if (bitCount <= 8) return 8;
  return 24;
}

// Depths 1, 4 and 8 have palettes of 2, 16 and 256 four-byte entries; 24 has none.
uint32_t PaletteEntries(uint32_t depth) {
  return depth <= 8 ? 1u << depth : 0;
}

// Rows are padded to 4 bytes. A width of 10 at 24 bits gives (240 + 31) / 32 × 4 = 32 bytes.
uint64_t RowStride(uint32_t width, uint32_t depth) {
  return (uint64_t{depth} * width + 31) / 32 * 4;
}

}  // namespace

CxImage::CxImage() = default;
CxImage::~CxImage() {
  LeaveGate();
}

// Zeroing the admitted count returns the gate's bytes only once, although both MeasureJpeg and the
// destructor call this.
void CxImage::LeaveGate() {
  if (m_pGate != nullptr && m_nAdmitted > 0) m_pGate->Leave(m_nAdmitted);
  m_nAdmitted = 0;
}

uint64_t CxImage::BlockBytes(uint32_t width, uint32_t height, uint32_t bitCount) {
  const uint32_t depth = RaiseDepth(bitCount);
  const uint64_t fixed = kHeaderBytes + 4 * uint64_t{PaletteEntries(depth)};
  const uint64_t stride = RowStride(width, depth);
  // Saturate rather than wrap: any overflow is far beyond every cap.
  if (height != 0 && stride > (std::numeric_limits<uint64_t>::max() - fixed) / height) {
    return std::numeric_limits<uint64_t>::max();
  }
  return fixed + stride * height;
}

uint8_t* CxImage::Create(uint32_t width, uint32_t height, uint32_t bitCount) {
  // Any earlier block is freed first, so a refused Create leaves no pixels. The cleared flag lets
  // OutputRefusal tell a failed allocation from a block over the cap.
  Destroy();
  m_bAllocationFailed = false;
  if (width == 0 || height == 0) {
    SetLastError("CImage::Create : width and height must be greater than zero");
    return nullptr;
  }
  const uint32_t depth = RaiseDepth(bitCount);
  const uint64_t bytes = BlockBytes(width, height, depth);
  if (bytes > CXIMAGE_MAX_MEMORY) {
    SetLastError("CXIMAGE_MAX_MEMORY exceeded");
    return nullptr;
  }
  // Below the cap every size fits its 32-bit field.
  const uint32_t entries = PaletteEntries(depth);
  const auto stride = static_cast<uint32_t>(RowStride(width, depth));
  m_header = BitmapInfoHeader{};
  m_header.biSize = kHeaderBytes;
  m_header.biWidth = static_cast<int32_t>(width);
  m_header.biHeight = static_cast<int32_t>(height);
  m_header.biPlanes = 1;
  m_header.biBitCount = static_cast<uint16_t>(depth);
  m_header.biSizeImage = stride * height;
  m_header.biClrUsed = entries;

  m_pBlock.reset(new (std::nothrow) uint8_t[bytes]);
  if (!m_pBlock) {
    m_bAllocationFailed = true;
    SetLastError("CxImage::Create can't allocate memory");
    return nullptr;
  }
  m_nRowStride = static_cast<int32_t>(stride);
  // Only the palette is zeroed; the pixel rows stay uninitialised until the decoder stores them.
  std::memset(m_pBlock.get() + kHeaderBytes, 0, 4 * size_t{entries});
  std::memcpy(m_pBlock.get(), &m_header, kHeaderBytes);
  m_pFirstRow = m_pBlock.get() + kHeaderBytes + 4 * size_t{entries};
  return m_pBlock.get();
}

// The header, stride and gate admission are kept; only the block and the row cursor are cleared.
void CxImage::Destroy() {
  m_pBlock.reset();
  m_pFirstRow = nullptr;
  m_pCursor = nullptr;
  m_nCursorRow = 0;
}

void CxImage::SetJpegScale(uint8_t denominator) {
  if (denominator == 1 || denominator == 2 || denominator == 4 || denominator == 8) {
    m_nJpegScale = denominator;
  }
}

const uint8_t* CxImage::GetPalette() const {
  if (!m_pBlock || PaletteEntries(m_header.biBitCount) == 0) return nullptr;
  return m_pBlock.get() + kHeaderBytes;
}

const uint8_t* CxImage::GetRow(int32_t y) const {
  // The range is checked against the header's height, which Create set and which Destroy leaves as
  // it was, so the block's presence is checked as well.
  if (!m_pBlock || y < 0 || y >= m_header.biHeight) return nullptr;
  return m_pFirstRow + static_cast<size_t>(y) * static_cast<size_t>(m_nRowStride);
}

void CxImage::SetLastError(const char* text) {
  std::snprintf(m_szLastError, sizeof m_szLastError, "%s", text);
}
