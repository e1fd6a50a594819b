#include "carve/carve_buffer.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/afx/debug_output.h"
#include "base/bytes/size_clamp.h"
#include "carve/bmp/measure_bmp.h"
#include "carve/counters.h"
#include "carve/detect.h"
#include "carve/gif/picture_ex.h"
#include "carve/jpeg/cx_image.h"
#include "carve/png/measure_png.h"
#include "carve/png/verify_png.h"
#include "output/file_writer.h"
#include "output/image_name.h"
#include "output/output_folder.h"

namespace {

// A PNG end found further away than this is not carved.
constexpr uint64_t kMaxPngBytes = 10000000;

struct Target {
  const OutputFolder& folder;
  CarveObserver* observer;
};

struct Written {
  bool ok = false;
  std::optional<int32_t> number;  // the last number taken
};

// Writes the image under the next number whose name is free: a name taken meanwhile (by
// another run, or a planted link) is passed over, never replaced.
Written WriteImage(ImageKind kind, const uint8_t* p, uint64_t length, const Target& target) {
  Written out;
  FileWriter writer(target.folder);
  int err = writer.Begin();
  if (err == 0) err = writer.Write(p, length);
  while (err == 0 || err == EEXIST) {
    out.number = TakeImageNumber();
    if (!out.number) {
      if (target.observer) {
        target.observer->ImageNotWritten("", NumbersUsedUpText(target.folder.path()));
      }
      return out;
    }
    err = writer.CommitNew(MakeImageName(kind, *out.number));
    if (err == 0) {
      out.ok = true;
      return out;
    }
  }
  if (!out.number) out.number = TakeImageNumber();  // the number the image would have had
  if (target.observer) {
    target.observer->ImageNotWritten(out.number ? MakeImageName(kind, *out.number) : CString(),
                                     std::strerror(err));
  }
  return out;
}

// Numbers, names, writes and counts one measured image; returns how far the walk moves on.
uint64_t Accept(ImageKind kind, const uint8_t* p, uint64_t length, uint64_t remaining,
                const Target& target, std::atomic<int32_t>& counter) {
  if (length > remaining) return 1;  // never write bytes outside the buffer
  if (length == 0) {
    // Nothing to write, yet measured: numbered and counted, and the walk still moves on.
    TakeImageNumber();
    counter.fetch_add(1);
    return 1;
  }
  if (WriteImage(kind, p, length, target).ok) counter.fetch_add(1);
  return length;
}

// A PNG is verified before it is written and only then takes a number: the same numbers,
// files and counts as writing, verifying the file and deleting it on failure, without the
// round trip through the disk. A PNG whose file cannot be written gives its number back.
uint64_t AcceptPng(const uint8_t* p, uint64_t remaining, const Target& target, PngEndFinder& ends) {
  const uint8_t* const imageEnd = ends.MeasurePng(p, ClampToInt32(remaining));
  if (imageEnd == nullptr) return 1;
  const auto size = static_cast<uint64_t>(imageEnd - p);
  if (size > kMaxPngBytes) return 1;
  if (VerifyPngBytes(p, size) != 0) return 1;
  const Written written = WriteImage(IMAGE_PNG, p, size, target);
  if (!written.ok) {
    if (written.number) GiveBackImageNumber(*written.number);
    return 1;
  }
  g_nPngCount.fetch_add(1);
  return size;
}

constexpr uint8_t kJpegApp1 = 0xE1;

uint64_t CarveJpeg(const uint8_t* p, uint64_t remaining, const Target& target) {
  if (p[3] == kJpegApp1) OutputDebugStringA("----------JPEG Exif format-------------\n");
  CxImage image;
  int32_t length = 0;
  int32_t width = 0;
  int32_t height = 0;
  if (!image.MeasureJpeg(p, ClampToInt32(remaining), length, width, height)) return 1;
  // The JPEG's stored size: what a user expects, whatever scale the measurement decoded at.
  DebugPrintf("w: %d, h: %d \n", width, height);
  return Accept(IMAGE_JPEG, p, static_cast<uint64_t>(length), remaining, target, g_nJpgCount);
}

}  // namespace

void CarveBuffer(const uint8_t* data, uint64_t length, const OutputFolder& folder,
                 CarveObserver* observer) {
  const Target target{folder, observer};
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
        advance = CarveJpeg(p, remaining, target);
        break;
      case IMAGE_BMP: {
        uint32_t size = 0;
        int32_t width = 0;
        int32_t height = 0;
        if (MeasureBmp(p, ClampToInt32(remaining), size, width, height)) {
          advance = Accept(IMAGE_BMP, p, size, remaining, target, g_nBmpCount);
        }
        break;
      }
      case IMAGE_PNG:
        advance = AcceptPng(p, remaining, target, pngEnds);
        break;
      case IMAGE_GIF: {
        uint32_t size = 0;
        int32_t frames = 0;
        if (picture.MeasureGif(p, ClampToUint32(remaining), size, frames)) {
          advance = Accept(IMAGE_GIF, p, size, remaining, target, g_nGifCount);
        }
        break;
      }
      case IMAGE_NONE:
        break;
    }
    p += advance;
  }
}

void CarveBuffer(const uint8_t* data, uint64_t length, const CString& outputFolder) {
  OutputFolder folder;
  folder.Open(outputFolder, nullptr);  // when it cannot be, every write fails on its own
  CarveBuffer(data, length, folder, nullptr);
}
