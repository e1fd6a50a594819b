// Measuring one candidate: bytes in, verdict (or why not), kind, length and size out. No file,
// no counter, no global is touched, so any number of walks may measure at once. The one
// per-format dispatch: the carving loop and the resource command both measure through here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/afx/input_view.h"
#include "base/bytes/image_kind.h"
#include "base/bytes/rule_set.h"

enum class BmpRefusal : uint8_t;
enum class GifRefusal : uint8_t;
enum class HeifRefusal : uint8_t;
enum class JpegRefusal : uint8_t;
enum class PngRefusal : uint8_t;
enum class WebpRefusal : uint8_t;
enum class IconRefusal : uint8_t;
enum class TiffRefusal : uint8_t;
class BudgetGate;
class ChainMemo;
class CPictureEx;
class PngEndFinder;
class TiffMemo;
class HeifMemo;
struct IconPngVerdicts;
struct WebpWalkMemo;

enum class Verdict {
  kNone,        // no image begins here
  kImage,       // an image of kind and length begins here
  kRetryAlone,  // not decided: memory for the decode was not available beside other decodes
  // Not decided: an allocation failed while it was measured. The memory was this process's to
  // lack, not the image's to need (that is a refusal: a declared size over a limit).
  kOutOfMemory
};

// Why no image was accepted: the check of the format's measurement that refused the candidate
// (for kRetryAlone, why it was left undecided). Values are never reused or renumbered.
enum class Refusal : uint8_t {
  kNone,           // accepted
  kNoSignature,    // no signature of a kind the rules carve here
  kLengthPastEnd,  // the measured length runs past the bytes remaining
  // BMP: its two headers, checked in this order.
  kBmpShortFileHeader,
  kBmpFileSize,
  kBmpPixelOffset,
  kBmpShortInfoHeader,
  kBmpBitDepth,
  kBmpInfoHeaderSize,
  kBmpPlanes,
  // PNG: the end chunk search, the carving rules, then verification.
  kPngNoEnd,
  kPngEndPastBytes,
  kPngTooLarge,
  kPngNoSignature,
  kPngDecodeError,
  kPngTooLargeToVerify,
  kPngColourType,
  // JPEG: the decode.
  kJpegNoSoi,
  kJpegNoImage,
  kJpegDecodeError,
  kJpegTooManyScans,
  kJpegTooLarge,
  kJpegNotAdmitted,
  kJpegLengthOutside,
  // GIF: the header and the block walk up to the first graphic.
  kGifShortScreen,
  kGifVersion,
  kGifTrailerFirst,
  kGifUnknownBlock,
  kGifTruncated,
  // BMP: the declared size, then the complete rules' layout.
  kBmpPixelsPastFileSize,
  kBmpHeaderKind,
  kBmpEncoding,
  kBmpDimensions,
  kBmpPixelOffsetInHeaders,
  kBmpPixelsPastEnd,
  kBmpRleNoEnd,
  kBmpEmbeddedNotAnImage,
  // WebP: the RIFF header, the chunk walk, then libwebp.
  kWebpShortHeader,
  kWebpNotWebp,
  kWebpRiffSize,
  kWebpPastEnd,
  kWebpFirstChunk,
  kWebpChunkWalk,
  kWebpDecodeError,
  kWebpNotAdmitted,
  // ICO and CUR: the directory alone, then each image.
  kIconShortDirectory,
  kIconType,
  kIconEntry,
  kIconImageSize,
  kIconImageOffset,
  kIconImagePastEnd,
  kIconImagesOverlap,
  kIconImageNotAnImage,
  // TIFF: the structure walk, then libtiff.
  kTiffHeader,
  kTiffIfdPastEnd,
  kTiffTooManyIfds,
  kTiffValuePastEnd,
  kTiffDataPastEnd,
  kTiffStripsUnpaired,
  kTiffLibtiff,
  kTiffEmptyIfd,
  // HEIC and AVIF: the file type, the top-level boxes and item locations, then libheif.
  kHeifFileType,
  kHeifBoxPastEnd,
  kHeifNoMeta,
  kHeifItemLocations,
  kHeifTooMany,
  kHeifLibheif,
  // Any kind: an allocation failed (Verdict::kOutOfMemory), no refusal of the image.
  kOutOfMemory,
};
inline constexpr int kRefusalCount = static_cast<int>(Refusal::kOutOfMemory) + 1;

// A short fixed text per reason, "format: what failed", for reports and counts.
const char* RefusalText(Refusal reason);

// Whether a candidate refused for reason had headers sound enough to be worth a look: what
// failed came after them (data that fails to decode, an end missing or past the bytes, a rule
// that refuses a variant), not the signature or header checks that most chance matches fail.
bool HeaderWasSound(Refusal reason);

// Each format's own reason as the measurement tells it.
Refusal ToRefusal(BmpRefusal why);
Refusal ToRefusal(PngRefusal why);
Refusal ToRefusal(JpegRefusal why);
Refusal ToRefusal(GifRefusal why);
Refusal ToRefusal(WebpRefusal why);
Refusal ToRefusal(IconRefusal why);
Refusal ToRefusal(TiffRefusal why);
Refusal ToRefusal(HeifRefusal why);

struct Measurement {
  Verdict verdict = Verdict::kNone;
  // The image's kind; refused, the kind whose signature the candidate has (IMAGE_NONE: none).
  ImageKind kind = IMAGE_NONE;
  uint64_t length = 0;  // never more than the bytes remaining
  int32_t width = 0;    // as stored; 0 where the bytes do not hold it
  int32_t height = 0;
  Refusal reason = Refusal::kNone;  // kNone exactly when verdict is kImage
};

// Where the users of measuring differ.
struct MeasureRules {
  bool verifyPng;        // decode a PNG whole before accepting it
  uint64_t maxPngBytes;  // a PNG end found further away is no image
  bool traceExif;        // "----------JPEG Exif format-------------" before an APP1 candidate
  RuleSet set = RuleSet::kDialog;  // which variants of the formats are images

  // The carving loop: verified PNGs of at most 10,000,000 bytes.
  static MeasureRules Carving(RuleSet set = RuleSet::kDialog) {
    return {true, 10000000, true, set};
  }
  // A module resource: its PNG end is enough.
  static MeasureRules Resource() { return {false, UINT64_MAX, false}; }
};

// What measurements over one buffer share so that a run of candidates costs time linear in the
// bytes (GIF block walks, the PNG end search, TIFF directories, HEIF item locations, WebP chunk
// walks, bitmap run-length walks, the PNG images icon directories name), and where the buffer's
// bytes come from. It never changes a result. One per walk; the bytes must stay unchanged while
// it lives.
class MeasureMemo {
 public:
  // speculative: the walk runs ahead of the true walk (a shard), so a JPEG decode that needs
  // more memory than all decodes together may take is left undecided (kRetryAlone) instead of
  // waiting for every other decode to end.
  explicit MeasureMemo(const InputView& bytes, bool speculative = false);
  ~MeasureMemo();
  MeasureMemo(const MeasureMemo&) = delete;
  MeasureMemo& operator=(const MeasureMemo&) = delete;

  CPictureEx& picture() { return *m_pPicture; }
  PngEndFinder& pngEnds() { return *m_pPngEnds; }
  BudgetGate& decodeGate() { return *m_pGate; }
  TiffMemo& tiff() { return *m_pTiff; }
  HeifMemo& heif() { return *m_pHeif; }
  ChainMemo& rleWalks(bool fourBits) { return fourBits ? *m_pRle4 : *m_pRle8; }
  WebpWalkMemo& webpWalks() { return *m_pWebp; }
  IconPngVerdicts& iconPngs() { return *m_pIconPngs; }
  // How many icon images have been measured as PNGs (each once for all the directories that
  // name it, while it is remembered).
  uint64_t IconPngsVerified() const;
  // The remaining bytes from p on, with the file they come from where p lies in the buffer.
  InputView BytesAt(const uint8_t* p, uint64_t remaining) const;
  // p's offset in the buffer, where p lies in it and its remaining bytes end where the buffer
  // ends (what the chain memories need: every walk they remember ends there).
  std::optional<uint64_t> OffsetOf(const uint8_t* p, uint64_t remaining) const;

 private:
  InputView m_bytes;
  std::unique_ptr<CPictureEx> m_pPicture;
  std::unique_ptr<PngEndFinder> m_pPngEnds;
  std::unique_ptr<BudgetGate> m_pGate;
  std::unique_ptr<TiffMemo> m_pTiff;
  std::unique_ptr<HeifMemo> m_pHeif;
  std::unique_ptr<ChainMemo> m_pRle8;
  std::unique_ptr<ChainMemo> m_pRle4;
  std::unique_ptr<WebpWalkMemo> m_pWebp;
  std::unique_ptr<IconPngVerdicts> m_pIconPngs;
};

// Detects and measures the candidate at p; remaining counts the bytes from p to the end of the
// buffer (64-bit: each routine gets the count clamped to its range). memo may be null.
Measurement MeasureCandidate(const uint8_t* p, uint64_t remaining, const MeasureRules& rules,
                             MeasureMemo* memo);

// MeasureCandidate's result for the candidate at a position, where the first bytes of it that
// head holds (held of its remaining bytes; a copy will do) decide it whatever follows: a failed
// signature, a BMP's headers, a JPEG that does not start with SOI. Nothing where the measurement
// would read further, or would show something on the debug channel. A walk over data it has
// copied decides most candidates of random data this way, without touching the data itself.
std::optional<Measurement> MeasureFromHead(const uint8_t* head, uint64_t held, uint64_t remaining,
                                           RuleSet set = RuleSet::kDialog);

// "w: %d, h: %d \n" for a measured JPEG on the debug channel, as the program traces it.
void TraceMeasurement(const Measurement& m);
