#include "carve/webp/measure_webp.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/bytes/byte_reader.h"

namespace {

constexpr uint8_t kRiffTag[4] = {'R', 'I', 'F', 'F'};
constexpr uint8_t kWebpForm[4] = {'W', 'E', 'B', 'P'};
constexpr uint8_t kVp8Tag[4] = {'V', 'P', '8', ' '};
constexpr uint8_t kVp8lTag[4] = {'V', 'P', '8', 'L'};
constexpr uint8_t kVp8xTag[4] = {'V', 'P', '8', 'X'};
constexpr uint64_t kRiffHeader = 8;   // "RIFF" and the size
constexpr uint64_t kChunkHeader = 8;  // the tag and the size
constexpr uint64_t kFirstChunkAt = 12;
constexpr uint32_t kVp8xPayload = 10;
// The output frames are decoded to: every row is still decoded, and kept as a few pixels.
constexpr int kScaledSide = 16;

bool Refuse(WebpRefusal reason, WebpRefusal* why) {
  if (why != nullptr) *why = reason;
  return false;
}

bool Accept(WebpRefusal* why) {
  if (why != nullptr) *why = WebpRefusal::kNone;
  return true;
}

bool Tagged(const uint8_t* at, const uint8_t (&tag)[4]) {
  return std::memcmp(at, tag, sizeof tag) == 0;
}

// libwebp says "out of memory" both where malloc found none and where a size the bitstream
// declares is beyond what it allocates at all (WebPSafeMalloc's own bound, without calling
// malloc), and a failed allocation deeper in (the alpha plane's) may come back as a bitstream
// error. Only malloc sets errno here, so errno, cleared before the call, tells them apart.
bool MallocFailed() {
  return errno == ENOMEM;
}

// Decodes one frame's bitstream (an ALPH chunk and a VP8 chunk, or a VP8L chunk, or a whole
// file) to a few pixels: every row while budget (pixels) allows, else its first rows, as many
// as it allows; none, its header read alone, when not even one fits. Takes what it decodes
// from budget.
WebpRefusal DecodeFrame(const uint8_t* data, size_t size, uint64_t& budget) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return WebpRefusal::kDecodeError;
  if (WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK) return WebpRefusal::kDecodeError;
  const auto width = static_cast<uint64_t>(config.input.width);
  const auto height = static_cast<uint64_t>(config.input.height);
  const uint64_t rows = std::min(height, budget / width);
  if (rows == 0) return WebpRefusal::kNone;
  budget -= rows * width;
  config.output.colorspace = MODE_RGBA;
  if (rows < height) {
    config.options.use_cropping = 1;
    config.options.crop_left = 0;
    config.options.crop_top = 0;
    config.options.crop_width = config.input.width;
    config.options.crop_height = static_cast<int>(rows);
  }
  config.options.use_scaling = 1;
  config.options.scaled_width = std::min(config.input.width, kScaledSide);
  config.options.scaled_height = std::min(static_cast<int>(rows), kScaledSide);
  errno = 0;
  const VP8StatusCode status = WebPDecode(data, size, &config);
  const bool noMemory = MallocFailed();
  WebPFreeDecBuffer(&config.output);
  if (status == VP8_STATUS_OK) return WebpRefusal::kNone;
  return noMemory ? WebpRefusal::kOutOfMemory : WebpRefusal::kDecodeError;
}

bool IsFrameChunk(const uint8_t* at) {
  constexpr uint8_t kAnmfTag[4] = {'A', 'N', 'M', 'F'};
  return Tagged(at, kVp8Tag) || Tagged(at, kVp8lTag) || Tagged(at, kAnmfTag);
}

struct DemuxerDelete {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

}  // namespace

bool ReadWebpHead(const uint8_t* data, uint64_t remaining, uint64_t& length, WebpRefusal* why) {
  if (remaining < kWebpHeadBytes) return Refuse(WebpRefusal::kShortHeader, why);
  if (!Tagged(data, kRiffTag) || !Tagged(data + 8, kWebpForm)) {
    return Refuse(WebpRefusal::kNotWebp, why);
  }
  const uint32_t riffSize = LoadLe32(data + 4);
  if (riffSize < kWebpHeadBytes - kRiffHeader) return Refuse(WebpRefusal::kRiffSize, why);
  length = kRiffHeader + riffSize;
  if (length > remaining) return Refuse(WebpRefusal::kPastEnd, why);
  const uint8_t* chunk = data + kFirstChunkAt;
  const uint32_t chunkSize = LoadLe32(chunk + 4);
  const bool extended = Tagged(chunk, kVp8xTag);
  if ((!extended && !Tagged(chunk, kVp8Tag) && !Tagged(chunk, kVp8lTag)) ||
      (extended && chunkSize != kVp8xPayload) ||
      chunkSize > length - kFirstChunkAt - kChunkHeader) {
    return Refuse(WebpRefusal::kFirstChunk, why);
  }
  return Accept(why);
}

bool WalkWebpChunks(const uint8_t* data, uint64_t length, WebpRefusal* why) {
  uint64_t at = kFirstChunkAt;
  while (at < length) {
    if (length - at < kChunkHeader) return Refuse(WebpRefusal::kChunkWalk, why);
    const uint64_t payload = LoadLe32(data + at + 4);
    const uint64_t end = at + kChunkHeader + payload;
    if (end > length) return Refuse(WebpRefusal::kChunkWalk, why);
    if (end == length) return Accept(why);  // a last odd chunk may go without its pad
    at = end + (payload & 1);
  }
  return at == length ? Accept(why) : Refuse(WebpRefusal::kChunkWalk, why);
}

bool WalkWebpChunks(const uint8_t* data, uint64_t length, uint64_t offset, uint64_t remaining,
                    WebpWalkMemo& memo, uint64_t& steps, WebpRefusal* why) {
  const uint8_t* begin = data - offset;
  const uint64_t end = offset + remaining;
  // The chunk behind the one at `at`, followed to the end of the buffer: the last chunk's pad
  // byte may be missing only where the bytes end.
  const auto next = [begin, end](uint64_t at) {
    if (at > end || end - at < kChunkHeader) return ChainMemo::kStop;
    const uint64_t payload = LoadLe32(begin + at + 4);
    const uint64_t after = at + kChunkHeader + payload + (payload & 1);
    return after > end ? ChainMemo::kStop : after;
  };
  // The walk of WalkWebpChunks ends exactly at the RIFF size where the last chunk at or before
  // it starts there, or ends there without its pad byte.
  const uint64_t first = offset + kFirstChunkAt;
  const uint64_t riffEnd = offset + length;
  const uint64_t last = memo.chunks.Last(first, riffEnd, next, steps);
  const bool ends =
      last == riffEnd || (riffEnd - last >= kChunkHeader &&
                          last + kChunkHeader + LoadLe32(begin + last + 4) == riffEnd);
  if (!ends) return Refuse(WebpRefusal::kChunkWalk, why);
  // libwebp finds no frame in a file none of whose chunks holds one.
  const auto nextUpToFrame = [begin, end, &next](uint64_t at) {
    if (at <= end && end - at >= kChunkHeader && IsFrameChunk(begin + at)) {
      return ChainMemo::kStop;
    }
    return next(at);
  };
  const uint64_t frame = memo.frames.Last(first, riffEnd, nextUpToFrame, steps);
  if (frame >= riffEnd || riffEnd - frame < kChunkHeader || !IsFrameChunk(begin + frame)) {
    return Refuse(WebpRefusal::kDecodeError, why);
  }
  return Accept(why);
}

bool ReadWebpCanvas(const uint8_t* data, uint64_t length, int32_t& width, int32_t& height) {
  int w = 0;
  int h = 0;
  if (!WebPGetInfo(data, static_cast<size_t>(length), &w, &h)) return false;
  width = w;
  height = h;
  return true;
}

uint64_t WebpDecodeBytes(int32_t width, int32_t height) {
  const uint64_t pixels = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0));
  // Lossless: 4 bytes a pixel and a cache; alpha: a plane; lossy: rows of the width.
  return pixels * 6 + uint64_t(std::max(width, 0)) * 64 + (1u << 20);
}

bool VerifyWebp(const uint8_t* data, uint64_t length, WebpRefusal* why) {
  const WebPData bytes = {data, static_cast<size_t>(length)};
  errno = 0;
  const std::unique_ptr<WebPDemuxer, DemuxerDelete> demux(WebPDemux(&bytes));
  // The demuxer says only that it failed: for want of its frame records, or on the container.
  if (!demux) {
    if (MallocFailed()) return Refuse(WebpRefusal::kOutOfMemory, why);
    // An odd length: the last chunk went without its pad byte, which the demuxer wants and the
    // still decoder does not (the animation decoder, the demuxer's, refuses such an animation).
    if (length % 2 != 0) {
      uint64_t budget = kWebpPixels + kWebpPixelsPerByte * length;
      const WebpRefusal still = DecodeFrame(data, static_cast<size_t>(length), budget);
      if (still == WebpRefusal::kNone) return Accept(why);
      if (still == WebpRefusal::kOutOfMemory) return Refuse(still, why);
    }
    return Refuse(WebpRefusal::kDecodeError, why);
  }
  if (WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT) == 0) {
    return Refuse(WebpRefusal::kDecodeError, why);
  }
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return Refuse(WebpRefusal::kDecodeError, why);
  WebpRefusal decoded = WebpRefusal::kNone;
  uint64_t budget = kWebpPixels + kWebpPixelsPerByte * length;
  do {
    decoded = DecodeFrame(frame.fragment.bytes, frame.fragment.size, budget);
  } while (decoded == WebpRefusal::kNone && WebPDemuxNextFrame(&frame));
  WebPDemuxReleaseIterator(&frame);
  return decoded == WebpRefusal::kNone ? Accept(why) : Refuse(decoded, why);
}
