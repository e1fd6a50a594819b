#include "carve/measure.h"

#include <algorithm>

#include "base/afx/debug_output.h"
#include "base/bytes/size_clamp.h"
#include "carve/bmp/measure_bmp.h"
#include "carve/decode_budget.h"
#include "carve/detect.h"
#include "carve/gif/picture_ex.h"
#include "carve/jpeg/cx_image.h"
#include "carve/png/measure_png.h"
#include "carve/png/verify_png.h"

MeasureMemo::MeasureMemo(const uint8_t* begin, const uint8_t* end, bool speculative)
    : m_pPicture(std::make_unique<CPictureEx>()),
      m_pPngEnds(std::make_unique<PngEndFinder>()),
      m_pGate(std::make_unique<BudgetGate>(speculative)) {
  m_pPicture->RememberWalks(begin, end);
}

MeasureMemo::~MeasureMemo() = default;

namespace {

Measurement Image(ImageKind kind, uint64_t length, int32_t width, int32_t height,
                  uint64_t remaining) {
  // A length past the buffer would make a caller write bytes it does not hold.
  if (length > remaining) return {};
  return {Verdict::kImage, kind, length, width, height};
}

constexpr uint8_t kJpegSoi = 0xD8;
constexpr uint8_t kJpegApp1 = 0xE1;

Measurement MeasureJpegAt(const uint8_t* p, uint64_t remaining, const MeasureRules& rules,
                          MeasureMemo* memo) {
  if (rules.traceExif && p[3] == kJpegApp1) {
    OutputDebugStringA("----------JPEG Exif format-------------\n");
  }
  CxImage image;
  if (memo != nullptr) image.SetDecodeGate(&memo->decodeGate());
  int32_t length = 0;
  int32_t width = 0;
  int32_t height = 0;
  if (!image.MeasureJpeg(p, ClampToInt32(remaining), length, width, height)) {
    if (image.WasNotAdmitted()) return {Verdict::kRetryAlone};
    return {};
  }
  return Image(IMAGE_JPEG, static_cast<uint64_t>(length), width, height, remaining);
}

Measurement MeasureBmpAt(const uint8_t* p, uint64_t remaining) {
  uint32_t length = 0;
  int32_t width = 0;
  int32_t height = 0;
  if (!MeasureBmp(p, ClampToInt32(remaining), length, width, height)) return {};
  return Image(IMAGE_BMP, length, width, height, remaining);
}

Measurement MeasurePngAt(const uint8_t* p, uint64_t remaining, const MeasureRules& rules,
                         MeasureMemo* memo) {
  const int32_t available = ClampToInt32(remaining);
  const uint8_t* const end =
      memo ? memo->pngEnds().MeasurePng(p, available) : MeasurePng(p, available);
  if (end == nullptr) return {};
  const auto length = static_cast<uint64_t>(end - p);
  if (length > rules.maxPngBytes) return {};
  if (rules.verifyPng && VerifyPngBytes(p, length) != 0) return {};
  return Image(IMAGE_PNG, length, 0, 0, remaining);
}

Measurement MeasureGifAt(const uint8_t* p, uint64_t remaining, MeasureMemo* memo) {
  CPictureEx fresh;
  CPictureEx& picture = memo ? memo->picture() : fresh;
  uint32_t length = 0;
  int32_t frames = 0;
  if (!picture.MeasureGif(p, ClampToUint32(remaining), length, frames)) return {};
  return Image(IMAGE_GIF, length, 0, 0, remaining);
}

}  // namespace

Measurement MeasureCandidate(const uint8_t* p, uint64_t remaining, const MeasureRules& rules,
                             MeasureMemo* memo) {
  switch (DetectImageKind(p, ClampToUint32(remaining))) {
    case IMAGE_JPEG:
      return MeasureJpegAt(p, remaining, rules, memo);
    case IMAGE_BMP:
      return MeasureBmpAt(p, remaining);
    case IMAGE_PNG:
      return MeasurePngAt(p, remaining, rules, memo);
    case IMAGE_GIF:
      return MeasureGifAt(p, remaining, memo);
    case IMAGE_NONE:
      break;
  }
  return {};
}

std::optional<Measurement> MeasureFromHead(const uint8_t* head, uint64_t held, uint64_t remaining) {
  // Whether head holds the first bytes of the candidate, or all of them where it has fewer.
  const auto holds = [&](int32_t bytes) {
    return held >= std::min(static_cast<uint64_t>(bytes), remaining);
  };
  if (!holds(kMinSignatureBytes)) return std::nullopt;
  switch (DetectImageKind(head, ClampToUint32(remaining))) {
    case IMAGE_NONE:
      return Measurement{};
    case IMAGE_BMP:
      if (!holds(kBmpHeadersBytes)) return std::nullopt;
      return MeasureBmpAt(head, remaining);
    case IMAGE_JPEG:
      // libjpeg refuses at its first marker anything that does not begin FF D8; with a debug
      // channel listening it says so there (and the Exif trace comes first).
      if (head[1] != kJpegSoi && !DebugOutputEnabled()) return Measurement{};
      return std::nullopt;
    case IMAGE_PNG:
    case IMAGE_GIF:
      break;
  }
  return std::nullopt;
}

void TraceMeasurement(const Measurement& m) {
  // The JPEG's stored size: what a user expects, whatever scale the measurement decoded at.
  if (m.verdict == Verdict::kImage && m.kind == IMAGE_JPEG) {
    DebugPrintf("w: %d, h: %d \n", m.width, m.height);
  }
}
