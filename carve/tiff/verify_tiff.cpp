// libtiff over a candidate's bytes in memory: the reference reader's word on every directory
// the structure walk found.
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/afx/debug_output.h"
#include "carve/tiff/measure_tiff.h"

namespace {

// A directory's arrays are read from the candidate's bytes, but libtiff sizes some by what the
// header declares (a strip count from the image height): no single allocation beyond this.
constexpr tmsize_t kMaxTiffAllocation = 64 << 20;
constexpr size_t kMaxDirectories = 4096;

struct MemoryTiff {
  const uint8_t* data;
  uint64_t size;
  uint64_t at = 0;
  bool failed = false;  // libtiff reported an error
  // An error or warning came after malloc found no memory (libtiff reports that like any
  // other error, and its own bound on an allocation without calling malloc): errno, cleared
  // before each call into libtiff, is ENOMEM only then.
  bool outOfMemory = false;
};

tmsize_t Read(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemoryTiff*>(h);
  if (n < 0 || m->at >= m->size) return 0;
  const uint64_t k = std::min(static_cast<uint64_t>(n), m->size - m->at);
  std::memcpy(buf, m->data + m->at, static_cast<size_t>(k));
  m->at += k;
  return static_cast<tmsize_t>(k);
}

tmsize_t Write(thandle_t, void*, tmsize_t) {
  return -1;
}

toff_t Seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemoryTiff*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = m->at;
  if (whence == SEEK_END) base = m->size;
  // libtiff passes signed offsets as unsigned: a step back wraps, as it expects.
  m->at = base + off;
  return m->at;
}

int Close(thandle_t) {
  return 0;
}

toff_t Size(thandle_t h) {
  return static_cast<MemoryTiff*>(h)->size;
}

// libtiff reads straight from the candidate's bytes, as from a mapped file of that size.
int Map(thandle_t h, void** base, toff_t* size) {
  auto* m = static_cast<MemoryTiff*>(h);
  *base = const_cast<uint8_t*>(m->data);
  *size = m->size;
  return 1;
}

void Unmap(thandle_t, void*, toff_t) {}

__attribute__((format(printf, 3, 0))) void Trace(const char* what, const char* module,
                                                 const char* fmt, va_list ap) {
  if (!DebugOutputEnabled()) return;
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  DebugPrintf("libtiff %s: %s: %s \n", what, module != nullptr ? module : "", text);
}

__attribute__((format(printf, 4, 0))) int OnError(TIFF*, void* user, const char* module,
                                                  const char* fmt, va_list ap) {
  auto* memory = static_cast<MemoryTiff*>(user);
  memory->failed = true;
  if (errno == ENOMEM) memory->outOfMemory = true;
  Trace("error", module, fmt, ap);
  return 1;  // handled: not passed on to the process-wide handler
}

__attribute__((format(printf, 4, 0))) int OnWarning(TIFF*, void* user, const char* module,
                                                    const char* fmt, va_list ap) {
  // libtiff passes over a tag whose values it found no memory for, with a warning: the error
  // that may follow (a field missing) is that lack's too.
  if (errno == ENOMEM) static_cast<MemoryTiff*>(user)->outOfMemory = true;
  Trace("warning", module, fmt, ap);
  return 1;
}

// Texts libtiff gives before a handle exists go to the process-wide handlers: to the debug
// channel, like the rest, never to standard error.
__attribute__((format(printf, 2, 0))) void GlobalError(const char* module, const char* fmt,
                                                       va_list ap) {
  Trace("error", module, fmt, ap);
}

__attribute__((format(printf, 2, 0))) void GlobalWarning(const char* module, const char* fmt,
                                                         va_list ap) {
  Trace("warning", module, fmt, ap);
}

void QuietLibtiff() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(GlobalError);
    TIFFSetWarningHandler(GlobalWarning);
  });
}

// The SubIFDs (each once), EXIF and GPS IFDs that the current directory names.
void ReadOffsets(TIFF* tif, std::vector<uint64_t>& subIfds, std::vector<uint64_t>& exif,
                 std::vector<uint64_t>& gps) {
  uint16_t n = 0;
  uint64_t* offsets = nullptr;
  if (TIFFGetField(tif, TIFFTAG_SUBIFD, &n, &offsets) == 1 && offsets != nullptr) {
    for (uint16_t i = 0; i < n; ++i) {
      if (std::find(subIfds.begin(), subIfds.end(), offsets[i]) == subIfds.end()) {
        subIfds.push_back(offsets[i]);
      }
    }
  }
  uint64_t at = 0;
  if (TIFFGetField(tif, TIFFTAG_EXIFIFD, &at) == 1 && at != 0) exif.push_back(at);
  at = 0;
  if (TIFFGetField(tif, TIFFTAG_GPSIFD, &at) == 1 && at != 0) gps.push_back(at);
}

// A 1 x 1 grey TIFF, little-endian: a handle for libtiff's field tables.
constexpr uint8_t kTinyTiff[] = {
    'I',  'I',  42, 0, 8, 0, 0, 0,               // header, IFD at 8
    6,    0,                                     // six entries
    0x00, 0x01, 3,  0, 1, 0, 0, 0, 1,  0, 0, 0,  // ImageWidth 1
    0x01, 0x01, 3,  0, 1, 0, 0, 0, 1,  0, 0, 0,  // ImageLength 1
    0x02, 0x01, 3,  0, 1, 0, 0, 0, 8,  0, 0, 0,  // BitsPerSample 8
    0x06, 0x01, 3,  0, 1, 0, 0, 0, 1,  0, 0, 0,  // Photometric: black is zero
    0x11, 0x01, 4,  0, 1, 0, 0, 0, 86, 0, 0, 0,  // StripOffsets
    0x17, 0x01, 4,  0, 1, 0, 0, 0, 1,  0, 0, 0,  // StripByteCounts
    0,    0,    0,  0,                           // no next IFD
    0x80};

struct FixedCounts {
  std::vector<uint16_t> of[3];  // per TiffDirectory, per tag
};

void ReadFixedCounts(TIFF* tif, std::vector<uint16_t>& counts) {
  counts.assign(65536, 0);
  for (uint32_t tag = 0; tag < 65536; ++tag) {
    const TIFFField* field = TIFFFindField(tif, tag, TIFF_ANY);
    const int n = field != nullptr ? TIFFFieldReadCount(field) : 0;
    // Negative: as many as the entry declares, or one per sample.
    if (n > 0) counts[tag] = static_cast<uint16_t>(std::min(n, 65535));
  }
}

// Read once from the library itself, so that they are the ones its reader applies.
const FixedCounts& LibtiffFixedCounts() {
  static const FixedCounts counts = [] {
    QuietLibtiff();
    FixedCounts c;
    MemoryTiff memory{kTinyTiff, sizeof kTinyTiff};
    TIFF* tif = TIFFClientOpenExt("fields", "rc", &memory, Read, Write, Seek, Close, Size, Map,
                                  Unmap, nullptr);
    if (tif == nullptr) return c;  // none known fixed: every value counts whole
    ReadFixedCounts(tif, c.of[0]);
    // libtiff 4.5.0 makes a custom directory without freeing the strip arrays of the one read.
    TIFFFreeDirectory(tif);
    if (TIFFCreateEXIFDirectory(tif) == 0) ReadFixedCounts(tif, c.of[1]);
    if (TIFFCreateGPSDirectory(tif) == 0) ReadFixedCounts(tif, c.of[2]);
    TIFFClose(tif);
    return c;
  }();
  return counts;
}

}  // namespace

uint32_t TiffFixedCount(TiffDirectory directory, uint16_t tag) {
  const std::vector<uint16_t>& counts = LibtiffFixedCounts().of[static_cast<int>(directory)];
  return counts.empty() ? 0 : counts[tag];
}

bool VerifyTiff(const uint8_t* p, uint64_t length, TiffRefusal* why) {
  QuietLibtiff();
  MemoryTiff memory{p, length};
  errno = 0;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) {
    if (why != nullptr) *why = TiffRefusal::kOutOfMemory;
    return false;
  }
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAllocation);
  TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &memory);
  TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, &memory);
  // "c": no strip chopping, which would size arrays by the declared height.
  TIFF* tif = TIFFClientOpenExt("candidate", "rc", &memory, Read, Write, Seek, Close, Size, Map,
                                Unmap, options);
  TIFFOpenOptionsFree(options);
  bool ok = tif != nullptr && !memory.failed;
  // A chain that loops back ends where libtiff's readers stop: at the directory before the
  // loop, where its count of the chain ends (with a warning).
  size_t chain = SIZE_MAX;
  if (ok) {
    const tdir_t n = TIFFNumberOfDirectories(tif);
    if (n > 0) chain = n;
    ok = !memory.failed;
  }
  std::vector<uint64_t> subIfds;
  std::vector<uint64_t> exif;
  std::vector<uint64_t> gps;
  size_t directories = 0;
  while (ok) {
    ReadOffsets(tif, subIfds, exif, gps);
    if (++directories > kMaxDirectories) ok = false;
    if (!ok || TIFFLastDirectory(tif) || directories >= chain) break;
    errno = 0;
    ok = TIFFReadDirectory(tif) == 1 && !memory.failed;
  }
  // SubIFDs may chain on and name their own.
  for (size_t i = 0; ok && i < subIfds.size(); ++i) {
    errno = 0;
    if (i >= kMaxDirectories || TIFFSetSubDirectory(tif, subIfds[i]) != 1 || memory.failed) {
      ok = false;
      break;
    }
    while (ok) {
      ReadOffsets(tif, subIfds, exif, gps);
      if (TIFFLastDirectory(tif)) break;
      if (++directories > kMaxDirectories) ok = false;
      errno = 0;
      ok = ok && TIFFReadDirectory(tif) == 1 && !memory.failed;
    }
  }
  for (size_t i = 0; ok && i < exif.size() && i < kMaxDirectories; ++i) {
    errno = 0;
    ok = TIFFReadEXIFDirectory(tif, exif[i]) == 1 && !memory.failed;
  }
  for (size_t i = 0; ok && i < gps.size() && i < kMaxDirectories; ++i) {
    errno = 0;
    ok = TIFFReadGPSDirectory(tif, gps[i]) == 1 && !memory.failed;
  }
  // Some calls fail on a failed allocation without a word (TIFFSetSubDirectory): errno, as the
  // last call left it, says so.
  if (!ok && errno == ENOMEM) memory.outOfMemory = true;
  if (tif != nullptr) TIFFClose(tif);
  if (why != nullptr) {
    *why = ok ? TiffRefusal::kNone
              : (memory.outOfMemory ? TiffRefusal::kOutOfMemory : TiffRefusal::kLibtiff);
  }
  return ok;
}

bool ReadTiffRowsWith(const uint8_t* p, uint64_t size, uint64_t maxPixels,
                      void (*row)(void* context, uint32_t y, const uint8_t* rgba), void* context,
                      uint32_t& width, uint32_t& height, const char*& why) {
  QuietLibtiff();
  MemoryTiff memory{p, size};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return why = "libtiff could not start", false;
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAllocation);
  TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &memory);
  TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, &memory);
  TIFF* tif = TIFFClientOpenExt("thumbnail", "rc", &memory, Read, Write, Seek, Close, Size, Map,
                                Unmap, options);
  TIFFOpenOptionsFree(options);
  if (tif == nullptr) return why = "libtiff could not read it", false;
  bool ok = false;
  char message[1024] = "";
  TIFFRGBAImage image{};
  width = height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  if (width == 0 || height == 0) {
    why = "the first directory declares no pixels";
  } else if (uint64_t{width} * height > maxPixels) {
    why = "more pixels than a thumbnail is made from";
  } else if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&image, tif, 0, message)) {
    why = "an image libtiff does not render";
  } else {
    image.req_orientation = ORIENTATION_TOPLEFT;
    // Bands of about 4 MiB of pixels.
    const uint32_t band = std::max<uint32_t>(1, (uint32_t{1} << 20) / width);
    std::vector<uint32_t> raster(static_cast<size_t>(width) * std::min(band, height));
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * 4);
    ok = true;
    for (uint32_t y = 0; ok && y < height; y += band) {
      const uint32_t rows = std::min(band, height - y);
      image.row_offset = static_cast<int>(y);
      image.col_offset = 0;
      ok = TIFFRGBAImageGet(&image, raster.data(), width, rows) == 1;
      for (uint32_t r = 0; ok && r < rows; ++r) {
        // Each pixel packed as A B G R from the high byte.
        for (uint32_t x = 0; x < width; ++x) {
          const uint32_t v = raster[static_cast<size_t>(r) * width + x];
          rgba[4 * x] = static_cast<uint8_t>(TIFFGetR(v));
          rgba[4 * x + 1] = static_cast<uint8_t>(TIFFGetG(v));
          rgba[4 * x + 2] = static_cast<uint8_t>(TIFFGetB(v));
          rgba[4 * x + 3] = static_cast<uint8_t>(TIFFGetA(v));
        }
        row(context, y + r, rgba.data());
      }
    }
    TIFFRGBAImageEnd(&image);
    if (!ok) why = "libtiff could not decode its pixels";
  }
  TIFFClose(tif);
  return ok;
}
