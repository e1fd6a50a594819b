/*
 * Parses the headers of a PE file held in memory and maps RVAs back to offsets in it. Parse walks
 * the DOS header, the PE signature, the COFF header, the optional header, the resource data
 * directory and the section table in that order. Each field is read through ReadLe16 or ReadLe32,
 * whose empty result means the field lies past the end. Only a borrowed pointer and size are kept.
 * Locate finds the section or header area that holds an RVA, and MapRva and MappedExtent turn its
 * answer into a pointer or a byte count.
 */
#include "pe/pe_image.h"

#include <algorithm>

#include "base/bytes/byte_reader.h"

namespace {

constexpr uint16_t kDosMagic = 0x5A4D;         // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint64_t kDosPeOffsetField = 0x3C;   // e_lfanew
constexpr uint64_t kFileHeaderSize = 20;
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr uint32_t kMaxDataDirectories = 16;

// Offsets inside the COFF file header.
constexpr uint64_t kMachine = 0;
constexpr uint64_t kNumberOfSections = 2;
constexpr uint64_t kSizeOfOptionalHeader = 16;

// Offsets inside the optional header; the data directories move with the 64-bit ImageBase.
constexpr uint64_t kSizeOfHeaders = 60;
constexpr uint64_t kRvaCount32 = 92;
constexpr uint64_t kDirectories32 = 96;
constexpr uint64_t kRvaCount64 = 108;
constexpr uint64_t kDirectories64 = 112;

// Offsets inside a section header.
constexpr uint64_t kVirtualSize = 8;
constexpr uint64_t kVirtualAddress = 12;
constexpr uint64_t kSizeOfRawData = 16;
constexpr uint64_t kPointerToRawData = 20;

bool Fail(std::string* error, const char* reason) {
  if (error != nullptr) *error = reason;
  return false;
}

}  // namespace

bool PeImage::Parse(const uint8_t* data, uint64_t size, std::string* error) {
  *this = PeImage();
  m_data = data;
  m_size = size;

  const auto dosMagic = ReadLe16(data, size, 0);
  if (!dosMagic || *dosMagic != kDosMagic) return Fail(error, "no MZ header");
  const auto peOffset = ReadLe32(data, size, kDosPeOffsetField);
  if (!peOffset) return Fail(error, "DOS header cut off");
  // The offset may be any 32-bit value; one past the end yields nothing and is reported as no
  // signature.
  const auto signature = ReadLe32(data, size, *peOffset);
  if (!signature || *signature != kPeSignature) return Fail(error, "no PE signature");

  // Widened first, so an offset near 4 GiB plus 4 cannot wrap.
  const uint64_t fileHeader = uint64_t{*peOffset} + 4;
  const auto machine = ReadLe16(data, size, fileHeader + kMachine);
  const auto sectionCount = ReadLe16(data, size, fileHeader + kNumberOfSections);
  const auto optionalSize = ReadLe16(data, size, fileHeader + kSizeOfOptionalHeader);
  if (!machine || !sectionCount || !optionalSize) return Fail(error, "file header cut off");

  const uint64_t optional = fileHeader + kFileHeaderSize;
  const auto magic = ReadLe16(data, size, optional);
  if (!magic) return Fail(error, "optional header cut off");
  uint64_t countField = 0;
  uint64_t directories = 0;
  // The directory array sits 16 bytes further into a PE32+ optional header than into a PE32 one,
  // and so does its count field.
  if (*magic == kPe32Magic) {
    countField = kRvaCount32;
    directories = kDirectories32;
  } else if (*magic == kPe32PlusMagic) {
    countField = kRvaCount64;
    directories = kDirectories64;
  } else {
    return Fail(error, "optional header is neither PE32 nor PE32+");
  }
  // Ensures the subtraction in the count below cannot underflow.
  if (*optionalSize < directories) return Fail(error, "optional header too small");
  const auto sizeOfHeaders = ReadLe32(data, size, optional + kSizeOfHeaders);
  const auto declaredCount = ReadLe32(data, size, optional + countField);
  if (!sizeOfHeaders || !declaredCount) return Fail(error, "optional header cut off");

  // Only the directories that the optional header really holds count.
  const uint32_t directoryCount =
      std::min<uint32_t>({*declaredCount, kMaxDataDirectories,
                          static_cast<uint32_t>((*optionalSize - directories) / 8)});
  // The resource table is directory 2, so at least three must be held. PE32 with
  // SizeOfOptionalHeader 112 allows (112 - 96) / 8 = 2, so no resources are recorded.
  if (directoryCount > kResourceDirectoryIndex) {
    const uint64_t at = optional + directories + 8 * kResourceDirectoryIndex;
    const auto rva = ReadLe32(data, size, at);
    const auto length = ReadLe32(data, size, at + 4);
    if (!rva || !length) return Fail(error, "data directories cut off");
    // An RVA of 0 means no table; a zero size with a nonzero RVA is still recorded.
    if (*rva != 0) m_resources = PeDataDirectory{*rva, *length};
  }

  const uint64_t table = optional + *optionalSize;
  // Dividing avoids overflow in count times 40: with size 1000 and the table at 900, only 100 / 40
  // = 2 headers fit.
  if (table > size || (size - table) / kSectionHeaderSize < *sectionCount) {
    return Fail(error, "section table lies outside the file");
  }
  m_sections.reserve(*sectionCount);
  for (uint32_t i = 0; i < *sectionCount; ++i) {
    const uint64_t at = table + i * kSectionHeaderSize;
    PeSection s;
    // The check above puts the whole table inside the bytes, so these reads cannot be empty.
    s.virtualSize = *ReadLe32(data, size, at + kVirtualSize);
    s.virtualAddress = *ReadLe32(data, size, at + kVirtualAddress);
    s.rawSize = *ReadLe32(data, size, at + kSizeOfRawData);
    s.rawOffset = *ReadLe32(data, size, at + kPointerToRawData);
    // Past its virtual size a section is zero-filled memory, not file bytes.
    if (s.virtualSize != 0) s.rawSize = std::min(s.rawSize, s.virtualSize);
    m_sections.push_back(s);
  }

  m_machine = *machine;
  m_magic = *magic;
  m_sizeOfHeaders = *sizeOfHeaders;
  return true;
}

bool PeImage::Locate(uint32_t rva, uint64_t& offset, uint64_t& extent) const {
  uint64_t start = 0;
  uint64_t mapped = 0;
  bool found = false;
  for (const PeSection& s : m_sections) {
    // The rva >= virtualAddress test comes first, so the subtraction cannot wrap. With
    // virtualAddress 0x1000, rawSize 0x200 and rva 0x1150, offset is rawOffset + 0x150 and mapped
    // is 0xB0.
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize) {
      start = uint64_t{s.rawOffset} + (rva - s.virtualAddress);
      mapped = s.rawSize - (rva - s.virtualAddress);
      found = true;
      // When sections overlap, the first in the table wins.
      break;
    }
  }
  // Sections are tried first; the header area is used only for an RVA that no section maps.
  if (!found && rva < m_sizeOfHeaders) {  // the headers are mapped at their own offsets
    start = rva;
    mapped = m_sizeOfHeaders - rva;
    found = true;
  }
  // A start at or past the end of the file counts as unmapped.
  if (!found || start >= m_size) return false;
  offset = start;
  // With m_size 0x1000, start 0xF00 and mapped 0x400, extent is 0x100.
  extent = std::min(mapped, m_size - start);  // a truncated file maps less
  return true;
}

const uint8_t* PeImage::MapRva(uint32_t rva, uint32_t length) const {
  uint64_t offset = 0;
  uint64_t extent = 0;
  // length at most extent keeps [offset, offset + length) inside both the mapping and the file.
  if (!Locate(rva, offset, extent) || length > extent) return nullptr;
  return m_data + offset;
}

uint32_t PeImage::MappedExtent(uint32_t rva) const {
  uint64_t offset = 0;
  uint64_t extent = 0;
  if (!Locate(rva, offset, extent)) return 0;
  // Clamped to fit the 32-bit return type.
  return static_cast<uint32_t>(std::min<uint64_t>(extent, UINT32_MAX));
}
