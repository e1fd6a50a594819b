/*
 * Builds icon and cursor files. MakeIconMember yields one image: a PNG from the PNG fixture, or a
 * bitmap of a 40-byte info header, palette, colour rows and mask rows sized by 4-byte-aligned
 * strides. MakeIconFile computes every image first, writes the 6-byte header and 16-byte directory
 * entries, then appends the images and stores each entry's offset once its place is known.
 */
#include "tests/support/icon_fixture.h"

#include "tests/support/png_fixture.h"

namespace {

constexpr size_t kInfoHeader = 40;

// A row rounded up to whole 32-bit words: width 5 at 4 bits is 20 bits, one word, 4 bytes; width
// 16 at 24 bits is 48 bytes.
size_t Stride(int width, int bits) {
  return (static_cast<size_t>(width) * bits + 31) / 32 * 4;
}

}  // namespace

Bytes MakeIconMember(const IconMemberShape& shape) {
  if (shape.png) {
    PngShape png;
    png.width = static_cast<uint32_t>(shape.width);
    png.height = static_cast<uint32_t>(shape.height);
    png.colorType = 6;  // RGBA
    return MakePng(png);
  }
  // A palette exists only at 8 bits or fewer, 4 bytes an entry: 4 bits gives 16 entries, 64 bytes.
  const size_t palette = shape.bits <= 8 ? (size_t{1} << shape.bits) * 4 : 0;
  const size_t colour = Stride(shape.width, shape.bits) * shape.height;
  const size_t mask = Stride(shape.width, 1) * shape.height;
  Bytes b(kInfoHeader + palette + colour + mask, 0);
  PutLe32(b, 0, kInfoHeader);
  PutLe32(b, 4, static_cast<uint32_t>(shape.width));
  PutLe32(b, 8, static_cast<uint32_t>(shape.height * 2));  // colour rows and mask rows
  PutLe16(b, 12, 1);
  PutLe16(b, 14, shape.bits);
  PutLe32(b, 20, static_cast<uint32_t>(colour + mask));
  for (size_t i = 0; i < palette; ++i) b[kInfoHeader + i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < colour; ++i) {
    b[kInfoHeader + palette + i] = static_cast<uint8_t>(i * 13 + 5);
  }
  for (size_t i = 0; i < mask; ++i) b[kInfoHeader + palette + colour + i] = (i & 1) ? 0xF0 : 0x0F;
  return b;
}

Bytes MakeIconFile(const std::vector<IconMemberShape>& members, bool cursor, size_t gap,
                   bool lastStoredFirst) {
  std::vector<Bytes> images;
  for (const IconMemberShape& shape : members) images.push_back(MakeIconMember(shape));
  Bytes file(6 + 16 * members.size(), 0);
  PutLe16(file, 2, cursor ? 2 : 1);
  PutLe16(file, 4, static_cast<uint16_t>(members.size()));
  for (size_t i = 0; i < members.size(); ++i) {
    const size_t entry = 6 + 16 * i;
    // Sizes of 256 or more are stored as 0, since the field is one byte.
    file[entry] = static_cast<uint8_t>(members[i].width >= 256 ? 0 : members[i].width);
    file[entry + 1] = static_cast<uint8_t>(members[i].height >= 256 ? 0 : members[i].height);
    file[entry + 2] =
        static_cast<uint8_t>(members[i].bits <= 4 && !members[i].png ? 1 << members[i].bits : 0);
    PutLe16(file, entry + 4, 1);  // planes; a cursor's hotspot x
    PutLe16(file, entry + 6, cursor ? 1 : (members[i].png ? 32 : members[i].bits));
    PutLe32(file, entry + 8, static_cast<uint32_t>(images[i].size()));
  }
  for (size_t k = 0; k < members.size(); ++k) {
    const size_t i = lastStoredFirst ? members.size() - 1 - k : k;
    // Gap bytes go only between images, never before the first, and the offset is taken after the
    // gap.
    file.resize(file.size() + (k == 0 ? 0 : gap), 0);
    PutLe32(file, 6 + 16 * i + 12, static_cast<uint32_t>(file.size()));
    file.insert(file.end(), images[i].begin(), images[i].end());
  }
  return file;
}
