#include "carve/carve_buffer.h"

#include <atomic>

#include "base/afx/debug_output.h"
#include "base/bytes/size_clamp.h"
#include "carve/bmp/measure_bmp.h"
#include "carve/counters.h"
#include "carve/detect.h"
#include "carve/gif/picture_ex.h"
#include "carve/jpeg/cx_image.h"
#include "carve/png/measure_png.h"
#include "carve/png/verify_png.h"
#include "output/image_name.h"
#include "output/paths.h"
#include "output/save_bytes.h"

namespace {

// A PNG end found further away than this is not carved.
constexpr uint64_t kMaxPngBytes = 10000000;

// Numbers, names, writes and counts one measured image; returns how far the walk moves on.
// A write that fails keeps the number and the count: the gap shows in the folder.
uint64_t Accept(ImageKind kind, const uint8_t* p, uint64_t length, uint64_t remaining,
                const CString& folder, std::atomic<int32_t>& counter) {
  if (length > remaining) return 1;  // never write bytes outside the buffer
  const int32_t number = g_nImageIndex.fetch_add(1);
  SaveBytes(p, length, JoinPath(folder, MakeImageName(kind, number)));
  counter.fetch_add(1);
  return length == 0 ? 1 : length;  // a zero length still moves the walk on
}

// A PNG is verified before it is written and only then takes a number: the same numbers,
// files and counts as writing, verifying the file and deleting it on failure, without the
// round trip through the disk. A PNG whose file cannot be written gives its number back.
uint64_t AcceptPng(const uint8_t* p, uint64_t remaining, const CString& folder,
                   PngEndFinder& ends) {
  const uint8_t* const imageEnd = ends.MeasurePng(p, ClampToInt32(remaining));
  if (imageEnd == nullptr) return 1;
  const auto size = static_cast<uint64_t>(imageEnd - p);
  if (size > kMaxPngBytes) return 1;
  if (VerifyPngBytes(p, size) != 0) return 1;
  const int32_t number = g_nImageIndex.fetch_add(1);
  if (!SaveBytes(p, size, JoinPath(folder, MakeImageName(IMAGE_PNG, number)))) {
    GiveBackImageNumber(number);
    return 1;
  }
  g_nPngCount.fetch_add(1);
  return size;
}

constexpr uint8_t kJpegApp1 = 0xE1;

uint64_t CarveJpeg(const uint8_t* p, uint64_t remaining, const CString& folder) {
  if (p[3] == kJpegApp1) OutputDebugStringA("----------JPEG Exif format-------------\n");
  CxImage image;
  int32_t length = 0;
  int32_t width = 0;
  int32_t height = 0;
  if (!image.MeasureJpeg(p, ClampToInt32(remaining), length, width, height)) return 1;
  // The JPEG's stored size: what a user expects, whatever scale the measurement decoded at.
  DebugPrintf("w: %d, h: %d \n", width, height);
  return Accept(IMAGE_JPEG, p, static_cast<uint64_t>(length), remaining, folder, g_nJpgCount);
}

}  // namespace

void CarveBuffer(const uint8_t* data, uint64_t length, const CString& outputFolder) {
  const uint8_t* const end = data + length;
  const uint8_t* p = data;
  CPictureEx picture;  // serves every GIF candidate of the run
  picture.RememberWalks(data, end);
  PngEndFinder pngEnds;
  while ((p = FindSignatureLead(p, end)) < end) {
    const auto remaining = static_cast<uint64_t>(end - p);
    uint64_t advance = 1;
    switch (DetectImageKind(p, ClampToUint32(remaining))) {
      case IMAGE_JPEG:
        advance = CarveJpeg(p, remaining, outputFolder);
        break;
      case IMAGE_BMP: {
        uint32_t size = 0;
        int32_t width = 0;
        int32_t height = 0;
        if (MeasureBmp(p, ClampToInt32(remaining), size, width, height)) {
          advance = Accept(IMAGE_BMP, p, size, remaining, outputFolder, g_nBmpCount);
        }
        break;
      }
      case IMAGE_PNG:
        advance = AcceptPng(p, remaining, outputFolder, pngEnds);
        break;
      case IMAGE_GIF: {
        uint32_t size = 0;
        int32_t frames = 0;
        if (picture.MeasureGif(p, ClampToUint32(remaining), size, frames)) {
          advance = Accept(IMAGE_GIF, p, size, remaining, outputFolder, g_nGifCount);
        }
        break;
      }
      case IMAGE_NONE:
        break;
    }
    p += advance;
  }
}
