// The command line, end to end through the real picsifter binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "tests/support/cluster_fixture.h"
#include "tests/support/pe_writer.h"
#include "tests/support/test_util.h"

namespace {

// prefix goes before the command (environment settings); errPath, when set, takes standard
// error apart from standard output.
RunResult RunCli(const std::string& args, const std::string& prefix = "",
                 const std::string& errPath = "") {
  return RunShell(prefix + " " + std::string(PICSIFTER_CLI) + " " + args +
                  (errPath.empty() ? " 2>&1" : " 2>'" + errPath + "'"));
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

  const RunResult r = RunCli("scan " + Q(tree) + " -o " + Q(tree) + " -q");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("images: bmp 3, jpg 0, png 0, gif 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("files scanned: 3"), std::string::npos) << r.out;

  const auto images = ListDir(tree + "/Images");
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
  const auto after = ListDir(tree + "/Images");
  EXPECT_EQ(after.size(), 6u);
  EXPECT_EQ(after.back(), "image_005.bmp");
}

TEST(CliScan, PlainProgressLinesWhenNotATerminal) {
  TempDir root;
  WriteFileBytes(root / "f", MakeBmp(1, 1, 24));
  TempDir out;
  const RunResult r = RunCli("scan " + Q(root.path()) + " -o " + Q(out.path()));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("正在扫描文件 " + root.path() + "/f"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Bmp: 1, JPG: 0, PNG: 0, GIF: 0"), std::string::npos) << r.out;
}

TEST(CliScan, Errors) {
  TempDir root;
  const RunResult missing = RunCli("scan " + Q(root / "missing"));
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.out.find("cannot open folder"), std::string::npos) << missing.out;

  const RunResult noArgs = RunCli("");
  EXPECT_NE(noArgs.status, 0);

  const RunResult badBase = RunCli("scan " + Q(root.path()) + " -o " + Q(root / "nope"));
  EXPECT_NE(badBase.status, 0);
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

TEST(CliFile, CarvesOneFileUnderTheBase) {
  TempDir in;
  TempDir base;
  const Bytes a = MakeBmp(4, 4, 24);
  WriteFileBytes(in / "game.dat", Concat({Junk(9), a, a}));
  const RunResult r = RunCli("file " + Q(in / "game.dat") + " -o " + Q(base.path()));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("images: bmp 2, jpg 0, png 0, gif 0"), std::string::npos) << r.out;
  EXPECT_EQ(ListDir(base / "game.dat/Images"),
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

  const RunResult badBase = RunCli("merge " + Q(in / "a.bmp") + " -o " + Q(base / "nope"));
  EXPECT_NE(badBase.status, 0);
}

// Progress goes to standard error and the summary to standard output, so a script can take
// the summary alone.
TEST(CliScan, SummaryOnStandardOutputProgressOnStandardError) {
  TempDir root;
  TempDir out;
  WriteFileBytes(root / "f", MakeBmp(1, 1, 24));
  const std::string errPath = out / "stderr.txt";
  const RunResult r = RunCli("scan " + Q(root.path()) + " -o " + Q(out.path()), "", errPath);
  ASSERT_EQ(r.status, 0) << r.out;
  const Bytes errBytes = ReadFileBytes(errPath);
  const std::string err(errBytes.begin(), errBytes.end());
  EXPECT_NE(r.out.find("images: bmp 1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("正在扫描文件"), std::string::npos) << r.out;
  EXPECT_NE(err.find("正在扫描文件 " + root.path() + "/f"), std::string::npos) << err;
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
  const RunResult r = RunCli("scan " + Q(root.path()) + " -o " + Q(out.path()));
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
  EXPECT_EQ(ListDir(base / "blob/Images"),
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
  const std::vector<std::string> images = ListDir(base / "same.bin/Images");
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
  EXPECT_EQ(ListDir(base / "Images"), std::vector<std::string>{"image_2147483647.gif"});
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
    for (const std::string& name : ListDir(images))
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

// Carving on a cluster from the command line: tasks in any order, one killed midway (as its
// node failing) and run again, a task and the commit run twice; the images are the scan's.
TEST(CliCluster, AKilledTaskIsNeverTakenAndRunsAgainChangeNothing) {
  TempDir root;
  const std::string tree = root / "tree";
  WriteClusterTree(tree, 120000, 9);
  TempDir reference;
  const RunResult scan = RunCli("scan " + Q(tree) + " -o " + Q(reference.path()) + " -q");
  ASSERT_EQ(scan.status, 0) << scan.out;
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
  const RunResult twice = RunCli("shard " + b + " 0");
  EXPECT_EQ(twice.status, 0);
  EXPECT_NE(twice.out.find("task 0: already done"), std::string::npos) << twice.out;

  const RunResult committed = RunCli("commit " + b + " -q", "", "/dev/null");
  ASSERT_EQ(committed.status, 0) << committed.out;
  EXPECT_EQ(line(committed.out, "images: "), line(scan.out, "images: "));
  EXPECT_EQ(line(committed.out, "files scanned: "), line(scan.out, "files scanned: "));
  const auto written = images(base.path());
  EXPECT_EQ(written, images(reference.path()));
  // The killed run's leftovers are gone with the commit.
  for (const auto& name : ListDir(tasks)) EXPECT_EQ(name.find(".partial-"), std::string::npos);

  const RunResult recommitted = RunCli("commit " + b);
  EXPECT_EQ(recommitted.status, 0);
  EXPECT_NE(
      recommitted.out.find("already committed: " + std::to_string(written.size()) + " images"),
      std::string::npos)
      << recommitted.out;
  EXPECT_EQ(images(base.path()), written);
}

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

}  // namespace
