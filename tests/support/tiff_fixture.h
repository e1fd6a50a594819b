// TIFF files built field by field, so that a test knows every byte's place: a small RGB image
// (optionally with a JPEG-compressed second page), shaped as a DNG (a thumbnail in IFD0, the
// raw CFA image in a SubIFD, an EXIF IFD) or a Canon CR2 header where asked, classic or BigTIFF
// in either byte order.
#pragma once

#include <cstdint>

#include "tests/support/test_util.h"

struct TiffRecipe {
  bool bigEndian = false;
  bool bigTiff = false;     // BigTIFF: 8-byte offsets and counts, 20-byte entries, values of up to
                            // 8 bytes inside their entries, offsets as LONG8 and IFD8
  bool dng = false;         // DNGVersion in IFD0, the raw image in a SubIFD
  bool cr2 = false;         // "CR" 2 behind the header (little-endian only)
  bool exif = true;         // an EXIF IFD with one out-of-line value
  bool jpegPage = false;    // a second IFD in the chain whose one strip is a whole JPEG
  bool valuesLast = false;  // an out-of-line value is the file's last byte (not the IFD)
  bool exifBlock = false;   // as a JPEG's Exif block holds it: IFD0 describes no image, IFD1
                            // points at a JPEG thumbnail (no other field applies)
  // The file's last bytes an IFD that only one pointer reaches, written behind everything else:
  // a GPS IFD (IFD0's GPSInfo), or the EXIF IFD's interoperability IFD.
  bool gpsLast = false;
  bool interopLast = false;  // needs exif
};

struct TiffFixture {
  Bytes bytes;        // the whole file: its last byte is the structure's furthest
  size_t jpegAt = 0;  // where the JPEG page's strip (or the Exif thumbnail) lies, else 0
  size_t jpegSize = 0;
};

TiffFixture MakeTiff(const TiffRecipe& recipe);

// headers classic little-endian TIFF headers back to back, each pointing at the one IFD of
// entries entries behind them: every entry but the last an inline SHORT of a private tag, the
// last a LONG pair stored out of line past the bytes, so that every header reads the whole IFD
// and is refused at its end (at most 4,096 entries: libtiff reads no IFD of more, and neither does
// the walk). headers 12,000 and entries 4,096 make 142 KiB.
Bytes SharedIfdTiffs(size_t headers, size_t entries);
