/*
 * Measures a candidate image at a position in a buffer. It detects the kind from the first bytes,
 * checks that the rule set carves that kind, and dispatches through a per-kind table to a
 * measurer. The result is a Measurement holding the verdict, kind, length, width and height, or a
 * refusal reason. MeasureMemo keeps per-buffer state that the calls of one walk share: the GIF
 * picture, PNG end finders, the decode gate, the TIFF and HEIF memos, run-length and WebP chain
 * memos, and the cache of icon PNG verdicts. MeasureFromHead lets a caller refuse or accept from
 * the first bytes alone before it reads the rest, and MeasureCandidate does the full measurement.
 * Each format's refusal enum is folded into one Refusal, which RefusalText names and
 * HeaderWasSound sorts into failures that came before or after a sound header.
 */
#include "carve/measure.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <variant>

#include "base/afx/debug_output.h"
#include "base/bytes/byte_reader.h"
#include "base/bytes/size_clamp.h"
#include "carve/bmp/measure_bmp.h"
#include "carve/decode_budget.h"
#include "carve/detect.h"
#include "carve/gif/picture_ex.h"
#include "carve/heif/measure_heif.h"
#include "carve/ico/measure_ico.h"
#include "carve/jpeg/cx_image.h"
#include "carve/png/measure_png.h"
#include "carve/png/verify_png.h"
#include "carve/tiff/measure_tiff.h"
#include "carve/webp/measure_webp.h"

// The PNG images that icon directories of one buffer name, measured (by where they start and
// end): a run of directories naming one PNG decodes it once. Kept for a bounded number of
// images, forgotten all at once beyond it.
struct IconPngVerdicts {
  // When measured already holds this many entries, the whole map is cleared before the next
  // insert, so the cache never holds more than 4096 verdicts.
  static constexpr size_t kMaxImages = 4096;
  // The rules are part of the key because MeasurePngTo's result depends on set, verifyPng and
  // maxPngBytes. The same bytes measured under other rules get a separate entry.
  struct Key {
    // The image's address in memory, not its offset in the buffer.
    uintptr_t at;
    uint64_t length;
    RuleSet set;  // the rules it was measured under
    bool verify;
    uint64_t maxBytes;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    // Only address and length feed the hash. Keys that differ only in their rules share a bucket
    // and are told apart by operator==.
    size_t operator()(const Key& key) const {
      return std::hash<uint64_t>()(key.at * 0x9E3779B97F4A7C15ull ^ key.length);
    }
  };
  // Kept apart from MeasureMemo's pngEnds, which MeasurePngAt uses for the walk's own candidates.
  PngEndFinder ends;  // the images' own, apart from the walk's
  std::unordered_map<Key, Measurement, KeyHash> measured;
  // Counts the misses whose verdict was stored, and IconPngsVerified reports it. Cache hits and
  // resource failures (retry-alone or out of memory) are not counted.
  uint64_t verified = 0;
};

namespace {

// Run-length codes are 2 bytes and more, RIFF chunks 8: lines 256 and 512 bytes apart keep a
// step to a bound at most 128 or 64 codes long.
constexpr unsigned kRleLineShift = 8;

}  // namespace

// Each memo part is allocated once per buffer. speculative only configures the BudgetGate.
MeasureMemo::MeasureMemo(const InputView& bytes, bool speculative)
    : m_bytes(bytes),
      m_pPicture(std::make_unique<CPictureEx>()),
      m_pPngEnds(std::make_unique<PngEndFinder>()),
      m_pGate(std::make_unique<BudgetGate>(speculative)),
      m_pTiff(std::make_unique<TiffMemo>()),
      m_pHeif(std::make_unique<HeifMemo>()),
      m_pRle8(std::make_unique<ChainMemo>(kRleLineShift)),
      m_pRle4(std::make_unique<ChainMemo>(kRleLineShift)),
      m_pWebp(std::make_unique<WebpWalkMemo>()),
      m_pIconPngs(std::make_unique<IconPngVerdicts>()) {
  // Gives the picture the buffer's full range before any GIF is measured through memo->picture().
  m_pPicture->RememberWalks(bytes.data, bytes.data + bytes.size);
}

// Returns p's offset only when p lies inside the memo's buffer and remaining reaches exactly to
// its end. For a 1000-byte buffer at B, p = B+200 with remaining 800 gives 200, but remaining 500
// gives nothing. Callers then fall back to walks that use no memo.
std::optional<uint64_t> MeasureMemo::OffsetOf(const uint8_t* p, uint64_t remaining) const {
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto begin = reinterpret_cast<uintptr_t>(m_bytes.data);
  // at >= begin is tested before at - begin, so the unsigned subtraction cannot wrap, and the size
  // bound comes before m_bytes.size - (at - begin) for the same reason.
  if (at < begin || at - begin > m_bytes.size || m_bytes.size - (at - begin) != remaining) {
    return std::nullopt;
  }
  return at - begin;
}

// Unlike OffsetOf, this accepts a range that stops short of the buffer's end. For a 1000-byte
// buffer at B, p = B+200 with remaining 500 becomes Part(200, 500). A range outside the buffer
// becomes a plain memory view.
InputView MeasureMemo::BytesAt(const uint8_t* p, uint64_t remaining) const {
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto begin = reinterpret_cast<uintptr_t>(m_bytes.data);
  // Written as remaining <= size - offset rather than offset + remaining <= size, so a huge
  // remaining cannot overflow the sum.
  if (at >= begin && at - begin <= m_bytes.size && remaining <= m_bytes.size - (at - begin)) {
    return m_bytes.Part(at - begin, remaining);
  }
  return InputView::Memory(p, remaining);
}

MeasureMemo::~MeasureMemo() = default;

uint64_t MeasureMemo::IconPngsVerified() const {
  return m_pIconPngs->verified;
}

namespace {

// Every field but reason keeps Measurement's defaults.
Measurement Refused(Refusal reason) {
  Measurement m;
  m.reason = reason;
  return m;
}

Measurement Image(ImageKind kind, uint64_t length, int32_t width, int32_t height,
                  uint64_t remaining) {
  // A length past the buffer would make a caller write bytes it does not hold.
  if (length > remaining) return Refused(Refusal::kLengthPastEnd);
  // Aggregate order: verdict, kind, length, width, height.
  return {Verdict::kImage, kind, length, width, height};
}

constexpr uint8_t kJpegSoi = 0xD8;
constexpr uint8_t kJpegApp1 = 0xE1;

Measurement MeasureJpegAt(const uint8_t* p, uint64_t remaining, const MeasureRules& rules,
                          MeasureMemo* memo) {
  // p[3] is the marker byte after FF D8 FF, so the trace fires only for a candidate whose first
  // segment is APP1.
  if (rules.traceExif && p[3] == kJpegApp1) {
    OutputDebugStringA("----------JPEG Exif format-------------\n");
  }
  CxImage image;
  // Sharing the memo's gate means this decode's memory is admitted against the other decodes of
  // the walk, as WebP's is.
  if (memo != nullptr) image.SetDecodeGate(&memo->decodeGate());
  int32_t length = 0;
  int32_t width = 0;
  int32_t height = 0;
  JpegRefusal why = JpegRefusal::kNone;
  const InputView bytes =
      memo != nullptr ? memo->BytesAt(p, remaining) : InputView::Memory(p, remaining);
  if (!image.MeasureJpeg(bytes, length, width, height, &why)) {
    Measurement m = Refused(ToRefusal(why));
    // When the gate refused the decode's memory, the verdict becomes kRetryAlone so the caller can
    // retry later; the reason still carries the mapped refusal.
    if (image.WasNotAdmitted()) m.verdict = Verdict::kRetryAlone;
    return m;
  }
  // The decoder's int32 length is widened, then bounded by remaining in Image.
  return Image(IMAGE_JPEG, static_cast<uint64_t>(length), width, height, remaining);
}

Measurement MeasureBmpAt(const uint8_t* p, uint64_t remaining) {
  uint32_t length = 0;
  int32_t width = 0;
  int32_t height = 0;
  BmpRefusal why = BmpRefusal::kNone;
  // A remaining above the int32 range is clamped, so the BMP measurer never sees bytes beyond that
  // bound.
  if (!MeasureBmp(p, ClampToInt32(remaining), length, width, height, &why)) {
    return Refused(ToRefusal(why));
  }
  return Image(IMAGE_BMP, length, width, height, remaining);
}

Measurement MeasurePngTo(const uint8_t* p, uint64_t length, uint64_t remaining,
                         const MeasureRules& rules);

Measurement MeasurePngAt(const uint8_t* p, uint64_t remaining, const MeasureRules& rules,
                         MeasureMemo* memo) {
  const int32_t available = ClampToInt32(remaining);
  PngRefusal why = PngRefusal::kNone;
  // The memo's finder can reuse the walk's earlier scans; without a memo, a one-off scan is used.
  const uint8_t* const end =
      memo ? memo->pngEnds().MeasurePng(p, available, &why) : MeasurePng(p, available, &why);
  if (end == nullptr) return Refused(ToRefusal(why));
  // end - p is the length the end finder reports, which MeasurePngTo then bounds and verifies.
  return MeasurePngTo(p, static_cast<uint64_t>(end - p), remaining, rules);
}

// An icon's PNG image: as MeasurePngAt, each image measured once for all the directories of
// the walk that name it.
Measurement MeasureIconPngAt(const uint8_t* p, uint64_t remaining, const MeasureRules& rules,
                             MeasureMemo* memo) {
  // With a debug channel listening, each decode says its own texts, as without the memo.
  if (memo == nullptr || DebugOutputEnabled()) return MeasurePngAt(p, remaining, rules, nullptr);
  IconPngVerdicts& verdicts = memo->iconPngs();
  PngRefusal why = PngRefusal::kNone;
  const uint8_t* const end = verdicts.ends.MeasurePng(p, ClampToInt32(remaining), &why);
  if (end == nullptr) return Refused(ToRefusal(why));
  // Two directory entries naming the PNG at the same address, with the same end and rules, build
  // equal keys.
  const IconPngVerdicts::Key key{reinterpret_cast<uintptr_t>(p), static_cast<uint64_t>(end - p),
                                 rules.set, rules.verifyPng, rules.maxPngBytes};
  if (const auto it = verdicts.measured.find(key); it != verdicts.measured.end()) {
    // A hit returns the stored Measurement as is, without verifying again.
    return it->second;
  }
  const Measurement m = MeasurePngTo(p, key.length, remaining, rules);
  // What this process lacked (memory beside other decodes, or at all) is no verdict on the image.
  if (m.verdict == Verdict::kRetryAlone || m.verdict == Verdict::kOutOfMemory ||
      m.reason == Refusal::kOutOfMemory) {
    return m;
  }
  // Only verdicts about the image itself reach the count and the cache.
  ++verdicts.verified;
  // For example, with 4096 stored entries the 4097th distinct image empties the map, and the map
  // then holds just that image.
  if (verdicts.measured.size() >= IconPngVerdicts::kMaxImages) verdicts.measured.clear();
  verdicts.measured.emplace(key, m);
  return m;
}

// The PNG at p whose end is length bytes on: the carving rules, then verification.
Measurement MeasurePngTo(const uint8_t* p, uint64_t length, uint64_t remaining,
                         const MeasureRules& rules) {
  PngRefusal why = PngRefusal::kNone;
  // The size bound is checked before verification, so an oversized PNG is never decoded.
  if (length > rules.maxPngBytes) return Refused(Refusal::kPngTooLarge);
  // A nonzero return from VerifyPngBytes means failure, with why filled in. When verifyPng is off,
  // only the size bound applies.
  if (rules.verifyPng && VerifyPngBytes(p, length, &why, rules.set) != 0) {
    return Refused(ToRefusal(why));
  }
  int32_t width = 0;
  int32_t height = 0;
  ReadPngSize(p, length, width, height);
  return Image(IMAGE_PNG, length, width, height, remaining);
}

// A bitmap's JPEG or PNG pixel data, measured as the carving loop measures such an image (the
// PNG without the walk's memo, which follows the walk's own positions), within the bitmap's
// limit: where it ends, or nothing.
std::variant<uint64_t, Measurement> EmbeddedEnd(const uint8_t* p, const BmpLayout& layout,
                                                const MeasureRules& rules, MeasureMemo* memo) {
  // A copy, so the caller's rules are not changed.
  MeasureRules inner = rules;
  inner.traceExif = false;  // no APP1 candidate of the walk's
  const uint8_t* pixels = p + layout.pixelOffset;
  // room is the span from the pixel data to the lesser of the bitmap's limit and remaining. With
  // limit 10000, remaining 8000 and pixelOffset 54, it is 7946.
  const uint64_t room = std::min(layout.limit, layout.remaining) - layout.pixelOffset;
  const bool jpeg = layout.pixels == BmpPixels::kJpeg;
  const ImageKind kind =
      room >= kMinSignatureBytes ? DetectImageKind(pixels, ClampToUint32(room)) : IMAGE_NONE;
  // The compression field and the bytes must agree: JPEG pixels must detect as JPEG and PNG pixels
  // as PNG.
  if (kind != (jpeg ? IMAGE_JPEG : IMAGE_PNG)) return Refused(Refusal::kBmpEmbeddedNotAnImage);
  const Measurement m =
      jpeg ? MeasureJpegAt(pixels, room, inner, memo) : MeasurePngAt(pixels, room, inner, nullptr);
  // Resource failures pass up unchanged, so the bitmap is retried rather than judged; any other
  // failure makes the embedded data not an image.
  if (m.verdict == Verdict::kRetryAlone || m.reason == Refusal::kOutOfMemory) return m;
  if (m.verdict != Verdict::kImage) return Refused(Refusal::kBmpEmbeddedNotAnImage);
  // The end is relative to the bitmap's start. A pixelOffset of 54 and an embedded length of 3000
  // give 3054.
  return layout.pixelOffset + m.length;
}

// The complete rules: the headers decide most candidates; run-length data is walked to its end,
// JPEG and PNG pixel data measured by their own measurers.
Measurement MeasureBmpCompleteAt(const uint8_t* p, uint64_t remaining, const MeasureRules& rules,
                                 MeasureMemo* memo) {
  BmpLayout layout;
  BmpRefusal why = BmpRefusal::kNone;
  if (!ReadBmpLayout(p, remaining, layout, &why)) return Refused(ToRefusal(why));
  // Uncompressed rows end where the layout computed; only the other encodings replace this.
  uint64_t pixelEnd = layout.rowsEnd;
  switch (layout.pixels) {
    case BmpPixels::kRows:
      break;
    case BmpPixels::kRle8:
    case BmpPixels::kRle4: {
      // With a memo, and with p reaching the buffer's end, a chain memo per bit depth (RLE4 or
      // RLE8) lets overlapping candidates reuse each other's steps. Otherwise the run-length data
      // is walked from scratch.
      const std::optional<uint64_t> offset =
          memo != nullptr ? memo->OffsetOf(p, remaining) : std::nullopt;
      uint64_t steps = 0;
      const auto end = offset
                           ? FindBmpRleEnd(p, layout, *offset,
                                           memo->rleWalks(layout.pixels == BmpPixels::kRle4), steps)
                           : FindBmpRleEnd(p, layout);
      if (!end) return Refused(Refusal::kBmpRleNoEnd);
      pixelEnd = *end;
      break;
    }
    case BmpPixels::kJpeg:
    case BmpPixels::kPng: {
      const auto end = EmbeddedEnd(p, layout, rules, memo);
      // The Measurement alternative carries a refusal or a retry straight to the caller. The
      // uint64_t alternative is the pixel end.
      if (const auto* m = std::get_if<Measurement>(&end)) return *m;
      pixelEnd = std::get<uint64_t>(end);
      break;
    }
  }
  uint64_t length = 0;
  // PlaceBmpPixels turns the pixel end into the bitmap's length, or refuses.
  if (!PlaceBmpPixels(layout, pixelEnd, length, &why)) return Refused(ToRefusal(why));
  return Image(IMAGE_BMP, length, layout.width, layout.height, remaining);
}

Measurement MeasureGifAt(const uint8_t* p, uint64_t remaining, MeasureMemo* memo) {
  CPictureEx fresh;
  // Without a memo a fresh picture serves just this call; with one, the shared picture given the
  // buffer's range at construction is used.
  CPictureEx& picture = memo ? memo->picture() : fresh;
  uint32_t length = 0;
  int32_t frames = 0;
  GifRefusal why = GifRefusal::kNone;
  if (!picture.MeasureGif(p, ClampToUint32(remaining), length, frames, &why)) {
    return Refused(ToRefusal(why));
  }
  int32_t width = 0;
  int32_t height = 0;
  // The screen size is read only after the measurement has bounded the GIF to length bytes.
  ReadGifScreenSize(p, length, width, height);
  return Image(IMAGE_GIF, length, width, height, remaining);
}

// A WebP: the RIFF size, the chunk walk, then libwebp over the bytes, its decode memory
// admitted like a JPEG's.
Measurement MeasureWebpAt(const uint8_t* p, uint64_t remaining, const MeasureRules&,
                          MeasureMemo* memo) {
  uint64_t length = 0;
  WebpRefusal why = WebpRefusal::kNone;
  // The RIFF header gives length. A malformed header or form is refused before any chunk is read.
  if (!ReadWebpHead(p, remaining, length, &why)) return Refused(ToRefusal(why));
  const std::optional<uint64_t> offset =
      memo != nullptr ? memo->OffsetOf(p, remaining) : std::nullopt;
  uint64_t steps = 0;
  const bool walked =
      offset ? WalkWebpChunks(p, length, *offset, remaining, memo->webpWalks(), steps, &why)
             : WalkWebpChunks(p, length, &why);
  if (!walked) return Refused(ToRefusal(why));
  int32_t width = 0;
  int32_t height = 0;
  // A canvas that cannot be read counts as a decode error, without calling libwebp.
  if (!ReadWebpCanvas(p, length, width, height)) return Refused(Refusal::kWebpDecodeError);
  const uint64_t bytes = WebpDecodeBytes(width, height);
  DecodeGate* gate = memo != nullptr ? &memo->decodeGate() : nullptr;
  // Memory is admitted before libwebp runs and left right after, so the gate holds it only during
  // the decode. Without a memo there is no gate and nothing to admit.
  if (gate != nullptr && !gate->Admit(bytes)) {
    Measurement m = Refused(Refusal::kWebpNotAdmitted);
    // As for JPEG, refused admission asks for a retry when fewer decodes compete.
    m.verdict = Verdict::kRetryAlone;
    return m;
  }
  const bool verified = VerifyWebp(p, length, &why);
  // Leave is called whether verification passed or failed, balancing the Admit above.
  if (gate != nullptr) gate->Leave(bytes);
  if (!verified) return Refused(ToRefusal(why));
  return Image(IMAGE_WEBP, length, width, height, remaining);
}

// An icon's bitmap image: its width and colour rows' height, or nothing.
std::optional<std::pair<int32_t, int32_t>> IconBitmapSize(const uint8_t* image, uint32_t size) {
  // The bitmap's info header decides; anything ReadIconBitmap rejects yields nothing.
  const std::optional<IconBitmap> bitmap = ReadIconBitmap(image, size);
  if (!bitmap) return std::nullopt;
  return std::make_pair(bitmap->layout.width, bitmap->layout.height);
}

// Each image of an icon or cursor file is a PNG its measurement accepts whole inside the image,
// or a bitmap: the width and height of the largest, or nothing (outOfMemory set where a PNG's
// measurement ran out of memory, which says nothing of the icon).
std::optional<std::pair<int32_t, int32_t>> IconImagesSize(const uint8_t* p,
                                                          const IconDirectory& directory,
                                                          const MeasureRules& rules,
                                                          MeasureMemo* memo, bool& outOfMemory) {
  MeasureRules inner = rules;
  inner.traceExif = false;
  std::pair<int32_t, int32_t> largest{0, 0};
  // One image that is neither an accepted PNG nor a readable bitmap makes the whole directory
  // fail.
  for (int i = 0; i < directory.count; ++i) {
    const uint8_t* image = p + directory.images[i].offset;
    const uint32_t size = directory.images[i].size;
    std::optional<std::pair<int32_t, int32_t>> found;
    // The image is detected within its own declared size, and a PNG goes through the per-buffer
    // verdict cache.
    if (DetectImageKind(image, size) == IMAGE_PNG) {
      const Measurement m = MeasureIconPngAt(image, size, inner, memo);
      if (m.verdict == Verdict::kImage) found = std::make_pair(m.width, m.height);
      // Checked after found, so running out of memory aborts the loop even though it does not
      // count against the icon.
      if (m.reason == Refusal::kOutOfMemory) {
        outOfMemory = true;
        return std::nullopt;
      }
    } else {
      found = IconBitmapSize(image, size);
    }
    if (!found) return std::nullopt;
    // Compares areas in int64_t so int32 products cannot overflow. 256x256 (65536) replaces 48x48
    // (2304), and on equal areas the earlier image stays.
    if (int64_t{found->first} * found->second > int64_t{largest.first} * largest.second) {
      largest = *found;
    }
  }
  return largest;
}

// Icons and cursors share their directory; the type field says which (the detector has seen it).
ImageKind IconKind(const uint8_t* p) {
  // Offset 2 holds the directory's type: 2 means cursor, and any other value is treated as an
  // icon.
  return p[2] == 2 ? IMAGE_CUR : IMAGE_ICO;
}

Measurement MeasureIconAt(const uint8_t* p, uint64_t remaining, const MeasureRules& rules,
                          MeasureMemo* memo) {
  IconDirectory directory;
  IconRefusal why = IconRefusal::kNone;
  // The whole candidate is available here, so remaining serves as both the bytes held and the
  // candidate's extent; IconFromHead passes only what it holds.
  if (!ReadIconDirectory(p, remaining, remaining, directory, &why)) return Refused(ToRefusal(why));
  bool outOfMemory = false;
  const auto size = IconImagesSize(p, directory, rules, memo, outOfMemory);
  // Tested before size, so a memory failure is not reported as an image that isn't one.
  if (outOfMemory) return Refused(Refusal::kOutOfMemory);
  if (!size) return Refused(Refusal::kIconImageNotAnImage);
  // The icon's length is where its directory's images end.
  return Image(IconKind(p), directory.end, size->first, size->second, remaining);
}

Measurement MeasureTiffAt(const uint8_t* p, uint64_t remaining, const MeasureRules&,
                          MeasureMemo* memo) {
  TiffShape shape;
  TiffRefusal why = TiffRefusal::kNone;
  // The TIFF memo is shared only when a walk memo exists.
  if (!MeasureTiff(p, remaining, shape, &why, memo != nullptr ? &memo->tiff() : nullptr)) {
    return Refused(ToRefusal(why));
  }
  return Image(shape.kind, shape.length, shape.width, shape.height, remaining);
}

Measurement MeasureHeifAt(const uint8_t* p, uint64_t remaining, const MeasureRules&,
                          MeasureMemo* memo) {
  HeifShape shape;
  HeifRefusal why = HeifRefusal::kNone;
  // The HEIF memo is passed on the same terms as TIFF's.
  if (!MeasureHeif(p, remaining, shape, &why, memo != nullptr ? &memo->heif() : nullptr)) {
    return Refused(ToRefusal(why));
  }
  return Image(shape.kind, shape.length, shape.width, shape.height, remaining);
}

}  // namespace

// Each ToRefusal maps one format's refusal onto the shared Refusal. kNone, and any value outside
// the switch, yield Refusal::kNone.
Refusal ToRefusal(BmpRefusal why) {
  switch (why) {
    case BmpRefusal::kNone:
      break;
    case BmpRefusal::kShortFileHeader:
      return Refusal::kBmpShortFileHeader;
    case BmpRefusal::kFileSize:
      return Refusal::kBmpFileSize;
    case BmpRefusal::kPixelOffset:
      return Refusal::kBmpPixelOffset;
    case BmpRefusal::kShortInfoHeader:
      return Refusal::kBmpShortInfoHeader;
    case BmpRefusal::kBitDepth:
      return Refusal::kBmpBitDepth;
    case BmpRefusal::kInfoHeaderSize:
      return Refusal::kBmpInfoHeaderSize;
    case BmpRefusal::kPlanes:
      return Refusal::kBmpPlanes;
    case BmpRefusal::kPixelsPastFileSize:
      return Refusal::kBmpPixelsPastFileSize;
    case BmpRefusal::kHeaderKind:
      return Refusal::kBmpHeaderKind;
    case BmpRefusal::kEncoding:
      return Refusal::kBmpEncoding;
    case BmpRefusal::kDimensions:
      return Refusal::kBmpDimensions;
    case BmpRefusal::kPixelOffsetInHeaders:
      return Refusal::kBmpPixelOffsetInHeaders;
    case BmpRefusal::kPixelsPastEnd:
      return Refusal::kBmpPixelsPastEnd;
    case BmpRefusal::kRleNoEnd:
      return Refusal::kBmpRleNoEnd;
    case BmpRefusal::kEmbeddedNotAnImage:
      return Refusal::kBmpEmbeddedNotAnImage;
  }
  return Refusal::kNone;
}

// A PNG memory failure becomes the shared kOutOfMemory, which MeasureCandidate turns into
// Verdict::kOutOfMemory.
Refusal ToRefusal(PngRefusal why) {
  switch (why) {
    case PngRefusal::kNone:
      break;
    case PngRefusal::kNoEnd:
      return Refusal::kPngNoEnd;
    case PngRefusal::kEndPastBytes:
      return Refusal::kPngEndPastBytes;
    case PngRefusal::kNoSignature:
      return Refusal::kPngNoSignature;
    case PngRefusal::kDecodeError:
      return Refusal::kPngDecodeError;
    case PngRefusal::kTooLargeToVerify:
      return Refusal::kPngTooLargeToVerify;
    case PngRefusal::kColourType:
      return Refusal::kPngColourType;
    case PngRefusal::kOutOfMemory:
      return Refusal::kOutOfMemory;
  }
  return Refusal::kNone;
}

// JPEG's kNotAdmitted keeps its own reason; the retry verdict is set in MeasureJpegAt, not here.
Refusal ToRefusal(JpegRefusal why) {
  switch (why) {
    case JpegRefusal::kNone:
      break;
    case JpegRefusal::kNoSoi:
      return Refusal::kJpegNoSoi;
    case JpegRefusal::kNoImage:
      return Refusal::kJpegNoImage;
    case JpegRefusal::kDecodeError:
      return Refusal::kJpegDecodeError;
    case JpegRefusal::kTooManyScans:
      return Refusal::kJpegTooManyScans;
    case JpegRefusal::kTooLarge:
      return Refusal::kJpegTooLarge;
    case JpegRefusal::kNotAdmitted:
      return Refusal::kJpegNotAdmitted;
    case JpegRefusal::kLengthOutside:
      return Refusal::kJpegLengthOutside;
    case JpegRefusal::kOutOfMemory:
      return Refusal::kOutOfMemory;
  }
  return Refusal::kNone;
}

// GIF has no memory refusal to map.
Refusal ToRefusal(GifRefusal why) {
  switch (why) {
    case GifRefusal::kNone:
      break;
    case GifRefusal::kShortScreen:
      return Refusal::kGifShortScreen;
    case GifRefusal::kVersion:
      return Refusal::kGifVersion;
    case GifRefusal::kTrailerFirst:
      return Refusal::kGifTrailerFirst;
    case GifRefusal::kUnknownBlock:
      return Refusal::kGifUnknownBlock;
    case GifRefusal::kTruncated:
      return Refusal::kGifTruncated;
  }
  return Refusal::kNone;
}

// As for JPEG, kNotAdmitted keeps its own reason, and MeasureWebpAt sets the retry verdict.
Refusal ToRefusal(WebpRefusal why) {
  switch (why) {
    case WebpRefusal::kNone:
      break;
    case WebpRefusal::kShortHeader:
      return Refusal::kWebpShortHeader;
    case WebpRefusal::kNotWebp:
      return Refusal::kWebpNotWebp;
    case WebpRefusal::kRiffSize:
      return Refusal::kWebpRiffSize;
    case WebpRefusal::kPastEnd:
      return Refusal::kWebpPastEnd;
    case WebpRefusal::kFirstChunk:
      return Refusal::kWebpFirstChunk;
    case WebpRefusal::kChunkWalk:
      return Refusal::kWebpChunkWalk;
    case WebpRefusal::kDecodeError:
      return Refusal::kWebpDecodeError;
    case WebpRefusal::kNotAdmitted:
      return Refusal::kWebpNotAdmitted;
    case WebpRefusal::kOutOfMemory:
      return Refusal::kOutOfMemory;
  }
  return Refusal::kNone;
}

// libtiff failures and memory failures are kept apart: only kOutOfMemory reaches the shared
// out-of-memory reason.
Refusal ToRefusal(TiffRefusal why) {
  switch (why) {
    case TiffRefusal::kNone:
      break;
    case TiffRefusal::kHeader:
      return Refusal::kTiffHeader;
    case TiffRefusal::kIfdPastEnd:
      return Refusal::kTiffIfdPastEnd;
    case TiffRefusal::kTooManyIfds:
      return Refusal::kTiffTooManyIfds;
    case TiffRefusal::kValuePastEnd:
      return Refusal::kTiffValuePastEnd;
    case TiffRefusal::kDataPastEnd:
      return Refusal::kTiffDataPastEnd;
    case TiffRefusal::kStripsUnpaired:
      return Refusal::kTiffStripsUnpaired;
    case TiffRefusal::kLibtiff:
      return Refusal::kTiffLibtiff;
    case TiffRefusal::kEmptyIfd:
      return Refusal::kTiffEmptyIfd;
    case TiffRefusal::kOutOfMemory:
      return Refusal::kOutOfMemory;
  }
  return Refusal::kNone;
}

// The icon refusals carry no memory failure; that comes through IconImagesSize's flag instead.
Refusal ToRefusal(IconRefusal why) {
  switch (why) {
    case IconRefusal::kNone:
      break;
    case IconRefusal::kShortDirectory:
      return Refusal::kIconShortDirectory;
    case IconRefusal::kType:
      return Refusal::kIconType;
    case IconRefusal::kEntry:
      return Refusal::kIconEntry;
    case IconRefusal::kImageSize:
      return Refusal::kIconImageSize;
    case IconRefusal::kImageOffset:
      return Refusal::kIconImageOffset;
    case IconRefusal::kImagePastEnd:
      return Refusal::kIconImagePastEnd;
    case IconRefusal::kImagesOverlap:
      return Refusal::kIconImagesOverlap;
    case IconRefusal::kImageNotAnImage:
      return Refusal::kIconImageNotAnImage;
  }
  return Refusal::kNone;
}

// libheif's own failures are kept apart from memory failures.
Refusal ToRefusal(HeifRefusal why) {
  switch (why) {
    case HeifRefusal::kNone:
      break;
    case HeifRefusal::kFileType:
      return Refusal::kHeifFileType;
    case HeifRefusal::kBoxPastEnd:
      return Refusal::kHeifBoxPastEnd;
    case HeifRefusal::kNoMeta:
      return Refusal::kHeifNoMeta;
    case HeifRefusal::kItemLocations:
      return Refusal::kHeifItemLocations;
    case HeifRefusal::kTooMany:
      return Refusal::kHeifTooMany;
    case HeifRefusal::kLibheif:
      return Refusal::kHeifLibheif;
    case HeifRefusal::kOutOfMemory:
      return Refusal::kOutOfMemory;
  }
  return Refusal::kNone;
}

namespace {

// What the first bytes of each kind decide alone (held of them), or nothing where the
// measurement reads further.
std::optional<Measurement> BmpFromHead(const uint8_t* head, uint64_t held, uint64_t remaining,
                                       RuleSet set) {
  // The dialog rules measure from the fixed headers alone, so holding them decides everything.
  if (set == RuleSet::kDialog) {
    // The min with remaining means a candidate shorter than the headers is decided once all of its
    // bytes are held.
    if (held < std::min(static_cast<uint64_t>(kBmpHeadersBytes), remaining)) return std::nullopt;
    return MeasureBmpAt(head, remaining);
  }
  if (held < std::min(static_cast<uint64_t>(kBmpLayoutHeadBytes), remaining)) return std::nullopt;
  BmpLayout layout;
  BmpRefusal why = BmpRefusal::kNone;
  if (!ReadBmpLayout(head, remaining, layout, &why)) return Refused(ToRefusal(why));
  // For run-length or embedded pixel data, the bytes behind the headers decide.
  if (layout.pixels != BmpPixels::kRows) return std::nullopt;  // the data behind decides
  uint64_t length = 0;
  // Uncompressed rows end at rowsEnd, so the head decides as fully as MeasureBmpCompleteAt would.
  if (!PlaceBmpPixels(layout, layout.rowsEnd, length, &why)) return Refused(ToRefusal(why));
  return Image(IMAGE_BMP, length, layout.width, layout.height, remaining);
}

std::optional<Measurement> JpegFromHead(const uint8_t* head, uint64_t, uint64_t, RuleSet) {
  // libjpeg refuses at its first marker anything that does not begin FF D8; with a debug
  // channel listening it says so there (and the Exif trace comes first).
  if (head[1] != kJpegSoi && !DebugOutputEnabled()) return Refused(Refusal::kJpegNoSoi);
  // Otherwise only the full decode can decide.
  return std::nullopt;
}

// Most "II*\0" and "MM\0*" in other data point their first IFD outside the bytes.
std::optional<Measurement> TiffFromHead(const uint8_t* head, uint64_t held, uint64_t remaining,
                                        RuleSet) {
  // The header must be held, or the whole candidate if it is shorter than the header.
  if (held < std::min(kTiffHeaderBytes, remaining)) return std::nullopt;
  if (!TiffHeaderPlausible(head, held, remaining)) return Refused(Refusal::kTiffHeader);
  return std::nullopt;
}

// Most "ftyp" boxes in other data are video's, whose brands name no image.
std::optional<Measurement> HeifFromHead(const uint8_t* head, uint64_t held, uint64_t remaining,
                                        RuleSet) {
  ImageKind kind = IMAGE_NONE;
  // Only a result of 0 refuses. Any other value, and the kind it reports, leave the decision to
  // the full measurement.
  const int decided = HeifFileTypeDecides(head, held, remaining, kind);
  if (decided == 0) return Refused(Refusal::kHeifFileType);
  return std::nullopt;
}

// Used for PNG and GIF, whose full measurers scan the data from the start.
std::optional<Measurement> NothingFromHead(const uint8_t*, uint64_t, uint64_t, RuleSet) {
  return std::nullopt;
}

// A WebP's RIFF header and first chunk header; the chunks and libwebp need the rest.
std::optional<Measurement> WebpFromHead(const uint8_t* head, uint64_t held, uint64_t remaining,
                                        RuleSet) {
  if (held < std::min(kWebpHeadBytes, remaining)) return std::nullopt;
  uint64_t length = 0;
  WebpRefusal why = WebpRefusal::kNone;
  // remaining, not held, is passed, so the RIFF size is checked against the whole candidate though
  // only the head is in hand.
  if (!ReadWebpHead(head, remaining, length, &why)) return Refused(ToRefusal(why));
  return std::nullopt;
}

// The directory alone refuses most candidates; its images need the rest.
std::optional<Measurement> IconFromHead(const uint8_t* head, uint64_t held, uint64_t remaining,
                                        RuleSet) {
  // The directory's size is read from the head itself. Until all of the directory (or the whole
  // candidate) is held, nothing is decided.
  if (held < std::min(IconDirectoryBytes(head), remaining)) return std::nullopt;
  IconDirectory directory;
  IconRefusal why = IconRefusal::kNone;
  // held bounds what may be read, and remaining is the candidate's extent against which image
  // entries are checked.
  if (!ReadIconDirectory(head, held, remaining, directory, &why)) return Refused(ToRefusal(why));
  return std::nullopt;
}

Measurement MeasureBmpCandidate(const uint8_t* p, uint64_t remaining, const MeasureRules& rules,
                                MeasureMemo* memo) {
  // The complete rules walk run-length data and measure embedded images; the other sets read only
  // the headers.
  if (rules.set == RuleSet::kComplete) return MeasureBmpCompleteAt(p, remaining, rules, memo);
  return MeasureBmpAt(p, remaining);
}

Measurement MeasureGifCandidate(const uint8_t* p, uint64_t remaining, const MeasureRules&,
                                MeasureMemo* memo) {
  return MeasureGifAt(p, remaining, memo);
}

// How each kind is measured: a row per kind, in the order of the kinds' table.
struct FormatMeasure {
  ImageKind kind;
  // Full measurement over all remaining bytes, with the walk's memo when there is one.
  Measurement (*measure)(const uint8_t* p, uint64_t remaining, const MeasureRules& rules,
                         MeasureMemo* memo);
  // Decides from the held bytes when it can; nothing means the full measure must run.
  std::optional<Measurement> (*fromHead)(const uint8_t* head, uint64_t held, uint64_t remaining,
                                         RuleSet set);
};

// The rows must follow kImageFormats' order, as the static_assert below checks. The TIFF kinds
// share one measurer, and so do the HEIF kinds.
constexpr FormatMeasure kFormatMeasures[kImageKindCount] = {
    {IMAGE_BMP, MeasureBmpCandidate, BmpFromHead},
    {IMAGE_JPEG, MeasureJpegAt, JpegFromHead},
    {IMAGE_PNG, MeasurePngAt, NothingFromHead},
    {IMAGE_GIF, MeasureGifCandidate, NothingFromHead},
    {IMAGE_WEBP, MeasureWebpAt, WebpFromHead},
    {IMAGE_ICO, MeasureIconAt, IconFromHead},
    {IMAGE_CUR, MeasureIconAt, IconFromHead},
    // The detector names a TIFF candidate IMAGE_TIFF; its measurement says which raw it is.
    {IMAGE_TIFF, MeasureTiffAt, TiffFromHead},
    {IMAGE_DNG, MeasureTiffAt, TiffFromHead},
    {IMAGE_CR2, MeasureTiffAt, TiffFromHead},
    // The detector names a HEIF candidate IMAGE_HEIC; its brands say whether it is AVIF.
    {IMAGE_HEIC, MeasureHeifAt, HeifFromHead},
    {IMAGE_AVIF, MeasureHeifAt, HeifFromHead},
};

// Evaluated at compile time, so a row added or moved out of step with the kinds' table stops the
// build.
constexpr bool RowsFollowTheKinds() {
  for (int i = 0; i < kImageKindCount; ++i) {
    if (kFormatMeasures[i].kind != kImageFormats[i].kind) return false;
  }
  return true;
}
static_assert(RowsFollowTheKinds(), "a row per kind, in the kinds' order");

// A linear search over kImageKindCount rows. A kind without a row, such as IMAGE_NONE, gives
// nullptr.
const FormatMeasure* MeasureOf(ImageKind kind) {
  for (const FormatMeasure& row : kFormatMeasures) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

}  // namespace

Measurement MeasureCandidate(const uint8_t* p, uint64_t remaining, const MeasureRules& rules,
                             MeasureMemo* memo) {
  const ImageKind kind = DetectImageKind(p, ClampToUint32(remaining));
  // A kind the rule set does not carve is refused exactly as bytes without a signature are.
  const FormatMeasure* row = RuleSetCarves(rules.set, kind) ? MeasureOf(kind) : nullptr;
  if (row == nullptr) return Refused(Refusal::kNoSignature);
  Measurement m;
  // Only std::bad_alloc is caught; any other exception reaches the caller.
  try {
    m = row->measure(p, remaining, rules, memo);
  } catch (const std::bad_alloc&) {
    // Our own containers (a walk's memo, an inflate state) lack memory the way a library does.
    m = Refused(Refusal::kOutOfMemory);
  }
  // A memory failure, whether mapped from a measurer's refusal or caught above, always ends as
  // Verdict::kOutOfMemory.
  if (m.reason == Refusal::kOutOfMemory) m.verdict = Verdict::kOutOfMemory;
  // A refusal reports the detected row's kind, so a refused TIFF candidate says IMAGE_TIFF. An
  // accepted image keeps the kind its measurer found, such as a DNG or an AVIF.
  if (m.verdict != Verdict::kImage) m.kind = row->kind;
  return m;
}

std::optional<Measurement> MeasureFromHead(const uint8_t* head, uint64_t held, uint64_t remaining,
                                           RuleSet set) {
  // Whether head holds the first bytes of the candidate, or all of them where it has fewer.
  if (held < std::min(static_cast<uint64_t>(kMinSignatureBytes), remaining)) return std::nullopt;
  const ImageKind kind = DetectImageKind(head, ClampToUint32(remaining));
  const FormatMeasure* row = RuleSetCarves(set, kind) ? MeasureOf(kind) : nullptr;
  if (row == nullptr) return Refused(Refusal::kNoSignature);
  std::optional<Measurement> m = row->fromHead(head, held, remaining, set);
  // Refusals carry the row's kind, as in MeasureCandidate.
  if (m && m->verdict != Verdict::kImage) m->kind = row->kind;
  return m;
}

// A reason outside the switch reads "unknown".
const char* RefusalText(Refusal reason) {
  switch (reason) {
    case Refusal::kNone:
      return "accepted";
    case Refusal::kNoSignature:
      return "no signature";
    case Refusal::kLengthPastEnd:
      return "length past the end of the bytes";
    case Refusal::kBmpShortFileHeader:
      return "bmp: file header cut short";
    case Refusal::kBmpFileSize:
      return "bmp: file size past the end of the bytes";
    case Refusal::kBmpPixelOffset:
      return "bmp: pixel offset past a full palette";
    case Refusal::kBmpShortInfoHeader:
      return "bmp: info header cut short";
    case Refusal::kBmpBitDepth:
      return "bmp: bit depth not 4, 8, 16, 24 or 32";
    case Refusal::kBmpInfoHeaderSize:
      return "bmp: info header size not 40";
    case Refusal::kBmpPlanes:
      return "bmp: planes not 1";
    case Refusal::kPngNoEnd:
      return "png: no IEND chunk";
    case Refusal::kPngEndPastBytes:
      return "png: IEND chunk past the end of the bytes";
    case Refusal::kPngTooLarge:
      return "png: larger than the carving rules allow";
    case Refusal::kPngNoSignature:
      return "png: no PNG signature";
    case Refusal::kPngDecodeError:
      return "png: libpng error";
    case Refusal::kPngTooLargeToVerify:
      return "png: too large to verify";
    case Refusal::kPngColourType:
      return "png: greyscale colour type refused";
    case Refusal::kJpegNoSoi:
      return "jpeg: no start-of-image marker";
    case Refusal::kJpegNoImage:
      return "jpeg: no image before the end";
    case Refusal::kJpegDecodeError:
      return "jpeg: decoder error";
    case Refusal::kJpegTooManyScans:
      return "jpeg: too many scans";
    case Refusal::kJpegTooLarge:
      return "jpeg: too large to decode";
    case Refusal::kJpegNotAdmitted:
      return "jpeg: decode memory not admitted";
    case Refusal::kJpegLengthOutside:
      return "jpeg: end outside the bytes";
    case Refusal::kGifShortScreen:
      return "gif: screen descriptor cut short";
    case Refusal::kGifVersion:
      return "gif: not GIF87a or GIF89a";
    case Refusal::kGifTrailerFirst:
      return "gif: trailer before any image";
    case Refusal::kGifUnknownBlock:
      return "gif: unknown block before any image";
    case Refusal::kGifTruncated:
      return "gif: block cut short before any image";
    case Refusal::kBmpPixelsPastFileSize:
      return "bmp: declared file size cannot hold the pixel data";
    case Refusal::kBmpHeaderKind:
      return "bmp: info header of no known size";
    case Refusal::kBmpEncoding:
      return "bmp: bit depth and compression no decoder reads";
    case Refusal::kBmpDimensions:
      return "bmp: no width or no height";
    case Refusal::kBmpPixelOffsetInHeaders:
      return "bmp: pixel offset inside the headers";
    case Refusal::kBmpPixelsPastEnd:
      return "bmp: pixel data past the end of the bytes";
    case Refusal::kBmpRleNoEnd:
      return "bmp: run-length data without its end";
    case Refusal::kBmpEmbeddedNotAnImage:
      return "bmp: JPEG or PNG pixel data not an image";
    case Refusal::kWebpShortHeader:
      return "webp: RIFF header cut short";
    case Refusal::kWebpNotWebp:
      return "webp: a RIFF of another form";
    case Refusal::kWebpRiffSize:
      return "webp: RIFF size too small for a chunk";
    case Refusal::kWebpPastEnd:
      return "webp: RIFF size past the end of the bytes";
    case Refusal::kWebpFirstChunk:
      return "webp: first chunk not VP8, VP8L or VP8X";
    case Refusal::kWebpChunkWalk:
      return "webp: chunks do not end at the RIFF size";
    case Refusal::kWebpDecodeError:
      return "webp: libwebp error";
    case Refusal::kWebpNotAdmitted:
      return "webp: decode memory not admitted";
    case Refusal::kIconShortDirectory:
      return "ico: directory cut short";
    case Refusal::kIconType:
      return "ico: not an icon or cursor directory of 1 to 255 images";
    case Refusal::kIconEntry:
      return "ico: entry with a reserved byte, planes, bit count or hotspot out of range";
    case Refusal::kIconImageSize:
      return "ico: image smaller than a bitmap header";
    case Refusal::kIconImageOffset:
      return "ico: image inside the directory";
    case Refusal::kIconImagePastEnd:
      return "ico: image past the end of the bytes";
    case Refusal::kIconImagesOverlap:
      return "ico: images overlap";
    case Refusal::kIconImageNotAnImage:
      return "ico: image neither a PNG nor a bitmap";
    case Refusal::kTiffHeader:
      return "tiff: no header, or its first IFD outside the bytes";
    case Refusal::kTiffIfdPastEnd:
      return "tiff: an IFD past the end of the bytes";
    case Refusal::kTiffTooManyIfds:
      return "tiff: more IFDs, entries or strips than allowed";
    case Refusal::kTiffValuePastEnd:
      return "tiff: a tag's values past the end of the bytes";
    case Refusal::kTiffDataPastEnd:
      return "tiff: a strip, tile or thumbnail past the end of the bytes";
    case Refusal::kTiffStripsUnpaired:
      return "tiff: strip or tile offsets without their byte counts";
    case Refusal::kTiffLibtiff:
      return "tiff: libtiff could not read a directory";
    case Refusal::kTiffEmptyIfd:
      return "tiff: an IFD without entries";
    case Refusal::kHeifFileType:
      return "heif: no ftyp box of an image brand";
    case Refusal::kHeifBoxPastEnd:
      return "heif: a top-level box past the end of the bytes";
    case Refusal::kHeifNoMeta:
      return "heif: no meta box of a picture handler";
    case Refusal::kHeifItemLocations:
      return "heif: item locations malformed or in another file";
    case Refusal::kHeifTooMany:
      return "heif: more boxes, items or extents than allowed";
    case Refusal::kHeifLibheif:
      return "heif: libheif could not read it, or found no primary image";
    case Refusal::kOutOfMemory:
      return "out of memory while measuring it";
  }
  return "unknown";
}

// True for refusals that come after the candidate's header was accepted, so the failure lay in its
// body or its decode. Header-level refusals, kNone, kNoSignature and kOutOfMemory all return
// false.
bool HeaderWasSound(Refusal reason) {
  switch (reason) {
    case Refusal::kLengthPastEnd:
    case Refusal::kPngNoEnd:
    case Refusal::kPngEndPastBytes:
    case Refusal::kPngTooLarge:
    case Refusal::kPngDecodeError:
    case Refusal::kPngTooLargeToVerify:
    case Refusal::kPngColourType:
    case Refusal::kJpegNoImage:
    case Refusal::kJpegDecodeError:
    case Refusal::kJpegTooManyScans:
    case Refusal::kJpegTooLarge:
    case Refusal::kJpegNotAdmitted:
    case Refusal::kJpegLengthOutside:
    case Refusal::kGifTrailerFirst:
    case Refusal::kGifUnknownBlock:
    case Refusal::kGifTruncated:
    case Refusal::kBmpPixelsPastEnd:
    case Refusal::kBmpRleNoEnd:
    case Refusal::kBmpEmbeddedNotAnImage:
    // A WebP whose RIFF header and first chunk were right; an icon whose directory was.
    case Refusal::kWebpPastEnd:
    case Refusal::kWebpChunkWalk:
    case Refusal::kWebpDecodeError:
    case Refusal::kWebpNotAdmitted:
    case Refusal::kIconImagePastEnd:
    case Refusal::kIconImageNotAnImage:
    // A TIFF whose first directory read as one; a HEIF whose file type box named a picture.
    case Refusal::kTiffValuePastEnd:
    case Refusal::kTiffDataPastEnd:
    case Refusal::kTiffStripsUnpaired:
    case Refusal::kTiffLibtiff:
    case Refusal::kHeifBoxPastEnd:
    case Refusal::kHeifNoMeta:
    case Refusal::kHeifItemLocations:
    case Refusal::kHeifTooMany:
    case Refusal::kHeifLibheif:
      return true;
    default:
      return false;
  }
}

// Prints only for accepted JPEGs; every other measurement prints nothing.
void TraceMeasurement(const Measurement& m) {
  // The JPEG's stored size: what a user expects, whatever scale the measurement decoded at.
  if (m.verdict == Verdict::kImage && m.kind == IMAGE_JPEG) {
    DebugPrintf("w: %d, h: %d \n", m.width, m.height);
  }
}
