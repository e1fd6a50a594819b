// Why a PNG candidate was refused: by the end chunk search (measure_png.h) or by verification
// (verify_png.h).
#pragma once

#include <cstdint>

enum class PngRefusal : uint8_t {
  kNone,              // accepted
  kNoEnd,             // no "IEND" behind the signature
  kEndPastBytes,      // the first "IEND" chunk, with its length and CRC, runs past the bytes
  kNoSignature,       // verification: not the 8-byte PNG signature
  kDecodeError,       // verification: libpng could not set up or stopped with an error
  kTooLargeToVerify,  // verification: the expanded image is larger than verification allows
  kColourType,        // verification: greyscale (with or without alpha), which is not carved
  kOutOfMemory,       // verification undecided: an allocation found no memory
};
