#include "carve/webp/measure_webp.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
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

// Decodes one frame's bitstream (an ALPH chunk and a VP8 chunk, or a VP8L chunk, or a whole
// file) to a few pixels.
bool DecodeFrame(const uint8_t* data, size_t size) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  if (WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK) return false;
  config.output.colorspace = MODE_RGBA;
  config.options.use_scaling = 1;
  config.options.scaled_width = std::min(config.input.width, kScaledSide);
  config.options.scaled_height = std::min(config.input.height, kScaledSide);
  const bool decoded = WebPDecode(data, size, &config) == VP8_STATUS_OK;
  WebPFreeDecBuffer(&config.output);
  return decoded;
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
  const std::unique_ptr<WebPDemuxer, DemuxerDelete> demux(WebPDemux(&bytes));
  if (!demux) {
    // An odd length: the last chunk went without its pad byte, which the demuxer wants and the
    // still decoder does not (the animation decoder, the demuxer's, refuses such an animation).
    if (length % 2 != 0 && DecodeFrame(data, static_cast<size_t>(length))) return Accept(why);
    return Refuse(WebpRefusal::kDecodeError, why);
  }
  if (WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT) == 0) {
    return Refuse(WebpRefusal::kDecodeError, why);
  }
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return Refuse(WebpRefusal::kDecodeError, why);
  bool decoded = true;
  do {
    decoded = DecodeFrame(frame.fragment.bytes, frame.fragment.size);
  } while (decoded && WebPDemuxNextFrame(&frame));
  WebPDemuxReleaseIterator(&frame);
  return decoded ? Accept(why) : Refuse(WebpRefusal::kDecodeError, why);
}
