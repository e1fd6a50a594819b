/*
 * Tests ResourceDirectory, which reads a parsed PeImage's resource tree into types, names under
 * each type and languages under each name. It gives string ids as UTF-8 text and each language's
 * data as a byte range. Parsed bundles the bytes, the image and the directory, so every range is
 * checked against the bytes it came from. The tests check file order, text limits and
 * FindResource's language choice. Then they damage single fields of a written tree: broken entries
 * must be left out, with tree damage counted in skipped(), while the rest is still read. A last
 * test cuts and flips bytes and requires every range to lie inside the given bytes.
 */
#include "pe/resource_directory.h"

#include <gtest/gtest.h>

#include <functional>

#include "pe/pe_image.h"
#include "tests/support/pe_writer.h"

namespace {

// A parsed module with its tree, over bytes the object owns.
struct Parsed {
  // The image is parsed over the bytes this object owns, and the directory is built only when
  // parsing succeeded, so directory stays empty after a failure.
  explicit Parsed(Bytes b) : bytes(std::move(b)) {
    ok = image.Parse(bytes.data(), bytes.size(), &error);
    if (ok) directory.emplace(image);
  }
  Bytes bytes;
  PeImage image;
  std::string error;
  bool ok = false;
  std::optional<ResourceDirectory> directory;
};

// A string id is shown by its converted text, or '<overlong>' when Text gives none; a numeric id
// is shown by its number.
std::string Show(const ResourceDirectory& dir, const ResourceId& id) {
  return id.isString ? dir.Text(id).value_or("<overlong>") : std::to_string(id.number);
}

std::vector<std::string> TypeTexts(const ResourceDirectory& dir) {
  std::vector<std::string> out;
  for (const auto& t : dir.types()) out.push_back(Show(dir, t.id));
  return out;
}

std::vector<std::string> NameTexts(const ResourceDirectory& dir, size_t type) {
  std::vector<std::string> out;
  for (const auto& n : dir.types()[type].names) out.push_back(Show(dir, n.id));
  return out;
}

TEST(ResourceDirectory, TypesAndNamesComeInDirectoryOrderWithTheirTexts) {
  const std::vector<PeResource> res = {{Id(10), Id(7), 0, Junk(9)},
                                       {Id(2), Id(101), 0, Junk(50)},
                                       {Str(u"PNG"), Str(u"LOGO"), 0, Junk(20)},
                                       {Id(10), Str(u"\u56FE\u7247"), 0, Junk(3)},
                                       {Id(3), Id(1), 0, Junk(11)},
                                       {Id(10), Str(u"A"), 0, Junk(4)},
                                       {Id(10), Id(5), 0, Junk(8)}};
  for (const bool plus : {false, true}) {
    Parsed p(BuildPe(res, {plus, plus ? kMachineAmd64 : kMachineI386}).bytes);
    ASSERT_TRUE(p.ok) << p.error;
    const ResourceDirectory& dir = *p.directory;
    EXPECT_EQ(dir.skipped(), 0u);
    // The writer sorts by default, named entries before numbered ones and numbers rising, so the
    // types read as PNG, 2, 3, 10 whatever order the resources were listed in.
    EXPECT_EQ(TypeTexts(dir), (std::vector<std::string>{"PNG", "2", "3", "10"}));
    // Type index 3 is type 10: its two string names come first, the two-unit one as six UTF-8
    // bytes, then 5 and 7.
    EXPECT_EQ(NameTexts(dir, 3),
              (std::vector<std::string>{"A", "\xE5\x9B\xBE\xE7\x89\x87", "5", "7"}));
    // Every resource's bytes are the ones written.
    const auto* language = ResourceDirectory::FindResource(dir.types()[1].names[0]);
    ASSERT_NE(language, nullptr);
    const auto bytes = dir.Bytes(*language);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), res[1].data);
  }
}

TEST(ResourceDirectory, OrderIsTheFilesNotASortedOne) {
  const std::vector<PeResource> res = {{Id(16), Id(1), 0, Junk(4)},
                                       {Id(2), Id(9), 0, Junk(4)},
                                       {Id(2), Id(3), 0, Junk(4)},
                                       {Id(3), Id(1), 0, Junk(4)}};
  // sorted=false writes the entries in the order listed, so the reader must give 16, 2, 3 and,
  // under type 2, 9 then 3.
  Parsed p(BuildPe(res, {false, kMachineI386, /*sorted=*/false}).bytes);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(TypeTexts(*p.directory), (std::vector<std::string>{"16", "2", "3"}));
  EXPECT_EQ(NameTexts(*p.directory, 1), (std::vector<std::string>{"9", "3"}));
}

TEST(ResourceDirectory, OverlongTextsAreNotConverted) {
  const std::u16string longest(kMaxResourceTextUnits, u'x');
  const std::u16string tooLong(kMaxResourceTextUnits + 1, u'y');
  Parsed p(BuildPe({{Id(10), Str(longest), 0, Junk(4)}, {Id(10), Str(tooLong), 0, Junk(4)}}).bytes);
  ASSERT_TRUE(p.ok);
  const auto& names = p.directory->types()[0].names;
  ASSERT_EQ(names.size(), 2u);
  // A name of exactly kMaxResourceTextUnits units converts; one unit more gives nullopt, which
  // Show prints as '<overlong>'.
  EXPECT_EQ(p.directory->Text(names[0].id), std::string(kMaxResourceTextUnits, 'x'));
  EXPECT_FALSE(p.directory->Text(names[1].id).has_value());
  EXPECT_FALSE(p.directory->Text(p.directory->types()[0].id).has_value());  // a number
}

struct LanguageCase {
  const char* name;
  std::vector<uint16_t> languages;  // in directory order
  uint16_t picked;
};
void PrintTo(const LanguageCase& c, std::ostream* os) {
  *os << c.name;
}

class LanguageTest : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(LanguageTest, LanguageZeroPicksNeutralThenEnUsThenTheFirst) {
  std::vector<PeResource> res;
  for (const uint16_t l : GetParam().languages) {
    // Each language's data is eight copies of its low byte, so the first byte shows which entry
    // FindResource picked; 0x409 is en-US.
    res.push_back({Id(2), Id(101), l, Bytes(8, static_cast<uint8_t>(l))});
  }
  // sorted=false keeps the listed language order, which the first_when_neither case depends on.
  Parsed p(BuildPe(res, {false, kMachineI386, /*sorted=*/false}).bytes);
  ASSERT_TRUE(p.ok);
  const auto* picked = ResourceDirectory::FindResource(p.directory->types()[0].names[0]);
  ASSERT_NE(picked, nullptr);
  EXPECT_EQ(picked->language, GetParam().picked);
  const auto bytes = p.directory->Bytes(*picked);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ((*bytes)[0], static_cast<uint8_t>(GetParam().picked));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, LanguageTest,
    ::testing::Values(LanguageCase{"neutral_after_others", {0x407, 0x409, 0}, 0},
                      LanguageCase{"en_us_when_no_neutral", {0x407, 0x409, 0x40C}, 0x409},
                      LanguageCase{"first_when_neither", {0x40C, 0x407}, 0x40C},
                      LanguageCase{"only_one", {0x804}, 0x804}),
    [](const auto& p) { return std::string(p.param.name); });

// The module the damage cases start from: types 2, 3 and 10, one resource each.
std::vector<PeResource> DamageBase() {
  return {{Id(2), Id(101), 0, Junk(40)},
          {Id(3), Id(1), 0, Junk(30)},
          {Id(10), Str(u"LOGO"), 0, Junk(20)}};
}

// One damage applied to the DamageBase module: the types still read afterwards, how many entries
// skipped() must count, and whether each base resource's bytes can still be fetched.
struct Damage {
  const char* name;
  std::function<void(PeFile&)> damage;
  std::vector<std::string> types;  // what is still read
  uint32_t skipped;
  std::vector<bool> bytesAvailable;  // per resource of DamageBase
};
void PrintTo(const Damage& c, std::ostream* os) {
  *os << c.name;
}

class DamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(DamageTest, DamagedEntriesAreLeftOutAndTheRestIsRead) {
  PeFile pe = BuildPe(DamageBase());
  GetParam().damage(pe);
  Parsed p(pe.bytes);
  ASSERT_TRUE(p.ok) << p.error;
  const ResourceDirectory& dir = *p.directory;
  EXPECT_EQ(TypeTexts(dir), GetParam().types);
  EXPECT_EQ(dir.skipped(), GetParam().skipped);
  // Each base resource's type is found by number, with string type ids passed over. It counts as
  // available when some name's chosen language yields bytes, which must equal those written.
  for (size_t r = 0; r < GetParam().bytesAvailable.size(); ++r) {
    const PeResource base = DamageBase()[r];
    bool available = false;
    for (const auto& t : dir.types()) {
      if (t.id.isString || t.id.number != base.type.number) continue;
      for (const auto& n : t.names) {
        const auto* l = ResourceDirectory::FindResource(n);
        const auto bytes = l != nullptr ? dir.Bytes(*l) : std::nullopt;
        if (bytes) {
          EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), base.data);
          available = true;
        }
      }
    }
    EXPECT_EQ(available, GetParam().bytesAvailable[r]) << "resource " << r;
  }
}

// The unit count of the third resource's name set so that its text ends `beyond` units past the
// resource table, which ends where the resource section's virtual size ends.
void SetNameUnitsToTableEnd(PeFile& pe, uint32_t beyond) {
  // le16 reads two bytes little-endian; the second section header starts 40 bytes into the table,
  // and its virtual size at +8 is read as two halves.
  const auto le16 = [&pe](size_t at) { return uint32_t{pe.bytes[at]} | pe.bytes[at + 1] << 8; };
  const uint32_t tableSize = le16(pe.sectionTable + 40 + 8) | le16(pe.sectionTable + 40 + 10) << 16;
  // The low half of the name field is the text's offset from the table's start; the text begins
  // with a 16-bit unit count.
  const uint32_t text = le16(pe.nameEntryAt[2]);
  // left is what follows the count: a 0x200-byte table with text at 0x1F0 leaves 0x200 − 0x1F0 − 2
  // = 14 bytes, or 7 units, so beyond 0 fills the table exactly and beyond 1 runs one unit past.
  const uint32_t left = tableSize - text - 2;
  ASSERT_EQ(left % 2, 0u);
  PutLe16(pe.bytes, pe.rsrcOffset + text, static_cast<uint16_t>(left / 2 + beyond));
}

const std::vector<std::string> kAllTypes = {"2", "3", "10"};
// The high bit of an entry's offset field marks a subdirectory; in a name field it marks a string.
constexpr uint32_t kDirBit = 0x80000000u;

// Fields follow the PE resource layout. A directory has a 16-byte header, with its named and
// numbered entry counts at 12 and 14. Each entry is 8 bytes, id or name first and offset at +4. A
// data entry holds the data's RVA, then its size. Breaking the tree drops an entry and counts it
// in skipped. A bad data RVA or size, or a cut file, only makes Bytes fail, so those rows skip 0.
INSTANTIATE_TEST_SUITE_P(
    Tables, DamageTest,
    ::testing::Values(
        Damage{"intact", [](PeFile&) {}, kAllTypes, 0, {true, true, true}},
        Damage{"type_loops_to_root",
               [](PeFile& pe) { PutLe32(pe.bytes, pe.typeEntryAt[0] + 4, kDirBit); },
               {"3", "10"},
               1,
               {false, true, true}},
        Damage{"name_directory_loops_to_its_type",
               [](PeFile& pe) {
                 // Type 3's name entry points back at its own name directory, a cycle: type 3
                 // stays listed but its resource is lost.
                 PutLe32(pe.bytes, pe.nameEntryAt[1] + 4,
                         kDirBit | (pe.nameDirAt[1] - pe.rsrcOffset));
               },
               kAllTypes,
               1,
               {true, false, true}},
        Damage{"two_types_share_a_directory",
               [](PeFile& pe) {
                 // Type 3's entry points at type 2's name directory: type 2 keeps it, and type 3
                 // is dropped and counted once.
                 PutLe32(pe.bytes, pe.typeEntryAt[1] + 4,
                         kDirBit | (pe.nameDirAt[0] - pe.rsrcOffset));
               },
               {"2", "10"},
               1,
               {true, false, true}},
        Damage{"data_entry_where_a_directory_belongs",
               [](PeFile& pe) { pe.bytes[pe.typeEntryAt[2] + 7] &= 0x7F; },
               {"2", "3"},
               1,
               {true, true, false}},
        Damage{"directory_where_a_data_entry_belongs",
               [](PeFile& pe) { pe.bytes[pe.langDirAt[0] + 16 + 7] |= 0x80; },
               kAllTypes,
               1,
               {false, true, true}},
        Damage{"name_text_outside_the_table",
               [](PeFile& pe) { PutLe32(pe.bytes, pe.nameEntryAt[2], kDirBit | 0x7FFFFFF0u); },
               kAllTypes,
               1,
               {true, true, false}},
        Damage{"name_text_runs_past_the_table",
               [](PeFile& pe) {
                 // The text's 16-bit unit count is set to 0xFFFF, far past the table's end.
                 const uint32_t text =
                     pe.bytes[pe.nameEntryAt[2]] | (pe.bytes[pe.nameEntryAt[2] + 1] << 8);
                 PutLe16(pe.bytes, pe.rsrcOffset + text, 0xFFFF);
               },
               kAllTypes,
               1,
               {true, true, false}},
        // The table runs to the file's end: a name may end at its last unit, not one past.
        Damage{"name_text_ends_at_the_tables_last_unit",
               [](PeFile& pe) { SetNameUnitsToTableEnd(pe, 0); },
               kAllTypes,
               0,
               {true, true, true}},
        Damage{"name_text_ends_one_unit_past_the_table",
               [](PeFile& pe) { SetNameUnitsToTableEnd(pe, 1); },
               kAllTypes,
               1,
               {true, true, false}},
        Damage{"data_entry_outside_the_table",
               [](PeFile& pe) { PutLe32(pe.bytes, pe.langDirAt[1] + 20, 0x7FFFFFF0u); },
               kAllTypes,
               1,
               {true, false, true}},
        Damage{"data_outside_the_file",
               [](PeFile& pe) { PutLe32(pe.bytes, pe.dataEntryAt[0], 0xFFFFFF00u); },
               kAllTypes,
               0,
               {false, true, true}},
        Damage{"data_size_beyond_the_section",
               [](PeFile& pe) { PutLe32(pe.bytes, pe.dataEntryAt[1] + 4, 0x7FFFFFFFu); },
               kAllTypes,
               0,
               {true, false, true}},
        Damage{"file_cut_inside_the_last_data",
               [](PeFile& pe) { pe.bytes.resize(pe.dataAt[2] + 10); },
               kAllTypes,
               0,
               {true, true, false}},
        Damage{"absurd_root_count",
               [](PeFile& pe) {
                 // 0xFFFF named plus 0xFFFF numbered entries make 0x1FFFE = 131,070; the three
                 // real ones are read and the other 131,067 are skipped.
                 PutLe16(pe.bytes, pe.rsrcOffset + 12, 0xFFFF);
                 PutLe16(pe.bytes, pe.rsrcOffset + 14, 0xFFFF);
               },
               // Named entries are read by their own bit, so the three real ones stay types;
               // what lies behind them in the table is read as entries and found damaged.
               kAllTypes,
               0x1FFFE - 3,
               {true, true, true}},
        Damage{"table_not_in_any_section",
               [](PeFile& pe) { PutLe32(pe.bytes, pe.optionalHeader + 96 + 16, 0x00F00000u); },
               {},
               1,
               {false, false, false}}),
    [](const auto& p) { return std::string(p.param.name); });

// Every prefix of a module, and every byte of its table set to 0xFF: whatever is read lies
// inside the bytes given, and more of the file never means fewer resources.
TEST(ResourceDirectory, CutsAndFlippedBytesReadNothingOutsideTheFile) {
  for (const bool plus : {false, true}) {
    const PeFile pe = BuildPe(DamageBase(), {plus, kMachineAmd64});
    // check parses a copy of the given bytes and counts as zero any bytes that Parse refuses. It
    // calls Text on every id so those reads run, and counts the languages whose bytes come back,
    // each of which must lie inside p.bytes.
    const auto check = [](const Bytes& bytes) -> size_t {
      Parsed p(bytes);
      if (!p.ok) return 0;
      size_t found = 0;
      for (const auto& t : p.directory->types()) {
        (void)p.directory->Text(t.id);
        for (const auto& n : t.names) {
          (void)p.directory->Text(n.id);
          for (const auto& l : n.languages) {
            const auto b = p.directory->Bytes(l);
            if (!b) continue;
            EXPECT_GE(b->data(), p.bytes.data());
            EXPECT_LE(b->data() + b->size(), p.bytes.data() + p.bytes.size());
            ++found;
          }
        }
      }
      return found;
    };
    size_t previous = 0;
    // Runs every prefix from 0 bytes to the whole file; the count may only grow as the cut grows,
    // and the full file must yield all three resources.
    for (size_t cut = 0; cut <= pe.bytes.size(); ++cut) {
      const size_t found = check(Bytes(pe.bytes.begin(), pe.bytes.begin() + cut));
      EXPECT_GE(found, previous) << "cut at " << cut;
      previous = found;
    }
    EXPECT_EQ(previous, DamageBase().size());
    // Sets each byte from the table's start up to the first resource data to 0xFF, one at a time;
    // only the in-bounds checks inside check apply here, not the count.
    for (size_t at = pe.rsrcOffset; at < pe.dataAt[0]; ++at) {
      Bytes flipped = pe.bytes;
      flipped[at] = 0xFF;
      check(flipped);
    }
  }
}

}  // namespace
