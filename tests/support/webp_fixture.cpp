/*
 * Builds WebP test images in memory with libwebp. Rgba makes a fixed RGBA pattern, and Encode
 * turns it into one still image, either lossy at quality 80 or lossless. WithMetadata remuxes an
 * encoded image with three metadata chunks, and Animated drives the animation encoder through
 * three frames. MakeWebp picks one of these paths for each variant and names the result, and
 * EveryWebpVariant builds one fixture of each variant at the default size. A failed encode, mux
 * assembly or animation assembly throws instead of returning empty bytes.
 */
#include "tests/support/webp_fixture.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <stdexcept>

namespace {

// Pixels of a smooth pattern, with alpha falling off to the right when asked.
Bytes Rgba(int width, int height, bool alpha, int seed = 0) {
  // The cast makes the product width * height * 4 computed in size_t, not int; a 13 x 9 image
  // needs 468 bytes.
  Bytes pixels(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      // The uint8_t casts wrap each channel modulo 256, and the seed shifts red and green so that
      // frames built with different seeds differ.
      p[0] = static_cast<uint8_t>(x * 19 + seed * 40);
      p[1] = static_cast<uint8_t>(y * 23 + seed * 7);
      p[2] = static_cast<uint8_t>((x ^ y) * 11);
      // With alpha, opacity falls from 255 at the first column. For width 13 the last column gets
      // 255 - 12 * 255 / 13 = 255 - 235 = 20. Without alpha every pixel is opaque.
      p[3] = alpha ? static_cast<uint8_t>(255 - x * 255 / width) : 255;
    }
  }
  return pixels;
}

// The stride is width * 4 because the rows from Rgba are packed RGBA with no padding.
Bytes Encode(int width, int height, bool lossless, bool alpha, int seed = 0) {
  const Bytes pixels = Rgba(width, height, alpha, seed);
  uint8_t* out = nullptr;
  const size_t size = lossless
                          ? WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &out)
                          : WebPEncodeRGBA(pixels.data(), width, height, width * 4, 80, &out);
  // libwebp reports failure as a size of 0, and nothing was allocated in that case.
  if (size == 0) throw std::runtime_error("WebP encoding failed");
  // The output is copied into a Bytes first, so that the libwebp buffer can be freed with
  // WebPFree, its matching deallocator.
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// Takes ownership of the mux and deletes it on both the failure and the success path, so callers
// must not delete it again.
Bytes Assembled(WebPMux* mux) {
  WebPData assembled;
  WebPDataInit(&assembled);
  if (WebPMuxAssemble(mux, &assembled) != WEBP_MUX_OK) {
    WebPMuxDelete(mux);
    throw std::runtime_error("WebP muxing failed");
  }
  Bytes bytes(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return bytes;
}

Bytes WithMetadata(const Bytes& image) {
  const WebPData data = {image.data(), image.size()};
  WebPMux* mux = WebPMuxCreate(&data, 1);
  // These payloads have odd lengths (the ICC text is 27 bytes), so the muxer must add a pad byte
  // after each one.
  const std::string icc = "an ICC profile of odd size.";
  // The length is given explicitly because the literal holds NUL bytes, and constructing from the
  // bare literal would stop at the first of them.
  const std::string exif("Exif\0\0MM\0*\0\0\0\x08 odd!", 19);
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  const std::pair<const char*, const std::string*> chunks[] = {
      {"ICCP", &icc}, {"EXIF", &exif}, {"XMP ", &xmp}};
  for (const auto& [tag, text] : chunks) {
    const WebPData chunk = {reinterpret_cast<const uint8_t*>(text->data()), text->size()};
    // The XMP tag needs its trailing space, since chunk tags are exactly four characters.
    WebPMuxSetChunk(mux, tag, &chunk, 1);
  }
  return Assembled(mux);
}

// allow_mixed lets lossy and lossless frames share the animation. Frames 0 and 2 are lossy, frame
// 1 is lossless, and only frame 2 carries fading alpha. Seeds 1 to 3 keep the frames distinct, and
// the timestamps are 0, 100 and 200.
Bytes Animated(int width, int height) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  options.allow_mixed = 1;
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  int timestamp = 0;
  for (int frame = 0; frame < 3; ++frame) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = frame == 1;
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    const Bytes pixels = Rgba(width, height, frame == 2, frame + 1);
    WebPPictureImportRGBA(&picture, pixels.data(), width * 4);
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // A null picture tells the encoder the sequence has ended, and its timestamp of 300 gives the
  // last frame a duration of 100.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData assembled;
  WebPDataInit(&assembled);
  const bool done = WebPAnimEncoderAssemble(encoder, &assembled) != 0;
  // The encoder is deleted before the failure check, so it is released whether or not assembly
  // worked.
  WebPAnimEncoderDelete(encoder);
  if (!done) throw std::runtime_error("WebP animation failed");
  Bytes bytes(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  return bytes;
}

}  // namespace

WebpFixture MakeWebp(WebpVariant variant, int width, int height) {
  switch (variant) {
    case WebpVariant::kLossy:
      return {"lossy", Encode(width, height, false, false), width, height};
    case WebpVariant::kLossless:
      return {"lossless", Encode(width, height, true, false), width, height};
    case WebpVariant::kLossyAlpha:
      return {"lossy_alpha", Encode(width, height, false, true), width, height};
    case WebpVariant::kLosslessAlpha:
      return {"lossless_alpha", Encode(width, height, true, true), width, height};
    case WebpVariant::kMetadata:
      return {"metadata", WithMetadata(Encode(width, height, false, true)), width, height};
    case WebpVariant::kUnpaddedLast: {
      Bytes bytes = WithMetadata(Encode(width, height, false, true));
      // Assembly pads the odd-sized XMP chunk with a zero byte, so the file should end in 0 and
      // have an even length. The check ensures it is a pad byte that gets removed.
      if (bytes.back() != 0 || bytes.size() % 2 != 0) throw std::logic_error("no pad byte last");
      bytes.pop_back();
      // The RIFF size field at offset 4 counts everything after the first 8 bytes. A 500-byte file
      // trimmed to 499 therefore gets 491.
      PutLe32(bytes, 4, static_cast<uint32_t>(bytes.size() - 8));
      return {"metadata_last_chunk_unpadded", bytes, width, height};
    }
    case WebpVariant::kAnimated:
      // The frame count of 3 matches the loop in Animated.
      return {"animated", Animated(width, height), width, height, 3};
  }
  // Reached only for a value outside the listed enumerators.
  throw std::logic_error("no such variant");
}

// Builds the fixtures in the enum's order, each with MakeWebp's default width and height.
std::vector<WebpFixture> EveryWebpVariant() {
  std::vector<WebpFixture> all;
  for (const WebpVariant variant :
       {WebpVariant::kLossy, WebpVariant::kLossless, WebpVariant::kLossyAlpha,
        WebpVariant::kLosslessAlpha, WebpVariant::kMetadata, WebpVariant::kUnpaddedLast,
        WebpVariant::kAnimated}) {
    all.push_back(MakeWebp(variant));
  }
  return all;
}
