#include "commands/module_resources.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "base/bytes/byte_reader.h"
#include "carve/counters.h"
#include "commands/resource_image.h"
#include "output/paths.h"
#include "tests/support/gif_fixtures.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/pe_writer.h"
#include "tests/support/png_fixture.h"

namespace {

// A DIB as a bitmap resource holds it: the bitmap without its 14-byte file header.
Bytes Dib(int32_t width, int32_t height, uint16_t bits) {
  const Bytes bmp = MakeBmp(width, height, bits);
  return Bytes(bmp.begin() + 14, bmp.end());
}

uint32_t Le32(const Bytes& b, size_t at) {
  return *ReadLe32(b.data(), b.size(), at);
}

struct RecordingSink : StatusSink {
  void SetStatus(const CString& text) override { statuses.push_back(text.str()); }
  std::vector<std::string> statuses;
};

const std::string kCountsZero = "Bmp: 0, JPG: 0, PNG: 0, GIF: 0 \n";
const std::string kReport = "The file contains the following resources:\r\n\r\n";

class ModuleResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCarveState(); }

  // Writes the module as mylib.dll and runs the command on it.
  ModuleResourcesResult Run(const Bytes& module, const std::string& name = "mylib.dll") {
    WriteFileBytes(in / name, module);
    return command.Run(CString(in / name));
  }
  std::string Out(const std::string& rel) const { return base / ("mylib.dll/" + rel); }

  TempDir base;
  TempDir in;
  RecordingSink sink;
  ModuleResources command{sink, CString(base.path())};
};

TEST(ModuleResourcesTexts, AreTheProgramsOwn) {
  EXPECT_EQ(std::string(kResInfoText), kReport);
  EXPECT_EQ(kReport.size(), 46u);
}

struct Flavour {
  const char* name;
  bool pe32plus;
  uint16_t machine;
};
void PrintTo(const Flavour& c, std::ostream* os) {
  *os << c.name;
}

class BitmapResourceTest : public ModuleResourcesTest,
                           public ::testing::WithParamInterface<Flavour> {};

TEST_P(BitmapResourceTest, BitmapsGetTheirFileHeaderAndTheReportIsWritten) {
  const Bytes rgb = Dib(5, 3, 24);
  const Bytes pal = Dib(6, 2, 8);
  const PeFile pe = BuildPe(
      {{Id(2), Id(101), 0, rgb}, {Id(2), Id(102), 0x409, pal}, {Id(16), Id(1), 0, Junk(60)}},
      {GetParam().pe32plus, GetParam().machine});
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone) << command.error();

  const Bytes a = ReadFileBytes(Out("2/101.bmp"));
  ASSERT_EQ(a.size(), rgb.size() + 14);
  EXPECT_EQ(a[0], 'B');
  EXPECT_EQ(a[1], 'M');
  EXPECT_EQ(Le32(a, 2), rgb.size() + 14);
  EXPECT_EQ(Le32(a, 6), 0u);
  EXPECT_EQ(Le32(a, 10), 54u);
  EXPECT_EQ(Bytes(a.begin() + 14, a.end()), rgb);
  // The whole file reads as the bitmap it was made from.
  EXPECT_EQ(a, MakeBmp(5, 3, 24));

  const Bytes b = ReadFileBytes(Out("2/102.bmp"));
  EXPECT_EQ(Le32(b, 10), 14u + 40 + 1024);  // the palette is counted
  EXPECT_EQ(b, MakeBmp(6, 2, 8));

  EXPECT_EQ(ListDir(base / "mylib.dll"), (std::vector<std::string>{"16", "2"}));
  EXPECT_TRUE(ListDir(Out("16")).empty());
  EXPECT_EQ(ListDir(base.path()), (std::vector<std::string>{"mylib.dll", "resinfo.txt"}));
  const Bytes report = ReadFileBytes(base / "resinfo.txt");
  EXPECT_EQ(std::string(report.begin(), report.end()), kReport);
  EXPECT_EQ(g_nBmpCount, 2);
  EXPECT_EQ(g_strSourceName, CString("mylib.dll"));
  EXPECT_EQ(sink.statuses, (std::vector<std::string>{kExtractingResourcesText,
                                                     "Bmp: 2, JPG: 0, PNG: 0, GIF: 0 \n"}));
  EXPECT_EQ(command.stats().types, 2u);
  EXPECT_EQ(command.stats().resources, 3u);
  EXPECT_EQ(command.stats().skipped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Machines, BitmapResourceTest,
                         ::testing::Values(Flavour{"pe32_i386", false, kMachineI386},
                                           Flavour{"pe32plus_amd64", true, kMachineAmd64},
                                           Flavour{"pe32plus_arm64", true, kMachineArm64}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ModuleResourcesTest, ModuleWithoutResourcesGivesTheBareReport) {
  g_nBmpCount = 3;  // left from an earlier command
  WriteFileBytes(base / "resinfo.txt", Bytes(500, 'x'));
  ASSERT_EQ(Run(BuildPe({}).bytes), ModuleResourcesResult::kDone);
  EXPECT_EQ(ReadFileBytes(base / "resinfo.txt"), Bytes(kReport.begin(), kReport.end()));
  EXPECT_TRUE(FileExists(base / "mylib.dll"));
  EXPECT_TRUE(ListDir(base / "mylib.dll").empty());
  EXPECT_EQ(sink.statuses, (std::vector<std::string>{kExtractingResourcesText, kCountsZero}));
}

TEST_F(ModuleResourcesTest, EveryTypeGetsItsFolderWhetherOrNotItHoldsAnImage) {
  const PeFile pe = BuildPe({{Id(3), Id(1), 0, Dib(16, 16, 32)},  // an icon image of plain DIB data
                             {Id(10), Str(u"DATA"), 0, Junk(300)},
                             {Id(16), Id(1), 0, Junk(90)}});
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);
  EXPECT_EQ(ListDir(base / "mylib.dll"), (std::vector<std::string>{"10", "16", "3"}));
  for (const char* type : {"3", "10", "16"}) EXPECT_TRUE(ListDir(Out(type)).empty()) << type;
  EXPECT_EQ(sink.statuses.back(), kCountsZero);
}

// A resource that begins with an image: what is saved, where, and which count goes up.
struct EmbeddedCase {
  const char* name;
  ResKey type;
  ResKey resName;
  Bytes data;
  const char* file;  // under the module's folder
  Bytes saved;
  ImageKind kind;
};
void PrintTo(const EmbeddedCase& c, std::ostream* os) {
  *os << c.name;
}

class EmbeddedImageTest : public ModuleResourcesTest,
                          public ::testing::WithParamInterface<EmbeddedCase> {};

TEST_P(EmbeddedImageTest, IsSavedUnderItsTypeAndName) {
  const auto& c = GetParam();
  DebugCapture debug;
  const PeFile pe = BuildPe({{c.type, c.resName, 0, c.data}, {Id(16), Id(1), 0, Junk(40)}});
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);
  EXPECT_EQ(ReadFileBytes(Out(c.file)), c.saved);
  const std::string folder = std::string(c.file).substr(0, std::string(c.file).find('/'));
  EXPECT_EQ(ListDir(Out(folder)).size(), 1u);
  const int32_t counts[] = {g_nJpgCount, g_nBmpCount, g_nPngCount, g_nGifCount};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(counts[k], k == c.kind ? 1 : 0) << k;
  if (c.kind == IMAGE_JPEG) {
    EXPECT_NE(debug.all().find("w: 9, h: 7 \n"), std::string::npos);
  }
}

const Bytes kPng = MakePng();
const Bytes kJpeg = Encode(Recipe(9, 7));
const Bytes kBmp = MakeBmp(7, 3, 24);
const Bytes kSpare = Junk(23, 5);

INSTANTIATE_TEST_SUITE_P(
    Formats, EmbeddedImageTest,
    ::testing::Values(
        EmbeddedCase{"bmp_file_in_rcdata", Id(10), Str(u"PIC"), Concat({kBmp, kSpare}),
                     "10/PIC.bmp", kBmp, IMAGE_BMP},
        EmbeddedCase{"png_in_rcdata_saved_whole", Id(10), Str(u"LOGO"), Concat({kPng, kSpare}),
                     "10/LOGO.png", Concat({kPng, kSpare}), IMAGE_PNG},
        EmbeddedCase{"png_icon_image", Id(3), Id(1), kPng, "3/1.png", kPng, IMAGE_PNG},
        EmbeddedCase{"jpeg_saved_at_its_length", Id(10), Id(200), Concat({kJpeg, kSpare}),
                     "10/200.jpg", kJpeg, IMAGE_JPEG},
        EmbeddedCase{"gif_saved_at_its_length", Str(u"GIF"), Str(u"ANIM"),
                     Concat({MakeGif(), kSpare}), "GIF/ANIM.gif", MakeGif(), IMAGE_GIF}),
    [](const auto& p) { return std::string(p.param.name); });

struct TextLengthCase {
  const char* name;
  size_t length;
  bool fits;
};
void PrintTo(const TextLengthCase& c, std::ostream* os) {
  *os << c.name;
}

class TextLengthTest : public ModuleResourcesTest,
                       public ::testing::WithParamInterface<TextLengthCase> {};

// A type text that does not fit 80 characters ends the type enumeration there.
TEST_P(TextLengthTest, TypeTextOf80CharactersStopsTheTypes) {
  const std::u16string type(GetParam().length, u'T');
  const PeFile pe = BuildPe({{Str(type), Id(1), 0, kBmp}, {Id(2), Id(101), 0, Dib(2, 2, 24)}});
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);
  const std::string folder(GetParam().length, 'T');
  if (GetParam().fits) {
    EXPECT_EQ(ListDir(base / "mylib.dll"), (std::vector<std::string>{"2", folder}));
    EXPECT_TRUE(FileExists(Out(folder + "/1.bmp")));
    EXPECT_EQ(g_nBmpCount, 2);
  } else {
    EXPECT_TRUE(ListDir(base / "mylib.dll").empty());
    EXPECT_EQ(g_nBmpCount, 0);
  }
  // What the rule left out is counted as skipped, not lost unseen.
  EXPECT_EQ(command.stats().skipped, GetParam().fits ? 0u : 2u);
  EXPECT_EQ(ReadFileBytes(base / "resinfo.txt").size(), 46u);
}

// A name text that does not fit skips the rest of its type; the next type is still visited.
TEST_P(TextLengthTest, NameTextOf80CharactersSkipsTheRestOfItsType) {
  const std::u16string name(GetParam().length, u'N');
  const PeFile pe = BuildPe({{Id(10), Str(name), 0, kBmp},
                             {Id(10), Str(u"ZZ"), 0, MakeBmp(2, 1, 24)},
                             {Id(12), Id(1), 0, MakeBmp(1, 1, 24)}});
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);
  const std::vector<std::string> all = {std::string(GetParam().length, 'N') + ".bmp", "ZZ.bmp"};
  EXPECT_EQ(ListDir(Out("10")), GetParam().fits ? all : std::vector<std::string>{});
  EXPECT_EQ(ListDir(Out("12")), std::vector<std::string>{"1.bmp"});
  EXPECT_EQ(command.stats().skipped, GetParam().fits ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TextLengthTest,
                         ::testing::Values(TextLengthCase{"chars_79", 79, true},
                                           TextLengthCase{"chars_80", 80, false},
                                           TextLengthCase{"chars_300", 300, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ModuleResourcesTest, TypeAndNameTextsNeverReachOutsideTheModulesFolder) {
  std::vector<PeResource> res = {{Str(u".."), Id(1), 0, kBmp}};
  for (const char16_t* n : {u"../../evil", u"a/b", u"a\\b", u"..", u".", u"x\x01y"}) {
    res.push_back({Id(10), Str(n), 0, MakeBmp(2, 2, 24)});
  }
  ASSERT_EQ(Run(BuildPe(res).bytes), ModuleResourcesResult::kDone);

  EXPECT_EQ(ListDir(base.path()), (std::vector<std::string>{"mylib.dll", "resinfo.txt"}));
  EXPECT_EQ(ListDir(in.path()), std::vector<std::string>{"mylib.dll"});
  EXPECT_EQ(ListDir(base / "mylib.dll"), (std::vector<std::string>{"%2E%2E", "10"}));
  EXPECT_EQ(ListDir(Out("%2E%2E")), std::vector<std::string>{"1.bmp"});
  EXPECT_EQ(ListDir(Out("10")),
            (std::vector<std::string>{"%2E%2E.bmp", "%2E.bmp", "..%2F..%2Fevil.bmp", "a%2Fb.bmp",
                                      "a%5Cb.bmp", "x%01y.bmp"}));
  EXPECT_EQ(g_nBmpCount, 7);
}

// Names that become the same file name (the id 1 and the string "1"; a lone surrogate and
// U+FFFD) keep both files: the later one gets a distinct name, and the run says so.
TEST_F(ModuleResourcesTest, SameNameAndKindGetsADistinctName) {
  const Bytes png = MakePng();
  const Bytes other = MakePng(PngShape{.width = 3, .height = 2});
  const PeFile pe = BuildPe({{Id(10), Str(u"1"), 0, png},
                             {Id(10), Str(u"1~2"), 0, other},
                             {Id(10), Id(1), 0, other},
                             {Id(10), Str(u"\xD800"), 0, png},
                             {Id(10), Str(u"\xFFFD"), 0, other}});
  struct NoteSink : RecordingSink {
    void Note(const std::string& text) override { notes.push_back(text); }
    std::vector<std::string> notes;
  } notes;
  ModuleResources noting(notes, CString(base.path()));
  WriteFileBytes(in / "mylib.dll", pe.bytes);
  ASSERT_EQ(noting.Run(CString(in / "mylib.dll")), ModuleResourcesResult::kDone);
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(ListDir(Out("10")), (std::vector<std::string>{"1.png", "1~2.png", "1~3.png",
                                                          fffd + ".png", fffd + "~2.png"}));
  EXPECT_EQ(ReadFileBytes(Out("10/1.png")), png);
  EXPECT_EQ(ReadFileBytes(Out("10/1~2.png")), other);  // the string name "1~2" keeps its own
  EXPECT_EQ(ReadFileBytes(Out("10/1~3.png")), other);  // the id 1, after both
  EXPECT_EQ(ReadFileBytes(Out("10/" + fffd + "~2.png")), other);
  EXPECT_EQ(noting.stats().renamed, 2u);
  ASSERT_EQ(notes.notes.size(), 2u);
  EXPECT_NE(notes.notes[1].find("'10/1.png' was taken"), std::string::npos) << notes.notes[1];
  EXPECT_NE(notes.notes[1].find("'1~3.png'"), std::string::npos) << notes.notes[1];
  EXPECT_EQ(g_nPngCount, 5);
}

struct NotAModuleCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // gives the path to pick
};
void PrintTo(const NotAModuleCase& c, std::ostream* os) {
  *os << c.name;
}

class NotAModuleTest : public ModuleResourcesTest,
                       public ::testing::WithParamInterface<NotAModuleCase> {};

TEST_P(NotAModuleTest, IsRefusedAndNothingIsWritten) {
  g_nPngCount = 4;
  g_strSourceName = "before";
  const std::string path = GetParam().make(in);
  EXPECT_EQ(command.Run(CString(path)), ModuleResourcesResult::kNotAModule);
  EXPECT_FALSE(command.error().empty());
  EXPECT_TRUE(ListDir(base.path()).empty());
  EXPECT_EQ(g_nPngCount, 0);
  EXPECT_EQ(g_strSourceName, CString("before"));
  EXPECT_EQ(sink.statuses, std::vector<std::string>{kExtractingResourcesText});
}

std::string Put(const TempDir& dir, const Bytes& b) {
  WriteFileBytes(dir / "x.dll", b);
  return dir / "x.dll";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, NotAModuleTest,
    ::testing::Values(NotAModuleCase{"empty", [](const TempDir& d) { return Put(d, {}); }},
                      NotAModuleCase{"text",
                                     [](const TempDir& d) { return Put(d, Bytes(100, 'a')); }},
                      NotAModuleCase{"bitmap", [](const TempDir& d) { return Put(d, kBmp); }},
                      NotAModuleCase{"dos_only",
                                     [](const TempDir& d) {
                                       Bytes b = BuildPe({}).bytes;
                                       b.resize(0x80);
                                       return Put(d, b);
                                     }},
                      NotAModuleCase{"missing", [](const TempDir& d) { return d / "missing.dll"; }},
                      NotAModuleCase{"folder", [](const TempDir& d) { return d.path(); }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ModuleResourcesTest, ReportThatCannotBeCreatedEndsTheCommand) {
  ASSERT_EQ(::mkdir((base / "resinfo.txt").c_str(), 0777), 0);
  EXPECT_EQ(Run(BuildPe({{Id(2), Id(1), 0, Dib(1, 1, 24)}}).bytes),
            ModuleResourcesResult::kReportNotOpened);
  EXPECT_TRUE(ListDir(base / "mylib.dll").empty());  // made before the report, and left empty
  EXPECT_EQ(sink.statuses, std::vector<std::string>{kExtractingResourcesText});
}

// A bitmap resource whose file cannot be created is not counted; an image found in another
// resource is counted as found even when its file cannot be written.
TEST_F(ModuleResourcesTest, ImagesWhoseFileCannotBeWritten) {
  const PeFile pe = BuildPe({{Id(2), Id(101), 0, Dib(2, 2, 24)}, {Id(10), Id(7), 0, kBmp}});
  ASSERT_EQ(::mkdir((base / "mylib.dll").c_str(), 0777), 0);
  for (const char* d : {"2", "2/101.bmp", "10", "10/7.bmp"}) {
    ASSERT_EQ(::mkdir(Out(d).c_str(), 0777), 0);
  }
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);
  EXPECT_EQ(g_nBmpCount, 1);
  EXPECT_EQ(command.stats().notWritten, 2u);
  EXPECT_EQ(sink.statuses.back(), "Bmp: 1, JPG: 0, PNG: 0, GIF: 0 \n");
}

TEST_F(ModuleResourcesTest, SecondRunGivesTheSameFilesAndLeavesImageNumbersAlone) {
  g_nImageIndex = 5;
  const PeFile pe = BuildPe({{Id(2), Id(101), 0, Dib(3, 3, 24)}, {Id(10), Id(7), 0, kBmp}});
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);
  const Bytes first = ReadFileBytes(Out("2/101.bmp"));
  WriteFileBytes(Out("10/7.bmp"), Bytes(10000, 1));  // a longer file is replaced whole
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);
  EXPECT_EQ(ReadFileBytes(Out("2/101.bmp")), first);
  EXPECT_EQ(ReadFileBytes(Out("10/7.bmp")), kBmp);
  EXPECT_EQ(sink.statuses.back(), "Bmp: 2, JPG: 0, PNG: 0, GIF: 0 \n");
  EXPECT_EQ(g_nImageIndex, 5);
}

// Damage the table may carry: what is intact is still saved, the rest is skipped and counted.
struct DamagedCase {
  const char* name;
  std::function<void(PeFile&)> damage;
  std::vector<std::string> files;  // under the module's folder
  uint32_t skipped;
};
void PrintTo(const DamagedCase& c, std::ostream* os) {
  *os << c.name;
}

class DamagedModuleTest : public ModuleResourcesTest,
                          public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedModuleTest, SavesWhatIsIntact) {
  PeFile pe = BuildPe({{Id(2), Id(101), 0, Dib(4, 4, 24)},
                       {Id(2), Id(102), 0, Dib(8, 2, 8)},
                       {Id(10), Id(7), 0, kBmp}});
  GetParam().damage(pe);
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone) << command.error();
  std::vector<std::string> files;
  for (const char* type : {"2", "10"}) {
    for (const auto& f : ListDir(Out(type))) files.push_back(std::string(type) + "/" + f);
  }
  EXPECT_EQ(files, GetParam().files);
  EXPECT_EQ(command.stats().skipped, GetParam().skipped);
  EXPECT_EQ(g_nBmpCount, static_cast<int32_t>(GetParam().files.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, DamagedModuleTest,
    ::testing::Values(
        DamagedCase{"intact", [](PeFile&) {}, {"2/101.bmp", "2/102.bmp", "10/7.bmp"}, 0},
        DamagedCase{"bytes_outside_the_file",
                    [](PeFile& pe) { PutLe32(pe.bytes, pe.dataEntryAt[1], 0x7FFF0000u); },
                    {"2/101.bmp", "10/7.bmp"},
                    1},
        DamagedCase{"two_names_share_their_bytes",
                    [](PeFile& pe) {
                      PutLe32(pe.bytes, pe.dataEntryAt[2], Le32(pe.bytes, pe.dataEntryAt[0]));
                    },
                    {"2/101.bmp", "2/102.bmp"},
                    1},
        DamagedCase{"bitmap_palette_beyond_its_bytes",
                    [](PeFile& pe) { PutLe32(pe.bytes, pe.dataAt[0] + 32, 100000); },
                    {"2/102.bmp", "10/7.bmp"},
                    1},
        DamagedCase{"language_directory_loops",
                    [](PeFile& pe) {
                      PutLe32(pe.bytes, pe.nameEntryAt[1] + 4,
                              0x80000000u | (pe.langDirAt[0] - pe.rsrcOffset));
                    },
                    {"2/101.bmp", "10/7.bmp"},
                    1},
        DamagedCase{"module_cut_short",
                    [](PeFile& pe) { pe.bytes.resize(pe.dataAt[2] + 20); },
                    {"2/101.bmp", "2/102.bmp"},
                    1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ModuleResourcesTest, PathsLongerThan260BytesWork) {
  std::string deep = base.path();
  for (int i = 0; i < 6; ++i) {
    deep += "/" + std::string(50, static_cast<char>('a' + i));
    ASSERT_EQ(::mkdir(deep.c_str(), 0777), 0);
  }
  ModuleResources longBase(sink, CString(deep));
  WriteFileBytes(in / "mylib.dll", BuildPe({{Id(2), Id(101), 0, Dib(2, 2, 24)}}).bytes);
  ASSERT_EQ(longBase.Run(CString(in / "mylib.dll")), ModuleResourcesResult::kDone);
  const std::string file = deep + "/mylib.dll/2/101.bmp";
  ASSERT_GT(file.size(), 260u);
  EXPECT_EQ(ReadFileBytes(file), MakeBmp(2, 2, 24));
}

// The fuzz seed for colliding names: the mode byte for a whole file, then a module whose names
// collide (the id 1 and the string "1"; a lone surrogate and U+FFFD). PICSIFTER_WRITE_SEEDS=1
// writes it first (after a change to the module writer).
TEST(ModuleResourcesSeeds, CollidingNamesSeedIsCommitted) {
  const Bytes bmp = MakeBmp(1, 1, 24);
  const Bytes seed = Concat({Bytes{0}, BuildPe({{Id(10), Str(u"1"), 0, bmp},
                                                {Id(10), Id(1), 0, bmp},
                                                {Id(10), Str(u"\xD800"), 0, bmp},
                                                {Id(10), Str(u"\xFFFD"), 0, bmp}})
                                           .bytes});
  const std::string path =
      std::string(PICSIFTER_SOURCE_DIR) + "/fuzz/corpus/fuzz_module_resources/colliding_names";
  const char* write = std::getenv("PICSIFTER_WRITE_SEEDS");
  if (write != nullptr && std::string(write) == "1") WriteFileBytes(path, seed);
  ASSERT_TRUE(FileExists(path)) << path;
  EXPECT_EQ(ReadFileBytes(path), seed);
}

}  // namespace
