#include "carve/detect.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint8_t kJpegLead = 0xFF;
constexpr uint8_t kBmpLead = 'B';
constexpr uint8_t kPngLead = 0x89;
constexpr uint8_t kGifLead = 'G';
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kJpegSoi = 0xD8;
constexpr uint8_t kJpegApp0 = 0xE0;
constexpr uint8_t kJpegApp1 = 0xE1;
constexpr int kMinSignatureBytes = 8;

inline bool IsLead(uint8_t b) {
  return b == kJpegLead || b == kBmpLead || b == kPngLead || b == kGifLead;
}

}  // namespace

ImageKind DetectImageKind(const uint8_t* p, uint32_t remaining) {
  if (remaining < kMinSignatureBytes) return IMAGE_NONE;
  switch (p[0]) {
    case kJpegLead:
      if ((p[1] == kJpegSoi && p[2] == 0xFF) || p[3] == kJpegApp0 || p[3] == kJpegApp1) {
        return IMAGE_JPEG;
      }
      break;
    case kBmpLead:
      if (p[1] == 'M') return IMAGE_BMP;
      break;
    case kPngLead:
      if (std::memcmp(p + 1, kPngSignature + 1, 7) == 0) return IMAGE_PNG;
      break;
    case kGifLead:
      if (p[1] == 'I' && p[2] == 'F' && p[3] == '8' && (p[4] == '9' || p[4] == '7') &&
          p[5] == 'a') {
        return IMAGE_GIF;
      }
      break;
    default:
      break;
  }
  return IMAGE_NONE;
}

const uint8_t* FindSignatureLead(const uint8_t* from, const uint8_t* end) {
  if (end - from < kMinSignatureBytes) return end;
  const uint8_t* const last = end - (kMinSignatureBytes - 1);  // first position never tested
  const uint8_t* p = from;
#if defined(__SSE2__)
  const __m128i jpeg = _mm_set1_epi8(static_cast<char>(kJpegLead));
  const __m128i bmp = _mm_set1_epi8(static_cast<char>(kBmpLead));
  const __m128i png = _mm_set1_epi8(static_cast<char>(kPngLead));
  const __m128i gif = _mm_set1_epi8(static_cast<char>(kGifLead));
  while (last - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, jpeg), _mm_cmpeq_epi8(v, bmp)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, png), _mm_cmpeq_epi8(v, gif)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < last; ++p) {
    if (IsLead(*p)) return p;
  }
  return end;
}
