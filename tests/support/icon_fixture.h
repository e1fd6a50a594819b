// Icon and cursor files made in code as Windows lays them out: the directory, then each image,
// a PNG or a bitmap without file header (info header, palette, colour rows, 1-bit mask).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

struct IconMemberShape {
  int width = 16;
  int height = 16;
  uint16_t bits = 32;  // a bitmap's bits a pixel: 1, 4, 8, 24 or 32
  bool png = false;    // a PNG (RGBA) instead of a bitmap
};

// The image bytes of one member.
Bytes MakeIconMember(const IconMemberShape& shape);

// A whole icon (or cursor, hotspots 1,1) file holding the members in order, each behind the
// last; gap bytes of zeros between members when asked. lastStoredFirst: the directory still
// lists them in order, but their images lie the other way round (the first entry's image is the
// file's last).
Bytes MakeIconFile(const std::vector<IconMemberShape>& members, bool cursor = false, size_t gap = 0,
                   bool lastStoredFirst = false);
