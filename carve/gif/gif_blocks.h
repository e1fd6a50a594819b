// The GIF87a/GIF89a layout as far as measuring needs it: the header, the block kinds a walk
// tells apart by their first bytes, and the fixed part of each block in front of its sub-blocks.
#pragma once

#include <cstdint>

enum GifBlockKind : int32_t {
  GIF_OTHER = 0,  // anything else, including an extension with an unknown label
  GIF_APPLICATION_EXT = 1,
  GIF_COMMENT_EXT = 2,
  GIF_GRAPHIC_CONTROL_EXT = 3,
  GIF_PLAIN_TEXT_EXT = 4,
  GIF_IMAGE = 5,
  GIF_TRAILER = 6,
};

namespace gif {

// Header ("GIF" and version) and logical screen descriptor.
constexpr uint8_t kSignature[3] = {'G', 'I', 'F'};
constexpr uint8_t kVersion87a[3] = {'8', '7', 'a'};
constexpr uint8_t kVersion89a[3] = {'8', '9', 'a'};
constexpr uint32_t kVersionOffset = 3;
constexpr uint32_t kScreenPackedOffset = 10;
constexpr uint32_t kScreenEnd = 13;  // header + screen descriptor: where the colour table starts

// Packed fields of the screen and image descriptors.
constexpr uint8_t kColourTableFlag = 0x80;
constexpr uint8_t kColourTableSizeMask = 0x07;

// 3 bytes per entry, 2^(N+1) entries: 6 to 768 bytes.
constexpr uint32_t ColourTableBytes(uint8_t packed) {
  return 3u << ((packed & kColourTableSizeMask) + 1);
}

// First bytes of the blocks.
constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageSeparator = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kPlainTextLabel = 0x01;
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr uint8_t kCommentLabel = 0xFE;
constexpr uint8_t kApplicationLabel = 0xFF;

// Fixed parts as the standard sizes them; the sub-block chain follows directly.
constexpr uint32_t kApplicationFixed = 14;   // introducer, label, size 11, 8-byte id, 3-byte code
constexpr uint32_t kCommentFixed = 2;        // introducer, label
constexpr uint32_t kPlainTextFixed = 15;     // introducer, label, size 12, 12 bytes of grid data
constexpr uint32_t kGraphicControlSize = 8;  // introducer, label, size 4, 4 bytes, terminator
constexpr uint32_t kImageDescriptorSize = 10;
constexpr uint32_t kImagePackedOffset = 9;
constexpr uint32_t kImageFixed = 11;  // descriptor and the LZW minimum code size byte
constexpr uint32_t kTrailerSize = 1;

}  // namespace gif
