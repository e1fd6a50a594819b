// The command line, end to end through the real picsifter binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "base/bytes/image_kind.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/cluster_fixture.h"
#include "tests/support/gif_fixtures.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/pe_writer.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"

namespace {

// The smallest GIF: a 1 x 1 image.
Bytes MakeGifFixtureForCli() {
  return {'G', 'I',  'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0,    0,    0, 255, 255,
          255, 0x2C, 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 0x44, 0x01, 0, 0x3B};
}

// prefix goes before the command (environment settings); errPath, when set, takes standard
// error apart from standard output.
RunResult RunCli(const std::string& args, const std::string& prefix = "",
                 const std::string& errPath = "") {
  return RunShell(prefix + " " + std::string(PICSIFTER_CLI) + " " + args +
                  (errPath.empty() ? " 2>&1" : " 2>'" + errPath + "'"));
}

// The carved images of a folder, without the run's report.
std::vector<std::string> ListImages(const std::string& folder) {
  std::vector<std::string> images;
  for (const std::string& name : ListDir(folder)) {
    if (name.rfind("image_", 0) == 0) images.push_back(name);
  }
  return images;
}

std::string Text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(CliScan, CarvesAGeneratedTree) {
  TempDir root;
  const std::string tree = root / "tree";
  const Bytes a = MakeBmp(6, 5, 24);
  const Bytes b = MakeBmp(16, 3, 8);
  ASSERT_EQ(::mkdir(tree.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((tree + "/nested").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((tree + "/nested/more").c_str(), 0777), 0);
  WriteFileBytes(tree + "/empty", {});
  WriteFileBytes(tree + "/nested/odd.bin", Concat({Junk(4097), a, Junk(3)}));
  WriteFileBytes(tree + "/nested/more/pair.bin", Concat({b, a}));

  const RunResult r = RunCli("scan " + Q(tree) + " -o " + Q(tree));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("images: bmp 3, jpg 0, png 0, gif 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("files scanned: 3"), std::string::npos) << r.out;

  const auto images = ListImages(tree + "/Images");
  ASSERT_EQ(images.size(), 3u);
  int sawA = 0, sawB = 0;
  for (const auto& name : images) {
    const Bytes got = ReadFileBytes(tree + "/Images/" + name);
    sawA += got == a;
    sawB += got == b;
  }
  EXPECT_EQ(sawA, 2);
  EXPECT_EQ(sawB, 1);

  // A second run over the same tree (which now holds Images/) adds, never overwrites.
  const RunResult again = RunCli("scan " + Q(tree) + " -o " + Q(tree) + " -q");
  ASSERT_EQ(again.status, 0) << again.out;
  const auto after = ListImages(tree + "/Images");
  EXPECT_EQ(after.size(), 6u);
  EXPECT_EQ(after.back(), "image_005.bmp");
}

// Off a terminal a log gets no line per file unless asked for, and never the dialog's texts.
TEST(CliScan, ALinePerFileOnlyWithVerbose) {
  TempDir root;
  WriteFileBytes(root / "f", MakeBmp(1, 1, 24));
  WriteFileBytes(root / "g", MakeBmp(1, 2, 24));
  const size_t f = MakeBmp(1, 1, 24).size();
  TempDir out;
  const RunResult plain = RunCli("scan " + Q(root.path()) + " -o " + Q(out.path()));
  ASSERT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(plain.out.find(root.path() + "/f"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("正在扫描文件"), std::string::npos) << plain.out;
  const RunResult verbose = RunCli("scan -v " + Q(root.path()) + " -o " + Q(out.path()));
  ASSERT_EQ(verbose.status, 0) << verbose.out;
  EXPECT_NE(
      verbose.out.find("picsifter: carved " + root.path() + "/f (" + std::to_string(f) + " B)"),
      std::string::npos)
      << verbose.out;
  EXPECT_NE(verbose.out.find("picsifter: carved " + root.path() + "/g"), std::string::npos);
}

// 0 all carved, 1 something skipped or not written, 2 usage; each cause named.
TEST(CliScan, ErrorsAndExitStatuses) {
  TempDir root;
  const RunResult missing = RunCli("scan " + Q(root / "missing"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("cannot open '" + root / "missing" + "': No such file or directory"),
            std::string::npos)
      << missing.out;

  for (const char* usage : {"", "scan", "scan --jobs 0 x", "scan --hash crc32 x", "scan -t tiff x",
                            "--no-such-option"}) {
    const RunResult r = RunCli(usage);
    EXPECT_EQ(r.status, 2) << usage << ": " << r.out;
  }
  const RunResult typo = RunCli("sacn " + Q(root.path()));
  EXPECT_EQ(typo.status, 2);
  EXPECT_NE(typo.out.find("unknown command 'sacn'; the commands are: scan, file, merge"),
            std::string::npos)
      << typo.out;

  // A base that does not exist is made, parents and all.
  ASSERT_EQ(::mkdir((root / "in").c_str(), 0777), 0);
  WriteFileBytes(root / "in/f", MakeBmp(1, 1, 24));
  const RunResult made = RunCli("scan " + Q(root / "in") + " -o " + Q(root / "new/deeper"));
  EXPECT_EQ(made.status, 0) << made.out;
  EXPECT_EQ(ListImages(root / "new/deeper/Images"), std::vector<std::string>{"image_000.bmp"});
  // One that cannot be made says why.
  WriteFileBytes(root / "plain", {1});
  const RunResult blocked = RunCli("scan " + Q(root / "in") + " -o " + Q(root / "plain/sub"));
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.out.find("mkdir '" + root / "plain/sub" + "': Not a directory"),
            std::string::npos)
      << blocked.out;
  // A file that cannot be read is reported, and the run says so in its status.
  ASSERT_EQ(::symlink((root / "gone").c_str(), (root / "in/dangling").c_str()), 0);
  const RunResult skipped = RunCli("scan " + Q(root / "in") + " -o " + Q(root / "new"));
  EXPECT_EQ(skipped.status, 1) << skipped.out;
  EXPECT_NE(skipped.out.find("skipped " + root / "in/dangling" + ": "), std::string::npos)
      << skipped.out;
}

// Entries left alone by design are no failure: exit 0, counted, named with -v. A file reached by
// several paths (hard link, link to a file, named again) is carved once.
TEST(CliScan, WhatIsNotFollowedByDesignIsNotedAndAFileIsCarvedOnce) {
  TempDir root;
  TempDir out;
  ::mkdir((root / "in").c_str(), 0777);
  ::mkdir((root / "elsewhere").c_str(), 0777);
  WriteFileBytes(root / "in/pic.bin", Concat({Junk(7), MakeBmp(2, 2, 24)}));
  WriteFileBytes(root / "elsewhere/other.bmp", MakeBmp(3, 3, 24));
  ASSERT_EQ(::link((root / "in/pic.bin").c_str(), (root / "in/hard").c_str()), 0);
  ASSERT_EQ(::symlink((root / "in/pic.bin").c_str(), (root / "in/soft").c_str()), 0);
  ASSERT_EQ(::symlink((root / "elsewhere").c_str(), (root / "in/folder").c_str()), 0);
  ASSERT_EQ(::mkfifo((root / "in/fifo").c_str(), 0666), 0);
  const RunResult r =
      RunCli("scan -v " + Q(root / "in") + " " + Q(root / "in/pic.bin") + " -o " + Q(out.path()));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ListImages(out / "Images"), std::vector<std::string>{"image_000.bmp"}) << r.out;
  EXPECT_NE(r.out.find("skipped: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("passed over by design: 5 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("passed over " + root / "in/fifo" + ": a FIFO, not read"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("passed over " + root / "in/folder" + ": a link to a folder, not followed"),
            std::string::npos)
      << r.out;
  // Whichever of the three paths the file system lists first is carved; the others name it.
  size_t sameFile = 0;
  for (size_t at = 0; (at = r.out.find(", carved once", at)) != std::string::npos; ++at) {
    ++sameFile;
  }
  EXPECT_EQ(sameFile, 3u) << r.out;
}

// Two files on two file systems may share an inode number (two fresh tmpfs mounts both give
// their first file inode 2): each is a file of its own and carved, whether the scan meets both
// file systems inside one folder or as two inputs. Mounts in a mount namespace of the test's own
// (unshare -m, as root), gone with it.
TEST(CliScan, OneInodeNumberOnTwoFileSystemsIsTwoFiles) {
  TempDir root;
  TempDir out;
  ASSERT_EQ(::mkdir((root / "in").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((root / "in/a").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((root / "in/b").c_str(), 0777), 0);
  WriteFileBytes(root / "first", Concat({Junk(5), MakeBmp(2, 2, 24)}));
  WriteFileBytes(root / "second", Concat({Junk(9), MakeBmp(3, 3, 24)}));
  // The script goes to sh in single quotes: its own paths in double ones (temporary folders
  // hold neither kind).
  const auto dq = [](const std::string& path) { return "\"" + path + "\""; };
  const std::string a = dq(root / "in/a");
  const std::string b = dq(root / "in/b");
  const auto stat = [](const char* format, const std::string& path) {
    return std::string("\"$(stat -c ") + format + " " + path + "/pic.bin)\"";
  };
  // Exit 77: no mounts here, or inode numbers that differ after all.
  const std::string setUp = "mount -t tmpfs none " + a + " && mount -t tmpfs none " + b +
                            " || exit 77; cp " + dq(root / "first") + " " + a + "/pic.bin && cp " +
                            dq(root / "second") + " " + b + "/pic.bin || exit 1; [ " +
                            stat("%i", a) + " = " + stat("%i", b) + " ] && [ " + stat("%d", a) +
                            " != " + stat("%d", b) + " ] || exit 77; ";
  struct Run {
    const char* name;
    std::string inputs;
  };
  const Run runs[] = {{"folder_holding_both", dq(root / "in")}, {"two_inputs", a + " " + b}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string base = out / run.name;
    const RunResult r =
        RunShell("unshare -m sh -c " +
                 Q(setUp + PICSIFTER_CLI + " scan -v " + run.inputs + " -o " + dq(base)) + " 2>&1");
    if (r.status == 77 || (r.status != 0 && r.out.find("unshare: ") == 0)) {
      GTEST_SKIP() << "two tmpfs mounts with one inode number cannot be made here (needs root "
                      "and mount namespaces): "
                   << r.out;
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("carved once"), std::string::npos) << r.out;
    ASSERT_EQ(ListImages(base + "/Images"),
              (std::vector<std::string>{"image_000.bmp", "image_001.bmp"}))
        << r.out;
    // In whichever order the folder lists the two file systems.
    std::vector<Bytes> carved = {ReadFileBytes(base + "/Images/image_000.bmp"),
                                 ReadFileBytes(base + "/Images/image_001.bmp")};
    std::sort(carved.begin(), carved.end());
    std::vector<Bytes> expected = {MakeBmp(2, 2, 24), MakeBmp(3, 3, 24)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(carved, expected);
  }
}

TEST(CliResources, SavesTheResourcesOfAModuleUnderTheBase) {
  TempDir in;
  TempDir out;
  const Bytes bmp = MakeBmp(4, 4, 24);
  WriteFileBytes(in / "mylib.dll", BuildPe({{Id(2), Id(101), 0, Bytes(bmp.begin() + 14, bmp.end())},
                                            {Id(10), Str(u"PIC"), 0, Concat({bmp, Junk(9)})},
                                            {Id(16), Id(1), 0, Junk(50)}},
                                           {true, kMachineAmd64})
                                       .bytes);
  const RunResult r = RunCli("resources " + Q(in / "mylib.dll") + " -o " + Q(out.path()));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("正在提取资源...."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("resource types: 3, resources: 3, skipped: 0, not written: 0"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("images: bmp 2, jpg 0, png 0, gif 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("output: " + out.path() + "/mylib.dll"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFileBytes(out / "mylib.dll/2/101.bmp"), bmp);
  EXPECT_EQ(ReadFileBytes(out / "mylib.dll/10/PIC.bmp"), bmp);
  EXPECT_EQ(ReadFileBytes(out / "resinfo.txt").size(), 46u);
}

TEST(CliResources, AFileThatIsNoModuleIsAnError) {
  TempDir in;
  TempDir out;
  WriteFileBytes(in / "notes.txt", Bytes(200, 'n'));
  const RunResult r = RunCli("resources " + Q(in / "notes.txt") + " -o " + Q(out.path()) + " -q");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("no MZ header"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Could not LoadLibrary."), std::string::npos) << r.out;
  EXPECT_TRUE(ListDir(out.path()).empty());

  const RunResult missing = RunCli("resources " + Q(in / "missing.dll") + " -o " + Q(out.path()));
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(ListDir(out.path()).empty());

  const RunResult noModule = RunCli("resources");
  EXPECT_NE(noModule.status, 0);
}

// --list: one tab-separated line per resource, checked against where the module writer put
// the bytes; alone it writes nothing, with --save it saves as without it.
TEST(CliResources, ListPrintsEveryResource) {
  TempDir in;
  TempDir out;
  const Bytes bmp = MakeBmp(4, 4, 24);
  const Bytes dib(bmp.begin() + 14, bmp.end());
  const std::vector<PeResource> resources = {
      {Id(2), Id(101), 0, dib},
      {Id(3), Id(1), 0, dib},
      {Id(14), Str(u"APP"), 0x409, MakeIconGroup(false, {{.id = 1, .width = 4, .height = 4}})},
      {Id(10), Str(u"e\x1b]0;x\x07v"), 0, Concat({bmp, Junk(9)})},
      {Str(u"MY"), Id(300), 7, Junk(20)}};
  const PeFile pe = BuildPe(resources);
  WriteFileBytes(in / "m.dll", pe.bytes);
  const auto line = [&](size_t i, const std::string& type, const std::string& name,
                        const std::string& saved) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "0x%x", pe.dataAt[i]);
    return type + "\t" + name + "\t" + std::to_string(resources[i].language) + "\t" + offset +
           "\t" + std::to_string(resources[i].data.size()) + "\t" + saved + "\n";
  };
  const std::string rows =
      line(4, "MY", "300", "not an image") + line(0, "2 (BITMAP)", "101", "2/101.bmp") +
      line(1, "3 (ICON)", "1", "not an image: icon or cursor image of plain DIB data") +
      line(3, "10 (RCDATA)", "e?]0;x?v", "10/e%1B]0;x%07v.bmp");
  const std::string errPath = in / "stderr.txt";

  const RunResult list =
      RunCli("resources " + Q(in / "m.dll") + " --list -o " + Q(out.path()), "", errPath);
  ASSERT_EQ(list.status, 0) << list.out;
  EXPECT_TRUE(ListDir(out.path()).empty());
  EXPECT_EQ(list.out.find('\033'), std::string::npos);
  const std::string group =
      line(2, "14 (GROUP_ICON)", "APP", "not an image: icon or cursor group (--icons rebuilds it)");
  EXPECT_TRUE(
      list.out.starts_with("type\tname\tlanguage\toffset\tsize\twould save\n" + rows + group))
      << list.out;
  EXPECT_NE(list.out.find("not an image: 1 icon and cursor images of plain DIB data (--icons"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("nothing written (--list without --save)"), std::string::npos)
      << list.out;

  const RunResult saved = RunCli(
      "resources " + Q(in / "m.dll") + " --list --save --icons -o " + Q(out.path()), "", errPath);
  ASSERT_EQ(saved.status, 0) << saved.out;
  EXPECT_TRUE(saved.out.starts_with("type\tname\tlanguage\toffset\tsize\tsaved\n" + rows +
                                    line(2, "14 (GROUP_ICON)", "APP", "14/APP.ico")))
      << saved.out;
  EXPECT_NE(saved.out.find("icon files: 1, groups not rebuilt: 0, group entries skipped: 0"),
            std::string::npos)
      << saved.out;
  EXPECT_NE(saved.out.find("output: " + out.path() + "/m.dll"), std::string::npos) << saved.out;
  EXPECT_EQ(ReadFileBytes(out / "m.dll/2/101.bmp"), bmp);
  const Bytes ico = ReadFileBytes(out / "m.dll/14/APP.ico");
  ASSERT_EQ(ico.size(), 6 + 16 + dib.size());
  EXPECT_EQ(Bytes(ico.begin() + 22, ico.end()), dib);
  EXPECT_EQ(ReadFileBytes(out / "resinfo.txt").size(), 46u);
}

TEST(CliResources, IconsWithoutListSavesTheGroupsToo) {
  TempDir in;
  TempDir out;
  const Bytes bmp = MakeBmp(2, 2, 24);
  const Bytes dib(bmp.begin() + 14, bmp.end());
  WriteFileBytes(in / "m.dll",
                 BuildPe({{Id(1), Id(1), 0, MakeCursorImage(1, 2, dib)},
                          {Id(12), Id(9), 0, MakeIconGroup(true, {{.id = 1}, {.id = 2}})}})
                     .bytes);
  const RunResult r = RunCli("resources " + Q(in / "m.dll") + " --icons -o " + Q(out.path()));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("type\t"), std::string::npos) << r.out;  // no listing
  EXPECT_NE(r.out.find("not an image: 1 icon and cursor images of plain DIB data\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("icon files: 1, groups not rebuilt: 0, group entries skipped: 1"),
            std::string::npos)
      << r.out;
  const Bytes cur = ReadFileBytes(out / "m.dll/12/9.cur");
  ASSERT_EQ(cur.size(), 6 + 16 + dib.size());
  EXPECT_EQ(Bytes(cur.begin() + 22, cur.end()), dib);
}

TEST(CliResources, HelpNamesTheListAndIconOptions) {
  const RunResult help = RunCli("resources --help");
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--list", "--save", "--icons"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

TEST(CliFile, CarvesOneFileUnderTheBase) {
  TempDir in;
  TempDir base;
  const Bytes a = MakeBmp(4, 4, 24);
  WriteFileBytes(in / "game.dat", Concat({Junk(9), a, a}));
  const RunResult r = RunCli("file " + Q(in / "game.dat") + " -o " + Q(base.path()));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("images: bmp 2, jpg 0, png 0, gif 0"), std::string::npos) << r.out;
  EXPECT_EQ(ListImages(base / "game.dat/Images"),
            (std::vector<std::string>{"image_000.bmp", "image_001.bmp"}));
  EXPECT_EQ(ReadFileBytes(base / "game.dat/Images/image_001.bmp"), a);
}

TEST(CliFile, Errors) {
  TempDir base;
  const RunResult missing = RunCli("file " + Q(base / "missing") + " -o " + Q(base.path()));
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.out.find("cannot open file '" + base / "missing" + "'"), std::string::npos)
      << missing.out;
  EXPECT_TRUE(ListDir(base.path()).empty());

  // The file lies in the base, so its name is taken for the folder.
  WriteFileBytes(base / "x.bin", MakeBmp(2, 2, 24));
  const RunResult taken = RunCli("file " + Q(base / "x.bin") + " -o " + Q(base.path()));
  EXPECT_NE(taken.status, 0);
  EXPECT_NE(taken.out.find("cannot create folder"), std::string::npos) << taken.out;
}

TEST(CliMerge, AppendsInOrderAndReportsSkippedFiles) {
  TempDir in;
  TempDir base;
  const Bytes a = MakeBmp(3, 1, 24);
  const Bytes c = Junk(300);
  WriteFileBytes(in / "a.bmp", a);
  WriteFileBytes(in / "c.jpg", c);

  const RunResult ok =
      RunCli("merge " + Q(in / "c.jpg") + " " + Q(in / "a.bmp") + " -o " + Q(base.path()));
  ASSERT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ReadFileBytes(base / "append_images.dat"), Concat({c, a}));

  const RunResult skipped = RunCli("merge " + Q(in / "a.bmp") + " " + Q(in / "gone.png") + " " +
                                   Q(in / "c.jpg") + " -o " + Q(base.path()));
  EXPECT_EQ(skipped.status, 1) << skipped.out;
  EXPECT_NE(skipped.out.find("skipped " + in / "gone.png"), std::string::npos) << skipped.out;
  EXPECT_EQ(ReadFileBytes(base / "append_images.dat"), Concat({a, c}));

  WriteFileBytes(base / "plain", {1});
  const RunResult badBase = RunCli("merge " + Q(in / "a.bmp") + " -o " + Q(base / "plain"));
  EXPECT_NE(badBase.status, 0);
}

// Progress goes to standard error and the summary to standard output, so a script can take
// the summary alone.
TEST(CliScan, SummaryOnStandardOutputProgressOnStandardError) {
  TempDir root;
  TempDir out;
  WriteFileBytes(root / "f", MakeBmp(1, 1, 24));
  const std::string errPath = out / "stderr.txt";
  const RunResult r = RunCli("scan -v " + Q(root.path()) + " -o " + Q(out.path()), "", errPath);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string err = Text(ReadFileBytes(errPath));
  EXPECT_NE(r.out.find("images: bmp 1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("carved " + root.path()), std::string::npos) << r.out;
  EXPECT_NE(err.find("carved " + root.path() + "/f"), std::string::npos) << err;
  EXPECT_EQ(err.find("images:"), std::string::npos) << err;
}

// The diagnostic texts stay silent unless asked for.
TEST(CliScan, DebugChannelOnlyWhenAskedFor) {
  TempDir root;
  TempDir out;
  WriteFileBytes(root / "f", Bytes{0xFF, 0x00, 0x00, 0xE1, 0, 0, 0, 0, 0, 0});
  const std::string exif = "----------JPEG Exif format-------------";
  const std::string scan = "scan " + Q(root.path()) + " -o " + Q(out.path()) + " -q";
  const RunResult quiet = RunCli(scan, "PICSIFTER_DEBUG=0");
  EXPECT_EQ(quiet.out.find(exif), std::string::npos) << quiet.out;
  const RunResult byEnv = RunCli(scan, "PICSIFTER_DEBUG=1");
  EXPECT_NE(byEnv.out.find(exif), std::string::npos) << byEnv.out;
  EXPECT_NE(byEnv.out.find("Not a JPEG file: starts with 0xff 0x00"), std::string::npos)
      << byEnv.out;
  const RunResult byFlag = RunCli(scan + " --debug", "PICSIFTER_DEBUG=0");
  EXPECT_NE(byFlag.out.find(exif), std::string::npos) << byFlag.out;
}

// libcrypto is loaded only by a run that takes digests of an image it found, libewf only when a
// named input looks like EWF evidence: the loader's own account (LD_DEBUG) of what the process
// loaded.
TEST(CliStart, LoadsLibrariesOnlyWhenARunNeedsThem) {
  TempDir root;
  WriteFileBytes(root / "plain", MakePng());
  WriteFileBytes(root / "empty", {});
  WriteFileBytes(root / "seg.E01",
                 Concat({Bytes{'E', 'V', 'F', 9, 13, 10, 0xFF, 0}, Bytes(64, 1)}));
  struct Case {
    std::string args;
    bool crypto;
    bool ewf;
    bool tsk = false;
    bool heif = false;
  };
  const Case cases[] = {
      {"file " + Q(root / "plain") + " --no-report", false, false},
      {"file " + Q(root / "empty"), true, false},  // a report: its source's digests
      {"file " + Q(root / "plain"), true, false},
      {"file " + Q(root / "plain") + " --no-report --list", true, false},
      {"file " + Q(root / "seg.E01") + " --no-report", false, true},
      {"file " + Q(root / "plain") + " --no-report --ranges 0-99", false, false},
      // sleuthkit, and what it links (libewf among them), only for unallocated space.
      {"file " + Q(root / "empty") + " --no-report --unallocated", false, true, true},
      // libheif, and the HEVC and AV1 decoders it links, only for a HEIF candidate.
      {"file " +
           Q(std::string(PICSIFTER_SOURCE_DIR) + "/fuzz/corpus/fuzz_measure_heif/plain.heic") +
           " --no-report",
       false, false, false, true},
  };
  for (const Case& c : cases) {
    TempDir out;
    const RunResult r = RunCli(c.args + " -q -o " + Q(out.path()), "LD_DEBUG=libs");
    // The loader's lines of the program itself: the first line's process (a sanitizer's
    // symbolizer, started to match its suppressions, inherits LD_DEBUG and loads its own).
    std::string loaded;
    std::string self;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string pid = line.substr(0, colon);
      if (pid.find_first_not_of(" 0123456789") != std::string::npos) continue;
      if (self.empty()) self = pid;
      if (pid == self) loaded += line + "\n";
    }
    EXPECT_EQ(loaded.find("libcrypto.so") != std::string::npos, c.crypto || c.tsk) << c.args;
    EXPECT_EQ(loaded.find("libewf.so") != std::string::npos, c.ewf) << c.args;
    EXPECT_EQ(loaded.find("libtsk.so") != std::string::npos, c.tsk) << c.args;
    EXPECT_EQ(loaded.find("libheif.so") != std::string::npos, c.heif) << c.args;
  }
}

TEST(CliScan, OutputFolderThatCannotBeWrittenIsAnError) {
  TempDir root;
  TempDir out;
  WriteFileBytes(root / "f", MakeBmp(1, 1, 24));
  WriteFileBytes(out / "Images", {1});  // a file where the folder should be
  const RunResult r = RunCli("scan " + Q(root.path()) + " -o " + Q(out.path()));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("cannot write to the output folder"), std::string::npos) << r.out;
}

TEST(CliScan, ControlBytesInFileNamesNeverReachTheTerminal) {
  TempDir root;
  TempDir out;
  WriteFileBytes(root / "evil\033]0;owned\007name", MakeBmp(1, 1, 24));
  const RunResult r = RunCli("scan -v " + Q(root.path()) + " -o " + Q(out.path()));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos);
  EXPECT_NE(r.out.find("evil?]0;owned?name"), std::string::npos) << r.out;
}

TEST(CliScan, HelpAndVersion) {
  const RunResult help = RunCli("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* command : {"scan", "file", "merge", "resources"}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  }
  const RunResult version = RunCli("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("picsifter "), std::string::npos);
}

// --- hostile output folders and failed writes ---

// A file-size limit (a full disk, as far as the writer can tell) no longer kills the program
// with a truncated image under a final name: the image is reported, nothing partial remains,
// and the exit status says it.
TEST(CliWrites, AFileSizeLimitIsReportedAndLeavesNoTruncatedImage) {
  TempDir in;
  TempDir base;
  const Bytes small = MakeBmp(2, 2, 24);
  const Bytes big = MakeBmp(300, 300, 24);  // 270 KB, past the 100-block limit
  WriteFileBytes(in / "blob", Concat({small, Junk(9), big, Junk(3), small}));
  const RunResult r = RunCli("file " + Q(in / "blob") + " -o " + Q(base.path()), "ulimit -f 100;");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("images: bmp 2, jpg 0, png 0, gif 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not written: 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("image_001.bmp: File too large"), std::string::npos) << r.out;
  EXPECT_EQ(ListImages(base / "blob/Images"),
            (std::vector<std::string>{"image_000.bmp", "image_002.bmp"}));
  EXPECT_EQ(ReadFileBytes(base / "blob/Images/image_002.bmp"), small);
}

// Whoever can write into the output base cannot make a run write anywhere else.
TEST(CliWrites, PlantedLinksAreNeverWrittenThrough) {
  TempDir in;
  TempDir base;
  TempDir elsewhere;
  const std::string victim = elsewhere / "victim";
  WriteFileBytes(victim, Bytes(20, 7));
  WriteFileBytes(in / "x.dll", BuildPe({{Id(2), Id(1), 0, Bytes(40, 0)}}).bytes);
  ASSERT_EQ(::symlink(victim.c_str(), (base / "resinfo.txt").c_str()), 0);
  const RunResult res = RunCli("resources " + Q(in / "x.dll") + " -o " + Q(base.path()));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(ReadFileBytes(base / "resinfo.txt").size(), 46u);
  EXPECT_FALSE(IsSymlink(base / "resinfo.txt"));

  // A link where the output folder goes is refused with a clear error.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (base / "Images").c_str()), 0);
  WriteFileBytes(in / "a.bin", MakeBmp(2, 2, 24));
  const RunResult scan = RunCli("scan " + Q(in.path()) + " -o " + Q(base.path()));
  EXPECT_NE(scan.status, 0);
  EXPECT_NE(scan.out.find("symbolic link"), std::string::npos) << scan.out;

  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (base / "a.bin").c_str()), 0);
  const RunResult file = RunCli("file " + Q(in / "a.bin") + " -o " + Q(base.path()));
  EXPECT_NE(file.status, 0);
  EXPECT_NE(file.out.find("symbolic link"), std::string::npos) << file.out;

  ASSERT_EQ(::symlink(victim.c_str(), (base / "append_images.dat").c_str()), 0);
  const RunResult merge = RunCli("merge " + Q(in / "a.bin") + " -o " + Q(base.path()));
  EXPECT_EQ(merge.status, 0) << merge.out;
  EXPECT_EQ(ReadFileBytes(base / "append_images.dat"), MakeBmp(2, 2, 24));

  EXPECT_EQ(ReadFileBytes(victim), Bytes(20, 7));
  EXPECT_EQ(ListDir(elsewhere.path()), std::vector<std::string>{"victim"});
}

// Two runs into one folder at once: each image claims a free name, so none is lost.
TEST(CliWrites, ConcurrentRunsIntoOneFolderLoseNoImage) {
  TempDir in;
  TempDir base;
  ASSERT_EQ(::mkdir((in / "one").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((in / "two").c_str(), 0777), 0);
  std::vector<Bytes> parts;
  for (int i = 0; i < 60; ++i) parts.push_back(MakeBmp(1 + i, 2, 24));
  WriteFileBytes(in / "one/same.bin", Concat(parts));
  WriteFileBytes(in / "two/same.bin", Concat(parts));
  const std::string cli = PICSIFTER_CLI;
  const std::string both = "(" + cli + " file " + Q(in / "one/same.bin") + " -o " + Q(base.path()) +
                           " & " + cli + " file " + Q(in / "two/same.bin") + " -o " +
                           Q(base.path()) + " & wait)";
  ASSERT_EQ(std::system(both.c_str()), 0);
  const std::vector<std::string> images = ListImages(base / "same.bin/Images");
  EXPECT_EQ(images.size(), 120u);
  std::map<Bytes, int> seen;
  for (const std::string& name : images) ++seen[ReadFileBytes(base / ("same.bin/Images/" + name))];
  ASSERT_EQ(seen.size(), 60u);
  for (const auto& [bytes, count] : seen) EXPECT_EQ(count, 2);
}

TEST(CliWrites, AnOutputFolderWithNoNumberLeftIsRefused) {
  TempDir in;
  TempDir base;
  WriteFileBytes(in / "a.bin", MakeBmp(2, 2, 24));
  ASSERT_EQ(::mkdir((base / "Images").c_str(), 0777), 0);
  WriteFileBytes(base / "Images/image_2147483647.gif", {1});
  const RunResult r = RunCli("scan " + Q(in.path()) + " -o " + Q(base.path()));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("no image number is left"), std::string::npos) << r.out;
  EXPECT_EQ(ListImages(base / "Images"), std::vector<std::string>{"image_2147483647.gif"});
}

// --- parallel carving ---

// Every -j and shard size gives the one-thread walk's names and bytes, for a folder and a file.
TEST(CliJobs, AnyNumberOfJobsGivesTheSameImages) {
  TempDir in;
  std::vector<Bytes> parts;
  for (int i = 0; i < 40; ++i) {
    parts.push_back(Junk(static_cast<size_t>(100 + 37 * i), static_cast<uint32_t>(i)));
    parts.push_back(MakeBmp(3 + i, 2 + i % 5, i % 2 ? 24 : 8));
  }
  WriteFileBytes(in / "big.bin", Concat(parts));
  WriteFileBytes(in / "small.bin", MakeBmp(4, 4, 24));
  auto carve = [&](const std::string& command, const std::string& options) {
    TempDir base;
    const RunResult r = RunCli(command + " -o " + Q(base.path()) + " -q " + options);
    EXPECT_EQ(r.status, 0) << r.out;
    std::map<std::string, Bytes> files;
    const std::string images =
        command.starts_with("scan") ? base / "Images" : base / "big.bin/Images";
    for (const std::string& name : ListImages(images))
      files[name] = ReadFileBytes(images + "/" + name);
    return files;
  };
  for (const std::string& command : {"scan " + Q(in.path()), "file " + Q(in / "big.bin")}) {
    const auto reference = carve(command, "-j 1");
    EXPECT_GE(reference.size(), 40u);
    EXPECT_EQ(carve(command, "-j 4 --shard-size 4096"), reference) << command;
    EXPECT_EQ(carve(command, "--jobs 3 --shard-size 5k"), reference) << command;
  }
  const RunResult bad = RunCli("file " + Q(in / "big.bin") + " -j 0");
  EXPECT_NE(bad.status, 0);
}

// Every image of a run is in its report: the offset and length point at the image's bytes in
// its source, and the digests are those of the file written.
TEST(CliReport, EveryRecordPointsAtTheCarvedBytes) {
  TempDir in;
  TempDir base;
  const Bytes a = MakeBmp(4, 4, 24);
  const Bytes b = MakeBmp(7, 3, 8);
  WriteFileBytes(in / "one.bin", Concat({Junk(100), a, Junk(7), b}));
  WriteFileBytes(in / "odd name %\x01.bin", Concat({b, Junk(3), a}));
  const RunResult r =
      RunCli("scan " + Q(in.path()) + " -o " + Q(base.path()) + " --hash md5,sha256");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> reports;
  for (const std::string& name : ListDir(base / "Images")) {
    if (name.rfind("report_", 0) == 0) reports.push_back(name);
  }
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = base / ("Images/" + reports[0]);
  EXPECT_NE(r.out.find("report: " + report), std::string::npos) << r.out;
  EXPECT_EQ(RunShell("xmllint --noout " + Q(report) + " 2>&1").status, 0);
  const std::string xml = Text(ReadFileBytes(report));
  EXPECT_NE(xml.find("<command_line>"), std::string::npos);
  // The control byte and the percent sign of the source name are escaped, so each name can be
  // told back exactly.
  EXPECT_NE(xml.find("odd name %25%01.bin"), std::string::npos) << xml;

  size_t objects = 0;
  size_t sources = 0;
  for (size_t at = xml.find("<fileobject>"); at != std::string::npos;
       at = xml.find("<fileobject>", at + 1)) {
    const size_t end = xml.find("</fileobject>", at);
    const std::string object = xml.substr(at, end - at);
    auto field = [&object](const std::string& open, const std::string& close) {
      const size_t from = object.find(open);
      EXPECT_NE(from, std::string::npos) << open << " in " << object;
      const size_t start = from + open.size();
      return object.substr(start, object.find(close, start) - start);
    };
    std::string name = field("<filename>", "</filename>");
    if (object.find("<ps:source>") != std::string::npos) {
      // A source's record: its size, and the digests of every byte of it walked.
      if (const size_t pct = name.find("%25%01"); pct != std::string::npos) {
        name.replace(pct, 6, "%\x01");
      }
      const std::string size = std::to_string(ReadFileBytes(name).size());
      EXPECT_EQ(field("<filesize>", "<"), size) << name;
      EXPECT_EQ(field("<byte_run img_offset=\"0\" len=\"", "\""), size) << name;
      EXPECT_EQ(RunShell("sha256sum < " + Q(name)).out.substr(0, 64),
                field("<hashdigest type=\"sha256\">", "<"))
          << name;
      EXPECT_EQ(RunShell("md5sum < " + Q(name)).out.substr(0, 32),
                field("<hashdigest type=\"md5\">", "<"))
          << name;
      // Every kind of the table, in its order: two bitmaps, nothing else.
      std::string images;
      for (const ImageFormatFacts& row : kImageFormats) {
        images += std::string(images.empty() ? "" : " ") + row.extension + "=\"" +
                  (row.kind == IMAGE_BMP ? "2" : "0") + "\"";
      }
      EXPECT_EQ(field("<ps:images ", "/>"), images) << name;
      ++sources;
      continue;
    }
    const uint64_t offset = std::stoull(field("img_offset=\"", "\""));
    const uint64_t length = std::stoull(field("len=\"", "\""));
    std::string source = field("ps:source=\"", "\"");
    if (const size_t pct = source.find("%25%01"); pct != std::string::npos) {
      source.replace(pct, 6, "%\x01");
    }
    const Bytes image = ReadFileBytes(base / ("Images/" + name));
    const Bytes from = ReadFileBytes(source);
    ASSERT_LE(offset + length, from.size());
    EXPECT_EQ(Bytes(from.begin() + static_cast<long>(offset),
                    from.begin() + static_cast<long>(offset + length)),
              image)
        << name;
    const RunResult sha = RunShell("sha256sum < " + Q(base / ("Images/" + name)));
    EXPECT_EQ(sha.out.substr(0, 64), field("<hashdigest type=\"sha256\">", "<")) << name;
    const RunResult md5 = RunShell("md5sum < " + Q(base / ("Images/" + name)));
    EXPECT_EQ(md5.out.substr(0, 32), field("<hashdigest type=\"md5\">", "<")) << name;
    ++objects;
  }
  EXPECT_EQ(objects, 4u);
  EXPECT_EQ(sources, 2u);

  // A second run keeps the first report and writes one of its own.
  ASSERT_EQ(RunCli("scan " + Q(in.path()) + " -o " + Q(base.path()) + " -q").status, 0);
  size_t now = 0;
  for (const std::string& name : ListDir(base / "Images")) now += name.rfind("report_", 0) == 0;
  EXPECT_EQ(now, 2u);
}

// The one report in an images folder ("" when there is none).
std::string ReportIn(const std::string& images) {
  for (const std::string& name : ListDir(images)) {
    if (name.rfind("report_", 0) == 0) return images + "/" + name;
  }
  return {};
}

// The report of every kind of run is valid DFXML: a folder and a file named beside it, a disk
// image, standard input, EWF media with a damaged chunk (a fault), copies left out, a list only
// (the stopped run: CliStop).
TEST(CliReport, EveryKindOfRunIsValidAgainstTheDfxmlSchema) {
  if (DfxmlSchemaPath().empty()) {
    GTEST_SKIP() << "no DFXML schema in tests/data/dfxml or ../shared/dfxml";
  }
  TempDir in;
  const Bytes bmp = MakeBmp(5, 4, 24);
  const Bytes png = MakePng(PngShape{9, 5, 2, 8, false, false});
  Bytes raw = Concat({Junk(700), bmp, Junk(300), png, bmp, Junk(100)});
  raw.resize(512 * 1024, 0x11);
  WriteFileBytes(in / "disk.img", raw);
  ASSERT_EQ(::mkdir((in / "tree").c_str(), 0755), 0);
  WriteFileBytes(in / "tree/a.bin", Concat({Junk(10), png}));
  WriteFileBytes(in / "tree/odd %\x01.bin", Concat({bmp, Junk(3)}));
  const bool ewf = RunShell("command -v ewfacquire >/dev/null 2>&1").status == 0;
  if (ewf) {
    ASSERT_EQ(RunShell("ewfacquire -u -q -f encase6 -c none -t " + Q(in / "case") + " " +
                       Q(in / "disk.img") + " </dev/null 2>&1")
                  .status,
              0);
    // A byte of the PNG changed where it is stored fails its chunk's checksum.
    Bytes segment = ReadFileBytes(in / "case.E01");
    const auto stored = std::search(segment.begin(), segment.end(), png.begin(), png.end());
    ASSERT_NE(stored, segment.end());
    stored[png.size() / 2] ^= 0xFF;
    WriteFileBytes(in / "case.E01", segment);
  }
  struct Case {
    const char* name;
    std::string command;  // "-o BASE" follows
    std::string images;   // under BASE
    int status;
    bool needsEwf;
  };
  const Case cases[] = {
      {"scan",
       "scan " + Q(in / "tree") + " " + Q(in / "disk.img") +
           " --case 'K-7 <1>' --examiner Ann --note first --note 'b & c'",
       "Images", 0, false},
      {"file", "file " + Q(in / "disk.img") + " --hash md5,sha1,sha256", "disk.img/Images", 0,
       false},
      {"stdin", "file - <" + Q(in / "disk.img"), "stdin/Images", 0, false},
      {"ewf_fault", "scan " + Q(in / "case.E01"), "Images", 1, true},
      {"copies", "file " + Q(in / "disk.img") + " --dedupe", "disk.img/Images", 0, false},
      {"list", "file " + Q(in / "disk.img") + " --list", "disk.img/Images", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsEwf && !ewf) {
      std::printf("[ SKIPPED  ] %s: ewfacquire is not installed (scripts/setup.sh)\n", c.name);
      continue;
    }
    TempDir base;
    const RunResult r = RunCli(c.command + " -q -o " + Q(base.path()));
    EXPECT_EQ(r.status, c.status) << r.out;
    const std::string report = ReportIn(base / c.images);
    ASSERT_FALSE(report.empty()) << r.out;
    const RunResult valid = ValidateDfxml(report);
    EXPECT_EQ(valid.status, 0) << valid.out;
    if (std::string(c.name) == "scan") {
      // The examiner's words as given, in the report's metadata.
      const std::string xml = Text(ReadFileBytes(report));
      EXPECT_NE(xml.find("<ps:case>K-7 &lt;1&gt;</ps:case>\n    <ps:examiner>Ann</ps:examiner>\n"
                         "    <ps:note>first</ps:note>\n    <ps:note>b &amp; c</ps:note>\n"),
                std::string::npos)
          << xml;
    }
  }
}

// What the walk refused is counted per kind and reason in the summary and the report, and the
// candidates with sound headers are listed with their offsets: the same at any -j and shard size.
TEST(CliReport, RefusalsCountedAndSoundOnesListed) {
  TempDir in;
  const Bytes png = MakePng();
  const Bytes jpeg = Encode(Recipe(48, 48));
  // A PNG whose data fails (its end is the whole PNG's behind it), a JPEG cut short, and a
  // bitmap header declaring more bytes than there are, among images.
  Bytes bmp = MakeBmp(3, 2, 24);
  PutLe32(bmp, 2, 0x7FFFFFFF);
  const Bytes data = Concat({Junk(5000), Head(png, 40), Junk(9), png, Junk(7000),
                             Head(jpeg, jpeg.size() / 2), Junk(100), bmp, Junk(9000)});
  WriteFileBytes(in / "disk.img", data);
  const uint64_t pngAt = 5000;
  const uint64_t jpegAt = 5000 + 40 + 9 + png.size() + 7000;
  std::string first;
  for (const char* options : {"-j 1", "-j 2 --shard-size 4k"}) {
    SCOPED_TRACE(options);
    TempDir base;
    const RunResult r =
        RunCli("file " + Q(in / "disk.img") + " -o " + Q(base.path()) + " " + options + " --list");
    ASSERT_EQ(r.status, 0) << r.out;
    // The random bytes between them hold refused candidates of their own (icon directories):
    // counted, but no sound header among them.
    EXPECT_NE(
        r.out.find(" candidates, 2 with sound headers (their offsets in the report)\n  bmp 1: "),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n  png 1: libpng error 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  jpg 1: "), std::string::npos) << r.out;
    const std::string report = ReportIn(base / "disk.img/Images");
    const std::string xml = Text(ReadFileBytes(report));
    const size_t at = xml.find("<ps:refusals total=\"");
    ASSERT_NE(at, std::string::npos) << xml;
    const std::string refusals = xml.substr(at, xml.find("</ps:refusals>", at) - at);
    EXPECT_NE(refusals.find("<ps:refused kind=\"png\" reason=\"libpng error\" count=\"1\"/>"),
              std::string::npos)
        << refusals;
    EXPECT_NE(refusals.find("<ps:sound_headers total=\"2\" listed=\"2\">"), std::string::npos)
        << refusals;
    const std::string source = "source=\"" + in / "disk.img" + "\"/>";
    EXPECT_NE(refusals.find("<ps:candidate kind=\"png\" reason=\"libpng error\" img_offset=\"" +
                            std::to_string(pngAt) + "\" " + source),
              std::string::npos)
        << refusals;
    EXPECT_NE(refusals.find("<ps:candidate kind=\"jpg\" reason=\""), std::string::npos) << refusals;
    EXPECT_NE(refusals.find("img_offset=\"" + std::to_string(jpegAt) + "\" " + source),
              std::string::npos)
        << refusals;
    if (first.empty()) first = refusals;
    EXPECT_EQ(refusals, first);
  }
}

// verify agrees with a fresh report of each kind of input, and names what was changed after:
// a source's byte inside an image, a source grown or shrunk, an image file's bytes, an image file
// gone, a report naming a file outside its folder; a run of standard input cannot be read again.
TEST(CliVerify, AgreesUntilSomethingChangesAndNamesIt) {
  TempDir in;
  const Bytes bmp = MakeBmp(5, 4, 24);
  const Bytes png = MakePng();
  Bytes raw = Concat({Junk(700), bmp, Junk(300), png, bmp, Junk(100)});
  raw.resize(64 * 1024, 0x11);
  WriteFileBytes(in / "disk.img", raw);
  ASSERT_EQ(::mkdir((in / "tree").c_str(), 0755), 0);
  WriteFileBytes(in / "tree/odd %\x01.bin", Concat({Junk(10), png}));
  std::vector<std::pair<std::string, std::string>> runs = {
      {"file", "file " + Q(in / "disk.img") + " --hash md5,sha1,sha256 --dedupe"},
      {"scan", "scan " + Q(in / "tree") + " " + Q(in / "disk.img")}};
  if (RunShell("command -v ewfacquire >/dev/null 2>&1").status == 0) {
    ASSERT_EQ(RunShell("ewfacquire -u -q -f encase6 -c none -t " + Q(in / "case") + " " +
                       Q(in / "disk.img") + " </dev/null 2>&1")
                  .status,
              0);
    runs.push_back({"ewf", "scan " + Q(in / "case.E01")});
  }
  for (const auto& [name, command] : runs) {
    SCOPED_TRACE(name);
    TempDir base;
    ASSERT_EQ(RunCli(command + " -q -o " + Q(base.path())).status, 0);
    const std::string images = name == "file" ? base / "disk.img/Images" : base / "Images";
    const RunResult ok = RunCli("verify " + Q(ReportIn(images)));
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("verified: everything agrees with the report"), std::string::npos)
        << ok.out;
  }

  struct Tamper {
    const char* name;
    std::function<void(const std::string& images)> change;
    std::vector<std::string> named;  // in what verify says
  };
  const Tamper tampers[] = {
      {"source byte inside an image",
       [&](const std::string&) {
         Bytes changed = raw;
         changed[700 + 20] ^= 1;
         WriteFileBytes(in / "disk.img", changed);
       },
       {"differs: source " + in / "disk.img" + " bytes 0-" + std::to_string(raw.size()) +
            ": SHA-256 is ",
        "differs: image_000.bmp in " + in / "disk.img" + " at 700: MD5 is "}},
      // A source that grew, or shrank, after the run: its size is not the report's, whatever
      // the bytes the run walked still hash to.
      {"source grown",
       [&](const std::string&) {
         WriteFileBytes(in / "disk.img", Concat({raw, Junk(100)}));
       },
       {"differs: source " + in / "disk.img" + ": holds " + std::to_string(raw.size() + 100) +
        " bytes, the report says " + std::to_string(raw.size()) + "\n"}},
      {"source shrunk",
       [&](const std::string&) { WriteFileBytes(in / "disk.img", Head(raw, raw.size() - 1)); },
       {"differs: source " + in / "disk.img" + ": holds " + std::to_string(raw.size() - 1) +
            " bytes, the report says " + std::to_string(raw.size()) + "\n",
        "differs: source " + in / "disk.img" + ": the report's run of " +
            std::to_string(raw.size()) + " bytes is longer than the source\n"}},
      {"image file changed",
       [&](const std::string& images) {
         Bytes changed = ReadFileBytes(images + "/image_001.png");
         changed.back() ^= 1;
         WriteFileBytes(images + "/image_001.png", changed);
       },
       {"differs: image_001.png: SHA-1 is "}},
      {"image file gone",
       [&](const std::string& images) { std::remove((images + "/image_000.bmp").c_str()); },
       {"differs: image_000.bmp: cannot be read"}},
      // A report naming a file outside its folder, there the image's very bytes: not opened.
      {"report names a file outside its folder",
       [&](const std::string& images) {
         WriteFileBytes(images + "/../image_001.png", ReadFileBytes(images + "/image_001.png"));
         const std::string path = ReportIn(images);
         const Bytes bytes = ReadFileBytes(path);
         std::string xml(bytes.begin(), bytes.end());
         const std::string name = "<filename>image_001.png</filename>";
         const size_t at = xml.find(name);
         ASSERT_NE(at, std::string::npos) << xml;
         xml.replace(at, name.size(), "<filename>../image_001.png</filename>");
         WriteFileBytes(path, Bytes(xml.begin(), xml.end()));
       },
       {"differs: ../image_001.png: the report names no file in its folder\n"}},
  };
  for (const Tamper& t : tampers) {
    SCOPED_TRACE(t.name);
    WriteFileBytes(in / "disk.img", raw);
    TempDir base;
    ASSERT_EQ(RunCli(runs[0].second + " -q -o " + Q(base.path())).status, 0);
    const std::string images = base / "disk.img/Images";
    const std::string report = ReportIn(images);
    t.change(images);
    const RunResult r = RunCli("verify " + Q(report));
    EXPECT_EQ(r.status, 1) << r.out;
    for (const std::string& named : t.named) {
      EXPECT_NE(r.out.find(named), std::string::npos) << named << "\n" << r.out;
    }
  }
  WriteFileBytes(in / "disk.img", raw);
  TempDir base;
  ASSERT_EQ(RunShell(std::string(PICSIFTER_CLI) + " file - -q -o " + Q(base.path()) + " < " +
                     Q(in / "disk.img"))
                .status,
            0);
  const RunResult piped = RunCli("verify " + Q(ReportIn(base / "stdin/Images")));
  EXPECT_EQ(piped.status, 1) << piped.out;
  EXPECT_NE(piped.out.find("standard input cannot be read again"), std::string::npos) << piped.out;
  const RunResult none = RunCli("verify " + Q(base / "none.xml"));
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.out.starts_with("picsifter: cannot open")) << none.out;
}

// verify reads only what a report's maker could have meant, and never waits: an image of the
// report's folder only as a regular file of its own (a link to a copy only its owner may read is
// not followed, though its bytes agree), a source only as evidence (a FIFO, a link to one, a
// socket, a character device or a folder is refused with its reason), an image's bytes only
// inside the extent the report records of its source, the report (for gallery too) only as a
// regular file. Each is a difference or a failure, exit 1, named; a hang would be killed (124).
TEST(CliVerify, ReadsOnlyFilesAndEvidenceAndNeverWaits) {
  TempDir in, elsewhere;
  const Bytes bmp = MakeBmp(5, 4, 24);
  const Bytes raw = Concat({Junk(700), bmp, Junk(300), MakePng(), Junk(100)});
  ASSERT_EQ(::mkfifo((in / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::symlink((in / "fifo").c_str(), (in / "link-to-fifo").c_str()), 0);
  MakeSocketFile(in / "socket");
  ASSERT_EQ(::mkdir((in / "folder").c_str(), 0755), 0);
  const std::string disk = in / "disk.img";
  // The report with every mention of the source renamed.
  auto renamed = [&disk](const std::string& report, const std::string& to) {
    std::string xml = Text(ReadFileBytes(report));
    for (size_t at = xml.find(disk); at != std::string::npos; at = xml.find(disk, at + to.size())) {
      xml.replace(at, disk.size(), to);
    }
    WriteFileBytes(report, Bytes(xml.begin(), xml.end()));
    return report;
  };
  auto replaced = [](const std::string& path, const std::function<void()>& make) {
    std::remove(path.c_str());
    make();
  };
  struct Case {
    const char* name;
    const char* command;
    // Changes the run's output (its images' folder and report); the report to check.
    std::function<std::string(const std::string& images, const std::string& report)> change;
    std::string said;
  };
  const std::string image = "image_000.bmp";
  const Case cases[] = {
      {"image: a link to a private copy", "verify",
       [&](const std::string& images, const std::string& report) {
         WriteFileBytes(elsewhere / "private.bmp", bmp);
         ::chmod((elsewhere / "private.bmp").c_str(), 0600);
         replaced(images + "/" + image, [&] {
           EXPECT_EQ(::symlink((elsewhere / "private.bmp").c_str(), (images + "/" + image).c_str()),
                     0);
         });
         return report;
       },
       "differs: " + image + ": cannot be read: is a symbolic link\n"},
      {"image: a FIFO", "verify",
       [&](const std::string& images, const std::string& report) {
         replaced(images + "/" + image, [&] { ::mkfifo((images + "/" + image).c_str(), 0666); });
         return report;
       },
       "differs: " + image + ": cannot be read: is a FIFO, not a regular file\n"},
      {"image: a socket", "verify",
       [&](const std::string& images, const std::string& report) {
         replaced(images + "/" + image, [&] { MakeSocketFile(images + "/" + image); });
         return report;
       },
       "differs: " + image + ": cannot be read: is a socket, not a regular file\n"},
      {"image: a folder", "verify",
       [&](const std::string& images, const std::string& report) {
         replaced(images + "/" + image, [&] { ::mkdir((images + "/" + image).c_str(), 0755); });
         return report;
       },
       "differs: " + image + ": cannot be read: is a folder, not a regular file\n"},
      {"source: a FIFO", "verify",
       [&](const std::string&, const std::string& report) { return renamed(report, in / "fifo"); },
       "differs: source " + in / "fifo" +
           ": cannot be read: a FIFO, whose bytes cannot be read again\n"},
      {"source: a link to a FIFO", "verify",
       [&](const std::string&, const std::string& report) {
         return renamed(report, in / "link-to-fifo");
       },
       "differs: " + image + ": its source " + in / "link-to-fifo" +
           " cannot be read: a FIFO, whose bytes cannot be read again\n"},
      {"source: a socket", "verify",
       [&](const std::string&, const std::string& report) {
         return renamed(report, in / "socket");
       },
       "differs: source " + in / "socket" + ": cannot be read: a socket"},
      {"source: a character device", "verify",
       [&](const std::string&, const std::string& report) { return renamed(report, "/dev/null"); },
       "differs: source /dev/null: cannot be read: a character device"},
      {"source: a folder", "verify",
       [&](const std::string&, const std::string& report) {
         return renamed(report, in / "folder");
       },
       "differs: source " + in / "folder" + ": cannot be read: Is a directory\n"},
      // The source grew by a copy of the image after it was carved; the report moves the image's
      // run onto the copy, past the size it records.
      {"run outside the source's recorded size", "verify",
       [&](const std::string&, const std::string& report) {
         WriteFileBytes(disk, Concat({raw, bmp}));
         std::string xml = Text(ReadFileBytes(report));
         const std::string from = "img_offset=\"700\"";
         const size_t at = xml.find(from);
         if (at != std::string::npos) {
           xml.replace(at, from.size(), "img_offset=\"" + std::to_string(raw.size()) + "\"");
         }
         WriteFileBytes(report, Bytes(xml.begin(), xml.end()));
         return report;
       },
       "differs: " + image + ": bytes " + std::to_string(raw.size()) + "+" +
           std::to_string(bmp.size()) + " lie outside the " + std::to_string(raw.size()) +
           " bytes the report gives " + disk + "\n"},
      {"report: a link", "verify",
       [&](const std::string&, const std::string& report) {
         EXPECT_EQ(::symlink(report.c_str(), (elsewhere / "link.xml").c_str()), 0);
         return elsewhere / "link.xml";
       },
       "picsifter: cannot open '" + elsewhere / "link.xml" + "': is a symbolic link\n"},
      {"report: a FIFO", "verify",
       [&](const std::string&, const std::string&) { return in / "fifo"; },
       "picsifter: cannot open '" + in / "fifo" + "': is a FIFO, not a regular file\n"},
      {"gallery's report: a FIFO", "gallery",
       [&](const std::string&, const std::string&) { return in / "fifo"; },
       "picsifter: gallery not made: cannot open '" + in / "fifo" +
           "': is a FIFO, not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(disk, raw);
    TempDir base;
    ASSERT_EQ(RunCli("file " + Q(disk) + " -q -o " + Q(base.path())).status, 0);
    const std::string images = base / "disk.img/Images";
    const std::string report = c.change(images, ReportIn(images));
    const RunResult r = RunShell("timeout 30 " + std::string(PICSIFTER_CLI) + " " + c.command +
                                 " " + Q(report) + " -q 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << c.said << "\n" << r.out;
  }
}

// --json gives one object per image that jq reads; the filters keep images out without
// changing the walk: the images written are a subset of an unfiltered run's.
TEST(CliReport, JsonLinesAndFilters) {
  TempDir in;
  const Bytes small = MakeBmp(2, 2, 24);
  const Bytes large = MakeBmp(40, 30, 24);
  const Bytes gif = MakeGifFixtureForCli();
  WriteFileBytes(in / "mix.bin", Concat({small, Junk(5), large, gif, small, Junk(9), large}));
  auto run = [&](const std::string& options) {
    TempDir base;
    const RunResult r =
        RunCli("file " + Q(in / "mix.bin") + " -o " + Q(base.path()) + " -q --json " + options, "",
               base / "err.txt");
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<Bytes> images;
    for (const std::string& name : ListImages(base / "mix.bin/Images")) {
      images.push_back(ReadFileBytes(base / ("mix.bin/Images/" + name)));
    }
    return std::make_pair(r.out, images);
  };
  const auto [all, allImages] = run("");
  ASSERT_EQ(allImages.size(), 5u);
  const RunResult jq = RunShell("printf '%s' " + Q(all) +
                                " | jq -r '[.type, .offset, .length, .width, .height] | @tsv'");
  ASSERT_EQ(jq.status, 0) << jq.out;
  EXPECT_EQ(jq.out, "bmp\t0\t" + std::to_string(small.size()) + "\t2\t2\n" + "bmp\t" +
                        std::to_string(small.size() + 5) + "\t" + std::to_string(large.size()) +
                        "\t40\t30\n" + "gif\t" + std::to_string(small.size() + 5 + large.size()) +
                        "\t" + std::to_string(gif.size()) + "\t1\t1\n" + "bmp\t" +
                        std::to_string(small.size() + 5 + large.size() + gif.size()) + "\t" +
                        std::to_string(small.size()) + "\t2\t2\n" + "bmp\t" +
                        std::to_string(2 * small.size() + 14 + large.size() + gif.size()) + "\t" +
                        std::to_string(large.size()) + "\t40\t30\n");
  EXPECT_EQ(run("-t gif").second, std::vector<Bytes>{gif});
  EXPECT_EQ(run("--min-size 1k").second, (std::vector<Bytes>{large, large}));
  EXPECT_EQ(run("--max-size 100").second, (std::vector<Bytes>{small, gif, small}));
  EXPECT_EQ(run("--dedupe").second, (std::vector<Bytes>{small, large, gif}));
  const auto [listed, none] = run("--list");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 5);
  EXPECT_NE(listed.find("\"file\":null"), std::string::npos) << listed;
  const auto [deduped, kept] = run("--dedupe");
  EXPECT_NE(deduped.find("\"duplicate_of\":"), std::string::npos) << deduped;
}

// --list without --json prints a line per image (after a line naming the columns), which -q
// leaves alone; a filter says in the summary how many images it left out.
TEST(CliTexts, ListLinesAndWhatFiltersLeftOut) {
  TempDir in;
  const Bytes small = MakeBmp(2, 2, 24);
  const Bytes large = MakeBmp(40, 30, 24);
  const Bytes gif = MakeGifFixtureForCli();
  const std::string mix = in / "mix.bin";
  WriteFileBytes(mix, Concat({small, Junk(5), large, gif}));
  WriteFileBytes(in / "gif", gif);
  const std::string gifSha = RunShell("sha256sum < " + Q(in / "gif")).out.substr(0, 64);
  WriteFileBytes(in / "large", large);
  const std::string largeSha = RunShell("sha256sum < " + Q(in / "large")).out.substr(0, 64);
  TempDir base;
  const RunResult listed =
      RunCli("file " + Q(mix) + " -o " + Q(base.path()) + " -q --list --min-size 100");
  ASSERT_EQ(listed.status, 0) << listed.out;
  const std::string largeAt = std::to_string(small.size() + 5);
  const std::string gifAt = std::to_string(small.size() + 5 + large.size());
  EXPECT_EQ(listed.out, "offset\tlength\tkind\tsize\tsha256\tsource\n" + largeAt + "\t" +
                            std::to_string(large.size()) + "\tbmp\t40x30\t" + largeSha + "\t" +
                            mix + "\n");
  EXPECT_TRUE(ListImages(base / "mix.bin/Images").empty());

  const RunResult all = RunCli("file " + Q(mix) + " -o " + Q(base.path()) + " -q --list");
  EXPECT_NE(all.out.find("\n" + gifAt + "\t" + std::to_string(gif.size()) + "\tgif\t1x1\t" +
                         gifSha + "\t" + mix + "\n"),
            std::string::npos)
      << all.out;

  const RunResult filtered = RunCli("file " + Q(mix) + " -o " + Q(base.path()) + " -t gif");
  ASSERT_EQ(filtered.status, 0) << filtered.out;
  EXPECT_NE(filtered.out.find("left out by kind or size: 2\n"), std::string::npos) << filtered.out;
  const RunResult unfiltered = RunCli("file " + Q(mix) + " -o " + Q(base.path()));
  EXPECT_EQ(unfiltered.out.find("left out"), std::string::npos) << unfiltered.out;
}

// -q leaves nothing on the terminal but errors, whichever command runs.
TEST(CliTexts, QuietPrintsNothingButErrors) {
  TempDir in;
  TempDir base;
  WriteFileBytes(in / "a.bin", Concat({Junk(10), MakeBmp(3, 2, 24)}));
  const std::string b = " -o " + Q(base.path());
  for (const std::string& command :
       {"scan " + Q(in.path()) + b, "file " + Q(in / "a.bin") + b, "merge " + Q(in / "a.bin") + b,
        "resources " + Q(in / "a.bin") + " --list"}) {
    const RunResult r = RunCli(command + " -q");
    if (command.starts_with("resources")) {
      EXPECT_EQ(r.status, 1) << command;  // no module: an error, which is shown
      EXPECT_TRUE(r.out.starts_with("picsifter: ")) << command << ": " << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 0) << command << ": " << r.out;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_NE(RunCli(command).out, "") << command;  // what -q silenced
  }
  TempDir cluster;
  ASSERT_EQ(RunCli("plan " + Q(in.path()) + " -o " + Q(cluster.path()) + " -q").out, "tasks: 1\n");
  EXPECT_EQ(RunCli("shard " + Q(cluster.path()) + " 0 -q").out, "");
  const RunResult commit = RunCli("commit " + Q(cluster.path()) + " -q");
  EXPECT_EQ(commit.status, 0) << commit.out;
  EXPECT_EQ(commit.out, "");
  const RunResult missing = RunCli("scan " + Q(in / "missing") + b + " -q");
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.starts_with("picsifter: cannot open")) << missing.out;
}

// Each command's help names its own exit statuses and spells sizes and counts one way; every
// usage error starts with the program's name and says where help is.
TEST(CliTexts, HelpAndUsageErrors) {
  for (const char* command :
       {"scan", "file", "merge", "resources", "plan", "shard", "commit", "verify"}) {
    const RunResult help = RunCli(std::string(command) + " --help");
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.out.find("\nExit status: 0 "), std::string::npos) << help.out;
    for (const char* raw : {"UINT", "[b, kb", "TEXT:LIST", "suffixes"}) {
      EXPECT_EQ(help.out.find(raw), std::string::npos) << command << " shows " << raw;
    }
  }
  const std::string scan = RunCli("scan --help").out;
  EXPECT_NE(scan.find("--shard-size SIZE"), std::string::npos) << scan;
  EXPECT_NE(scan.find("--min-size SIZE"), std::string::npos) << scan;
  EXPECT_NE(scan.find("-j,--jobs N"), std::string::npos) << scan;
  EXPECT_NE(scan.find("any of bmp,jpg,png,gif,webp,ico,cur,tif,dng,cr2,heic,avif."),
            std::string::npos)
      << scan;
  EXPECT_NE(RunCli("merge --help").out.find("Exit status: 0 every file appended"),
            std::string::npos);

  for (const char* usage : {"scan", "scan --jobs 0 x", "scan -t tiff x", "file a b", "shard x",
                            "--no-such-option", "sacn x"}) {
    const RunResult r = RunCli(usage);
    EXPECT_EQ(r.status, 2) << usage;
    EXPECT_TRUE(r.out.starts_with("picsifter: ")) << usage << ": " << r.out;
    EXPECT_NE(r.out.find("--help"), std::string::npos) << usage << ": " << r.out;
  }
}

// Each kind's stored width and height reach the JSON lines and the DFXML report: the bitmap's
// and JPEG's headers, PNG's IHDR, GIF's logical screen.
TEST(CliReport, EveryKindsStoredSize) {
  TempDir in;
  TempDir base;
  const Bytes png = MakePng(PngShape{9, 5, 2, 8, false, false});
  WriteFileBytes(in / "four.bin", Concat({MakeBmp(5, 3, 24), Junk(4), Encode(Recipe(33, 21)), png,
                                          Junk(2), MakeGif(60)}));
  const RunResult r = RunCli("file " + Q(in / "four.bin") + " -o " + Q(base.path()) + " -q --json",
                             "", base / "err.txt");
  ASSERT_EQ(r.status, 0) << r.out;
  const RunResult jq =
      RunShell("printf '%s' " + Q(r.out) + " | jq -r '[.type, .width, .height] | @tsv'");
  ASSERT_EQ(jq.status, 0) << jq.out;
  EXPECT_EQ(jq.out, "bmp\t5\t3\njpg\t33\t21\npng\t9\t5\ngif\t4\t3\n");
  std::string xml;
  for (const std::string& name : ListDir(base / "four.bin/Images")) {
    if (name.rfind("report_", 0) == 0)
      xml = Text(ReadFileBytes(base / ("four.bin/Images/" + name)));
  }
  std::string sizes;
  for (size_t at = xml.find("<ps:width>"); at != std::string::npos;
       at = xml.find("<ps:width>", at + 1)) {
    const size_t h = xml.find("<ps:height>", at);
    sizes += xml.substr(at + 10, xml.find('<', at + 10) - at - 10) + "x" +
             xml.substr(h + 11, xml.find('<', h + 11) - h - 11) + " ";
  }
  EXPECT_EQ(sizes, "5x3 33x21 9x5 4x3 ") << xml;
}

// The first Ctrl-C stops inside a large file at once: the images before it are whole and in
// the report, nothing half-written remains, the summary says where, and the status is 130.
TEST(CliStop, InterruptStopsPromptlyAndKeepsWhatWasWritten) {
  TempDir in;
  TempDir base;
  const Bytes bmp = MakeBmp(3, 3, 24);
  // Each start-of-image pair is a candidate to measure: seconds of work after the bitmap.
  Bytes slow;
  for (int i = 0; i < (12 << 20); ++i) {
    slow.push_back(0xFF);
    slow.push_back(0xD8);
  }
  WriteFileBytes(in / "disk.img", Concat({bmp, slow, bmp}));
  const std::string images = base / "disk.img/Images";
  const RunResult r =
      RunShell("( " + std::string(PICSIFTER_CLI) + " file " + Q(in / "disk.img") + " -o " +
               Q(base.path()) + " -j 1 > " + Q(base / "out.txt") + " 2>&1 & pid=$!; " +
               "for i in $(seq 200); do [ -e " + Q(images + "/image_000.bmp") +
               " ] && break; sleep 0.05; done; kill -INT $pid; start=$(date +%s%N); wait $pid; " +
               "status=$?; echo \"status=$status ms=$(( ($(date +%s%N) - start) / 1000000 ))\" )");
  const size_t at = r.out.find("status=");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at, 10), "status=130") << r.out;
  EXPECT_LT(std::stoi(r.out.substr(r.out.find("ms=") + 3)), 2000) << r.out;
  const std::string out = Text(ReadFileBytes(base / "out.txt"));
  EXPECT_NE(out.find("stopped: " + in / "disk.img" + " at offset "), std::string::npos) << out;
  EXPECT_EQ(ListImages(images), std::vector<std::string>{"image_000.bmp"});
  EXPECT_EQ(ReadFileBytes(images + "/image_000.bmp"), bmp);
  std::string report;
  std::string reportPath;
  for (const std::string& name : ListDir(images)) {
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    if (name.rfind("report_", 0) == 0) reportPath = images + "/" + name;
  }
  report = Text(ReadFileBytes(reportPath));
  EXPECT_NE(report.find("<filename>image_000.bmp</filename>"), std::string::npos) << report;
  EXPECT_NE(report.find("<ps:stopped_at>" + in / "disk.img" + " at offset "), std::string::npos)
      << report;
  // A stopped run's report is as valid as any.
  if (DfxmlSchemaPath().empty()) {
    std::printf("[ SKIPPED  ] the stopped run's report against the DFXML schema: no schema\n");
  } else {
    const RunResult valid = ValidateDfxml(reportPath);
    EXPECT_EQ(valid.status, 0) << valid.out;
  }
}

// A stop while standard input or a FIFO waits for its writer ends the run at once with 130.
TEST(CliStop, InterruptEndsAWaitForAnIdleWriter) {
  TempDir base;
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo((base / "writer").c_str(), 0666), 0);  // a writer that stays silent
  const struct {
    const char* name;
    std::string command;
  } cases[] = {
      {"standard input", "sleep 2 >" + Q(base / "writer") + " & " + PICSIFTER_CLI +
                             " file - -q -o " + Q(base / "stdin") + " <" + Q(base / "writer")},
      {"fifo without writer",
       std::string(PICSIFTER_CLI) + " scan " + Q(base / "fifo") + " -q -o " + Q(base / "fifo-out")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r =
        RunShell("( " + c.command + " >/dev/null 2>&1 & pid=$!; sleep 0.3; " +
                 "kill -INT $pid; start=$(date +%s%N); wait $pid; status=$?; " +
                 "echo \"status=$status ms=$(( ($(date +%s%N) - start) / " + "1000000 ))\" )");
    const size_t at = r.out.find("status=");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at, 10), "status=130") << r.out;
    EXPECT_LT(std::stoi(r.out.substr(r.out.find("ms=") + 3)), 1000) << r.out;
  }
}

// Evidence named on the command line: EWF media and standard input are carved as the media,
// with offsets in the media, the same images as from the raw bytes.
TEST(CliEvidence, EwfAndStandardInputGiveTheRawImages) {
  if (RunShell("command -v ewfacquire >/dev/null 2>&1").status != 0) {
    GTEST_SKIP() << "ewfacquire is not installed (scripts/setup.sh)";
  }
  TempDir in;
  TempDir base;
  const Bytes a = MakeBmp(5, 4, 24);
  const Bytes b = MakeBmp(9, 2, 8);
  Bytes raw = Concat({Junk(700), a, Junk(3000), b, Junk(100)});
  raw.resize(8192, 0);  // whole sectors
  WriteFileBytes(in / "raw.img", raw);
  ASSERT_EQ(RunShell("ewfacquire -u -q -f encase6 -c none -t " + Q(in / "case") + " " +
                     Q(in / "raw.img") + " </dev/null 2>&1")
                .status,
            0);
  const RunResult ewf = RunCli("scan --json " + Q(in / "case.E01") + " -o " + Q(base / "ewf"));
  ASSERT_EQ(ewf.status, 0) << ewf.out;
  EXPECT_NE(ewf.out.find("\"offset\":700,"), std::string::npos) << ewf.out;
  EXPECT_NE(ewf.out.find("\"offset\":" + std::to_string(700 + a.size() + 3000) + ","),
            std::string::npos)
      << ewf.out;
  EXPECT_EQ(ReadFileBytes(base / "ewf/Images/image_000.bmp"), a);
  EXPECT_EQ(ReadFileBytes(base / "ewf/Images/image_001.bmp"), b);
  const RunResult piped = RunShell("cat " + Q(in / "raw.img") + " | " + PICSIFTER_CLI +
                                   " file - -q -o " + Q(base / "pipe") + " 2>&1");
  ASSERT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(ListImages(base / "pipe/stdin/Images"),
            (std::vector<std::string>{"image_000.bmp", "image_001.bmp"}));
  EXPECT_EQ(ReadFileBytes(base / "pipe/stdin/Images/image_001.bmp"), b);
  // A character device named is refused with the reason.
  const RunResult zero = RunCli("scan /dev/zero -o " + Q(base / "zero"));
  EXPECT_EQ(zero.status, 1);
  EXPECT_NE(zero.out.find("cannot open '/dev/zero'"), std::string::npos) << zero.out;
}

// EWF chunks failing their checksum are carved as stored, and the fault is part of the record
// however quiet the run: a note with the media range in the report, a JSON line, a line on
// standard error under -q, and exit status 1.
TEST(CliEvidence, ADamagedEwfChunkReachesTheRecordAndTheStatus) {
  if (RunShell("command -v ewfacquire >/dev/null 2>&1").status != 0) {
    GTEST_SKIP() << "ewfacquire is not installed (scripts/setup.sh)";
  }
  TempDir in;
  TempDir base;
  const Bytes a = MakeBmp(5, 4, 24);
  const Bytes mark = Junk(256, 77);
  const size_t markAt = 200000;
  Bytes raw = Concat({Junk(700), a, Junk(markAt - 700 - a.size()), mark});
  raw.resize(512 * 1024, 0x11);
  WriteFileBytes(in / "raw.img", raw);
  ASSERT_EQ(RunShell("ewfacquire -u -q -f encase6 -c none -C 'K-7 <x>' -e Ann -E E-12 -N "
                     "'seized & sealed' -t " +
                     Q(in / "case") + " " + Q(in / "raw.img") + " </dev/null 2>&1")
                .status,
            0);
  // Uncompressed chunks hold the media as it is: one byte of the mark changed where it is
  // stored fails its chunk's checksum.
  Bytes segment = ReadFileBytes(in / "case.E01");
  const auto stored = std::search(segment.begin(), segment.end(), mark.begin(), mark.end());
  ASSERT_NE(stored, segment.end());
  *stored ^= 0xFF;
  WriteFileBytes(in / "case.E01", segment);

  const RunResult r =
      RunCli("scan --json " + Q(in / "case.E01") + " -o " + Q(base.path()), "", base / "err.txt");
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string err = Text(ReadFileBytes(base / "err.txt"));
  EXPECT_NE(err.find("fault in " + in / "case.E01" + ": media bytes failed their checksum"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("faults: 1"), std::string::npos) << err;
  // The image before the damage is written as ever.
  EXPECT_EQ(ReadFileBytes(base / "Images/image_000.bmp"), a);
  // The range named holds the changed byte, in the JSON line and in the report.
  const size_t json = r.out.find("\"fault\":");
  ASSERT_NE(json, std::string::npos) << r.out;
  const size_t offsetAt = r.out.find("\"offset\":", json);
  const size_t lengthAt = r.out.find("\"length\":", json);
  ASSERT_NE(lengthAt, std::string::npos) << r.out;
  const uint64_t from = std::stoull(r.out.substr(offsetAt + 9));
  const uint64_t length = std::stoull(r.out.substr(lengthAt + 9));
  EXPECT_LE(from, markAt);
  EXPECT_GT(from + length, markAt);
  EXPECT_LE(length, 64u * 1024) << "one chunk, not the whole media";
  std::string report;
  for (const std::string& name : ListDir(base / "Images")) {
    if (name.rfind("report_", 0) == 0) report = Text(ReadFileBytes(base / "Images" + "/" + name));
  }
  const size_t source =
      report.find("<fileobject>\n    <filename>" + in / "case.E01" + "</filename>\n");
  ASSERT_NE(source, std::string::npos) << report;
  const std::string record = report.substr(source, report.find("</fileobject>", source) - source);
  EXPECT_NE(record.find("<ps:description>media bytes failed their checksum"), std::string::npos)
      << record;
  // What the set stores of its acquisition, and its MD5 held against the media read: the
  // damaged chunk makes them differ, which the fault says too.
  const std::string md5 = RunShell("md5sum < " + Q(in / "raw.img")).out.substr(0, 32);
  EXPECT_NE(record.find("<ps:ewf>\n        <ps:case_number>K-7 &lt;x&gt;</ps:case_number>\n"
                        "        <ps:examiner>Ann</ps:examiner>\n"
                        "        <ps:evidence_number>E-12</ps:evidence_number>\n"
                        "        <ps:notes>seized &amp; sealed</ps:notes>\n"
                        "        <ps:stored_md5>" +
                        md5 + "</ps:stored_md5>\n"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find(" is not the " + md5 + " the EWF set stores from its acquisition"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("<byte_run img_offset=\"" + std::to_string(from) + "\" len=\"" +
                        std::to_string(length) + "\"/>"),
            std::string::npos)
      << record;
}

// Carving on a cluster from the command line: tasks in any order, one killed midway (as its
// node failing) and run again, a task and the commit run twice; the images are the scan's.
TEST(CliCluster, AKilledTaskIsNeverTakenAndRunsAgainChangeNothing) {
  TempDir root;
  const std::string tree = root / "tree";
  WriteClusterTree(tree, 120000, 9);
  TempDir reference;
  const RunResult scan = RunCli("scan " + Q(tree) + " -o " + Q(reference.path()) + " --no-report");
  ASSERT_EQ(scan.status, 0) << scan.out;  // its FIFO is passed over by design
  auto images = [](const std::string& base) {
    std::map<std::string, Bytes> files;
    for (const auto& name : ListDir(base + "/Images")) {
      files[name] = ReadFileBytes(base + "/Images/" + name);
    }
    return files;
  };
  auto line = [](const std::string& out, const std::string& start) {
    const auto at = out.find(start);
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };

  TempDir base;
  const std::string b = Q(base.path());
  const RunResult plan =
      RunCli("plan " + Q(tree) + " -o " + b + " --tasks 3 --shard-size 4k", "", "/dev/null");
  ASSERT_EQ(plan.status, 0) << plan.out;
  EXPECT_EQ(line(plan.out, "tasks: "), "tasks: 3") << plan.out;
  for (const char* k : {"2", "0"}) {
    const RunResult task = RunCli("shard " + b + " " + k + " -q");
    ASSERT_EQ(task.status, 0) << task.out;
  }
  const RunResult killed =
      RunCli("shard " + b + " 1 -q", "PICSIFTER_TEST_KILL_TASK_AFTER_IMAGES=2");
  EXPECT_NE(killed.status, 0) << killed.out;
  const std::string tasks = base / "picsifter-cluster/tasks";
  EXPECT_FALSE(FileExists(tasks + "/1"));
  size_t kept = 0;
  for (const auto& name : ListDir(tasks)) {
    if (name.starts_with(".1.partial-")) kept += ListDir(tasks + "/" + name).size();
  }
  EXPECT_EQ(kept, 2u) << "the killed task kept two images in a folder of its own";

  const RunResult refused = RunCli("commit " + b + " -q");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("tasks not finished: 1\n"), std::string::npos) << refused.out;
  EXPECT_TRUE(images(base.path()).empty());

  const RunResult again = RunCli("shard " + b + " 1 -q");
  ASSERT_EQ(again.status, 0) << again.out;
  // A copy a task kept, changed on the shared storage, refuses the commit by its name until its
  // task runs again.
  std::string copy;
  for (const auto& name : ListDir(tasks + "/0")) {
    if (name != "result" && name != "done") copy = tasks + "/0/" + name;
  }
  ASSERT_FALSE(copy.empty());
  Bytes changed = ReadFileBytes(copy);
  changed.back() ^= 1;
  WriteFileBytes(copy, changed);
  const RunResult tampered = RunCli("commit " + b + " -q");
  EXPECT_EQ(tampered.status, 1);
  EXPECT_NE(tampered.out.find("commit refused: task 0 kept a copy"), std::string::npos)
      << tampered.out;
  EXPECT_NE(tampered.out.find(copy + "') that is not the input's bytes; remove its folder and run "
                                     "the task again"),
            std::string::npos)
      << tampered.out;
  EXPECT_TRUE(images(base.path()).empty());
  ASSERT_EQ(RunShell("rm -r " + Q(tasks + "/0")).status, 0);
  ASSERT_EQ(RunCli("shard " + b + " 0 -q").status, 0);
  const RunResult twice = RunCli("shard " + b + " 0");
  EXPECT_EQ(twice.status, 0);
  EXPECT_NE(twice.out.find("task 0: already done"), std::string::npos) << twice.out;

  const RunResult committed = RunCli("commit " + b + " --no-report", "", "/dev/null");
  ASSERT_EQ(committed.status, scan.status) << committed.out;
  EXPECT_EQ(line(committed.out, "images: "), line(scan.out, "images: "));
  EXPECT_EQ(line(committed.out, "files scanned: "), line(scan.out, "files scanned: "));
  const auto written = images(base.path());
  EXPECT_EQ(written, images(reference.path()));
  // The killed run's leftovers are gone with the commit.
  for (const auto& name : ListDir(tasks)) EXPECT_EQ(name.find(".partial-"), std::string::npos);

  const RunResult recommitted = RunCli("commit " + b);
  EXPECT_EQ(recommitted.status, scan.status);
  EXPECT_NE(
      recommitted.out.find("already committed: " + std::to_string(written.size()) + " images"),
      std::string::npos)
      << recommitted.out;
  EXPECT_EQ(images(base.path()), written);
}

// What a cluster run makes of each kind of input scan takes: the images and the report body of
// scan (with the same filters and JSON lines), or a plan refused with the reason and exit 1.
struct ClusterInputCase {
  const char* name;
  // Makes the input inside dir; returns it as named on the command line, or "" with why set
  // where this machine cannot make it.
  std::string (*make)(const std::string& dir, std::string& why);
  bool planned;
};

Bytes ClusterSample() {
  return Concat({Junk(33), MakeBmp(5, 4, 24), Junk(5), MakePngOfSize(3000), Junk(7), MakeGif(60),
                 Junk(9), Encode(Recipe(16, 16)), Junk(8192)});
}

const ClusterInputCase kClusterInputs[] = {
    {"folder",
     [](const std::string& dir, std::string&) {
       WriteClusterTree(dir + "/tree", 60000, 4);
       return dir + "/tree";
     },
     true},
    // Entries left alone by design, and a file reached three ways: carved once in both.
    {"folder_with_links",
     [](const std::string& dir, std::string&) {
       const std::string tree = dir + "/tree";
       WriteClusterTree(tree, 60000, 5);
       ::link((tree + "/container.bin").c_str(), (tree + "/a/again.bin").c_str());
       ::symlink((tree + "/container.bin").c_str(), (tree + "/c/link.bin").c_str());
       ::symlink((tree + "/a").c_str(), (tree + "/c/folder").c_str());
       ::mkfifo((tree + "/fifo").c_str(), 0666);
       return tree;
     },
     true},
    {"plain_file",
     [](const std::string& dir, std::string&) {
       WriteFileBytes(dir + "/disk.img", ClusterSample());
       return dir + "/disk.img";
     },
     true},
    {"ewf",
     [](const std::string& dir, std::string& why) {
       WriteFileBytes(dir + "/raw.img", ClusterSample());
       if (RunShell("ewfacquire -u -q -f encase6 -c none -t " + Q(dir + "/case") + " " +
                    Q(dir + "/raw.img") + " </dev/null >/dev/null 2>&1")
               .status != 0) {
         why = "ewfacquire is not installed (scripts/setup.sh)";
         return std::string();
       }
       return dir + "/case.E01";
     },
     false},
    {"loop_device",
     [](const std::string& dir, std::string& why) {
       WriteFileBytes(dir + "/raw.img", ClusterSample());
       const RunResult r =
           RunShell("losetup --find --show --read-only " + Q(dir + "/raw.img") + " 2>/dev/null");
       if (::geteuid() != 0 || r.status != 0 || !r.out.starts_with("/dev/")) {
         why = "no loop device here (needs root)";
         return std::string();
       }
       return r.out.substr(0, r.out.find('\n'));
     },
     false},
    {"standard_input", [](const std::string&, std::string&) { return std::string("-"); }, false},
    {"character_device", [](const std::string&, std::string&) { return std::string("/dev/zero"); },
     false},
};

void PrintTo(const ClusterInputCase& c, std::ostream* os) {
  *os << c.name;
}

class CliClusterInputs : public ::testing::TestWithParam<ClusterInputCase> {
 protected:
  void TearDown() override {
    if (input.starts_with("/dev/loop")) RunShell("losetup --detach " + Q(input) + " 2>&1");
  }
  std::string input;
};

// The report without what differs between any two runs: the command line and the times.
std::string ReportBody(const std::string& images) {
  for (const std::string& name : ListDir(images)) {
    if (name.rfind("report_", 0) != 0) continue;
    std::string body;
    std::string line;
    for (const char c : Text(ReadFileBytes(images + "/" + name))) {
      line += c;
      if (c != '\n') continue;
      if (line.find("<command_line>") == std::string::npos &&
          line.find("_time>") == std::string::npos) {
        body += line;
      }
      line.clear();
    }
    return body;
  }
  return {};
}

TEST_P(CliClusterInputs, SameImagesAndReportAsScanOrThePlanRefuses) {
  TempDir dir;
  std::string why;
  input = GetParam().make(dir.path(), why);
  if (input.empty()) GTEST_SKIP() << why;
  const std::string filters = " -t png,jpg,bmp --max-size 200k --json";
  const RunResult scan =
      RunCli("scan " + Q(input) + " -o " + Q(dir / "scan") + " -q" + filters, "", "/dev/null");
  const RunResult plan =
      RunCli("plan " + Q(input) + " -o " + Q(dir / "base") + " --tasks 2 --shard-size 4k");
  if (!GetParam().planned) {
    EXPECT_EQ(plan.status, 1) << plan.out;
    EXPECT_NE(plan.out.find("picsifter: cannot"), std::string::npos) << plan.out;
    EXPECT_FALSE(FileExists(dir / "base/picsifter-cluster")) << "nothing left to refuse a plan";
    return;
  }
  ASSERT_EQ(plan.status, 0) << plan.out;
  for (const char* k : {"1", "0"}) {
    ASSERT_EQ(RunCli("shard " + Q(dir / "base") + " " + k + " -q").status, 0);
  }
  const RunResult commit = RunCli("commit " + Q(dir / "base") + " -q" + filters, "", "/dev/null");
  EXPECT_EQ(commit.status, scan.status) << commit.out;
  // The JSON lines, each base named alike.
  const auto lines = [&](std::string out, const std::string& base) {
    for (size_t at; (at = out.find(dir / base)) != std::string::npos;) {
      out.replace(at, (dir / base).size(), "BASE");
    }
    return out;
  };
  EXPECT_EQ(lines(commit.out, "base"), lines(scan.out, "scan"));
  EXPECT_NE(scan.out.find("\"type\":\"png\""), std::string::npos) << scan.out;
  EXPECT_EQ(scan.out.find("\"type\":\"gif\""), std::string::npos) << scan.out;
  const auto images = [](const std::string& folder) {
    std::map<std::string, Bytes> files;
    for (const std::string& name : ListImages(folder)) {
      files[name] = ReadFileBytes(folder + "/" + name);
    }
    return files;
  };
  EXPECT_FALSE(images(dir / "scan/Images").empty());
  EXPECT_EQ(images(dir / "base/Images"), images(dir / "scan/Images"));
  const std::string body = ReportBody(dir / "scan/Images");
  EXPECT_NE(body.find("<fileobject>"), std::string::npos) << body;
  EXPECT_EQ(ReportBody(dir / "base/Images"), body);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CliClusterInputs, ::testing::ValuesIn(kClusterInputs),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CliCluster, Errors) {
  TempDir base;
  const RunResult noPlan = RunCli("shard " + Q(base.path()) + " 0");
  EXPECT_NE(noPlan.status, 0);
  EXPECT_NE(noPlan.out.find("holds no plan"), std::string::npos) << noPlan.out;
  const RunResult noCommit = RunCli("commit " + Q(base.path()));
  EXPECT_NE(noCommit.status, 0);
  const RunResult badTasks =
      RunCli("plan " + Q(base.path()) + " -o " + Q(base.path()) + " --tasks 0");
  EXPECT_NE(badTasks.status, 0);
  const RunResult missing = RunCli("plan " + Q(base / "missing") + " -o " + Q(base.path()));
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.out.find("cannot open"), std::string::npos) << missing.out;
}

// Every bitmap and PNG variant, a JPEG and a GIF, one behind the other between random bytes.
struct RulesCorpus {
  Bytes data;
  std::vector<Bytes> complete;  // what the complete rules carve, in order
  std::vector<Bytes> dialog;    // what the dialog's checks carve, in order
};

RulesCorpus MakeRulesCorpus() {
  RulesCorpus c;
  uint32_t seed = 1;
  auto add = [&](const Bytes& piece, std::vector<Bytes> dialog) {
    Bytes gap(101 + 2 * (seed % 9));
    for (auto& b : gap) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    c.data = Concat({c.data, gap, piece});
    c.complete.push_back(piece);
    c.dialog.insert(c.dialog.end(), dialog.begin(), dialog.end());
  };
  for (const BmpShape& shape : EveryBmpVariant()) {
    const Bytes bmp = MakeBmpOf(shape);
    std::string why;
    const auto decoded = DecodeBmp(bmp, &why);
    EXPECT_TRUE(decoded) << BmpShapeName(shape) << ": " << why;
    std::vector<Bytes> dialog;
    // A bitmap declaring no size is numbered but has no bytes to write; inside one the dialog
    // refuses, it finds the JPEG or PNG the pixels are.
    if (DialogAcceptsBmp(shape)) {
      if (shape.declareSize) dialog.push_back(bmp);
    } else if (decoded && !decoded->embedded.empty()) {
      dialog.push_back(decoded->embedded);
    }
    add(bmp, dialog);
  }
  for (const PngShape& shape : EveryPngVariant()) {
    const Bytes png = MakePng(shape);
    add(png, IsGrey(shape) ? std::vector<Bytes>{} : std::vector<Bytes>{png});
  }
  const Bytes jpeg = Encode(Recipe(32, 24));
  add(jpeg, {jpeg});
  const Bytes gif = MakeGifFixtureForCli();
  add(gif, {gif});
  c.data = Concat({c.data, Bytes(57, 0x11)});
  return c;
}

// The images of a folder in name order, and the rule set its report names.
std::vector<Bytes> ImagesIn(const std::string& folder) {
  std::vector<Bytes> images;
  for (const std::string& name : ListImages(folder))
    images.push_back(ReadFileBytes(folder + "/" + name));
  return images;
}

std::string ReportedRules(const std::string& folder) {
  for (const std::string& name : ListDir(folder)) {
    if (name.rfind("report_", 0) != 0) continue;
    const RunResult read = RunShell(
        "xmllint --xpath 'string(//*[local-name()=\"configuration\"]/*[local-name()=\"rules\"])' " +
        Q(folder + "/" + name));
    return read.out.substr(0, read.out.find('\n'));
  }
  return "no report";
}

// scan and file carve every variant the reference decoders read unless told otherwise; with
// --rules dialog they write the dialog's images, file for file, and each report names its rules.
TEST(CliRules, CompleteByDefaultAndTheDialogsImagesWhenAsked) {
  const RulesCorpus corpus = MakeRulesCorpus();
  TempDir in;
  TempDir base;
  WriteFileBytes(in / "corpus.bin", corpus.data);
  const std::string file = "file " + Q(in / "corpus.bin") + " -q ";
  const RunResult complete = RunCli(file + "-o " + Q(base / "complete"));
  ASSERT_EQ(complete.status, 0) << complete.out;
  const std::string completeImages = base / "complete/corpus.bin/Images";
  EXPECT_EQ(ImagesIn(completeImages), corpus.complete);
  EXPECT_EQ(ReportedRules(completeImages), "complete");

  const RunResult dialog =
      RunCli(file + "--rules dialog -j 2 --shard-size 4k -o " + Q(base / "dialog"));
  ASSERT_EQ(dialog.status, 0) << dialog.out;
  const std::string dialogImages = base / "dialog/corpus.bin/Images";
  EXPECT_EQ(ImagesIn(dialogImages), corpus.dialog);
  EXPECT_EQ(ReportedRules(dialogImages), "dialog");

  const RunResult scan =
      RunCli("scan " + Q(in.path()) + " -q --rules complete -o " + Q(base / "scan"));
  ASSERT_EQ(scan.status, 0) << scan.out;
  EXPECT_EQ(ImagesIn(base / "scan/Images"), corpus.complete);

  const RunResult unknown = RunCli(file + "--rules all -o " + Q(base / "x"));
  EXPECT_EQ(unknown.status, 2) << unknown.out;
  EXPECT_FALSE(FileExists(base / "x"));
}

// A plan names its rules; its tasks and its commit carve under them, whatever the defaults.
TEST(CliRules, AClusterRunCarvesUnderItsPlansRules) {
  const RulesCorpus corpus = MakeRulesCorpus();
  TempDir in;
  TempDir base;
  WriteFileBytes(in / "corpus.bin", corpus.data);
  const std::string b = Q(base.path());
  ASSERT_EQ(
      RunCli("plan " + Q(in.path()) + " -o " + b + " --rules dialog --shard-size 8k --tasks 2 -q")
          .status,
      0);
  EXPECT_NE(Text(ReadFileBytes(base / "picsifter-cluster/plan")).find("\nrules dialog\n"),
            std::string::npos);
  for (const char* k : {"0", "1"}) {
    const RunResult task = RunCli("shard " + b + " " + k + " -q");
    ASSERT_EQ(task.status, 0) << task.out;
  }
  const RunResult commit = RunCli("commit " + b + " -q");
  ASSERT_EQ(commit.status, 0) << commit.out;
  EXPECT_EQ(ImagesIn(base / "Images"), corpus.dialog);
  EXPECT_EQ(ReportedRules(base / "Images"), "dialog");
}

}  // namespace

namespace {

// The thumbnail files a gallery wrote: the JPEG's and the GIF's (the 4 x 3 PNG is its own).
size_t Thumbnails(const std::string& images) {
  return ListDir(images + "/gallery/thumbs").size();
}

TEST(CliGallery, EveryCarvingCommandWritesItsGalleryAtTheEnd) {
  TempDir dir;
  std::filesystem::create_directory(dir / "in");
  WriteFileBytes(dir / "in/a.bin",
                 Concat({Junk(30), Encode(Recipe(300, 200)), Junk(9), MakePng(), EncodeGif(9, 9)}));
  struct Case {
    const char* name;
    std::string args;
    std::string images;  // where the page goes
  };
  const Case cases[] = {
      {"Scan", "scan " + Q(dir / "in") + " -o " + Q(dir / "scan"), dir / "scan/Images"},
      {"File", "file " + Q(dir / "in/a.bin") + " -o " + Q(dir / "file"), dir / "file/a.bin/Images"},
  };
  for (const Case& c : cases) {
    const RunResult run = RunCli(c.args + " -j 2 --gallery");
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.out;
    EXPECT_NE(
        run.out.find("gallery: " + c.images + "/index.html (3 images, 3 thumbnails, 0 without"),
        std::string::npos)
        << c.name << ": " << run.out;
    EXPECT_TRUE(FileExists(c.images + "/index.html")) << c.name;
    EXPECT_EQ(Thumbnails(c.images), 2u) << c.name;
  }
  // A cluster's commit: the same page of the same images.
  const std::string base = dir / "cluster";
  ASSERT_EQ(RunCli("plan " + Q(dir / "in") + " -o " + Q(base) + " -q").status, 0);
  ASSERT_EQ(RunCli("shard " + Q(base) + " 0 -q").status, 0);
  const RunResult commit = RunCli("commit " + Q(base) + " -q --gallery");
  ASSERT_EQ(commit.status, 0) << commit.out;
  EXPECT_EQ(Thumbnails(base + "/Images"), 2u);
  EXPECT_TRUE(FileExists(base + "/Images/index.html"));
  // Made again later from the report alone.
  std::string report;
  for (const std::string& name : ListDir(dir / "scan/Images")) {
    if (name.rfind("report_", 0) == 0) report = dir / ("scan/Images/" + name);
  }
  std::filesystem::remove_all(dir / "scan/Images/gallery");
  std::filesystem::remove(dir / "scan/Images/index.html");
  const RunResult again = RunCli("gallery " + Q(report) + " -q");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(Thumbnails(dir / "scan/Images"), 2u);
}

TEST(CliGallery, Errors) {
  TempDir dir;
  std::filesystem::create_directory(dir / "in");
  WriteFileBytes(dir / "in/a.bin", MakePng());
  WriteFileBytes(dir / "notes.xml", Bytes{'<', 'h', 't', 'm', 'l', '/', '>'});
  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"NoReportToRead", "scan " + Q(dir / "in") + " -o " + Q(dir / "o") + " --gallery --no-report",
       2, "excludes"},
      {"MissingReport", "gallery " + Q(dir / "none.xml"), 1, "cannot open"},
      {"NotAReport", "gallery " + Q(dir / "notes.xml"), 1, "not a DFXML report"},
      {"NoReportGiven", "gallery", 2, "REPORT"},
  };
  for (const Case& c : cases) {
    const RunResult run = RunCli(c.args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << c.name << ": " << run.out;
  }
  EXPECT_FALSE(FileExists(dir / "o/Images/index.html"));
}

}  // namespace
