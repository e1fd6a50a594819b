/*
 * Builds small PE modules with the test writer, then checks that PeImage::Parse reads their
 * headers, section table and resource data directory, and that MapRva turns RVAs into pointers
 * into the given bytes. One parameterised test runs the same checks over PE32 and PE32+ images for
 * several machine values. Other tests leave out resources or cut the declared directory count. The
 * error suite starts from a valid module and applies one damage per row. Parse must then fail with
 * exactly the message that row names, so each row pins down which header check fires first.
 */
#include "pe/pe_image.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/pe_writer.h"

namespace {

// One resource of 100 bytes, with type 10, name 1 and language 0, enough to give the module a
// resource section and a resource directory entry.
std::vector<PeResource> OneResource() {
  return {PeResource{Id(10), Id(1), 0, Junk(100)}};
}

// One image layout per test instance: whether to write a PE32+ optional header and which machine
// value to put in the file header; name becomes the instance's test suffix.
struct Flavour {
  const char* name;
  bool pe32plus;
  uint16_t machine;
};
// Lets gtest print a failing parameter by its name instead of by its raw bytes.
void PrintTo(const Flavour& c, std::ostream* os) {
  *os << c.name;
}

class PeImageFlavourTest : public ::testing::TestWithParam<Flavour> {};

TEST_P(PeImageFlavourTest, HeadersAndSectionsMapRvasToFileOffsets) {
  const PeFile pe = BuildPe(OneResource(), {GetParam().pe32plus, GetParam().machine});
  PeImage image;
  std::string error;
  ASSERT_TRUE(image.Parse(pe.bytes.data(), pe.bytes.size(), &error)) << error;
  EXPECT_EQ(image.machine(), GetParam().machine);
  EXPECT_EQ(image.magic(), GetParam().pe32plus ? kPe32PlusMagic : kPe32Magic);
  ASSERT_EQ(image.sections().size(), 2u);
  ASSERT_TRUE(image.resourceDirectory().has_value());
  EXPECT_EQ(image.resourceDirectory()->rva, pe.rsrcRva);

  // The resource section lies at another file offset than its RVA.
  ASSERT_NE(pe.rsrcRva, pe.rsrcOffset);
  EXPECT_EQ(image.MapRva(pe.rsrcRva, 16), pe.bytes.data() + pe.rsrcOffset);
  // A resource's RVA is its section's RVA plus its distance from the section's file start, so this
  // turns the file offset dataAt[0] back into the RVA that MapRva must accept.
  const uint32_t dataRva = pe.rsrcRva + (pe.dataAt[0] - pe.rsrcOffset);
  EXPECT_EQ(image.MapRva(dataRva, 100), pe.bytes.data() + pe.dataAt[0]);
  // The headers map to themselves; RVAs that no section holds map nowhere.
  EXPECT_EQ(image.MapRva(0, 2), pe.bytes.data());
  EXPECT_EQ(image.MapRva(0x2000, 1), nullptr);
  // At 0xFFFFFFFF even a one-byte range runs past the 32-bit limit, and it too must map to null.
  EXPECT_EQ(image.MapRva(0xFFFFFFFF, 1), nullptr);
  // A range must lie whole inside the section's file bytes.
  const uint32_t extent = image.MappedExtent(pe.rsrcRva);
  // The extent counts from the RVA to the end of the section's mapped bytes; here that end is the
  // last byte of the 100-byte resource data, so offset plus extent equals dataAt[0] + 100.
  EXPECT_EQ(pe.rsrcOffset + extent, pe.dataAt[0] + 100);  // the section's virtual size
  EXPECT_NE(image.MapRva(pe.rsrcRva, extent), nullptr);
  // One byte more than the extent is refused whole rather than clipped to what exists.
  EXPECT_EQ(image.MapRva(pe.rsrcRva, extent + 1), nullptr);
  // A zero-length range starting exactly at the end is refused too, so an RVA must lie inside the
  // section even when nothing is read.
  EXPECT_EQ(image.MapRva(pe.rsrcRva + extent, 0), nullptr);
}

// The lambda turns each Flavour's name into the instance suffix, for example
// Machines/PeImageFlavourTest.HeadersAndSectionsMapRvasToFileOffsets/pe32_i386.
INSTANTIATE_TEST_SUITE_P(Machines, PeImageFlavourTest,
                         ::testing::Values(Flavour{"pe32_i386", false, kMachineI386},
                                           Flavour{"pe32plus_amd64", true, kMachineAmd64},
                                           Flavour{"pe32plus_arm64", true, kMachineArm64},
                                           Flavour{"pe32_armnt", false, 0x1C4}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(PeImage, ModuleWithoutResourcesHasNoResourceDirectory) {
  const PeFile pe = BuildPe({});
  PeImage image;
  // Parse accepts a null error pointer when the reason is not wanted.
  ASSERT_TRUE(image.Parse(pe.bytes.data(), pe.bytes.size(), nullptr));
  EXPECT_FALSE(image.resourceDirectory().has_value());
}

TEST(PeImage, OnlyTheDirectoriesTheHeaderHoldsCount) {
  for (const bool plus : {false, true}) {
    PeFile pe = BuildPe(OneResource(), {plus, kMachineI386});
    // NumberOfRvaAndSizes lies 92 bytes into a PE32 optional header and 108 into a PE32+ one,
    // where the image base and the stack and heap sizes are 8 bytes wide.
    const uint32_t countField = pe.optionalHeader + (plus ? 108 : 92);
    Bytes fewer = pe.bytes;
    PutLe32(fewer, countField, 2);  // the resource directory is the third
    PeImage image;
    // Parse still succeeds; a directory slot past the declared count is ignored even though its
    // bytes are still in the file.
    ASSERT_TRUE(image.Parse(fewer.data(), fewer.size(), nullptr));
    EXPECT_FALSE(image.resourceDirectory().has_value()) << plus;
  }
}

// One way to damage a valid module, and the exact error text Parse must report for it.
struct BadHeader {
  const char* name;
  std::function<void(PeFile&)> damage;
  const char* error;
};
void PrintTo(const BadHeader& c, std::ostream* os) {
  *os << c.name;
}

class PeImageErrorTest : public ::testing::TestWithParam<BadHeader> {};

TEST_P(PeImageErrorTest, IsRefusedWithItsReason) {
  PeFile pe = BuildPe(OneResource());
  GetParam().damage(pe);
  PeImage image;
  std::string error;
  // The whole error string is compared, so each row is tied to one specific check in Parse.
  EXPECT_FALSE(image.Parse(pe.bytes.data(), pe.bytes.size(), &error));
  EXPECT_EQ(error, GetParam().error);
}

void Truncate(PeFile& pe, size_t size) {
  pe.bytes.resize(size);
}

// Offsets follow the PE layout: 0x3C holds the PE header's file offset, peOffset + 6 the section
// count and peOffset + 20 the optional header's size, and the optional header starts with its
// magic, where 0x107 is the ROM image magic. 0xFFFF sections need 0xFFFF × 40 = 2,621,400 bytes of
// table, far past the file. pe_offset_at_last_bytes leaves two bytes for the four-byte signature.
INSTANTIATE_TEST_SUITE_P(
    Damage, PeImageErrorTest,
    ::testing::Values(
        BadHeader{"empty", [](PeFile& pe) { Truncate(pe, 0); }, "no MZ header"},
        BadHeader{"text", [](PeFile& pe) { pe.bytes = Bytes(300, 'x'); }, "no MZ header"},
        BadHeader{"mz_only", [](PeFile& pe) { Truncate(pe, 2); }, "DOS header cut off"},
        BadHeader{"pe_offset_beyond_file", [](PeFile& pe) { PutLe32(pe.bytes, 0x3C, 0xFFFFFFF0u); },
                  "no PE signature"},
        BadHeader{
            "pe_offset_at_last_bytes",
            [](PeFile& pe) { PutLe32(pe.bytes, 0x3C, static_cast<uint32_t>(pe.bytes.size() - 2)); },
            "no PE signature"},
        BadHeader{"wrong_signature", [](PeFile& pe) { pe.bytes[pe.peOffset + 1] = 'X'; },
                  "no PE signature"},
        BadHeader{"file_header_cut", [](PeFile& pe) { Truncate(pe, pe.peOffset + 10); },
                  "file header cut off"},
        BadHeader{"rom_image", [](PeFile& pe) { PutLe16(pe.bytes, pe.optionalHeader, 0x107); },
                  "optional header is neither PE32 nor PE32+"},
        BadHeader{"optional_header_too_small",
                  [](PeFile& pe) { PutLe16(pe.bytes, pe.peOffset + 20, 64); },
                  "optional header too small"},
        BadHeader{"optional_header_cut", [](PeFile& pe) { Truncate(pe, pe.optionalHeader + 50); },
                  "optional header cut off"},
        BadHeader{"absurd_section_count",
                  [](PeFile& pe) { PutLe16(pe.bytes, pe.peOffset + 6, 0xFFFF); },
                  "section table lies outside the file"},
        BadHeader{"section_table_cut", [](PeFile& pe) { Truncate(pe, pe.sectionTable + 60); },
                  "section table lies outside the file"},
        BadHeader{"optional_size_beyond_file",
                  [](PeFile& pe) { PutLe16(pe.bytes, pe.peOffset + 20, 0xFFF0); },
                  "section table lies outside the file"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
