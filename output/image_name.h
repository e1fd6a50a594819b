// Image file names: "image_" + number (at least three digits) + "." + extension.
#pragma once

#include <cstdint>

#include "base/afx/cstring.h"
#include "base/bytes/image_kind.h"

const char* ImageExtension(int32_t kind);  // "jpg", "bmp", "png", "gif" or "unknown"
CString MakeImageName(int32_t kind, int32_t number);

// One past the highest number among the image_NNN.* files already in folder (0 if none), so a
// new run numbers after what an earlier run left instead of overwriting it. 2^31 when
// image_2147483647 is there: no number is left.
int64_t NextFreeImageNumber(const char* folder);
