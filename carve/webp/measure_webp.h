// WebP measurement: the RIFF header gives the length (8 + its size), the chunk walk must end
// exactly there, and libwebp must read what lies inside: its demuxer the container (still,
// extended with alpha, ICC, EXIF and XMP, animated), its decoder every frame. Reads only inside
// the bytes given; the caller admits the decode's memory (WebpDecodeBytes) before verifying.
#pragma once

#include <cstdint>

#include "base/bytes/chain_memo.h"

// The bytes the header test reads: the RIFF header and the first chunk's header.
inline constexpr uint64_t kWebpHeadBytes = 20;

// The check a refused candidate failed, in the order they are made.
enum class WebpRefusal : uint8_t {
  kNone,         // accepted
  kShortHeader,  // fewer than kWebpHeadBytes
  kNotWebp,      // a RIFF of another form (WAVE, AVI ...)
  kRiffSize,     // the RIFF size cannot hold the form and one chunk
  kPastEnd,      // the RIFF size runs past the bytes remaining
  kFirstChunk,   // the first chunk is none of VP8, VP8L, VP8X (of its own size)
  kChunkWalk,    // the chunks do not end where the RIFF size says
  kDecodeError,  // libwebp's demuxer or decoder refused it
  kNotAdmitted,  // the decode's memory was not available beside other decodes
  kOutOfMemory,  // undecided: an allocation of the demuxer or decoder found no memory
};

// From the first kWebpHeadBytes (fewer where remaining is less): the length the RIFF size
// gives, when the header is a WebP's.
bool ReadWebpHead(const uint8_t* data, uint64_t remaining, uint64_t& length, WebpRefusal* why);

// The chunks from the first on, each header and padded payload, end exactly at length (a last
// chunk of odd size may lack its pad byte).
bool WalkWebpChunks(const uint8_t* data, uint64_t length, WebpRefusal* why);

// What the chunk walks over one buffer learnt (see ChainMemo), one per walk: every chunk, and
// the chunks up to the first that holds a frame's bitstream (VP8, VP8L, ANMF).
struct WebpWalkMemo {
  ChainMemo chunks{9};
  ChainMemo frames{9};
};

// WalkWebpChunks for the candidate at offset of a buffer that ends where its remaining bytes
// end, with the memory of that buffer's walks; also refuses (kDecodeError, as libwebp would) a
// candidate none of whose chunks holds a frame, before libwebp reads every chunk again. steps
// counts the chunks stepped over.
bool WalkWebpChunks(const uint8_t* data, uint64_t length, uint64_t offset, uint64_t remaining,
                    WebpWalkMemo& memo, uint64_t& steps, WebpRefusal* why);

// The canvas libwebp reads from the headers; false when it reads none.
bool ReadWebpCanvas(const uint8_t* data, uint64_t length, int32_t& width, int32_t& height);

// The most memory decoding a frame of the canvas takes (a lossless frame's pixels, an alpha
// plane and the rows around them).
uint64_t WebpDecodeBytes(int32_t width, int32_t height);

// The pixels a verification decodes at most: kWebpPixelsPerByte for each byte of the file and
// kWebpPixels besides. A one-colour lossless frame of 16383 x 16383 takes a few dozen bytes, and
// decoding all its rows would cost a second; real pictures need far fewer pixels a byte (a photo
// a few dozen, a flat screenshot a few hundred), and are decoded whole as before.
inline constexpr uint64_t kWebpPixelsPerByte = 64;
inline constexpr uint64_t kWebpPixels = 4096;

// libwebp's demuxer reads the container whole and its decoder every frame, to a small scaled
// copy (so the output is tiny; the decoder's own memory is WebpDecodeBytes at most). Frames are
// decoded whole while the pixels stay within the file's budget (above); a frame beyond it is
// decoded for as many first rows as the budget has left (its header at least is read), so the
// work stays in proportion to the bytes.
bool VerifyWebp(const uint8_t* data, uint64_t length, WebpRefusal* why);
