// A PE image (PE32 or PE32+, any machine type) read from the bytes of its file: the headers,
// the section table and the mapping of relative virtual addresses (RVAs) to file offsets.
// Nothing is mapped for execution; every offset, size and count the file declares is checked
// against the bytes before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PeSection {
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;  // the bytes of the file that the section maps
};

struct PeDataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

inline constexpr uint16_t kPe32Magic = 0x10B;
inline constexpr uint16_t kPe32PlusMagic = 0x20B;

class PeImage {
 public:
  // False, with the reason in *error, when data is not a PE image or its headers are damaged.
  // The bytes are not copied: they must outlive the image.
  bool Parse(const uint8_t* data, uint64_t size, std::string* error);

  uint16_t machine() const { return m_machine; }
  uint16_t magic() const { return m_magic; }
  const std::vector<PeSection>& sections() const { return m_sections; }
  // The resource table's data directory, or nothing when the image declares none.
  std::optional<PeDataDirectory> resourceDirectory() const { return m_resources; }

  // The file's bytes behind [rva, rva + length), or null unless they lie whole inside the file
  // bytes of one section (or of the headers).
  const uint8_t* MapRva(uint32_t rva, uint32_t length) const;
  // How many bytes from rva on MapRva can give: up to the end of what maps it; 0 if unmapped.
  uint32_t MappedExtent(uint32_t rva) const;

  const uint8_t* data() const { return m_data; }
  uint64_t size() const { return m_size; }

 private:
  // Offset in the file of rva and the bytes mapped from there on, when rva is mapped.
  bool Locate(uint32_t rva, uint64_t& offset, uint64_t& extent) const;

  const uint8_t* m_data = nullptr;
  uint64_t m_size = 0;
  uint16_t m_machine = 0;
  uint16_t m_magic = 0;
  uint32_t m_sizeOfHeaders = 0;
  std::vector<PeSection> m_sections;
  std::optional<PeDataDirectory> m_resources;
};
