// WebP measurement: the RIFF header gives the length (8 + its size), the chunk walk must end
// exactly there, and libwebp must read what lies inside: its demuxer the container (still,
// extended with alpha, ICC, EXIF and XMP, animated), its decoder every frame. Reads only inside
// the bytes given; the caller admits the decode's memory (WebpDecodeBytes) before verifying.
#pragma once

#include <cstdint>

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

// The canvas libwebp reads from the headers; false when it reads none.
bool ReadWebpCanvas(const uint8_t* data, uint64_t length, int32_t& width, int32_t& height);

// The most memory decoding a frame of the canvas takes (a lossless frame's pixels, an alpha
// plane and the rows around them).
uint64_t WebpDecodeBytes(int32_t width, int32_t height);

// libwebp's demuxer reads the container whole and its decoder every frame, to a small scaled
// copy (so the output is tiny; the decoder's own memory is WebpDecodeBytes at most).
bool VerifyWebp(const uint8_t* data, uint64_t length, WebpRefusal* why);
