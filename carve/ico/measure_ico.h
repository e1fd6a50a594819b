// Icon and cursor files: the directory (a 6-byte header and a 16-byte entry per image) decides
// most candidates alone, as the lead 00 00 01 00 is common in other data: a count of 1 to 255,
// entries with sane fields, every image in range behind the directory and none overlapping
// another. The length is the end of the last image. Whether each image is a PNG or a bitmap
// without file header is the caller's to check (the PNG and bitmap measurements). Reads only
// inside the bytes given and allocates nothing.
#pragma once

#include <array>
#include <cstdint>

inline constexpr uint64_t kIconHeaderBytes = 6;
inline constexpr uint64_t kIconEntryBytes = 16;
inline constexpr int kIconMaxImages = 255;
// The smallest image an entry may name: a bitmap's 40-byte header (a PNG is longer).
inline constexpr uint32_t kIconMinImageBytes = 40;

// The check a refused candidate failed, in the order they are made.
enum class IconRefusal : uint8_t {
  kNone,             // accepted
  kShortDirectory,   // fewer bytes than the header and its entries
  kType,             // not an icon (type 1) or cursor (type 2) directory of 1 to 255 images
  kEntry,            // an entry's reserved byte, planes and bit count (hotspot for a cursor)
  kImageSize,        // an image smaller than a bitmap header
  kImageOffset,      // an image starting inside the directory
  kImagePastEnd,     // an image past the bytes remaining
  kImagesOverlap,    // two images sharing bytes
  kImageNotAnImage,  // an image neither a PNG nor a bitmap its measurement accepts
};

struct IconImage {
  uint32_t offset = 0;  // from the directory's first byte
  uint32_t size = 0;
};

struct IconDirectory {
  bool cursor = false;
  int count = 0;
  std::array<IconImage, kIconMaxImages> images;  // the first count, in entry order
  uint64_t end = 0;                              // the end of the last image: the length
};

// The directory's bytes: the header and count entries.
uint64_t IconDirectoryBytes(const uint8_t* data);

// Reads the directory from data (held bytes of it at hand, at least IconDirectoryBytes where
// remaining has them; the images are never read) against the remaining bytes.
bool ReadIconDirectory(const uint8_t* data, uint64_t held, uint64_t remaining,
                       IconDirectory& directory, IconRefusal* why);
