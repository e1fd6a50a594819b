// The PE reader and the handling of each resource must read nothing outside the bytes they are
// given, end on every input, and never hand out bytes that lie outside the file. Icon and
// cursor groups are rebuilt as their files would be: the layout must describe exactly the
// images it holds, each inside the file. The first input byte picks the mode: the rest is a
// whole file, or the resource section of a fixed, valid module (so the fuzzer reaches deep
// into the resource tree without finding headers).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/bytes/byte_reader.h"
#include "commands/icon_file.h"
#include "commands/resource_image.h"
#include "commands/safe_name.h"
#include "pe/icon_group.h"
#include "pe/pe_image.h"
#include "pe/resource_directory.h"
#include "pe/resource_types.h"
#include "tests/support/pe_writer.h"

namespace {

constexpr uint32_t kSectionRva = 0x10;

const PeFile& Skeleton() {
  static const PeFile pe = BuildPe({{Id(10), Id(1), 0, Bytes(16, 0)}});
  return pe;
}

Bytes WithResourceSection(const uint8_t* data, size_t size) {
  const PeFile& pe = Skeleton();
  Bytes file(pe.bytes.begin(), pe.bytes.begin() + pe.rsrcOffset);
  file.insert(file.end(), data, data + size);
  const auto n = static_cast<uint32_t>(size);
  const uint32_t section = pe.sectionTable + 40;  // the second section: .rsrc
  const uint32_t directory = pe.optionalHeader + 96 + 16;
  // A small RVA, so that data entries pointing into the section are easy to come by.
  PutLe32(file, section + 8, n);  // VirtualSize
  PutLe32(file, section + 12, kSectionRva);
  PutLe32(file, section + 16, n);  // SizeOfRawData
  PutLe32(file, directory, kSectionRva);
  PutLe32(file, directory + 4, n);
  return file;
}

void Inside(const uint8_t* p, size_t n, const Bytes& file) {
  if (p < file.data() || p + n > file.data() + file.size()) std::abort();
}

using ImageIndex = std::map<uint16_t, std::span<const uint8_t>>;

ImageIndex IndexImages(const ResourceDirectory& directory, uint16_t type) {
  ImageIndex index;
  for (const ResourceType& t : directory.types()) {
    if (t.id.isString || t.id.number != type) continue;
    for (const ResourceName& name : t.names) {
      const ResourceLanguage* language = ResourceDirectory::FindResource(name);
      if (name.id.isString || language == nullptr) continue;
      if (const auto bytes = directory.Bytes(*language)) index.emplace(name.id.number, *bytes);
    }
  }
  return index;
}

// The rebuilt file's header must count and place exactly the images it lists, one after the
// other behind it, each of them module bytes.
void RebuildGroup(const Bytes& resource, bool cursor, const ImageIndex& images, const Bytes& file) {
  const auto group = ParseIconGroup(resource);
  if (!group) return;
  const IconFile icon = BuildIconFile(*group, cursor, [&](uint16_t id) {
    const auto it = images.find(id);
    return it == images.end() ? std::nullopt : std::optional(it->second);
  });
  const size_t count = icon.images.size();
  if (icon.header.size() != kIconFileHeaderSize + kIconFileEntrySize * count) std::abort();
  if (count + icon.skipped != group->entries.size() + group->cutOff) std::abort();
  if (LoadLe16(icon.header.data() + 4) != count) std::abort();
  uint64_t offset = icon.header.size();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = icon.header.data() + kIconFileHeaderSize + kIconFileEntrySize * i;
    Inside(icon.images[i].data(), icon.images[i].size(), file);
    if (icon.images[i].empty() || LoadLe32(entry + 8) != icon.images[i].size() ||
        LoadLe32(entry + 12) != offset) {
      std::abort();
    }
    offset += icon.images[i].size();
  }
  if (offset != icon.size || offset > UINT32_MAX) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Bytes file =
      (data[0] & 1) != 0 ? WithResourceSection(data + 1, size - 1) : Bytes(data + 1, data + size);
  PeImage image;
  if (!image.Parse(file.data(), file.size(), nullptr)) return 0;
  const ResourceDirectory directory(image);
  const ImageIndex icons = IndexImages(directory, kResourceIcon);
  const ImageIndex cursors = IndexImages(directory, kResourceCursor);
  for (const ResourceType& type : directory.types()) {
    if (const auto text = directory.Text(type.id)) (void)MakeSafeName(*text);
    for (const ResourceName& name : type.names) {
      if (const auto text = directory.Text(name.id)) (void)MakeSafeName(*text);
      const ResourceLanguage* language = ResourceDirectory::FindResource(name);
      if (language == nullptr) continue;
      const auto bytes = directory.Bytes(*language);
      if (!bytes) continue;
      Inside(bytes->data(), bytes->size(), file);
      // An exact-size copy, so that any read past the resource is caught.
      const Bytes resource(bytes->begin(), bytes->end());
      const auto n = static_cast<uint32_t>(resource.size());
      const ResourceImage found = ClassifyResource(resource.data(), n);
      if (found.saveLength > n) std::abort();
      (void)MakeBitmapFileHeader(resource.data(), n);
      if (!type.id.isString && type.id.number == kResourceGroupIcon) {
        RebuildGroup(resource, false, icons, file);
      } else if (!type.id.isString && type.id.number == kResourceGroupCursor) {
        RebuildGroup(resource, true, cursors, file);
      }
    }
  }
  return 0;
}
