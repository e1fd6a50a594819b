#include "carve/png/verify_png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/afx/debug_output.h"
#include "carve/png/fast_verify_png.h"
#include "carve/png/png_reader.h"

namespace {

constexpr size_t kSignatureBytes = 8;

void ReadFromFile(png_structp png, png_bytep out, size_t count) {
  auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fread(out, 1, count, file) != count) png_error(png, "Read Error");
}

// The first bytes, zero-padded when there are fewer than eight, compared with the signature.
bool HasSignature(const uint8_t* first, size_t count) {
  png_byte header[kSignatureBytes] = {};
  if (count > 0) std::memcpy(header, first, count < kSignatureBytes ? count : kSignatureBytes);
  return png_sig_cmp(header, 0, kSignatureBytes) == 0;
}

// Outlives a longjmp out of the decode: what must be released afterwards lives here. row is
// set after the setjmp, so it is volatile: its value must be the last one stored when the
// error return comes back.
struct Decode {
  bool keepGrey = false;  // the complete rules: every colour type libpng decodes is an image
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_bytep volatile row = nullptr;
  volatile bool tooLarge = false;  // the error is the expanded size's, not libpng's
  bool allocationFailed = false;   // set by libpng's allocator (CreateBoundedPngReader)
};

// The decode proper, as libpng's whole-image read with expansion would do it, except that
// every row lands in the same buffer: the expanded image is never held whole.
PngRefusal DecodeRows(Decode* d) {
  png_read_info(d->png, d->info);
  png_set_expand(d->png);
  const int passes = png_set_interlace_handling(d->png);
  png_read_update_info(d->png, d->info);
  const png_uint_32 height = png_get_image_height(d->png, d->info);
  const size_t rowBytes = png_get_rowbytes(d->png, d->info);
  if (rowBytes == 0 || static_cast<uint64_t>(rowBytes) * height > kPngMaxImageBytes) {
    d->tooLarge = true;
    png_error(d->png, "image too large to verify");
  }
  d->row = static_cast<png_bytep>(png_malloc(d->png, rowBytes));
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(d->png, d->row, nullptr);
  }
  png_read_end(d->png, d->info);
  const png_byte channels = png_get_channels(d->png, d->info);
  const png_byte colorType = png_get_color_type(d->png, d->info);
  const bool keep = d->keepGrey || channels == 4 || colorType == PNG_COLOR_TYPE_RGB_ALPHA ||
                    channels == 3 || colorType == PNG_COLOR_TYPE_RGB;
  return keep ? PngRefusal::kNone : PngRefusal::kColourType;
}

// Kept apart so that nothing with a destructor, and no local changed after setjmp, lives in
// the frame that libpng's error handler jumps back to.
PngRefusal DecodeOrFail(Decode* d) {
  if (setjmp(png_jmpbuf(d->png))) {
    if (d->tooLarge) return PngRefusal::kTooLargeToVerify;
    return d->allocationFailed ? PngRefusal::kOutOfMemory : PngRefusal::kDecodeError;
  }
  return DecodeRows(d);
}

// One decode, whatever the bytes come from. kDecodeError when libpng cannot set itself up.
PngRefusal DecodeWith(png_rw_ptr read, void* source, RuleSet set) {
  Decode d;
  d.keepGrey = set == RuleSet::kComplete;
  d.png = CreateBoundedPngReader(&d.allocationFailed);
  if (d.png == nullptr) {
    return d.allocationFailed ? PngRefusal::kOutOfMemory : PngRefusal::kDecodeError;
  }
  d.info = png_create_info_struct(d.png);
  if (d.info == nullptr) {
    png_destroy_read_struct(&d.png, nullptr, nullptr);
    return d.allocationFailed ? PngRefusal::kOutOfMemory : PngRefusal::kDecodeError;
  }
  png_set_read_fn(d.png, source, read);
  const PngRefusal result = DecodeOrFail(&d);
  png_free(d.png, d.row);
  png_destroy_read_struct(&d.png, &d.info, nullptr);
  return result;
}

// 0 for kNone, else 1; why (when given) receives the reason.
int Decided(PngRefusal reason, PngRefusal* why) {
  if (why != nullptr) *why = reason;
  return reason == PngRefusal::kNone ? 0 : 1;
}

}  // namespace

int VerifyPng(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return -1;
  uint8_t first[kSignatureBytes];
  const size_t got = std::fread(first, 1, sizeof first, file);
  int result = 1;
  if (HasSignature(first, got)) {
    std::rewind(file);
    result = Decided(DecodeWith(ReadFromFile, file, RuleSet::kDialog), nullptr);
  }
  std::fclose(file);
  return result;
}

int VerifyPngBytes(const uint8_t* data, size_t size, PngRefusal* why, RuleSet set) {
  // With the debug channel open, libpng decodes every candidate so that its texts appear.
  if (!DebugOutputEnabled()) {
    if (const std::optional<PngRefusal> fast = FastVerifyPng(data, size, set)) {
      return Decided(*fast, why);
    }
  }
  return VerifyPngBytesWithLibpng(data, size, why, set);
}

int VerifyPngBytesWithLibpng(const uint8_t* data, size_t size, PngRefusal* why, RuleSet set) {
  if (!HasSignature(data, size)) return Decided(PngRefusal::kNoSignature, why);
  PngMemorySource source{data, size, 0};
  return Decided(DecodeWith(ReadPngFromMemory, &source, set), why);
}
