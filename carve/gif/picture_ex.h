// CPictureEx: the GIF reader, used only to learn how many bytes a GIF occupies. It checks the
// header and walks the block structure (extensions, images with their data sub-blocks, the
// trailer) without decoding anything, reading only inside the bytes it is given. It never
// copies or owns those bytes, and one object serves any number of candidates in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "carve/gif/gif_blocks.h"

class GifWalkMemo;

// Why a GIF candidate was refused.
enum class GifRefusal : uint8_t {
  kNone,          // accepted
  kShortScreen,   // fewer than 13 bytes: no whole logical screen descriptor
  kVersion,       // not "GIF87a" or "GIF89a"
  kTrailerFirst,  // the trailer comes before any graphic
  kUnknownBlock,  // a block the walk does not know comes before any graphic
  kTruncated,     // a block before the first graphic runs past the bytes
};

// The logical screen's width and height (little-endian at 6 and 8), when the length bytes of
// the GIF at data hold them; 0 and 0 otherwise.
void ReadGifScreenSize(const uint8_t* data, uint64_t length, int32_t& width, int32_t& height);

class CPictureEx {
 public:
  CPictureEx();
  virtual ~CPictureEx();
  CPictureEx(const CPictureEx&) = delete;
  CPictureEx& operator=(const CPictureEx&) = delete;

  // True when a GIF with at least one graphic (image or plain-text block) begins at data.
  // length: the bytes up to and including the first byte of the block where the walk stopped
  // (the trailer of a whole GIF), never more than available; frames: the graphics passed.
  // A refused header (or fewer than 13 bytes) writes neither; no graphic writes both, frames 0.
  // why (when given) receives the reason for a refusal, kNone on success.
  bool MeasureGif(const uint8_t* data, uint32_t available, uint32_t& length, int32_t& frames,
                  GifRefusal* why = nullptr);

  // Forgets the measured GIF; what RememberWalks keeps stays.
  void Clear();

  // From now on, candidates inside [begin, end) whose available bytes do not run past end share
  // what earlier walks over those bytes learnt, so that candidates measured in increasing order
  // with ends that never decrease (GIF headers lying inside other candidates' blocks, measured
  // by the carving loop) cost time linear in the bytes. Results are the same as without. The
  // bytes must stay alive and unchanged for the object's life, or until the next call.
  void RememberWalks(const uint8_t* begin, const uint8_t* end);
  // The same with the spacing of what is kept chosen by the caller (powers of two); tests use
  // small ones to reach every way of using it with little data.
  void RememberWalks(const uint8_t* begin, const uint8_t* end, uint64_t lineBytes,
                     uint64_t ringBytes);
  // The states the memory of walks keeps beyond its ring: they grow with the bytes, never more
  // than in proportion to their square root.
  size_t RememberedStates() const;

  // Blocks and sub-blocks stepped over since construction: the work the walks have done.
  uint64_t StepsTaken() const { return m_nSteps; }

 private:
  void RewindBlocks();
  bool SkipFrame();
  GifBlockKind PeekBlockKind() const;
  GifRefusal StopReason() const;
  bool AdvanceBlock();
  int64_t BlockLength();
  int64_t ChainBlockLength(uint64_t fixedPart);
  uint64_t SubBlockChainLength(uint64_t start);

  // Offsets are 64-bit so that no sum near the end of a 4 GiB range wraps.
  const uint8_t* m_pData = nullptr;  // the candidate; null when no GIF is held
  uint64_t m_nAvailable = 0;         // bytes from m_pData to the end of the caller's buffer
  uint64_t m_nPosition = 0;          // offset of the block the walk is at
  int32_t m_nGlobalTableSize = 0;
  std::unique_ptr<GifWalkMemo> m_pMemo;
  uint64_t m_nSteps = 0;
};
