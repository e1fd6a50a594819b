/*
 * Builds a small PE image in memory from a list of resources and reports where each structure
 * landed. BuildPe first groups the resources into a three-level tree (type, then name, then
 * language), with Order choosing the entry order at each level. It then gives every directory,
 * name string, data entry and data block an offset inside the resource section before writing any
 * byte. Only after that does it write the headers, the section table and the resource table from
 * those offsets. MakeIconGroup and MakeCursorImage only build payloads to pass in as PeResource
 * data.
 */
#include "tests/support/pe_writer.h"

#include <algorithm>
#include <map>

namespace {

// .text maps RVA 0x1000 from file offset 0x400 and .rsrc maps RVA 0x3000 from file offset 0x600,
// so a resource's RVA and its file offset differ by 0x2A00.
constexpr uint32_t kPeAt = 0x80;
constexpr uint32_t kFileAlign = 0x200;
constexpr uint32_t kSectionAlign = 0x1000;
constexpr uint32_t kTextRva = 0x1000;
constexpr uint32_t kTextRaw = 0x400;
constexpr uint32_t kRsrcRva = 0x3000;
constexpr uint32_t kRsrcRaw = 0x600;

uint32_t AlignUp(uint32_t v, uint32_t a) {
  return (v + a - 1) / a * a;
}

bool KeyLess(const ResKey& a, const ResKey& b) {
  if (a.isString != b.isString) return a.isString;  // named entries first
  return a.isString ? a.text < b.text : a.number < b.number;
}

// Keys in the order they go into a directory.
std::vector<ResKey> Order(std::vector<ResKey> keys, bool sorted) {
  // Drops repeated keys and keeps each one's first appearance. Unsorted, stable_partition moves
  // string keys to the front and keeps first-appearance order within each group: 5, "B", 3, "A", 5
  // gives "B", "A", 5, 3. Named entries must lead either way, because dirHeader stores only how
  // many of each kind there are.
  std::vector<ResKey> unique;
  for (auto& k : keys) {
    if (std::find(unique.begin(), unique.end(), k) == unique.end()) unique.push_back(k);
  }
  if (sorted) {
    std::sort(unique.begin(), unique.end(), KeyLess);
  } else {
    std::stable_partition(unique.begin(), unique.end(), [](const ResKey& k) { return k.isString; });
  }
  return unique;
}

// A type node's children are name nodes, and a name node's children are language leaves. dirAt is
// where the directory listing this node's children starts. Leaves leave dirAt at 0 and use
// resource instead.
struct Node {
  ResKey key;
  std::vector<Node> children;
  size_t resource = 0;  // leaves: index into the resources
  uint32_t dirAt = 0;   // section offset of this node's directory
};

}  // namespace

// Duplicate (type, name, language) triples are not merged: each one gets its own language entry
// and its own data entry.
PeFile BuildPe(const std::vector<PeResource>& resources, const PeOptions& options) {
  PeFile pe;
  const size_t n = resources.size();
  pe.nameEntryAt.resize(n);
  pe.langDirAt.resize(n);
  pe.dataEntryAt.resize(n);
  pe.dataAt.resize(n);

  // The tree: type -> name -> language.
  std::vector<ResKey> typeKeys;
  for (const auto& r : resources) typeKeys.push_back(r.type);
  std::vector<Node> types;
  for (const ResKey& t : Order(typeKeys, options.sorted)) {
    Node type{t, {}, 0, 0};
    std::vector<ResKey> nameKeys;
    for (const auto& r : resources) {
      if (r.type == t) nameKeys.push_back(r.name);
    }
    for (const ResKey& nk : Order(nameKeys, options.sorted)) {
      Node name{nk, {}, 0, 0};
      for (size_t i = 0; i < n; ++i) {
        if (resources[i].type == t && resources[i].name == nk) {
          name.children.push_back(Node{Id(resources[i].language), {}, i, 0});
        }
      }
      // Language leaves sort by number. stable_sort keeps resources with equal languages in input
      // order; unsorted, the leaves keep input order.
      if (options.sorted) {
        std::stable_sort(name.children.begin(), name.children.end(),
                         [](const Node& a, const Node& b) { return KeyLess(a.key, b.key); });
      }
      type.children.push_back(std::move(name));
    }
    types.push_back(std::move(type));
  }

  // Section layout: directories, then strings, then data entries, then data.
  const auto dirSize = [](size_t entries) { return static_cast<uint32_t>(16 + 8 * entries); };
  // Each directory is a 16-byte header plus 8 bytes per entry: the root first, then every name
  // directory, then every language directory. Example with one resource whose type and name are
  // numbers: the root is at 0, the name directory at 24, the language directory at 48, the data
  // entry at 72 and the data at 88. rsrcSize is then 88 plus the data length.
  uint32_t at = dirSize(types.size());
  for (auto& t : types) {
    t.dirAt = at;
    at += dirSize(t.children.size());
  }
  for (auto& t : types) {
    for (auto& nm : t.children) {
      nm.dirAt = at;
      at += dirSize(nm.children.size());
    }
  }
  // The map is keyed by text, so a string used more than once is stored once. Each string takes a
  // 16-bit length plus 2 bytes per UTF-16 unit; u"ICON" takes 10 bytes.
  std::map<std::u16string, uint32_t> strings;
  const auto addString = [&](const ResKey& k) {
    if (k.isString && !strings.count(k.text)) {
      strings[k.text] = at;
      at += static_cast<uint32_t>(2 + 2 * k.text.size());
    }
  };
  for (auto& t : types) {
    addString(t.key);
    for (auto& nm : t.children) addString(nm.key);
  }
  // Data entries are 16 bytes each and start on a 4-byte boundary; each resource's bytes then
  // start on an 8-byte boundary.
  at = AlignUp(at, 4);
  std::vector<uint32_t> dataEntry(n), dataOffset(n);
  for (size_t i = 0; i < n; ++i) {
    dataEntry[i] = at;
    at += 16;
  }
  for (size_t i = 0; i < n; ++i) {
    at = AlignUp(at, 8);
    dataOffset[i] = at;
    at += static_cast<uint32_t>(resources[i].data.size());
  }
  const uint32_t rsrcSize = n == 0 ? 0 : at;
  const uint32_t rsrcRaw = AlignUp(rsrcSize, kFileAlign);

  // Headers.
  const uint32_t optionalSize = options.pe32plus ? 240 : 224;
  const uint16_t sections = n == 0 ? 1 : 2;
  pe.peOffset = kPeAt;
  pe.optionalHeader = kPeAt + 24;
  pe.sectionTable = pe.optionalHeader + optionalSize;
  Bytes& b = pe.bytes;
  // The file is zero-filled to the end of .rsrc's raw data, so every field not written below stays
  // 0. Without resources the file ends at 0x600, just after .text's raw bytes.
  b.assign(kRsrcRaw + rsrcRaw, 0);
  b[0] = 'M';
  b[1] = 'Z';
  PutLe32(b, 0x3C, kPeAt);
  const char stub[] = "This program cannot be run in DOS mode.";
  std::copy(stub, stub + sizeof stub - 1, b.begin() + 0x4E);
  b[kPeAt] = 'P';
  b[kPeAt + 1] = 'E';
  PutLe16(b, kPeAt + 4, options.machine);
  PutLe16(b, kPeAt + 6, sections);
  PutLe16(b, kPeAt + 20, static_cast<uint16_t>(optionalSize));
  PutLe16(b, kPeAt + 22, 0x2102);  // executable, DLL, 32-bit words

  const uint32_t o = pe.optionalHeader;
  PutLe16(b, o, options.pe32plus ? 0x20B : 0x10B);
  PutLe32(b, o + 4, kFileAlign);  // SizeOfCode
  PutLe32(b, o + 20, kTextRva);   // BaseOfCode
  // PE32+ has no BaseOfData field, so its 64-bit ImageBase starts at o + 24; PE32 keeps a 32-bit
  // ImageBase at o + 28.
  if (options.pe32plus) {
    PutLe32(b, o + 24, 0x80000000u);  // ImageBase, low half
  } else {
    PutLe32(b, o + 28, 0x10000000u);  // ImageBase
  }
  PutLe32(b, o + 32, kSectionAlign);
  PutLe32(b, o + 36, kFileAlign);
  PutLe16(b, o + 40, 6);  // OS version
  PutLe16(b, o + 48, 6);  // subsystem version
  // SizeOfImage. max(..., 1) still reserves one page at 0x3000 when there are no resources, which
  // gives 0x4000.
  PutLe32(b, o + 56, kRsrcRva + AlignUp(std::max<uint32_t>(rsrcSize, 1), kSectionAlign));
  PutLe32(b, o + 60, kTextRaw);  // SizeOfHeaders
  PutLe16(b, o + 68, 2);         // GUI subsystem
  // The data directories start 96 (PE32) or 112 (PE32+) bytes into the optional header, with their
  // count in the 4 bytes before them. Entry 2, at dirs + 16, is the resource table.
  const uint32_t dirs = o + (options.pe32plus ? 112 : 96);
  PutLe32(b, dirs - 4, 16);  // NumberOfRvaAndSizes
  if (n != 0) {
    PutLe32(b, dirs + 16, kRsrcRva);
    PutLe32(b, dirs + 20, rsrcSize);
  }

  const auto section = [&](uint32_t index, const char* name, uint32_t vsize, uint32_t rva,
                           uint32_t rawSize, uint32_t raw, uint32_t flags) {
    const uint32_t s = pe.sectionTable + 40 * index;
    std::copy(name, name + std::char_traits<char>::length(name), b.begin() + s);
    PutLe32(b, s + 8, vsize);
    PutLe32(b, s + 12, rva);
    PutLe32(b, s + 16, rawSize);
    PutLe32(b, s + 20, raw);
    PutLe32(b, s + 36, flags);
  };
  section(0, ".text", 0x10, kTextRva, kFileAlign, kTextRaw, 0x60000020);
  for (uint32_t i = 0; i < 0x10; ++i) b[kTextRaw + i] = 0xC3;  // ret: never run
  if (n == 0) return pe;
  section(1, ".rsrc", rsrcSize, kRsrcRva, rsrcRaw, kRsrcRaw, 0x40000040);
  pe.rsrcOffset = kRsrcRaw;
  pe.rsrcRva = kRsrcRva;

  // The table itself.
  const auto dirHeader = [&](uint32_t dirAt, const std::vector<Node>& children) {
    // Only the named count (+12) and the numeric count (+14) are written. The counts match the
    // layout only because named children come first.
    const auto named = std::count_if(children.begin(), children.end(),
                                     [](const Node& c) { return c.key.isString; });
    PutLe16(b, kRsrcRaw + dirAt + 12, static_cast<uint16_t>(named));
    PutLe16(b, kRsrcRaw + dirAt + 14, static_cast<uint16_t>(children.size() - named));
  };
  const auto keyField = [&](const ResKey& k) {
    return k.isString ? 0x80000000u | strings[k.text] : uint32_t{k.number};
  };
  dirHeader(0, types);
  for (size_t ti = 0; ti < types.size(); ++ti) {
    const Node& t = types[ti];
    const uint32_t e = kRsrcRaw + 16 + 8 * static_cast<uint32_t>(ti);
    PutLe32(b, e, keyField(t.key));
    // The high bit on the second word marks a subdirectory. Language entries leave that bit clear,
    // so their second word points at a data entry.
    PutLe32(b, e + 4, 0x80000000u | t.dirAt);
    pe.typeEntryAt.push_back(e);
    pe.nameDirAt.push_back(kRsrcRaw + t.dirAt);
    dirHeader(t.dirAt, t.children);
    for (size_t ni = 0; ni < t.children.size(); ++ni) {
      const Node& nm = t.children[ni];
      const uint32_t ne = kRsrcRaw + t.dirAt + 16 + 8 * static_cast<uint32_t>(ni);
      PutLe32(b, ne, keyField(nm.key));
      PutLe32(b, ne + 4, 0x80000000u | nm.dirAt);
      dirHeader(nm.dirAt, nm.children);
      for (size_t li = 0; li < nm.children.size(); ++li) {
        const size_t r = nm.children[li].resource;
        const uint32_t le = kRsrcRaw + nm.dirAt + 16 + 8 * static_cast<uint32_t>(li);
        PutLe32(b, le, resources[r].language);
        PutLe32(b, le + 4, dataEntry[r]);
        pe.nameEntryAt[r] = ne;
        pe.langDirAt[r] = kRsrcRaw + nm.dirAt;
      }
    }
  }
  for (const auto& [text, offset] : strings) {
    PutLe16(b, kRsrcRaw + offset, static_cast<uint16_t>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) PutLe16(b, kRsrcRaw + offset + 2 + 2 * i, text[i]);
  }
  for (size_t i = 0; i < n; ++i) {
    PutLe32(b, kRsrcRaw + dataEntry[i], kRsrcRva + dataOffset[i]);
    PutLe32(b, kRsrcRaw + dataEntry[i] + 4, static_cast<uint32_t>(resources[i].data.size()));
    PutLe32(b, kRsrcRaw + dataEntry[i] + 8, 1252);
    std::copy(resources[i].data.begin(), resources[i].data.end(),
              b.begin() + kRsrcRaw + dataOffset[i]);
    pe.dataEntryAt[i] = kRsrcRaw + dataEntry[i];
    pe.dataAt[i] = kRsrcRaw + dataOffset[i];
  }
  return pe;
}

// A 6-byte header, then 14 bytes per image: two images give 34 bytes. The count field can disagree
// with the number of entries actually written.
Bytes MakeIconGroup(bool cursor, const std::vector<GroupImage>& images,
                    std::optional<uint16_t> count) {
  Bytes b(6 + 14 * images.size(), 0);
  PutLe16(b, 2, cursor ? 2 : 1);
  PutLe16(b, 4, count.value_or(static_cast<uint16_t>(images.size())));
  for (size_t i = 0; i < images.size(); ++i) {
    const GroupImage& g = images[i];
    const size_t at = 6 + 14 * i;
    // Icon entries store width, height and colour count as single bytes. Cursor entries store
    // width and doubled height (32 becomes 64) as words. The 1 at +4 is the plane count.
    if (cursor) {
      PutLe16(b, at, g.width);
      PutLe16(b, at + 2, static_cast<uint16_t>(2 * g.height));
    } else {
      b[at] = g.width;
      b[at + 1] = g.height;
      b[at + 2] = g.colorCount;
    }
    PutLe16(b, at + 4, 1);
    PutLe16(b, at + 6, g.bitCount);
    PutLe32(b, at + 8, g.bytesInRes);
    PutLe16(b, at + 12, g.id);
  }
  return b;
}

Bytes MakeCursorImage(uint16_t hotspotX, uint16_t hotspotY, const Bytes& image) {
  Bytes b(4, 0);
  PutLe16(b, 0, hotspotX);
  PutLe16(b, 2, hotspotY);
  b.insert(b.end(), image.begin(), image.end());
  return b;
}
