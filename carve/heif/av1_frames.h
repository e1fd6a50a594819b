// The frames an AVIF's AV1 streams may code. An AV1 decoder allocates by the largest frame its
// sequence header allows, whatever size the file's "ispe" box declares for the image: a file of
// a few hundred bytes can make it allocate gigabytes. Reading those headers first bounds what a
// decode may cost.
#pragma once

#include <cstdint>

// What a sequence header says of frame sizes.
struct Av1FrameLimits {
  uint32_t maxWidth = 0;
  uint32_t maxHeight = 0;
};

// The sequence header OBU whose payload is [p, p + size), read by libdav1d: false where it
// does not read it whole (or libdav1d cannot be loaded).
bool ReadAv1SequenceHeader(const uint8_t* p, uint64_t size, Av1FrameLimits& limits);

enum class Av1FrameCheck : uint8_t {
  kWithin,      // every AV1 item's frames fit its declared size (or there is no AV1 item)
  kBeyondSize,  // a sequence header allows frames larger than its item's "ispe"
  kUnreadable,  // the items, their properties or their OBUs cannot be read
};

// Every "av01" item of the file [p, p + size): the sequence headers in its "av1C" property and
// in its data, each against the item's "ispe" property.
Av1FrameCheck CheckAv1Frames(const uint8_t* p, uint64_t size);
