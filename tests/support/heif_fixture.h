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
