// Signature detection: may an image of one of the kinds begin here?
#pragma once

#include <cstdint>

#include "base/bytes/image_kind.h"

// The bytes a signature test looks at, at most.
constexpr int kMinSignatureBytes = 8;

// Looks at no more than 8 bytes; needs at least 8 remaining.
ImageKind DetectImageKind(const uint8_t* position, uint32_t remaining);

// The first position in [from, end - 7) where a signature may start (its first bytes match one,
// tested many positions at a time: AVX-512 or AVX2 where the processor has it), or end when there
// is none.
// Every position it skips is one where DetectImageKind gives IMAGE_NONE.
const uint8_t* FindSignatureLead(const uint8_t* from, const uint8_t* end);
// The same with vectors of at most vectorBits bits (512, 256, 128; 0: byte by byte), so that
// tests reach every width this processor has.
const uint8_t* FindSignatureLeadWithin(const uint8_t* from, const uint8_t* end, int vectorBits);
