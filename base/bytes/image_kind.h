// The four image formats the program carves, as the detector reports them.
#pragma once

#include <cstdint>

enum ImageKind : int32_t {
  IMAGE_JPEG = 0,
  IMAGE_BMP = 1,
  IMAGE_PNG = 2,
  IMAGE_GIF = 3,
  IMAGE_NONE = 4,
};
