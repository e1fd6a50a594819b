/*
 * Drives ModuleResources, which reads a PE module's resource table and saves its image resources
 * under a folder named after the module inside the base folder, one subfolder per type. It counts
 * the images in a RunLedger and writes resinfo.txt beside that folder. The fixture writes a module
 * built by BuildPe into a separate input folder and runs the command. Tests then read back the
 * files, ledger counts, StatusSink texts and the command's stats. Options set before Run switch
 * writing and icon rebuilding on or off and hand a ResourceLister one row per resource.
 */
#include "commands/module_resources.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "base/bytes/byte_reader.h"
#include "carve/run_ledger.h"
#include "commands/resource_image.h"
#include "output/paths.h"
#include "tests/support/gif_fixtures.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/pe_writer.h"
#include "tests/support/png_fixture.h"

namespace {

// A DIB as a bitmap resource holds it: the bitmap without its 14-byte file header.
Bytes Dib(int32_t width, int32_t height, uint16_t bits) {
  // MakeBmp's first 14 bytes are the file header; what is kept starts at the info header, so the
  // saved .bmp must put a header back, and the tests compare it with MakeBmp again.
  const Bytes bmp = MakeBmp(width, height, bits);
  return Bytes(bmp.begin() + 14, bmp.end());
}

uint32_t Le32(const Bytes& b, size_t at) {
  // Reads the little-endian 32-bit value at an offset the caller knows has four bytes behind it.
  return *ReadLe32(b.data(), b.size(), at);
}

// Keeps every status text in order, so tests can compare the whole sequence a run reported.
struct RecordingSink : StatusSink {
  void SetStatus(const CString& text) override { statuses.push_back(text.str()); }
  std::vector<std::string> statuses;
};

// The final status when no image was counted; the trailing space and newline are part of the text
// the command sets.
const std::string kCountsZero = "Bmp: 0, JPG: 0, PNG: 0, GIF: 0 \n";
// The report's whole text, CRLF line ends included, 46 bytes.
const std::string kReport = "The file contains the following resources:\r\n\r\n";

// base is the output root and in holds the module; they are kept apart so tests can check that
// nothing lands beside the input. command is declared last, so the sink, base folder and ledger it
// is built from already exist.
class ModuleResourcesTest : public ::testing::Test {
 protected:
  // Writes the module as mylib.dll and runs the command on it.
  ModuleResourcesResult Run(const Bytes& module, const std::string& name = "mylib.dll") {
    // name is the module's file name; Out below always looks under mylib.dll, so it fits only the
    // default name.
    WriteFileBytes(in / name, module);
    return command.Run(CString(in / name));
  }
  std::string Out(const std::string& rel) const { return base / ("mylib.dll/" + rel); }

  TempDir base;
  TempDir in;
  RecordingSink sink;
  RunLedger ledger;
  ModuleResources command{sink, CString(base.path()), ledger};
};

// The report text is the program's kResInfoText, whose 46 bytes later tests check as the size of
// resinfo.txt.
TEST(ModuleResourcesTexts, AreTheProgramsOwn) {
  EXPECT_EQ(std::string(kResInfoText), kReport);
  EXPECT_EQ(kReport.size(), 46u);
}

// pe32plus picks the PE32+ layout in BuildPe; machine goes into the header's machine field.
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
  // Type 2 twice, the second under language 0x409, plus a type 16 resource of junk that holds no
  // image.
  const PeFile pe = BuildPe(
      {{Id(2), Id(101), 0, rgb}, {Id(2), Id(102), 0x409, pal}, {Id(16), Id(1), 0, Junk(60)}},
      {GetParam().pe32plus, GetParam().machine});
  // command.error() is printed only when the run does not finish.
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone) << command.error();

  const Bytes a = ReadFileBytes(Out("2/101.bmp"));
  ASSERT_EQ(a.size(), rgb.size() + 14);
  EXPECT_EQ(a[0], 'B');
  EXPECT_EQ(a[1], 'M');
  // Offset 2 holds the file size: the DIB plus the 14 header bytes put back.
  EXPECT_EQ(Le32(a, 2), rgb.size() + 14);
  EXPECT_EQ(Le32(a, 6), 0u);
  // The pixel offset is 54: 14 header bytes and a 40-byte info header, with no palette at 24 bits.
  EXPECT_EQ(Le32(a, 10), 54u);
  EXPECT_EQ(Bytes(a.begin() + 14, a.end()), rgb);
  // The whole file reads as the bitmap it was made from.
  EXPECT_EQ(a, MakeBmp(5, 3, 24));

  const Bytes b = ReadFileBytes(Out("2/102.bmp"));
  // At 8 bits the palette has 256 four-byte entries, 1024 bytes, so the offset is 1078.
  EXPECT_EQ(Le32(b, 10), 14u + 40 + 1024);  // the palette is counted
  EXPECT_EQ(b, MakeBmp(6, 2, 8));

  // Type 16 gets a folder too, though it stays empty.
  EXPECT_EQ(ListDir(base / "mylib.dll"), (std::vector<std::string>{"16", "2"}));
  EXPECT_TRUE(ListDir(Out("16")).empty());
  EXPECT_EQ(ListDir(base.path()), (std::vector<std::string>{"mylib.dll", "resinfo.txt"}));
  const Bytes report = ReadFileBytes(base / "resinfo.txt");
  EXPECT_EQ(std::string(report.begin(), report.end()), kReport);
  // The bitmap under language 0x409 counts as well.
  EXPECT_EQ(ledger.count(IMAGE_BMP), 2);
  EXPECT_EQ(command.sourceName(), CString("mylib.dll"));
  // First the extracting text, then the counts line once the run ends.
  EXPECT_EQ(sink.statuses, (std::vector<std::string>{kExtractingResourcesText,
                                                     "Bmp: 2, JPG: 0, PNG: 0, GIF: 0 \n"}));
  // Two types, three resources, nothing skipped.
  EXPECT_EQ(command.stats().types, 2u);
  EXPECT_EQ(command.stats().resources, 3u);
  EXPECT_EQ(command.stats().skipped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Machines, BitmapResourceTest,
                         ::testing::Values(Flavour{"pe32_i386", false, kMachineI386},
                                           Flavour{"pe32plus_amd64", true, kMachineAmd64},
                                           Flavour{"pe32plus_arm64", true, kMachineArm64}),
                         [](const auto& p) { return std::string(p.param.name); });

// Three BMPs counted by an earlier command and a longer resinfo.txt: the counts line must read
// zero and the report must be replaced whole.
TEST_F(ModuleResourcesTest, ModuleWithoutResourcesGivesTheBareReport) {
  for (int i = 0; i < 3; ++i) ledger.Count(IMAGE_BMP);  // left from an earlier command
  WriteFileBytes(base / "resinfo.txt", Bytes(500, 'x'));
  ASSERT_EQ(Run(BuildPe({}).bytes), ModuleResourcesResult::kDone);
  EXPECT_EQ(ReadFileBytes(base / "resinfo.txt"), Bytes(kReport.begin(), kReport.end()));
  // The module folder is made even when it stays empty.
  EXPECT_TRUE(FileExists(base / "mylib.dll"));
  EXPECT_TRUE(ListDir(base / "mylib.dll").empty());
  EXPECT_EQ(sink.statuses, (std::vector<std::string>{kExtractingResourcesText, kCountsZero}));
}

// A plain DIB under the icon type is not saved as a bitmap, and the junk under types 10 and 16
// holds no image, yet all three types get their folder.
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
  // file is relative to the module folder, saved is what that file must hold, and kind is the one
  // ledger count that must read 1.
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
  // Captures debug output, where the JPEG case must log its 9 by 7 size.
  DebugCapture debug;
  // A junk type 16 resource as well, so the image is not the module's only resource.
  const PeFile pe = BuildPe({{c.type, c.resName, 0, c.data}, {Id(16), Id(1), 0, Junk(40)}});
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);
  EXPECT_EQ(ReadFileBytes(Out(c.file)), c.saved);
  // The folder is the part of file before its first slash.
  const std::string folder = std::string(c.file).substr(0, std::string(c.file).find('/'));
  EXPECT_EQ(ListDir(Out(folder)).size(), 1u);
  // The index k is compared with c.kind, so this array must follow the order of the ImageKind
  // values IMAGE_JPEG, IMAGE_BMP, IMAGE_PNG and IMAGE_GIF.
  const int32_t counts[] = {ledger.count(IMAGE_JPEG), ledger.count(IMAGE_BMP),
                            ledger.count(IMAGE_PNG), ledger.count(IMAGE_GIF)};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(counts[k], k == c.kind ? 1 : 0) << k;
  if (c.kind == IMAGE_JPEG) {
    EXPECT_NE(debug.all().find("w: 9, h: 7 \n"), std::string::npos);
  }
}

const Bytes kPng = MakePng();
const Bytes kJpeg = Encode(Recipe(9, 7));
const Bytes kBmp = MakeBmp(7, 3, 24);
// 23 junk bytes put behind each image, to show where the saved file ends.
const Bytes kSpare = Junk(23, 5);

// A BMP, JPEG or GIF is cut at its own length, dropping the spare bytes, while a PNG under type 10
// is saved with them; a type given as a string names its folder as it stands.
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

// fits says whether a text of this many UTF-16 units is still used.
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
  // A string type sorts ahead of numbered ones, so a type text too long ends the types before type
  // 2 is reached.
  const std::u16string type(GetParam().length, u'T');
  const PeFile pe = BuildPe({{Str(type), Id(1), 0, kBmp}, {Id(2), Id(101), 0, Dib(2, 2, 24)}});
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);
  const std::string folder(GetParam().length, 'T');
  if (GetParam().fits) {
    EXPECT_EQ(ListDir(base / "mylib.dll"), (std::vector<std::string>{"2", folder}));
    EXPECT_TRUE(FileExists(Out(folder + "/1.bmp")));
    // One BMP under the long type and the DIB under type 2.
    EXPECT_EQ(ledger.count(IMAGE_BMP), 2);
  } else {
    EXPECT_TRUE(ListDir(base / "mylib.dll").empty());
    EXPECT_EQ(ledger.count(IMAGE_BMP), 0);
  }
  // What the rule left out is counted as skipped, not lost unseen.
  EXPECT_EQ(command.stats().skipped, GetParam().fits ? 0u : 2u);
  // The report keeps its 46 bytes either way.
  EXPECT_EQ(ReadFileBytes(base / "resinfo.txt").size(), 46u);
}

// A name text that does not fit skips the rest of its type; the next type is still visited.
TEST_P(TextLengthTest, NameTextOf80CharactersSkipsTheRestOfItsType) {
  const std::u16string name(GetParam().length, u'N');
  // The long name sorts before "ZZ", so skipping the rest of type 10 also leaves out ZZ; these are
  // the two skipped resources.
  const PeFile pe = BuildPe({{Id(10), Str(name), 0, kBmp},
                             {Id(10), Str(u"ZZ"), 0, MakeBmp(2, 1, 24)},
                             {Id(12), Id(1), 0, MakeBmp(1, 1, 24)}});
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);
  const std::vector<std::string> all = {std::string(GetParam().length, 'N') + ".bmp", "ZZ.bmp"};
  EXPECT_EQ(ListDir(Out("10")), GetParam().fits ? all : std::vector<std::string>{});
  // Type 12 is still visited.
  EXPECT_EQ(ListDir(Out("12")), std::vector<std::string>{"1.bmp"});
  EXPECT_EQ(command.stats().skipped, GetParam().fits ? 0u : 2u);
}

// 79 is the longest text that still fits, and 80 the shortest that does not.
INSTANTIATE_TEST_SUITE_P(Lengths, TextLengthTest,
                         ::testing::Values(TextLengthCase{"chars_79", 79, true},
                                           TextLengthCase{"chars_80", 80, false},
                                           TextLengthCase{"chars_300", 300, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ModuleResourcesTest, TypeAndNameTextsNeverReachOutsideTheModulesFolder) {
  // A string type ".." and, below it, names holding path parts, separators of both kinds and a
  // control character.
  std::vector<PeResource> res = {{Str(u".."), Id(1), 0, kBmp}};
  for (const char16_t* n : {u"../../evil", u"a/b", u"a\\b", u"..", u".", u"x\x01y"}) {
    res.push_back({Id(10), Str(n), 0, MakeBmp(2, 2, 24)});
  }
  ASSERT_EQ(Run(BuildPe(res).bytes), ModuleResourcesResult::kDone);

  // Nothing lands outside the module folder and the report, and nothing is written beside the
  // input.
  EXPECT_EQ(ListDir(base.path()), (std::vector<std::string>{"mylib.dll", "resinfo.txt"}));
  EXPECT_EQ(ListDir(in.path()), std::vector<std::string>{"mylib.dll"});
  // Bytes are escaped as %XX in upper-case hex: the dots stay in "../../evil", but a name of only
  // "." or ".." has them escaped; '/' becomes %2F, '\\' becomes %5C and the byte 1 becomes %01.
  EXPECT_EQ(ListDir(base / "mylib.dll"), (std::vector<std::string>{"%2E%2E", "10"}));
  EXPECT_EQ(ListDir(Out("%2E%2E")), std::vector<std::string>{"1.bmp"});
  EXPECT_EQ(ListDir(Out("10")),
            (std::vector<std::string>{"%2E%2E.bmp", "%2E.bmp", "..%2F..%2Fevil.bmp", "a%2Fb.bmp",
                                      "a%5Cb.bmp", "x%01y.bmp"}));
  // Seven: the bitmap under ".." and the six names.
  EXPECT_EQ(ledger.count(IMAGE_BMP), 7);
}

// Names that become the same file name (the id 1 and the string "1"; a lone surrogate and
// U+FFFD) keep both files: the later one gets a distinct name, and the run says so.
TEST_F(ModuleResourcesTest, SameNameAndKindGetsADistinctName) {
  const Bytes png = MakePng();
  const Bytes other = MakePng(PngShape{.width = 3, .height = 2});
  // Named entries come before ids, so "1", "1~2", the lone surrogate and U+FFFD are placed before
  // the id 1 looks for its name.
  const PeFile pe = BuildPe({{Id(10), Str(u"1"), 0, png},
                             {Id(10), Str(u"1~2"), 0, other},
                             {Id(10), Id(1), 0, other},
                             {Id(10), Str(u"\xD800"), 0, png},
                             {Id(10), Str(u"\xFFFD"), 0, other}});
  // Records notes, which the fixture's sink does not, to see what a rename reports.
  struct NoteSink : RecordingSink {
    void Note(const std::string& text) override { notes.push_back(text); }
    std::vector<std::string> notes;
  } notes;
  ModuleResources noting(notes, CString(base.path()), ledger);
  WriteFileBytes(in / "mylib.dll", pe.bytes);
  ASSERT_EQ(noting.Run(CString(in / "mylib.dll")), ModuleResourcesResult::kDone);
  // U+FFFD in UTF-8, the name the lone surrogate becomes as well.
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(ListDir(Out("10")), (std::vector<std::string>{"1.png", "1~2.png", "1~3.png",
                                                          fffd + ".png", fffd + "~2.png"}));
  EXPECT_EQ(ReadFileBytes(Out("10/1.png")), png);
  EXPECT_EQ(ReadFileBytes(Out("10/1~2.png")), other);  // the string name "1~2" keeps its own
  EXPECT_EQ(ReadFileBytes(Out("10/1~3.png")), other);  // the id 1, after both
  // The U+FFFD string came after the surrogate had taken the plain name.
  EXPECT_EQ(ReadFileBytes(Out("10/" + fffd + "~2.png")), other);
  // Two renames: the id 1 and the U+FFFD string.
  EXPECT_EQ(noting.stats().renamed, 2u);
  ASSERT_EQ(notes.notes.size(), 2u);
  // The second note is the id 1's: the name it wanted and the one it got.
  EXPECT_NE(notes.notes[1].find("'10/1.png' was taken"), std::string::npos) << notes.notes[1];
  EXPECT_NE(notes.notes[1].find("'1~3.png'"), std::string::npos) << notes.notes[1];
  // All five are saved and counted.
  EXPECT_EQ(ledger.count(IMAGE_PNG), 5);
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

// Four PNGs counted earlier must read zero after the refusal, so counts are reset even when no
// module is found.
TEST_P(NotAModuleTest, IsRefusedAndNothingIsWritten) {
  for (int i = 0; i < 4; ++i) ledger.Count(IMAGE_PNG);
  const std::string path = GetParam().make(in);
  EXPECT_EQ(command.Run(CString(path)), ModuleResourcesResult::kNotAModule);
  EXPECT_FALSE(command.error().empty());
  // No report and no module folder are made.
  EXPECT_TRUE(ListDir(base.path()).empty());
  EXPECT_EQ(ledger.count(IMAGE_PNG), 0);
  // Only the extracting text; no counts line follows a refusal.
  EXPECT_EQ(sink.statuses, std::vector<std::string>{kExtractingResourcesText});
}

// Writes b as x.dll in dir and gives its path.
std::string Put(const TempDir& dir, const Bytes& b) {
  WriteFileBytes(dir / "x.dll", b);
  return dir / "x.dll";
}

// Empty, text and bitmap files, a built module cut to its first 0x80 bytes, a path that does not
// exist, and a folder.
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
  // A folder standing at the report's path keeps the report from being opened.
  ASSERT_EQ(::mkdir((base / "resinfo.txt").c_str(), 0777), 0);
  EXPECT_EQ(Run(BuildPe({{Id(2), Id(1), 0, Dib(1, 1, 24)}}).bytes),
            ModuleResourcesResult::kReportNotOpened);
  EXPECT_TRUE(ListDir(base / "mylib.dll").empty());  // made before the report, and left empty
  // No counts line, as the command ended early.
  EXPECT_EQ(sink.statuses, std::vector<std::string>{kExtractingResourcesText});
}

// A bitmap resource whose file cannot be created is not counted; an image found in another
// resource is counted as found even when its file cannot be written.
TEST_F(ModuleResourcesTest, ImagesWhoseFileCannotBeWritten) {
  // A DIB under type 2, which becomes a bitmap, and a whole BMP under type 10.
  const PeFile pe = BuildPe({{Id(2), Id(101), 0, Dib(2, 2, 24)}, {Id(10), Id(7), 0, kBmp}});
  // Folders made at the two output file paths keep either file from being created.
  ASSERT_EQ(::mkdir((base / "mylib.dll").c_str(), 0777), 0);
  for (const char* d : {"2", "2/101.bmp", "10", "10/7.bmp"}) {
    ASSERT_EQ(::mkdir(Out(d).c_str(), 0777), 0);
  }
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);
  // Only the type 10 image counts; the type 2 bitmap does not.
  EXPECT_EQ(ledger.count(IMAGE_BMP), 1);
  // Both files are counted as not written.
  EXPECT_EQ(command.stats().notWritten, 2u);
  EXPECT_EQ(sink.statuses.back(), "Bmp: 1, JPG: 0, PNG: 0, GIF: 0 \n");
}

TEST_F(ModuleResourcesTest, SecondRunGivesTheSameFilesAndLeavesImageNumbersAlone) {
  // Five image numbers are taken before the run, and the run must leave the next number at 5.
  for (int i = 0; i < 5; ++i) ledger.TakeNumber();  // by an earlier carving command
  const PeFile pe = BuildPe({{Id(2), Id(101), 0, Dib(3, 3, 24)}, {Id(10), Id(7), 0, kBmp}});
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);
  const Bytes first = ReadFileBytes(Out("2/101.bmp"));
  WriteFileBytes(Out("10/7.bmp"), Bytes(10000, 1));  // a longer file is replaced whole
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);
  EXPECT_EQ(ReadFileBytes(Out("2/101.bmp")), first);
  EXPECT_EQ(ReadFileBytes(Out("10/7.bmp")), kBmp);
  // Two, not four: each run counts afresh.
  EXPECT_EQ(sink.statuses.back(), "Bmp: 2, JPG: 0, PNG: 0, GIF: 0 \n");
  EXPECT_EQ(ledger.nextNumber(), 5);
}

// Damage the table may carry: what is intact is still saved, the rest is skipped and counted.
struct DamagedCase {
  // damage edits the built module in place; files lists what must be saved, type 2 first then type
  // 10; skipped is the count expected in stats.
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
  // Index 0 is 2/101, 1 is 2/102 and 2 is 10/7, the indexes the damage lambdas use with
  // dataEntryAt, dataAt and nameEntryAt.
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
  // Each saved file is one BMP in the ledger.
  EXPECT_EQ(ledger.count(IMAGE_BMP), static_cast<int32_t>(GetParam().files.size()));
}

// A data entry's first four bytes are its RVA: bytes_outside puts 2/102's far past the file. The
// palette case sets the colours-used field at offset 32 of 2/101's info header to 100000, beyond
// its bytes. module_cut_short ends the file 20 bytes into 10/7's data. Each damage costs exactly
// one resource.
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
                      // 10/7's RVA is set to 2/101's, so both point at the same bytes; the later
                      // one is skipped and 2/101 keeps its file.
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
                      // The entry's second field gets the high bit, marking a subdirectory, with
                      // the offset of 2/101's language directory from the section start, so 2/102
                      // points back into a directory already visited and is skipped.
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

// Six folders of 50 letters each add 306 bytes to the base path, so the saved file's path passes
// 260 bytes.
TEST_F(ModuleResourcesTest, PathsLongerThan260BytesWork) {
  std::string deep = base.path();
  for (int i = 0; i < 6; ++i) {
    deep += "/" + std::string(50, static_cast<char>('a' + i));
    ASSERT_EQ(::mkdir(deep.c_str(), 0777), 0);
  }
  ModuleResources longBase(sink, CString(deep), ledger);
  WriteFileBytes(in / "mylib.dll", BuildPe({{Id(2), Id(101), 0, Dib(2, 2, 24)}}).bytes);
  ASSERT_EQ(longBase.Run(CString(in / "mylib.dll")), ModuleResourcesResult::kDone);
  const std::string file = deep + "/mylib.dll/2/101.bmp";
  ASSERT_GT(file.size(), 260u);
  EXPECT_EQ(ReadFileBytes(file), MakeBmp(2, 2, 24));
}

// A fuzz seed of the module resource target, kept equal to its generator here.
// PICSIFTER_WRITE_SEEDS=1 writes it first (after a change to the module writer).
void ExpectSeedCommitted(const std::string& name, const Bytes& seed) {
  // PICSIFTER_SOURCE_DIR comes from the build; the seed lives in the corpus folder of the module
  // resource fuzz target.
  const std::string path =
      std::string(PICSIFTER_SOURCE_DIR) + "/fuzz/corpus/fuzz_module_resources/" + name;
  const char* write = std::getenv("PICSIFTER_WRITE_SEEDS");
  // Only the exact value "1" rewrites the seed; otherwise the file must already exist and match.
  if (write != nullptr && std::string(write) == "1") WriteFileBytes(path, seed);
  ASSERT_TRUE(FileExists(path)) << path;
  EXPECT_EQ(ReadFileBytes(path), seed);
}

// The mode byte for a whole file, then a module whose names collide (the id 1 and the string
// "1"; a lone surrogate and U+FFFD).
TEST(ModuleResourcesSeeds, CollidingNamesSeedIsCommitted) {
  const Bytes bmp = MakeBmp(1, 1, 24);
  // Four names that make two file names, as in the collision test above.
  ExpectSeedCommitted("colliding_names",
                      Concat({Bytes{0}, BuildPe({{Id(10), Str(u"1"), 0, bmp},
                                                 {Id(10), Id(1), 0, bmp},
                                                 {Id(10), Str(u"\xD800"), 0, bmp},
                                                 {Id(10), Str(u"\xFFFD"), 0, bmp}})
                                            .bytes}));
}

// The mode byte for a whole file, then icon and cursor groups with their images, one group
// naming an image twice and one missing, and one declaring more entries than it holds.
TEST(ModuleResourcesSeeds, IconGroupsSeedIsCommitted) {
  const Bytes dib = Dib(2, 2, 24);
  // Group 2 names image 1 twice and a missing 9, group 3 declares 300 entries but holds one, and
  // the type 12 group is a cursor group naming cursor 3.
  ExpectSeedCommitted(
      "icon_groups",
      Concat({Bytes{0},
              BuildPe({{Id(3), Id(1), 0, dib},
                       {Id(3), Id(2), 0, MakePng()},
                       {Id(1), Id(3), 0, MakeCursorImage(1, 1, dib)},
                       {Id(14), Id(1), 0, MakeIconGroup(false, {{.id = 1}, {.id = 2}})},
                       {Id(14), Id(2), 0, MakeIconGroup(false, {{.id = 1}, {.id = 1}, {.id = 9}})},
                       {Id(14), Id(3), 0, MakeIconGroup(false, {{.id = 2}}, 300)},
                       {Id(12), Id(1), 0, MakeIconGroup(true, {{.id = 3}})}})
                  .bytes}));
}

// --- listing, icon files and runs that write nothing ---

uint16_t Le16(const Bytes& b, size_t at) {
  return *ReadLe16(b.data(), b.size(), at);
}

// Keeps each listing row in the order the command hands them over.
struct Lister : ResourceLister {
  void Listed(const ResourceListing& r) override { rows.push_back(r); }
  std::vector<ResourceListing> rows;
};

// A string key without text, as when it was too long, reads "<too long>"; a number key reads in
// decimal.
std::string KeyText(const ResourceKey& k) {
  return k.isString ? k.text.value_or("<too long>") : std::to_string(k.number);
}

// One row as text, all of it, so two listings compare whole.
std::string Row(const ResourceListing& r) {
  // An absent language or offset shows as "-", and the outcome as its integer value, so the rows
  // of two runs compare as text.
  return KeyText(r.type) + "|" + KeyText(r.name) + "|" +
         (r.hasData ? std::to_string(r.language) : "-") + "|" +
         (r.offset ? std::to_string(*r.offset) : "-") + "|" + std::to_string(r.size) + "|" +
         std::to_string(static_cast<int>(r.outcome)) + "|" + r.file + "|" + r.detail;
}

const Bytes kIconDib = Dib(16, 16, 32);
const Bytes kSmallIconDib = Dib(8, 8, 4);
const Bytes kCursorDib = Dib(32, 64, 1);  // image and mask
// 3 and 4 come back as the hotspot in the .cur entry checked later.
const Bytes kCursor = MakeCursorImage(3, 4, kCursorDib);

// A module with one of each: what its listing holds is checked against where the writer put
// the bytes.
std::vector<PeResource> Resources() {
  // Eleven resources; the trailing numbers are the indexes Expected refers to. Group MAIN names
  // icons 1 and 2, the cursor group names cursor 5, and icon 4 belongs to no group.
  return {
      {Id(2), Id(101), 0, Dib(5, 3, 24)},  // 0
      {Id(3), Id(1), 0, kIconDib},         // 1
      {Id(3), Id(2), 0, kPng},             // 2
      {Id(1), Id(5), 0, kCursor},          // 3
      {Id(14), Str(u"MAIN"), 0,            // 4
       MakeIconGroup(false, {{.id = 1, .width = 16, .height = 16, .bitCount = 32},
                             {.id = 2, .width = 0, .height = 0, .bitCount = 32}})},
      {Id(12), Id(7), 0,
       MakeIconGroup(true, {{.id = 5, .width = 32, .height = 32, .bitCount = 1}})},
      {Id(16), Id(1), 0, Junk(60)},                   // 6
      {Id(16), Id(1), 0x409, Junk(70)},               // 7
      {Str(u"MYTYPE"), Str(u"X\x01Y"), 0, Junk(30)},  // 8
      {Id(3), Id(3), 0, Junk(40)},                    // 9: no DIB
      {Id(3), Id(4), 0, kSmallIconDib},               // 10: in no group
  };
}

struct Expected {
  std::string type, name;
  size_t resource;  // index into Resources()
  ResourceOutcome outcome;
  // file is the file expected when icons are rebuilt; with icons off the row may differ only in
  // outcome and file.
  std::string file;  // with icons on
};

// In table order: named types first, then numbers ascending; languages ascending.
std::vector<Expected> ExpectedRows(bool icons) {
  using O = ResourceOutcome;
  // Icon and cursor images of plain DIB data are kIconImage rather than saved, the PNG icon is
  // saved as a PNG, and the second language of 16/1 is only listed, as kOtherLanguage.
  return {{"MYTYPE", "X\x01Y", 8, O::kNotAnImage, ""},
          {"1", "5", 3, O::kIconImage, ""},
          {"2", "101", 0, O::kSaved, "2/101.bmp"},
          {"3", "1", 1, O::kIconImage, ""},
          {"3", "2", 2, O::kSaved, "3/2.png"},
          {"3", "3", 9, O::kNotAnImage, ""},
          {"3", "4", 10, O::kIconImage, ""},
          {"12", "7", 5, icons ? O::kSaved : O::kIconGroup, icons ? "12/7.cur" : ""},
          {"14", "MAIN", 4, icons ? O::kSaved : O::kIconGroup, icons ? "14/MAIN.ico" : ""},
          {"16", "1", 6, O::kNotAnImage, ""},
          {"16", "1", 7, O::kOtherLanguage, ""}};
}

struct ListingCase {
  const char* name;
  bool icons;
};
void PrintTo(const ListingCase& c, std::ostream* os) {
  *os << c.name;
}

class ListingTest : public ModuleResourcesTest, public ::testing::WithParamInterface<ListingCase> {
 protected:
  // write turns file output on or off, icons turns .ico and .cur rebuilding on or off, and the
  // lister gets every row; counts are reset first so two runs in one test start alike.
  std::vector<ResourceListing> RunListing(const PeFile& pe, bool write) {
    Lister lister;
    ledger.ResetCounts();
    ModuleResources run(sink, CString(base.path()), ledger);
    run.SetOptions({write, GetParam().icons, &lister});
    WriteFileBytes(in / "mylib.dll", pe.bytes);
    EXPECT_EQ(run.Run(CString(in / "mylib.dll")), ModuleResourcesResult::kDone) << run.error();
    // Stats are copied out before the run object goes away.
    stats = run.stats();
    return lister.rows;
  }
  ModuleResourcesStats stats;
};

TEST_P(ListingTest, EveryResourceWithWhereItsBytesLieAndWhatBecameOfIt) {
  const std::vector<PeResource> resources = Resources();
  const PeFile pe = BuildPe(resources);
  const std::vector<ResourceListing> rows = RunListing(pe, true);
  const std::vector<Expected> expected = ExpectedRows(GetParam().icons);
  // One row per resource, each language entry included.
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const ResourceListing& r = rows[i];
    const Expected& e = expected[i];
    const PeResource& res = resources[e.resource];
    EXPECT_EQ(KeyText(r.type), e.type) << i;
    EXPECT_EQ(KeyText(r.name), e.name) << i;
    EXPECT_EQ(r.type.isString, res.type.isString) << i;
    EXPECT_TRUE(r.hasData) << i;
    EXPECT_EQ(r.language, res.language) << i;
    // The listed offset is where BuildPe put the data in the file.
    EXPECT_EQ(r.offset, std::optional<uint64_t>(pe.dataAt[e.resource])) << i;
    // The RVA follows from the offset's distance into the section: data 0x60 bytes after
    // rsrcOffset, for example, gives rsrcRva + 0x60.
    EXPECT_EQ(r.rva, pe.rsrcRva + (pe.dataAt[e.resource] - pe.rsrcOffset)) << i;
    EXPECT_EQ(r.size, res.data.size()) << i;
    EXPECT_EQ(r.outcome, e.outcome) << i;
    EXPECT_EQ(r.file, e.file) << i;
    // No detail for any of these rows.
    EXPECT_EQ(r.detail, "") << i;
    if (!r.file.empty()) {
      EXPECT_TRUE(FileExists(Out(r.file))) << r.file;
    }
  }
  // The icon images of plain DIB data are counted: the icons 1 and 4 and the cursor 5, not the
  // PNG icon or the one that holds no DIB.
  EXPECT_EQ(stats.iconImages, 3u);
  // Two icon files, MAIN.ico and 7.cur, and only with icons on.
  EXPECT_EQ(stats.iconFiles, GetParam().icons ? 2u : 0u);
  EXPECT_EQ(stats.skipped, 0u);
  // Ten, though eleven rows are listed; the name 16/1 carries two languages.
  EXPECT_EQ(stats.resources, 10u);
  EXPECT_EQ(ListDir(Out("14")).size(), GetParam().icons ? 1u : 0u);
  // One BMP (2/101) and one PNG (3/2); the icon DIBs are not counted in the ledger.
  EXPECT_EQ(sink.statuses.back(), "Bmp: 1, JPG: 0, PNG: 1, GIF: 0 \n");
}

// A run that writes nothing lists the same, makes no folder and leaves the report alone.
TEST_P(ListingTest, RunThatWritesNothingListsTheSame) {
  const PeFile pe = BuildPe(Resources());
  // The dry run goes first, so an empty base afterwards shows it made no folder and no report.
  const std::vector<ResourceListing> dry = RunListing(pe, false);
  const ModuleResourcesStats dryStats = stats;
  EXPECT_TRUE(ListDir(base.path()).empty());
  const std::vector<ResourceListing> written = RunListing(pe, true);
  ASSERT_EQ(dry.size(), written.size());
  // Rows match field by field through Row, file names included, even though the dry run wrote none
  // of the files.
  for (size_t i = 0; i < dry.size(); ++i) EXPECT_EQ(Row(dry[i]), Row(written[i])) << i;
  EXPECT_EQ(dryStats.iconFiles, stats.iconFiles);
  EXPECT_EQ(dryStats.iconImages, stats.iconImages);
  // Only the written run leaves the module folder and the report.
  EXPECT_EQ(ListDir(base.path()), (std::vector<std::string>{"mylib.dll", "resinfo.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Icons, ListingTest,
                         ::testing::Values(ListingCase{"without_icons", false},
                                           ListingCase{"with_icons", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// The files are the ones the icon and cursor images make, laid out as on disk.
TEST_F(ModuleResourcesTest, IconAndCursorGroupsBecomeIcoAndCurFiles) {
  const std::vector<PeResource> resources = Resources();
  // Files and icons on, no lister.
  command.SetOptions({true, true, nullptr});
  ASSERT_EQ(Run(BuildPe(resources).bytes), ModuleResourcesResult::kDone);

  const Bytes ico = ReadFileBytes(Out("14/MAIN.ico"));
  // At least six header bytes and two 16-byte directory entries.
  ASSERT_GE(ico.size(), 6u + 2 * 16);
  // Reserved 0, type 1 for an icon and two images, each as a little-endian 16-bit value.
  EXPECT_EQ(Bytes(ico.begin(), ico.begin() + 6), (Bytes{0, 0, 1, 0, 2, 0}));
  const Bytes* members[] = {&kIconDib, &kPng};
  // Image data starts right behind the directory, at 6 + 2 * 16 = 38, and each image follows the
  // one before.
  uint32_t next = 6 + 2 * 16;
  for (size_t i = 0; i < 2; ++i) {
    const size_t at = 6 + 16 * i;
    // The first entry's width byte is 16; the second was declared 0 and stays 0.
    EXPECT_EQ(ico[at], i == 0 ? 16 : 0);
    // Bytes 8 and 12 of an entry hold the image's size and its offset in the file.
    EXPECT_EQ(Le32(ico, at + 8), members[i]->size());
    EXPECT_EQ(Le32(ico, at + 12), next);
    ASSERT_LE(next + members[i]->size(), ico.size());
    EXPECT_EQ(Bytes(ico.begin() + next, ico.begin() + next + members[i]->size()), *members[i]);
    next += static_cast<uint32_t>(members[i]->size());
  }
  // Nothing follows the last image.
  EXPECT_EQ(ico.size(), next);

  const Bytes cur = ReadFileBytes(Out("12/7.cur"));
  // Reserved 0, type 2 for a cursor and one image; then width and height 32, two zero bytes, and
  // the hotspot 3, 4 where an icon entry holds planes and bit count.
  const Bytes head = {0, 0, 2, 0, 1, 0, 32, 32, 0, 0, 3, 0, 4, 0};
  EXPECT_EQ(Bytes(cur.begin(), cur.begin() + 14), head);  // the hotspot in the entry
  EXPECT_EQ(Le32(cur, 14), kCursorDib.size());
  // The single image starts at 6 + 16 = 22.
  EXPECT_EQ(Le32(cur, 18), 22u);
  EXPECT_EQ(Bytes(cur.begin() + 22, cur.end()), kCursorDib);
  EXPECT_EQ(command.stats().iconFiles, 2u);
  EXPECT_EQ(command.stats().iconGroupsNotRebuilt, 0u);
}

// Groups that name what is not there, declare more than they hold, or are no directory at
// all: each gives what it can, the rest is counted, and names never collide.
TEST_F(ModuleResourcesTest, HostileGroupsAreBoundedAndCounted) {
  // A group whose first byte is 7 instead of 0, to be read as no group directory.
  const Bytes bad = [] {
    Bytes g = MakeIconGroup(false, {{.id = 1}});
    g[0] = 7;  // reserved must be 0
    return g;
  }();
  // CUT names icons 1 and 99 but declares 50 entries; NONE names only missing icons; OUT names
  // icon 2, which is made to lie outside the file; the id 1 and the string "1" want the same file
  // name, and the latter names icon 1 twice.
  PeFile pe = BuildPe({{Id(3), Id(1), 0, kIconDib},
                       {Id(3), Id(2), 0, kSmallIconDib},
                       {Id(14), Str(u"CUT"), 0, MakeIconGroup(false, {{.id = 1}, {.id = 99}}, 50)},
                       {Id(14), Str(u"NONE"), 0, MakeIconGroup(false, {{.id = 98}, {.id = 99}})},
                       {Id(14), Str(u"BAD"), 0, bad},
                       {Id(14), Str(u"OUT"), 0, MakeIconGroup(false, {{.id = 2}})},
                       {Id(14), Id(1), 0, MakeIconGroup(false, {{.id = 1}})},
                       {Id(14), Str(u"1"), 0, MakeIconGroup(false, {{.id = 1}, {.id = 1}})}});
  PutLe32(pe.bytes, pe.dataEntryAt[1], 0x7FFF0000u);  // the icon 2 lies outside the file
  Lister lister;
  command.SetOptions({true, true, &lister});
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);

  // The string "1" sorts ahead of the ids and takes 1.ico; the id 1 group comes after and gets
  // 1~2.ico.
  EXPECT_EQ(ListDir(Out("14")), (std::vector<std::string>{"1.ico", "1~2.ico", "CUT.ico"}));
  for (const char* file : {"14/CUT.ico", "14/1.ico", "14/1~2.ico"}) {
    const Bytes ico = ReadFileBytes(Out(file));
    // Each file holds one image, icon 1, starting at 6 + 16 = 22.
    EXPECT_EQ(ico.size(), 6 + 16 + kIconDib.size()) << file;
    EXPECT_EQ(Le16(ico, 4), 1) << file;
    EXPECT_EQ(Bytes(ico.begin() + 22, ico.end()), kIconDib) << file;
  }
  const ModuleResourcesStats& s = command.stats();
  EXPECT_EQ(s.iconFiles, 3u);
  EXPECT_EQ(s.iconGroupsNotRebuilt, 3u);  // NONE, BAD and OUT
  // CUT: the id 99 and the 48 entries past its bytes; NONE: 2; OUT: 1; "1": the repeat.
  EXPECT_EQ(s.iconEntriesSkipped, 49u + 2 + 1 + 1);
  // One rename: the second group to want 1.ico.
  EXPECT_EQ(s.renamed, 1u);
  EXPECT_EQ(s.skipped, 1u);  // the icon 2 itself

  // Detail texts of the type 14 rows, keyed by name text.
  std::map<std::string, std::string> details;
  for (const ResourceListing& r : lister.rows) {
    if (!r.type.isString && r.type.number == 14) details[KeyText(r.name)] = r.detail;
    // Icon 2's row shows its bytes lie outside the file: no file offset, and the RVA as stored.
    if (KeyText(r.type) == "3" && KeyText(r.name) == "2") {
      EXPECT_EQ(r.outcome, ResourceOutcome::kOutsideFile);
      EXPECT_FALSE(r.offset.has_value());
      EXPECT_EQ(r.rva, 0x7FFF0000u);
    }
  }
  // 49: the id 99 and the 48 entries declared past the two it holds.
  EXPECT_EQ(details["CUT"], "49 of its 50 images missing or unusable");
  EXPECT_EQ(details["NONE"], "2 of its 2 images missing or unusable");
  EXPECT_EQ(details["BAD"], "no group directory");
  EXPECT_EQ(details["1"], "");
}

// Groups that share their images could make the icon files outgrow the module many times
// over: what they write stays within the module's own size.
TEST_F(ModuleResourcesTest, SharedImagesCannotMultiplyTheOutput) {
  // A 120 by 120 DIB at 32 bits, so twenty groups sharing it could write far more than the module
  // holds.
  const Bytes big = Dib(120, 120, 32);
  std::vector<PeResource> res = {{Id(3), Id(1), 0, big}};
  for (uint16_t g = 1; g <= 20; ++g) {
    res.push_back({Id(14), Id(g), 0, MakeIconGroup(false, {{.id = 1}})});
  }
  const PeFile pe = BuildPe(res);
  command.SetOptions({true, true, nullptr});
  ASSERT_EQ(Run(pe.bytes), ModuleResourcesResult::kDone);
  uint64_t written = 0;
  for (const std::string& f : ListDir(Out("14"))) written += ReadFileBytes(Out("14/" + f)).size();
  // The icon files together stay within the module's size: the first group is rebuilt and the
  // other 19 are not.
  EXPECT_LE(written, pe.bytes.size());
  EXPECT_EQ(command.stats().iconFiles, 1u);
  EXPECT_EQ(command.stats().iconGroupsNotRebuilt, 19u);
}

// An icon file replaces what stands at its name, a link too, and never writes through it.
TEST_F(ModuleResourcesTest, IconFilesReplaceLinksInsteadOfFollowingThem) {
  TempDir elsewhere;
  WriteFileBytes(elsewhere / "victim", Bytes(10, 9));
  for (const char* d : {"mylib.dll", "mylib.dll/14"}) {
    ASSERT_EQ(::mkdir((base / d).c_str(), 0777), 0);
  }
  // A link planted where MAIN.ico will go, pointing outside the base.
  ASSERT_EQ(::symlink((elsewhere / "victim").c_str(), Out("14/MAIN.ico").c_str()), 0);
  command.SetOptions({true, true, nullptr});
  ASSERT_EQ(Run(BuildPe(Resources()).bytes), ModuleResourcesResult::kDone);
  EXPECT_FALSE(IsSymlink(Out("14/MAIN.ico")));
  // A new MAIN.ico with its two images stands at the path.
  EXPECT_EQ(Le16(ReadFileBytes(Out("14/MAIN.ico")), 4), 2);
  EXPECT_EQ(ReadFileBytes(elsewhere / "victim"), Bytes(10, 9));
}

// What the 80-character rule leaves out is listed too, each with the reason.
TEST_F(ModuleResourcesTest, ListingNamesWhatTheTextRuleLeftOut) {
  // An outcome as ":" and its integer value, to tell rows apart within one string.
  const auto code = [](ResourceOutcome o) { return ":" + std::to_string(static_cast<int>(o)); };
  const auto listed = [&](const std::vector<PeResource>& resources) {
    Lister lister;
    ModuleResources run(sink, CString(base.path()), ledger);
    // No files, no icons, only the listing.
    run.SetOptions({false, false, &lister});
    WriteFileBytes(in / "mylib.dll", BuildPe(resources).bytes);
    EXPECT_EQ(run.Run(CString(in / "mylib.dll")), ModuleResourcesResult::kDone);
    std::vector<std::string> seen;
    for (const ResourceListing& r : lister.rows) {
      // The first two characters keep rows short: a key too long reads "<t", from "<too long>".
      seen.push_back(KeyText(r.type).substr(0, 2) + "/" + KeyText(r.name).substr(0, 2) +
                     code(r.outcome));
    }
    return seen;
  };
  // A name too long skips the rest of its type; the next type is visited.
  EXPECT_EQ(
      listed({{Id(10), Str(u"A"), 0, kBmp},
              {Id(10), Str(std::u16string(80, u'N')), 0, kBmp},
              {Id(10), Id(4), 0, kBmp},
              {Id(12), Id(1), 0, kBmp}}),
      (std::vector<std::string>{
          "10/A" + code(ResourceOutcome::kSaved), "10/NN" + code(ResourceOutcome::kTextTooLong),
          "10/4" + code(ResourceOutcome::kLeftOut), "12/1" + code(ResourceOutcome::kSaved)}));
  // A type too long ends the types: its names, and all after it.
  EXPECT_EQ(listed({{Str(std::u16string(300, u'T')), Id(1), 0, kBmp},
                    {Str(std::u16string(300, u'T')), Id(2), 0, kBmp},
                    {Id(10), Id(4), 0, kBmp}}),
            (std::vector<std::string>{"<t/1" + code(ResourceOutcome::kTextTooLong),
                                      "<t/2" + code(ResourceOutcome::kTextTooLong),
                                      "10/4" + code(ResourceOutcome::kLeftOut)}));
  // Neither run wrote anything.
  EXPECT_TRUE(ListDir(base.path()).empty());
}

}  // namespace
