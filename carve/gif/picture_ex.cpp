// GIF measurement: CPictureEx's header check and block walk.
#include "carve/gif/picture_ex.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "carve/gif/gif_walk_memo.h"

using namespace gif;

namespace {

bool HasGifHeader(const uint8_t* data) {
  return std::memcmp(data, kSignature, sizeof kSignature) == 0 &&
         (std::memcmp(data + kVersionOffset, kVersion87a, sizeof kVersion87a) == 0 ||
          std::memcmp(data + kVersionOffset, kVersion89a, sizeof kVersion89a) == 0);
}

bool IsGraphic(GifBlockKind kind) {
  return kind == GIF_IMAGE || kind == GIF_PLAIN_TEXT_EXT;
}

constexpr uint32_t kScreenWidthOffset = 6;
constexpr uint32_t kScreenHeightOffset = 8;
constexpr uint64_t kScreenSizeEnd = 10;

int32_t LoadLe16(const uint8_t* p) {
  return static_cast<int32_t>(p[0] | (p[1] << 8));
}

bool Refuse(GifRefusal reason, GifRefusal* why) {
  if (why != nullptr) *why = reason;
  return false;
}

}  // namespace

void ReadGifScreenSize(const uint8_t* data, uint64_t length, int32_t& width, int32_t& height) {
  width = 0;
  height = 0;
  if (length < kScreenSizeEnd) return;
  width = LoadLe16(data + kScreenWidthOffset);
  height = LoadLe16(data + kScreenHeightOffset);
}

CPictureEx::CPictureEx() = default;

CPictureEx::~CPictureEx() = default;

void CPictureEx::Clear() {
  m_pData = nullptr;
  m_nAvailable = 0;
  m_nPosition = 0;
  m_nGlobalTableSize = 0;
}

void CPictureEx::RememberWalks(const uint8_t* begin, const uint8_t* end) {
  const GifWalkMemo::Spacing spacing =
      GifWalkMemo::DefaultSpacing(static_cast<uint64_t>(end - begin));
  RememberWalks(begin, end, spacing.lineBytes, spacing.ringBytes);
}

void CPictureEx::RememberWalks(const uint8_t* begin, const uint8_t* end, uint64_t lineBytes,
                               uint64_t ringBytes) {
  m_pMemo = std::make_unique<GifWalkMemo>(begin, end, GifWalkMemo::Spacing{lineBytes, ringBytes});
}

size_t CPictureEx::RememberedStates() const {
  return m_pMemo ? m_pMemo->KeptStates() : 0;
}

bool CPictureEx::MeasureGif(const uint8_t* data, uint32_t available, uint32_t& length,
                            int32_t& frames, GifRefusal* why) {
  Clear();
  if (data == nullptr) return Refuse(GifRefusal::kShortScreen, why);
  m_pData = data;
  m_nAvailable = available;
  if (m_nAvailable < kScreenEnd || !HasGifHeader(data)) {
    m_pData = nullptr;
    return Refuse(m_nAvailable < kScreenEnd ? GifRefusal::kShortScreen : GifRefusal::kVersion, why);
  }
  const uint8_t packed = data[kScreenPackedOffset];
  m_nGlobalTableSize =
      (packed & kColourTableFlag) != 0 ? static_cast<int32_t>(ColourTableBytes(packed)) : 0;
  RewindBlocks();

  frames = 0;
  std::optional<GifWalkMemo::Outcome> known;
  if (m_pMemo) known = m_pMemo->Walk(data, m_nAvailable, m_nPosition, m_nSteps);
  if (known) {
    // Up to the first graphic, or to the stop of a walk that passes none, from what earlier
    // walks learnt; the rest of an accepted GIF is walked here, and the carving loop passes
    // over all of it.
    m_nPosition = known->position;
    if (known->passedGraphic) {
      frames = 1;
      while (SkipFrame()) ++frames;
    }
  } else {
    while (SkipFrame()) ++frames;
  }
  // One byte into the block where the walk stopped: the trailer of a whole GIF.
  length = static_cast<uint32_t>(std::min(m_nPosition + 1, m_nAvailable));

  if (frames == 0) {
    const GifRefusal reason = StopReason();
    m_pData = nullptr;
    return Refuse(reason, why);
  }
  if (why != nullptr) *why = GifRefusal::kNone;
  return true;
}

// What the block at the position where a walk stopped tells: the walk stops there whether it
// got there itself or from what earlier walks learnt.
GifRefusal CPictureEx::StopReason() const {
  switch (PeekBlockKind()) {
    case GIF_TRAILER:
      return GifRefusal::kTrailerFirst;
    case GIF_OTHER:
      // No byte left, or an introducer in the last byte: the block is cut, not unknown.
      if (m_nPosition >= m_nAvailable ||
          (m_pData[m_nPosition] == kExtensionIntroducer && m_nAvailable - m_nPosition < 2)) {
        return GifRefusal::kTruncated;
      }
      return GifRefusal::kUnknownBlock;
    default:
      // A block the walk knows stops it only where it does not end inside the bytes.
      return GifRefusal::kTruncated;
  }
}

void CPictureEx::RewindBlocks() {
  m_nPosition = kScreenEnd + static_cast<uint64_t>(m_nGlobalTableSize);
}

// Steps over one graphic and the extensions in front of it, which may come in any order (a
// second graphic control extension included). False leaves the position at the block that
// cannot be passed; blocks passed before it stay passed.
bool CPictureEx::SkipFrame() {
  for (;;) {
    const GifBlockKind kind = PeekBlockKind();
    if (kind == GIF_OTHER || kind == GIF_TRAILER) return false;
    if (!AdvanceBlock()) return false;
    if (IsGraphic(kind)) return true;
  }
}

GifBlockKind CPictureEx::PeekBlockKind() const {
  if (m_nPosition >= m_nAvailable) return GIF_OTHER;
  switch (m_pData[m_nPosition]) {
    case kImageSeparator:
      return GIF_IMAGE;
    case kTrailer:
      return GIF_TRAILER;
    case kExtensionIntroducer:
      if (m_nAvailable - m_nPosition < 2) return GIF_OTHER;
      switch (m_pData[m_nPosition + 1]) {
        case kPlainTextLabel:
          return GIF_PLAIN_TEXT_EXT;
        case kGraphicControlLabel:
          return GIF_GRAPHIC_CONTROL_EXT;
        case kCommentLabel:
          return GIF_COMMENT_EXT;
        case kApplicationLabel:
          return GIF_APPLICATION_EXT;
        default:
          return GIF_OTHER;
      }
    default:
      return GIF_OTHER;
  }
}

// A block may end exactly at the end of the available bytes.
bool CPictureEx::AdvanceBlock() {
  const int64_t n = BlockLength();
  if (n <= 0 || static_cast<uint64_t>(n) > m_nAvailable - m_nPosition) return false;
  m_nPosition += static_cast<uint64_t>(n);
  ++m_nSteps;
  return true;
}

// -1 for a block the walk cannot pass, 0 for one whose sub-blocks cannot be measured.
int64_t CPictureEx::BlockLength() {
  switch (PeekBlockKind()) {
    case GIF_APPLICATION_EXT:
      return ChainBlockLength(kApplicationFixed);
    case GIF_COMMENT_EXT:
      return ChainBlockLength(kCommentFixed);
    case GIF_GRAPHIC_CONTROL_EXT:
      return kGraphicControlSize;
    case GIF_PLAIN_TEXT_EXT:
      return ChainBlockLength(kPlainTextFixed);
    case GIF_IMAGE: {
      if (m_nAvailable - m_nPosition < kImageDescriptorSize) return 0;
      const uint8_t packed = m_pData[m_nPosition + kImagePackedOffset];
      const uint32_t localTable = (packed & kColourTableFlag) != 0 ? ColourTableBytes(packed) : 0;
      return ChainBlockLength(kImageFixed + localTable);
    }
    case GIF_TRAILER:
      return kTrailerSize;
    case GIF_OTHER:
      break;
  }
  return -1;
}

int64_t CPictureEx::ChainBlockLength(uint64_t fixedPart) {
  const uint64_t chain = SubBlockChainLength(m_nPosition + fixedPart);
  return chain == 0 ? 0 : static_cast<int64_t>(fixedPart + chain);
}

// Length bytes, data bytes and the terminating zero; 0 when the terminator is not inside the
// available bytes.
uint64_t CPictureEx::SubBlockChainLength(uint64_t start) {
  if (start >= m_nAvailable) return 0;
  uint64_t at = start;
  for (;;) {
    const uint8_t n = m_pData[at];
    if (n == 0) break;
    ++m_nSteps;
    at += uint64_t{n} + 1;
    if (at >= m_nAvailable) return 0;  // the next length byte would lie outside the data
  }
  return at - start + 1;
}
