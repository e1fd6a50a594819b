#include "carve/detect.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr uint8_t kJpegLead = FormatFacts(IMAGE_JPEG)->lead;
constexpr uint8_t kBmpLead = FormatFacts(IMAGE_BMP)->lead;
constexpr uint8_t kPngLead = FormatFacts(IMAGE_PNG)->lead;
constexpr uint8_t kGifLead = FormatFacts(IMAGE_GIF)->lead;
constexpr uint8_t kWebpLead = FormatFacts(IMAGE_WEBP)->lead;
constexpr uint8_t kIconLead = FormatFacts(IMAGE_ICO)->lead;
static_assert(FormatFacts(IMAGE_CUR)->lead == kIconLead, "icons and cursors share a directory");
constexpr uint8_t kRiff[4] = {'R', 'I', 'F', 'F'};
// An icon directory: reserved 0, type 1 (icon) or 2 (cursor), a count of 1 to 255.
constexpr uint8_t kIconType = 1;
constexpr uint8_t kCursorType = 2;
constexpr uint8_t kTiffLead = FormatFacts(IMAGE_TIFF)->lead;  // "II*\0", BigTIFF "II+\0"
constexpr uint8_t kTiffBigEndianLead = 'M';                   // "MM\0*", BigTIFF "MM\0+"
static_assert((kTiffLead | 4) == kTiffBigEndianLead, "the vector tests take both leads at once");
constexpr uint8_t kHeifLead = FormatFacts(IMAGE_HEIC)->lead;  // an "ftyp" box of < 64 KiB
static_assert(kHeifLead == kIconLead, "one case takes icons and HEIF boxes");
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kJpegSoi = 0xD8;
constexpr uint8_t kJpegApp0 = 0xE0;
constexpr uint8_t kJpegApp1 = 0xE1;

// The vector tests' condition at one position (see below), for the positions no vector covers.
inline bool IsCandidate(const uint8_t* p) {
  switch (p[0]) {
    case kJpegLead:
      return p[1] == kJpegSoi || p[3] == kJpegApp0 || p[3] == kJpegApp1;
    case kBmpLead:
      return p[1] == 'M';
    case kPngLead:
      return p[1] == kPngSignature[1];
    case kGifLead:
      return p[1] == 'I';
    case kWebpLead:
      return p[1] == kRiff[1];
    case kTiffLead:
    case kTiffBigEndianLead:
      return p[1] == p[0] && (p[3] == 0 || (p[3] | 1) == '+');
    case kIconLead:  // and a HEIF's "ftyp" box
      return p[1] == 0 &&
             (((p[2] == kIconType || p[2] == kCursorType) && p[3] == 0) || p[4] == 'f');
    default:
      return false;
  }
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
    case kWebpLead:
      // The form type behind the size (WEBP) lies past the 8 bytes: the measurement checks it.
      if (std::memcmp(p, kRiff, 4) == 0) return IMAGE_WEBP;
      break;
    case kTiffLead:
      if (p[1] == 'I' && (p[2] == '*' || p[2] == '+') && p[3] == 0) return IMAGE_TIFF;
      break;
    case kTiffBigEndianLead:
      if (p[1] == 'M' && p[2] == 0 && (p[3] == '*' || p[3] == '+')) return IMAGE_TIFF;
      break;
    case kIconLead:
      // Counts above 255 are refused here: no writer makes them, and zeros are everywhere.
      if (p[1] == 0 && p[3] == 0 && p[4] != 0 && p[5] == 0) {
        if (p[2] == kIconType) return IMAGE_ICO;
        if (p[2] == kCursorType) return IMAGE_CUR;
      }
      // HEIC or AVIF: the brands behind decide which, if either.
      if (p[1] == 0 && std::memcmp(p + 4, "ftyp", 4) == 0) return IMAGE_HEIC;
      break;
    default:
      break;
  }
  return IMAGE_NONE;
}

namespace {

// Positions at which DetectImageKind may accept, tested two bytes (for a JPEG also the fourth,
// for an icon four) at a time, so that random data seldom stops the search: FF D8, or FF with
// E0/E1 three bytes on; "BM"; 89 "P"; "GI"; "RI"; "II" or "MM" with 0, '*' or '+' three bytes on
// (TIFF); 00 00 01|02 00 (icons); two zero bytes with 'f' four bytes on (HEIF's "ftyp"). Each
// function tests the positions [p, p + width) and needs the bytes up to p + width + 4. Few
// compares a vector: the search is what random and text data cost.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) inline __m256i Is(__m256i v, uint8_t b) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(b)));
}

__attribute__((target("avx2"))) uint32_t Candidates32(const uint8_t* p) {
  const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
  const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3));
  const __m256i app = _mm256_or_si256(v3, _mm256_set1_epi8(1));  // E0 and E1 alike
  const __m256i jpeg =
      _mm256_and_si256(Is(v0, kJpegLead), _mm256_or_si256(Is(v1, kJpegSoi), Is(app, kJpegApp1)));
  const __m256i bmp = _mm256_and_si256(Is(v0, kBmpLead), Is(v1, 'M'));
  const __m256i png = _mm256_and_si256(Is(v0, kPngLead), Is(v1, kPngSignature[1]));
  const __m256i gifOrWebp =
      _mm256_and_si256(_mm256_or_si256(Is(v0, kGifLead), Is(v0, kWebpLead)), Is(v1, 'I'));
  const __m256i v4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4));
  const __m256i same = _mm256_cmpeq_epi8(v0, v1);
  // 'I' and 'M' differ in one bit only, as '*' and '+' do.
  const __m256i tiff = _mm256_and_si256(
      _mm256_and_si256(same, Is(_mm256_or_si256(v0, _mm256_set1_epi8(4)), kTiffBigEndianLead)),
      _mm256_or_si256(Is(v3, 0), Is(_mm256_or_si256(v3, _mm256_set1_epi8(1)), '+')));
  // Icons (00 00 01|02 00) and HEIF boxes (00 00 with 'f' four bytes on) share their two zeros.
  const __m256i zeros = _mm256_and_si256(same, Is(v0, kIconLead));
  const __m256i iconOrHeif = _mm256_and_si256(
      zeros, _mm256_or_si256(_mm256_and_si256(Is(v3, 0), _mm256_or_si256(Is(v2, kIconType),
                                                                         Is(v2, kCursorType))),
                             Is(v4, 'f')));
  const __m256i any =
      _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(jpeg, bmp), _mm256_or_si256(png, gifOrWebp)),
                      _mm256_or_si256(tiff, iconOrHeif));
  return static_cast<uint32_t>(_mm256_movemask_epi8(any));
}

__attribute__((target("avx512bw"))) inline uint64_t Is(__m512i v, uint8_t b) {
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(b)));
}

__attribute__((target("avx512bw"))) uint64_t Candidates64(const uint8_t* p) {
  const __m512i v0 = _mm512_loadu_si512(p);
  const __m512i v1 = _mm512_loadu_si512(p + 1);
  const __m512i v2 = _mm512_loadu_si512(p + 2);
  const __m512i v3 = _mm512_loadu_si512(p + 3);
  const __m512i app = _mm512_or_si512(v3, _mm512_set1_epi8(1));  // E0 and E1 alike
  const uint64_t jpeg = Is(v0, kJpegLead) & (Is(v1, kJpegSoi) | Is(app, kJpegApp1));
  const uint64_t bmp = Is(v0, kBmpLead) & Is(v1, 'M');
  const uint64_t png = Is(v0, kPngLead) & Is(v1, kPngSignature[1]);
  const uint64_t gifOrWebp = (Is(v0, kGifLead) | Is(v0, kWebpLead)) & Is(v1, 'I');
  const __m512i v4 = _mm512_loadu_si512(p + 4);
  const uint64_t same = _mm512_cmpeq_epi8_mask(v0, v1);
  // 'I' and 'M' differ in one bit only, as '*' and '+' do.
  const uint64_t tiff = same & Is(_mm512_or_si512(v0, _mm512_set1_epi8(4)), kTiffBigEndianLead) &
                        (Is(v3, 0) | Is(_mm512_or_si512(v3, _mm512_set1_epi8(1)), '+'));
  // Icons (00 00 ?? 00, the third byte 1 or 2: one less than it, below 2) and HEIF boxes (00 00
  // with 'f' four bytes on) share their two zeros.
  const uint64_t zeros = same & Is(v0, kIconLead);
  const uint64_t icon =
      Is(v3, 0) & _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v2, _mm512_set1_epi8(kIconType)),
                                         _mm512_set1_epi8(kCursorType - kIconType + 1));
  return jpeg | bmp | png | gifOrWebp | tiff | (zeros & (icon | Is(v4, 'f')));
}

bool HaveAvx512() {
  static const bool have = __builtin_cpu_supports("avx512bw");
  return have;
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

#if defined(__SSE2__)
inline __m128i Is(__m128i v, uint8_t b) {
  return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(b)));
}

uint32_t Candidates16(const uint8_t* p) {
  const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
  const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3));
  const __m128i app = _mm_or_si128(v3, _mm_set1_epi8(1));  // E0 and E1 alike
  const __m128i jpeg =
      _mm_and_si128(Is(v0, kJpegLead), _mm_or_si128(Is(v1, kJpegSoi), Is(app, kJpegApp1)));
  const __m128i bmp = _mm_and_si128(Is(v0, kBmpLead), Is(v1, 'M'));
  const __m128i png = _mm_and_si128(Is(v0, kPngLead), Is(v1, kPngSignature[1]));
  const __m128i gifOrWebp =
      _mm_and_si128(_mm_or_si128(Is(v0, kGifLead), Is(v0, kWebpLead)), Is(v1, 'I'));
  const __m128i v4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
  const __m128i same = _mm_cmpeq_epi8(v0, v1);
  // 'I' and 'M' differ in one bit only, as '*' and '+' do.
  const __m128i tiff =
      _mm_and_si128(_mm_and_si128(same, Is(_mm_or_si128(v0, _mm_set1_epi8(4)), kTiffBigEndianLead)),
                    _mm_or_si128(Is(v3, 0), Is(_mm_or_si128(v3, _mm_set1_epi8(1)), '+')));
  // Icons (00 00 01|02 00) and HEIF boxes (00 00 with 'f' four bytes on) share their two zeros.
  const __m128i zeros = _mm_and_si128(same, Is(v0, kIconLead));
  const __m128i iconOrHeif = _mm_and_si128(
      zeros,
      _mm_or_si128(_mm_and_si128(Is(v3, 0), _mm_or_si128(Is(v2, kIconType), Is(v2, kCursorType))),
                   Is(v4, 'f')));
  const __m128i any =
      _mm_or_si128(_mm_or_si128(_mm_or_si128(jpeg, bmp), _mm_or_si128(png, gifOrWebp)),
                   _mm_or_si128(tiff, iconOrHeif));
  return static_cast<uint32_t>(_mm_movemask_epi8(any));
}
#endif

}  // namespace

const uint8_t* FindSignatureLeadWithin(const uint8_t* from, const uint8_t* end, int vectorBits) {
  if (end - from < kMinSignatureBytes) return end;
  const uint8_t* const last = end - (kMinSignatureBytes - 1);  // first position never tested
  const uint8_t* p = from;
  // A vector step reads up to 4 bytes past its positions; the last 7 bytes are never tested.
#if defined(__x86_64__) || defined(__i386__)
  if (vectorBits >= 512 && HaveAvx512()) {
    while (last - p >= 64) {
      if (const uint64_t mask = Candidates64(p)) return p + __builtin_ctzll(mask);
      p += 64;
    }
  }
  if (vectorBits >= 256 && HaveAvx2()) {
    while (last - p >= 32) {
      if (const uint32_t mask = Candidates32(p)) return p + __builtin_ctz(mask);
      p += 32;
    }
  }
#endif
#if defined(__SSE2__)
  while (vectorBits >= 128 && last - p >= 16) {
    if (const uint32_t mask = Candidates16(p)) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  for (; p < last; ++p) {
    if (IsCandidate(p)) return p;
  }
  return end;
}

const uint8_t* FindSignatureLead(const uint8_t* from, const uint8_t* end) {
  return FindSignatureLeadWithin(from, end, 512);
}
