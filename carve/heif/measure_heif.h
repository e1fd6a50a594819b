// HEIC and AVIF measurement (the image files of the ISO base media file format): the top-level
// boxes in order, from "ftyp" through the last one that holds bytes the items refer to (the
// "meta" box and every "iloc" extent in the file), then libheif reading the file from exactly
// those bytes and finding its primary image. Files whose brands name no image (video) are no
// candidates.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/bytes/image_kind.h"

enum class HeifRefusal : uint8_t {
  kNone,           // accepted
  kFileType,       // the "ftyp" box is malformed, or names no image brand
  kBoxPastEnd,     // a top-level box is malformed or runs past the bytes
  kNoMeta,         // no "meta" box of a picture handler with item locations before the end
  kItemLocations,  // the "iloc" box is malformed, or places data in another file
  kTooMany,        // more boxes, items or extents than any file holds
  kLibheif,        // libheif could not read the file, or found no primary image
  kOutOfMemory,    // undecided: libheif found no memory for what it read
};

// The largest "ftyp" box taken: a few dozen brands.
inline constexpr uint64_t kHeifMaxFileTypeBytes = 1024;

struct HeifShape {
  uint64_t length = 0;  // the end of the last top-level box needed
  ImageKind kind = IMAGE_HEIC;
  int32_t width = 0;  // the primary image's, as libheif reads it
  int32_t height = 0;
};

// What HEIF walks over one buffer learnt of the "meta" boxes they read, for the candidates after
// them: "ftyp" boxes in front of one file's "meta" each walk on to it, and its item locations
// (a million extents and more) would be read again for each. What a "meta" box says (a picture
// handler, the furthest byte its extents name, as an offset from the file's start) does not
// depend on where the candidate begins. One per walk; the bytes must stay unchanged while it
// lives.
class HeifMemo {
 public:
  struct Meta {
    uint8_t result;
    uint64_t furthest;
  };
  // The result kept for the "meta" box at [at, end), or null.
  const Meta* Find(const uint8_t* at, const uint8_t* end) const;
  void Keep(const uint8_t* at, const uint8_t* end, const Meta& meta);

 private:
  struct Key {
    uintptr_t at;
    uintptr_t end;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return static_cast<size_t>(k.at * 31 + k.end); }
  };
  std::unordered_map<Key, Meta, KeyHash> m_kept;
  std::vector<Key> m_order;
};

// What the "ftyp" box at p decides alone: 1 an image's, 0 not, -1 it needs more than held of
// the remaining bytes. kind is set where it is an image's.
int HeifFileTypeDecides(const uint8_t* p, uint64_t held, uint64_t remaining, ImageKind& kind);

// The structure alone, read only inside [p, p + remaining); memo (may be null) is over the buffer
// p lies in.
bool MeasureHeifStructure(const uint8_t* p, uint64_t remaining, HeifShape& shape,
                          HeifRefusal* why = nullptr, HeifMemo* memo = nullptr);

// libheif reads [p, p + length) from memory and finds the primary image; width and height
// come from it.
bool VerifyHeif(const uint8_t* p, uint64_t length, HeifShape& shape, HeifRefusal* why = nullptr);

bool MeasureHeif(const uint8_t* p, uint64_t remaining, HeifShape& shape, HeifRefusal* why = nullptr,
                 HeifMemo* memo = nullptr);

// The image of [p, p + size) a gallery shows: the primary image's first thumbnail where it has
// one, else the primary image, decoded by libheif (one thread) into RGBA rows handed to
// row(context, y, pixels). Nothing is decoded where that image has more than maxPixels. width
// and height are the decoded image's; false with why set where libheif cannot.
bool ReadHeifRowsWith(const uint8_t* p, uint64_t size, uint64_t maxPixels,
                      void (*row)(void* context, uint32_t y, const uint8_t* rgba), void* context,
                      uint32_t& width, uint32_t& height, const char*& why);
