// HEIF box structures built in code, so that a test knows where every box lies: "ftyp", a
// "meta" box (picture handler, item locations) and the boxes holding the items' data. No coded
// image inside: for the structure walk; libheif's reading is tested on files Debian's tools make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

struct HeifRecipe {
  std::string major = "heic";
  std::vector<std::string> compatible = {"mif1", "heic"};
  int ilocVersion = 0;
  bool mdatFirst = false;    // the data box before "meta"
  bool largeSize = false;    // the data box with a 64-bit size
  bool largeMeta = false;    // "meta" with a 64-bit size
  bool largeInMeta = false;  // the boxes inside "meta" with 64-bit sizes
  // Bytes of the item locations' fields (4 or 8; 0 for the base offset: none, each extent's
  // offset then counts from the file's start).
  int ilocOffsetBytes = 4;
  int ilocLengthBytes = 4;
  int ilocBaseBytes = 4;
  bool idatItem = false;     // one more item whose data lies in "idat" inside "meta"
  bool trailingFree = true;  // a "free" box behind everything, which is no part of the image
  std::string handler = "pict";
};

struct HeifFixture {
  Bytes bytes;
  uint64_t length = 0;  // where the last box the items need ends
};

HeifFixture MakeHeifBoxes(const HeifRecipe& recipe);

// ftyps "ftyp" boxes of an image brand back to back, then one "meta" box (a picture handler, an
// "iloc" of about extents extents over items of 65,535 extents each, the last of which runs "to
// the end of the file"): every "ftyp" walks on to the one "meta", reads every extent and is
// refused at the last. 1,000 and 1,000,000 make 8 MiB. Without lastToEnd, the last extent is a
// byte like the others and the structure holds; with dataBehind, a "mdat" box of that many
// bytes follows, and the first extent names its 11th byte as counted from the first "ftyp".
Bytes FtypsBeforeOneIloc(size_t ftyps, size_t extents, bool lastToEnd = true,
                         size_t dataBehind = 0);
