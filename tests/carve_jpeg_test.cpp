// The carving loop over JPEGs: each one byte-exact, once, wherever it lies.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "carve/carve_buffer.h"
#include "carve/run_ledger.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/test_util.h"

namespace {

// One carving case's input buffer and the files it must yield; the test names them image_000.jpg,
// image_001.jpg and so on in this order.
struct Layout {
  Bytes buffer;
  std::vector<Bytes> images;  // expected files, in order
};

struct CarveCase {
  const char* name;
  // Builds the layout when the test runs, so each instantiation encodes fresh bytes.
  std::function<Layout()> make;
};

// Junk of odd lengths around one image.
Layout Embedded(const Bytes& jpeg) {
  // 1001 junk bytes in front put the JPEG at an odd offset. The junk behind it checks that the
  // measured length stops at the image's own end.
  return {Concat({Junk(1001), jpeg, Junk(77, 2)}), {jpeg}};
}

// A 64 x 48 photo whose APP1 holds a whole 16 x 12 JPEG. Only the outer photo may become a file;
// the debug test looks for its size line "w: 64, h: 48".
JpegRecipe ExifPhoto() {
  JpegRecipe s = Recipe(64, 48);
  s.app1 = MakeExifPayload(Encode(Recipe(16, 12)));
  s.jfif = false;
  return s;
}

std::string ImageName(size_t i) {
  char name[32];
  // %03zu pads the index to three digits: 0 gives image_000.jpg and 12 gives image_012.jpg. This
  // matches the names the carver writes.
  std::snprintf(name, sizeof name, "image_%03zu.jpg", i);
  return name;
}

void PrintTo(const CarveCase& c, std::ostream* os) {
  *os << c.name;
}

// Each test gets a fresh folder and ledger, so numbering starts at 0.
class CarveJpegTest : public ::testing::TestWithParam<CarveCase> {
 protected:
  TempDir dir;
  RunLedger ledger;
};

TEST_P(CarveJpegTest, EachImageOnceByteExact) {
  const Layout l = GetParam().make();
  // The folder is passed with a trailing "/" so carved names land directly inside it.
  CarveBuffer(l.buffer.data(), l.buffer.size(), CString(dir.path() + "/"), ledger);
  std::vector<std::string> names;
  for (size_t i = 0; i < l.images.size(); ++i) names.push_back(ImageName(i));
  // An exact match: a missing file or an extra one, such as an Exif thumbnail carved alone, fails
  // here before any contents are compared.
  ASSERT_EQ(ListDir(dir.path()), names);
  for (size_t i = 0; i < l.images.size(); ++i) {
    EXPECT_EQ(ReadFileBytes(dir / names[i]), l.images[i]) << names[i];
  }
  EXPECT_EQ(ledger.count(IMAGE_JPEG), static_cast<int32_t>(l.images.size()));
  // Each carved image takes exactly one number, so the next number equals the image count.
  EXPECT_EQ(ledger.nextNumber(), static_cast<int32_t>(l.images.size()));
}

const CarveCase kCases[] = {
    {"baseline", [] { return Embedded(Encode(Recipe(67, 45))); }},
    {"progressive",
     [] {
       JpegRecipe s = Recipe(67, 45);
       s.progressive = true;
       return Embedded(Encode(s));
     }},
    {"greyscale",
     [] {
       JpegRecipe s = Recipe(40, 30);
       s.color = JpegColor::kGrey;
       return Embedded(Encode(s));
     }},
    {"cmyk",
     [] {
       JpegRecipe s = Recipe(40, 30);
       s.color = JpegColor::kCmyk;
       return Embedded(Encode(s));
     }},
    {"arithmetic",
     [] {
       JpegRecipe s = Recipe(40, 30);
       s.arithmetic = true;
       return Embedded(Encode(s));
     }},
    {"restart_intervals",
     [] {
       JpegRecipe s = Recipe(40, 30);
       s.restartInterval = 2;
       return Embedded(Encode(s));
     }},
    {"exif_thumbnail_not_carved_alone", [] { return Embedded(Encode(ExifPhoto())); }},
    {"back_to_back",
     [] {
       const Bytes a = Encode(Recipe(33, 21));
       JpegRecipe p = Recipe(20, 20);
       p.progressive = true;
       const Bytes b = Encode(p);
       // The first image ends where the second begins, so its length must not swallow its
       // neighbour.
       return Layout{Concat({Junk(3), a, b, Junk(9)}), {a, b}};
     }},
    {"followed_by_junk",
     [] {
       const Bytes a = Encode(Recipe(33, 21));
       return Layout{Concat({a, Junk(4000, 7)}), {a}};
     }},
    {"cut_off_by_the_end",
     [] {
       // Only the first 900 bytes remain, yet those bytes are still expected as one file.
       const Bytes cut = Head(Encode(Recipe(64, 64)), 900);
       return Layout{Concat({Junk(13), cut}), {cut}};
     }},
    {"hostile_header_cut_off_by_the_end",
     [] {
       // A header claiming 65500 x 65500 pixels must still yield exactly its own bytes.
       const Bytes hostile = HostileJpeg(65500, 65500, false);
       return Layout{Concat({Junk(13), hostile}), {hostile}};
     }},
    {"tables_then_image",
     [] {
       const Bytes a = Encode(Recipe(16, 16));
       // A tables-only JPEG in front yields no file of its own.
       return Layout{Concat({EncodeJpegTablesOnly(), Junk(5), a}), {a}};
     }},
};

INSTANTIATE_TEST_SUITE_P(Buffers, CarveJpegTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

class CarveJpegDebugTest : public ::testing::Test {
 protected:
  // Repeated calls share one folder and ledger, so numbering carries on from call to call.
  void Carve(const Bytes& b) { CarveBuffer(b.data(), b.size(), CString(dir.path() + "/"), ledger); }
  TempDir dir;
  RunLedger ledger;
};

TEST_F(CarveJpegDebugTest, ExifPhotoShowsExifLineAndStoredSize) {
  DebugCapture debug;
  Carve(Concat({Junk(11), Encode(ExifPhoto())}));
  const std::string all = debug.all();
  const size_t exif = all.find("----------JPEG Exif format-------------\n");
  const size_t size = all.find("w: 64, h: 48 \n");
  ASSERT_NE(exif, std::string::npos) << all;
  ASSERT_NE(size, std::string::npos) << all;
  // Exif is reported when the candidate is found, before its size is measured.
  EXPECT_LT(exif, size);  // written before the measurement
  EXPECT_EQ(ListDir(dir.path()).size(), 1u);
}

TEST_F(CarveJpegDebugTest, FailedExifCandidateStillShowsExifLine) {
  DebugCapture debug;
  // FF 00 00 E1 is taken as an Exif lead, then refused for its FF 00 start. The Exif line prints,
  // but no size line, file or number follows.
  Carve(Concat({Junk(5), {0xFF, 0x00, 0x00, 0xE1}, Junk(40)}));
  const std::string all = debug.all();
  EXPECT_NE(all.find("----------JPEG Exif format-------------\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Not a JPEG file: starts with 0xff 0x00\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("w: "), std::string::npos) << all;
  EXPECT_TRUE(ListDir(dir.path()).empty());
  EXPECT_EQ(ledger.count(IMAGE_JPEG), 0);
  EXPECT_EQ(ledger.nextNumber(), 0);
}

// 65 bytes in front of the same sample change nothing but where the images are found.
TEST_F(CarveJpegDebugTest, ResultsDoNotDependOnWhereTheDataStarts) {
  JpegRecipe p = Recipe(30, 20);
  p.progressive = true;
  const Bytes sample =
      Concat({Junk(10), Encode(ExifPhoto()), Junk(33, 3), Encode(p), MakeBmp(3, 2, 24)});
  Carve(sample);
  // Each pass carves an Exif photo, a progressive JPEG and a BMP, three files each. The second
  // pass therefore writes numbers 3 to 5, which must match 0 to 2 byte for byte.
  Carve(Concat({Junk(65, 9), sample}));
  ASSERT_EQ(ListDir(dir.path()).size(), 6u);
  for (int i = 0; i < 3; ++i) {
    const std::string first = dir.path() + "/" + ListDir(dir.path())[static_cast<size_t>(i)];
    const std::string second = dir.path() + "/" + ListDir(dir.path())[static_cast<size_t>(i + 3)];
    EXPECT_EQ(ReadFileBytes(first), ReadFileBytes(second)) << i;
  }
  // Over both passes: two JPEGs and one BMP per pass.
  EXPECT_EQ(ledger.count(IMAGE_JPEG), 4);
  EXPECT_EQ(ledger.count(IMAGE_BMP), 2);
}

}  // namespace
