// The resource table of a PE image: types, the names of each type and the languages of each
// name, in the order of the directories in the file. Every directory is read at most once and
// every entry is checked against the file's bytes; a damaged entry is left out and counted,
// so a hostile table costs no more than its own size to read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

class PeImage;

// A type or name: an integer identifier or a string kept where the file stores it.
struct ResourceId {
  bool isString = false;
  uint16_t number = 0;      // when !isString
  uint32_t textOffset = 0;  // when isString: inside the resource section, checked
  uint16_t textUnits = 0;
};

struct ResourceLanguage {
  uint16_t language = 0;
  uint32_t dataRva = 0;  // where the bytes are said to be; checked only when they are asked for
  uint32_t dataSize = 0;
  uint32_t codePage = 0;
};

struct ResourceName {
  ResourceId id;
  std::vector<ResourceLanguage> languages;
};

struct ResourceType {
  ResourceId id;
  std::vector<ResourceName> names;
};

inline constexpr uint16_t kLanguageNeutral = 0;
inline constexpr uint16_t kLanguageEnUs = 0x409;
// Longer string names are not converted: no caller could use them as names.
inline constexpr uint16_t kMaxResourceTextUnits = 256;

class ResourceDirectory {
 public:
  // Reads the whole tree; an image without a resource table gives an empty one. The image
  // must outlive the directory.
  explicit ResourceDirectory(const PeImage& image);

  const std::vector<ResourceType>& types() const { return m_types; }
  // Entries left out because they were damaged (outside the table, a directory reached twice,
  // a data entry where a directory belongs or the other way round).
  uint32_t skipped() const { return m_skipped; }

  // The UTF-8 text of a string identifier; nothing for a number or a string longer than
  // kMaxResourceTextUnits.
  std::optional<std::string> Text(const ResourceId& id) const;
  // The language a request for language 0 gets: neutral when present, else en-US, else the
  // first in the directory. Null when the name has none.
  static const ResourceLanguage* FindResource(const ResourceName& name);
  // The resource's bytes; nothing when they do not lie whole inside the file.
  std::optional<std::span<const uint8_t>> Bytes(const ResourceLanguage& language) const;

 private:
  struct Entry {
    uint32_t name;
    uint32_t target;
  };
  // The entries of the directory at offset, or nothing when it is outside the table or was
  // read before. Entries that would run past the table are dropped.
  std::optional<std::vector<Entry>> ReadDirectory(uint32_t offset);
  std::optional<ResourceId> ReadId(uint32_t field);
  std::optional<ResourceLanguage> ReadLanguage(const Entry& entry);
  std::optional<std::vector<ResourceName>> ReadNames(uint32_t offset);
  void Skip(uint64_t count = 1);

  const PeImage& m_image;
  const uint8_t* m_table = nullptr;  // the resource section from the directory root on
  uint32_t m_tableSize = 0;
  std::unordered_set<uint32_t> m_visited;  // offsets of the directories already read
  std::vector<ResourceType> m_types;
  uint32_t m_skipped = 0;
};
