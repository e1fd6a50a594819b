// TIFF measurement: the furthest byte that the file's structure reaches (every IFD, its values
// stored out of line, SubIFDs, the EXIF, GPS and interoperability IFDs, strips, tiles and an
// old-style JPEG thumbnail), then libtiff reading every one of those directories from exactly
// those bytes. A reach counts only as far as a reader goes: a value of a tag libtiff reads a fixed
// number of, as far as that number; an uncompressed strip or tile, as far as its rows need; the
// JPEG strips or tiles of a directory, only where each begins with a JPEG's SOI (else the
// directory's pixel data is not where it says, and claims nothing). Little- and big-endian, classic
// and BigTIFF. Camera raws built on TIFF measure alike and say which they are where the structure
// names it: DNG (its DNGVersion tag), Canon CR2 (its "CR" 2 header).
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes/image_kind.h"

enum class TiffRefusal : uint8_t {
  kNone,            // accepted
  kHeader,          // no TIFF header, or its first IFD lies outside the bytes
  kIfdPastEnd,      // an IFD runs past the bytes
  kTooManyIfds,     // more IFDs, or entries, than any file holds
  kValuePastEnd,    // a value stored out of line runs past the bytes
  kDataPastEnd,     // a strip, tile or thumbnail runs past the bytes
  kStripsUnpaired,  // strip or tile offsets without as many byte counts
  kLibtiff,         // libtiff could not read a directory from the bytes
  kEmptyIfd,        // an IFD without entries, which no reader takes
  kOutOfMemory,     // undecided: libtiff found no memory for what it read
};

// The structure's first bytes: what MeasureTiffStructure needs before it reads an IFD.
inline constexpr uint64_t kTiffHeaderBytes = 16;

struct TiffShape {
  uint64_t length = 0;  // one past the furthest byte the structure reaches
  ImageKind kind = IMAGE_TIFF;
  int32_t width = 0;  // the main image's (the first IFD not marked a reduced image)
  int32_t height = 0;
};

// What the TIFF walks over one buffer learnt of the directories and strip arrays they read, for
// the candidates after them: headers that share one large IFD (or strip array) would each read
// it again. A directory's entries and an array's furthest reach, as offsets from any candidate,
// do not depend on the candidate; what a candidate does with them is checked against its own
// bytes. It never changes a result. One per walk; the bytes must stay unchanged while it lives.
class TiffMemo {
 public:
  TiffMemo();
  ~TiffMemo();
  TiffMemo(const TiffMemo&) = delete;
  TiffMemo& operator=(const TiffMemo&) = delete;

  struct Kept;
  Kept& kept() { return *m_pKept; }

 private:
  std::unique_ptr<Kept> m_pKept;
};

// The directories libtiff reads with a field table of their own.
enum class TiffDirectory : uint8_t { kImage, kExif, kGps };

// How many values of tag libtiff reads in a directory of that kind where the number is fixed
// (it reads nothing of an entry that declares another number); 0 where it reads as many as the
// entry declares (unknown tags included).
uint32_t TiffFixedCount(TiffDirectory directory, uint16_t tag);

// Whether the header at p (of remaining bytes; held of them at hand, at least
// min(kTiffHeaderBytes, remaining)) can begin a TIFF: a false answer needs no more bytes.
bool TiffHeaderPlausible(const uint8_t* p, uint64_t held, uint64_t remaining);

// The structure alone, read only inside [p, p + remaining).
// memo (may be null) is over the buffer p lies in.
bool MeasureTiffStructure(const uint8_t* p, uint64_t remaining, TiffShape& shape,
                          TiffRefusal* why = nullptr, TiffMemo* memo = nullptr);

// libtiff opens [p, p + length) from memory (a read past it fails) and reads every directory
// there: the chain, SubIFDs, EXIF and GPS IFDs. Its memory per allocation is bounded.
bool VerifyTiff(const uint8_t* p, uint64_t length, TiffRefusal* why = nullptr);

// Both: the structure's length, verified.
bool MeasureTiff(const uint8_t* p, uint64_t remaining, TiffShape& shape, TiffRefusal* why = nullptr,
                 TiffMemo* memo = nullptr);

// The first directory's image from [p, p + size) in memory, decoded by libtiff into RGBA rows
// (top row first) handed to row(context, y, pixels) a band at a time, so memory stays a band's;
// nothing is decoded where width x height exceeds maxPixels. width and height are set before the
// first row; false with why set where libtiff cannot.
bool ReadTiffRowsWith(const uint8_t* p, uint64_t size, uint64_t maxPixels,
                      void (*row)(void* context, uint32_t y, const uint8_t* rgba), void* context,
                      uint32_t& width, uint32_t& height, const char*& why);
