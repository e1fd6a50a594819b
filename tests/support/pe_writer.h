// Small PE files built for the tests: PE32 or PE32+, any machine type, a code section and a
// resource section whose file offset differs from its RVA, and a resource table laid out as a
// linker lays it out. Where each structure landed is reported so tests can damage it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

// A type, name or language key: a number or a UTF-16 string.
struct ResKey {
  bool isString = false;
  uint16_t number = 0;
  std::u16string text;
  friend bool operator==(const ResKey&, const ResKey&) = default;
};
inline ResKey Id(uint16_t number) {
  return ResKey{false, number, {}};
}
inline ResKey Str(std::u16string text) {
  return ResKey{true, 0, std::move(text)};
}

struct PeResource {
  ResKey type;
  ResKey name;
  uint16_t language = 0;
  Bytes data;
};

inline constexpr uint16_t kMachineI386 = 0x14C;
inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint16_t kMachineArm64 = 0xAA64;

struct PeOptions {
  bool pe32plus = false;
  uint16_t machine = kMachineI386;
  // Named entries first, sorted, then numbers ascending, as linkers write them. Off: the
  // entries keep the order of first appearance (named still first).
  bool sorted = true;
};

struct PeFile {
  Bytes bytes;
  uint32_t peOffset = 0;        // "PE\0\0"
  uint32_t optionalHeader = 0;  // file offset
  uint32_t sectionTable = 0;    // file offset
  uint32_t rsrcOffset = 0;      // file offset of the resource section (0: none)
  uint32_t rsrcRva = 0;
  // File offsets, per type in directory order: its entry in the root, its name directory.
  std::vector<uint32_t> typeEntryAt, nameDirAt;
  // File offsets, per resource in the order given: its entry in the name directory, its
  // language directory, its data entry, its bytes.
  std::vector<uint32_t> nameEntryAt, langDirAt, dataEntryAt, dataAt;
};

// Without resources the image has no resource section and no resource data directory.
PeFile BuildPe(const std::vector<PeResource>& resources, const PeOptions& options = {});

// One image of an icon or cursor group directory.
struct GroupImage {
  uint16_t id = 0;  // of its RT_ICON or RT_CURSOR resource
  uint8_t width = 16;
  uint8_t height = 16;
  uint16_t bitCount = 32;
  uint32_t bytesInRes = 0;  // what the group claims
  uint8_t colorCount = 0;
};

// A group directory as a resource compiler writes it: reserved 0, type 1 (icon) or 2 (cursor),
// the count (count, when given, overrides it), then 14 bytes per image. A cursor group writes
// width and doubled height as two 16-bit words.
Bytes MakeIconGroup(bool cursor, const std::vector<GroupImage>& images,
                    std::optional<uint16_t> count = std::nullopt);
// An RT_CURSOR resource: the hotspot, then the image.
Bytes MakeCursorImage(uint16_t hotspotX, uint16_t hotspotY, const Bytes& image);

void PutLe16(Bytes& b, size_t at, uint16_t v);
void PutLe32(Bytes& b, size_t at, uint32_t v);
