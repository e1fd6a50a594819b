/*
 * Walks the resource tree three levels deep, from types to names to languages, over the table that
 * the image maps at the resource table's RVA. The constructor reads the root, ReadNames reads each
 * type's name directory and the language directory under each name, and ReadLanguage reads the
 * data entry that a language points at. All reads share m_table and m_tableSize, ReadDirectory
 * records each directory it reads in m_visited, and each refused entry adds to m_skipped through
 * Skip.
 */
#include "pe/resource_directory.h"

#include <algorithm>
#include <limits>

#include "base/bytes/byte_reader.h"
#include "pe/pe_image.h"
#include "pe/utf16.h"

namespace {

// These are byte sizes and field offsets of the directory header, its entries and a data entry.
// The high bit marks a string name or a target that is a subdirectory.
constexpr uint32_t kDirectoryHeaderSize = 16;
constexpr uint32_t kEntrySize = 8;
constexpr uint32_t kDataEntrySize = 16;
constexpr uint32_t kNamedCountField = 12;
constexpr uint32_t kIdCountField = 14;
constexpr uint32_t kHighBit = 0x80000000u;

}  // namespace

ResourceDirectory::ResourceDirectory(const PeImage& image) : m_image(image) {
  const auto dir = image.resourceDirectory();
  if (!dir) return;
  m_tableSize = image.MappedExtent(dir->rva);
  m_table = image.MapRva(dir->rva, m_tableSize);
  if (m_table == nullptr || m_tableSize == 0) {
    Skip();  // the table is declared but not in the file
    return;
  }
  const auto root = ReadDirectory(0);
  if (!root) {
    Skip();
    return;
  }
  // Root entries must lead to type directories. A bad entry is counted once, and the remaining
  // entries are still read.
  for (const Entry& e : *root) {
    const auto id = ReadId(e.name);
    if (!id || (e.target & kHighBit) == 0) {
      Skip();
      continue;
    }
    auto names = ReadNames(e.target & ~kHighBit);
    if (!names) {
      Skip();
      continue;
    }
    m_types.push_back(ResourceType{*id, std::move(*names)});
  }
}

void ResourceDirectory::Skip(uint64_t count) {
  // The sum is taken in 64 bits and clamped, so the count stops at the uint32_t maximum instead of
  // wrapping.
  const uint64_t total = uint64_t{m_skipped} + count;
  m_skipped =
      static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
}

std::optional<std::vector<ResourceDirectory::Entry>> ResourceDirectory::ReadDirectory(
    uint32_t offset) {
  if (m_visited.contains(offset)) return std::nullopt;  // a loop or a shared directory
  const auto named = ReadLe16(m_table, m_tableSize, uint64_t{offset} + kNamedCountField);
  const auto ids = ReadLe16(m_table, m_tableSize, uint64_t{offset} + kIdCountField);
  if (!named || !ids) return std::nullopt;
  // The offset is marked only after both counts were read, so a directory refused for lying
  // outside the table is not recorded.
  m_visited.insert(offset);

  const uint64_t first = uint64_t{offset} + kDirectoryHeaderSize;
  const uint64_t declared = uint64_t{*named} + *ids;
  // Entries that do not fit are dropped and counted. With a 64-byte table and the directory at 0,
  // room is (64 - 16) / 8 = 6 entries, so 10 declared give 6 read and Skip(4).
  const uint64_t fits = first <= m_tableSize ? (m_tableSize - first) / kEntrySize : 0;
  const uint64_t count = std::min(declared, fits);
  Skip(declared - count);
  std::vector<Entry> entries;
  entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = m_table + first + i * kEntrySize;
    entries.push_back(Entry{LoadLe32(p), LoadLe32(p + 4)});
  }
  return entries;
}

std::optional<ResourceId> ResourceDirectory::ReadId(uint32_t field) {
  ResourceId id;
  if ((field & kHighBit) == 0) {
    id.number = static_cast<uint16_t>(field);
    return id;
  }
  const uint32_t offset = field & ~kHighBit;
  const auto units = ReadLe16(m_table, m_tableSize, offset);
  // The string must fit behind its 2-byte length. At offset 90 in a 100-byte table, (100 - 90 - 2)
  // / 2 = 4 units fit, so a length of 5 is refused.
  if (!units || (m_tableSize - offset - 2) / 2 < *units) return std::nullopt;
  id.isString = true;
  id.textOffset = offset + 2;
  id.textUnits = *units;
  return id;
}

std::optional<std::vector<ResourceName>> ResourceDirectory::ReadNames(uint32_t offset) {
  const auto entries = ReadDirectory(offset);
  if (!entries) return std::nullopt;
  std::vector<ResourceName> names;
  names.reserve(entries->size());
  for (const Entry& e : *entries) {
    const auto id = ReadId(e.name);
    if (!id || (e.target & kHighBit) == 0) {
      Skip();
      continue;
    }
    const auto languages = ReadDirectory(e.target & ~kHighBit);
    if (!languages) {
      Skip();
      continue;
    }
    ResourceName name{*id, {}};
    name.languages.reserve(languages->size());
    // Each bad language is counted on its own, and a name whose languages all fail is still kept
    // with none.
    for (const Entry& l : *languages) {
      if (const auto language = ReadLanguage(l)) {
        name.languages.push_back(*language);
      } else {
        Skip();
      }
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::optional<ResourceLanguage> ResourceDirectory::ReadLanguage(const Entry& entry) {
  // Languages are numbers, and each leads to a data entry rather than a directory.
  if ((entry.name & kHighBit) != 0 || (entry.target & kHighBit) != 0) return std::nullopt;
  const auto rva = ReadLe32(m_table, m_tableSize, entry.target);
  const auto size = ReadLe32(m_table, m_tableSize, uint64_t{entry.target} + 4);
  const auto codePage = ReadLe32(m_table, m_tableSize, uint64_t{entry.target} + 8);
  // The last check covers the whole 16-byte data entry, not only the three fields read.
  if (!rva || !size || !codePage || uint64_t{entry.target} + kDataEntrySize > m_tableSize) {
    return std::nullopt;
  }
  return ResourceLanguage{static_cast<uint16_t>(entry.name), *rva, *size, *codePage};
}

std::optional<std::string> ResourceDirectory::Text(const ResourceId& id) const {
  if (!id.isString || id.textUnits > kMaxResourceTextUnits) return std::nullopt;
  // ReadId checked that the text lies inside the table.
  return Utf16LeToUtf8(m_table + id.textOffset, id.textUnits);
}

const ResourceLanguage* ResourceDirectory::FindResource(const ResourceName& name) {
  if (name.languages.empty()) return nullptr;
  // Neutral is searched across all languages before en-US, so a neutral entry wins even when en-US
  // comes first.
  for (const uint16_t wanted : {kLanguageNeutral, kLanguageEnUs}) {
    for (const ResourceLanguage& l : name.languages) {
      if (l.language == wanted) return &l;
    }
  }
  return &name.languages.front();
}

std::optional<std::span<const uint8_t>> ResourceDirectory::Bytes(
    const ResourceLanguage& language) const {
  const uint8_t* p = m_image.MapRva(language.dataRva, language.dataSize);
  if (p == nullptr) return std::nullopt;
  return std::span<const uint8_t>(p, language.dataSize);
}
