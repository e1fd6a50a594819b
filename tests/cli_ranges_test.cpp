// Carving the unallocated space of file systems made at test time (ext4, FAT, NTFS, a
// partitioned disk, its EWF copy) and given ranges, end to end through the real binary: only
// the deleted images and those in never-used space are carved, at the medium's offsets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "tests/support/test_util.h"

namespace {

RunResult RunCli(const std::string& args) {
  return RunShell(std::string(PICSIFTER_CLI) + " " + args + " 2>&1");
}

bool Have(const std::string& tools) {
  std::string check = "true";
  std::istringstream names(tools);
  std::string name;
  while (names >> name) check += " && command -v " + name + " >/dev/null 2>&1";
  return RunShell(check).status == 0;
}

std::string Text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Where needle's bytes first lie in haystack: the medium's own account of where a file is.
uint64_t Find(const Bytes& haystack, const Bytes& needle) {
  const auto at = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  EXPECT_NE(at, haystack.end());
  return static_cast<uint64_t>(at - haystack.begin());
}

// The offsets and lengths of --list's lines (after its heading).
std::vector<std::pair<uint64_t, uint64_t>> Listed(const std::string& out) {
  std::vector<std::pair<uint64_t, uint64_t>> images;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    uint64_t offset = 0;
    uint64_t length = 0;
    char tab = 0;
    std::istringstream fields(line);
    if (fields >> offset >> std::noskipws >> tab >> std::skipws >> length) {
      images.emplace_back(offset, length);
    }
  }
  return images;
}

// The images a file system holds: kept*.bmp stay, gone*.bmp are deleted once it is made.
struct Pictures {
  Bytes kept1 = MakeBmp(31, 20, 24);
  Bytes gone1 = MakeBmp(44, 21, 24);
  Bytes kept2 = MakeBmp(37, 22, 24);
  Bytes gone2 = MakeBmp(52, 23, 24);
  Bytes planted = MakeBmp(29, 25, 24);  // written into never-used space
};

struct FsCase {
  const char* name;
  const char* tools;
  // Makes IMG from the files in DIR and deletes gone1.bmp and gone2.bmp (shell, with $IMG and
  // $DIR set).
  const char* make;
  uint64_t size;
};

void PrintTo(const FsCase& c, std::ostream* os) {
  *os << c.name;
}

const FsCase kFsCases[] = {
    {"Ext4", "mkfs.ext4 debugfs",
     "mkfs.ext4 -q -F -b 1024 -d \"$DIR\" \"$IMG\" 4M && "
     "debugfs -w -R 'rm /gone1.bmp' \"$IMG\" && debugfs -w -R 'rm /gone2.bmp' \"$IMG\"",
     4 << 20},
    {"Fat", "mkfs.fat mcopy mdel",
     "mkfs.fat -C \"$IMG\" 2048 && mcopy -i \"$IMG\" \"$DIR\"/kept1.bmp \"$DIR\"/gone1.bmp "
     "\"$DIR\"/kept2.bmp \"$DIR\"/gone2.bmp :: && mdel -i \"$IMG\" ::/gone1.bmp ::/gone2.bmp",
     2 << 20},
    // No tool deletes a file from an unmounted NTFS: truncating its data to nothing frees its
    // clusters as a deletion does, their bytes left as they were.
    {"Ntfs", "mkntfs ntfscp ntfsls ntfstruncate",
     "truncate -s 8M \"$IMG\" && mkntfs -q -F -Q \"$IMG\" && "
     "for f in kept1 gone1 kept2 gone2; do ntfscp -q \"$IMG\" \"$DIR/$f.bmp\" $f.bmp || exit 1; "
     "done && for f in gone1 gone2; do "
     "ntfstruncate \"$IMG\" $(ntfsls -i \"$IMG\" | awk -v n=$f.bmp '$2==n{print $1}') 0x80 0 "
     "|| exit 1; done",
     8 << 20},
};

// Makes the case's file system in dir/fs.img, with an image planted 32 KiB before its end.
bool MakeFileSystem(const FsCase& c, const TempDir& dir, const Pictures& p, std::string* log) {
  ::mkdir((dir / "in").c_str(), 0777);
  WriteFileBytes(dir / "in/kept1.bmp", p.kept1);
  WriteFileBytes(dir / "in/gone1.bmp", p.gone1);
  WriteFileBytes(dir / "in/kept2.bmp", p.kept2);
  WriteFileBytes(dir / "in/gone2.bmp", p.gone2);
  const RunResult made = RunShell("IMG=" + Q(dir / "fs.img") + " DIR=" + Q(dir / "in") + "; " +
                                  c.make + " >/dev/null 2>&1");
  *log = made.out;
  if (made.status != 0) return false;
  Bytes fs = ReadFileBytes(dir / "fs.img");
  if (fs.size() != c.size) return false;
  std::copy(p.planted.begin(), p.planted.end(), fs.end() - 32768);
  WriteFileBytes(dir / "fs.img", fs);
  return true;
}

class CliUnallocated : public ::testing::TestWithParam<FsCase> {};

TEST_P(CliUnallocated, OnlyTheDeletedAndNeverUsedImagesAtTheMediumsOffsets) {
  const FsCase& c = GetParam();
  if (!Have(c.tools)) GTEST_SKIP() << c.tools << " not installed (scripts/setup.sh)";
  TempDir dir;
  const Pictures p;
  std::string log;
  ASSERT_TRUE(MakeFileSystem(c, dir, p, &log)) << log;
  const Bytes fs = ReadFileBytes(dir / "fs.img");
  // Every image is in the medium; a carve of all of it finds the kept ones too.
  const RunResult all = RunCli("file " + Q(dir / "fs.img") + " --list -q -o " + Q(dir / "all"));
  ASSERT_EQ(all.status, 0) << all.out;
  const auto whole = Listed(all.out);
  EXPECT_NE(std::find(whole.begin(), whole.end(),
                      std::make_pair(Find(fs, p.kept1), uint64_t{p.kept1.size()})),
            whole.end())
      << all.out;

  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {Find(fs, p.gone1), p.gone1.size()},
      {Find(fs, p.gone2), p.gone2.size()},
      {fs.size() - 32768, p.planted.size()}};
  for (const char* jobs : {"-j 1", "-j 3 --shard-size 4k"}) {
    const std::string out = dir / ("out" + std::string(jobs).substr(3, 1));
    const RunResult run =
        RunCli("file " + Q(dir / "fs.img") + " --unallocated --json " + jobs + " -o " + Q(out));
    ASSERT_EQ(run.status, 0) << run.out;
    const RunResult listed = RunCli("file " + Q(dir / "fs.img") + " --unallocated --list -q " +
                                    jobs + " -o " + Q(dir / "list"));
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_EQ(Listed(listed.out), expected) << listed.out;
    // The files written are the deleted images' bytes, and the JSON tells the same offsets.
    const std::string images = out + "/fs.img/Images/";
    EXPECT_EQ(ReadFileBytes(images + "image_000.bmp"), p.gone1);
    EXPECT_EQ(ReadFileBytes(images + "image_001.bmp"), p.gone2);
    EXPECT_EQ(ReadFileBytes(images + "image_002.bmp"), p.planted);
    EXPECT_FALSE(FileExists(images + "image_003.bmp"));
    for (const auto& [offset, length] : expected) {
      EXPECT_NE(run.out.find("\"offset\":" + std::to_string(offset) + ","), std::string::npos)
          << run.out;
    }
    // The report says what was carved, and names each image by its offset in the medium.
    std::string report;
    for (const std::string& name : ListDir(images)) {
      if (name.rfind("report_", 0) == 0) report = Text(ReadFileBytes(images + name));
    }
    EXPECT_NE(report.find("<ps:ranges>unallocated</ps:ranges>"), std::string::npos) << report;
    EXPECT_NE(report.find("img_offset=\"" + std::to_string(expected[0].first) + "\""),
              std::string::npos)
        << report;
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CliUnallocated, ::testing::ValuesIn(kFsCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A DOS partition table (written here) holding the ext4 and FAT cases, with an image in the
// space between them: every partition's unallocated space and the space outside them, at the
// disk's offsets; the same from the disk as a block device and from its EWF copy; and mmls's
// listing as --ranges.
TEST(CliUnallocated, EveryPartitionOfADiskItsDeviceAndItsEwfCopy) {
  const FsCase& ext4 = kFsCases[0];
  const FsCase& fat = kFsCases[1];
  if (!Have(std::string(ext4.tools) + " " + fat.tools))
    GTEST_SKIP() << "e2fsprogs, dosfstools or mtools missing";
  TempDir a;
  TempDir b;
  const Pictures p;
  std::string log;
  ASSERT_TRUE(MakeFileSystem(ext4, a, p, &log)) << log;
  ASSERT_TRUE(MakeFileSystem(fat, b, p, &log)) << log;
  constexpr uint64_t kExt4At = 2048 * 512;
  constexpr uint64_t kFatAt = 12288 * 512;
  constexpr uint64_t kBetween = 11000 * 512;
  Bytes disk(16 << 20, 0);
  const Bytes e = ReadFileBytes(a / "fs.img");
  const Bytes f = ReadFileBytes(b / "fs.img");
  std::copy(e.begin(), e.end(), disk.begin() + kExt4At);
  std::copy(f.begin(), f.end(), disk.begin() + kFatAt);
  const Bytes between = MakeBmp(33, 27, 24);
  std::copy(between.begin(), between.end(), disk.begin() + kBetween);
  // Two primary partitions: Linux, then FAT16 (LBA start and sector count).
  const uint32_t parts[2][3] = {{0x83, kExt4At / 512, static_cast<uint32_t>(e.size() / 512)},
                                {0x0e, kFatAt / 512, static_cast<uint32_t>(f.size() / 512)}};
  for (int i = 0; i < 2; ++i) {
    const size_t at = 0x1BE + 16 * i;
    disk[at + 4] = static_cast<uint8_t>(parts[i][0]);
    PutLe32(disk, at + 8, parts[i][1]);
    PutLe32(disk, at + 12, parts[i][2]);
  }
  disk[510] = 0x55;
  disk[511] = 0xAA;
  TempDir dir;
  WriteFileBytes(dir / "disk.img", disk);
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {kExt4At + Find(e, p.gone1), p.gone1.size()},   {kExt4At + Find(e, p.gone2), p.gone2.size()},
      {kExt4At + e.size() - 32768, p.planted.size()}, {kBetween, between.size()},
      {kFatAt + Find(f, p.gone1), p.gone1.size()},    {kFatAt + Find(f, p.gone2), p.gone2.size()},
      {kFatAt + f.size() - 32768, p.planted.size()}};
  const RunResult raw =
      RunCli("file " + Q(dir / "disk.img") + " --unallocated --list -q -o " + Q(dir / "raw"));
  ASSERT_EQ(raw.status, 0) << raw.out;
  EXPECT_EQ(Listed(raw.out), expected) << raw.out;

  // The disk as a block device, when a loop device can be had (root, /dev/loop*).
  const RunResult loop =
      RunShell("losetup --find --show --read-only " + Q(dir / "disk.img") + " 2>/dev/null");
  if (loop.status == 0 && loop.out.rfind("/dev/loop", 0) == 0) {
    const std::string device = loop.out.substr(0, loop.out.find('\n'));
    const RunResult dev =
        RunCli("file " + Q(device) + " --unallocated --list -q -o " + Q(dir / "device"));
    RunShell("losetup --detach " + Q(device) + " 2>&1");
    ASSERT_EQ(dev.status, 0) << dev.out;
    EXPECT_EQ(Listed(dev.out), expected) << dev.out;
  }
  if (Have("ewfacquire")) {
    ASSERT_EQ(RunShell("ewfacquire -u -q -f encase6 -c none -t " + Q(dir / "case") + " " +
                       Q(dir / "disk.img") + " </dev/null >/dev/null 2>&1")
                  .status,
              0);
    const RunResult ewf =
        RunCli("scan " + Q(dir / "case.E01") + " --unallocated --list -q -o " + Q(dir / "ewf"));
    ASSERT_EQ(ewf.status, 0) << ewf.out;
    EXPECT_EQ(Listed(ewf.out), expected) << ewf.out;
  }
  if (Have("mmls")) {
    // mmls's rows of space outside the partitions, in its sectors: the image between them.
    ASSERT_EQ(RunShell("mmls " + Q(dir / "disk.img") + " | grep -e Units -e Unallocated >" +
                       Q(dir / "free.txt"))
                  .status,
              0);
    const RunResult given = RunCli("file " + Q(dir / "disk.img") + " --ranges @" +
                                   Q(dir / "free.txt") + " --list -q -o " + Q(dir / "mmls"));
    ASSERT_EQ(given.status, 0) << given.out;
    EXPECT_EQ(Listed(given.out), (std::vector<std::pair<uint64_t, uint64_t>>{expected[3]}))
        << given.out;
  }
}

// Ranges on the command line: touching ones join (an image across them is carved), a gap ends
// the candidate, the offsets are the medium's, and the report keeps the ranges.
TEST(CliRanges, JoinsGapsAndTheMediumsOffsets) {
  TempDir dir;
  const Bytes x = MakeBmp(40, 30, 24);
  const Bytes y = MakeBmp(20, 10, 24);
  const Bytes medium = Concat({Junk(1000, 2), x, Junk(500, 3), y, Junk(300, 4)});
  WriteFileBytes(dir / "m.img", medium);
  const uint64_t yAt = 1000 + x.size() + 500;
  const std::string xMiddle = std::to_string(1000 + x.size() / 2);
  const std::string yMiddle = std::to_string(yAt + y.size() / 2);
  struct Case {
    std::string ranges;
    std::vector<std::pair<uint64_t, uint64_t>> images;
  };
  const Case cases[] = {
      // x split at its middle by touching ranges: joined.
      {"0-" + std::to_string(1000 + x.size() / 2 - 1) + "," + xMiddle + "-" +
           std::to_string(medium.size() - 1),
       {{1000, x.size()}, {yAt, y.size()}}},
      // y's middle byte left out: y is cut and not carved; x is.
      {"0-" + std::to_string(yAt + y.size() / 2 - 1) + "," +
           std::to_string(yAt + y.size() / 2 + 1) + "-99999999",
       {{1000, x.size()}}},
      // Only y's range, given in 100-byte units around it.
      {std::to_string(yAt / 100) + "-" + std::to_string((yAt + y.size()) / 100) +
           " --range-unit 100",
       {{yAt, y.size()}}},
  };
  for (const Case& c : cases) {
    const RunResult run = RunCli("file " + Q(dir / "m.img") + " --ranges " + c.ranges +
                                 " --list -q -o " + Q(dir / "out"));
    ASSERT_EQ(run.status, 0) << c.ranges << "\n" << run.out;
    EXPECT_EQ(Listed(run.out), c.images) << c.ranges << "\n" << run.out;
  }
  const RunResult kept =
      RunCli("scan " + Q(dir / "m.img") + " --ranges 10-19,20-29,40-49 -q -o " + Q(dir / "rep"));
  ASSERT_EQ(kept.status, 0) << kept.out;
  std::string report;
  for (const std::string& name : ListDir(dir / "rep/Images")) {
    if (name.rfind("report_", 0) == 0) report = Text(ReadFileBytes(dir / "rep/Images/" + name));
  }
  EXPECT_NE(report.find("<ps:ranges>10-29,40-49</ps:ranges>"), std::string::npos) << report;
}

// Several media with their ranges: the same images, names and list at any -j and shard size.
TEST(CliRanges, SameImagesAtAnyJobsAndShardSize) {
  TempDir dir;
  Bytes parts;
  for (int i = 0; i < 12; ++i) {
    parts = Concat({parts, Junk(700 + 50 * i, i + 1), MakeBmp(20 + i, 10 + i, 24)});
  }
  WriteFileBytes(dir / "a.img", parts);
  WriteFileBytes(dir / "b.img", Concat({Junk(5000, 9), parts}));
  // Ranges that cut some images, join others, and reach past b's end.
  const std::string ranges = "0-3999,4000-9000,9002-15000,15500-99999";
  std::string first;
  for (const char* jobs : {"-j 1", "-j 3 --shard-size 4k", "-j 2 --shard-size 64k"}) {
    const std::string out = dir / ("out" + std::string(jobs).substr(3, 1));
    const RunResult run = RunCli("scan " + Q(dir / "a.img") + " " + Q(dir / "b.img") +
                                 " --ranges " + ranges + " --list -q " + jobs + " -o " + Q(out));
    ASSERT_EQ(run.status, 0) << run.out;
    ASSERT_GE(Listed(run.out).size(), 10u) << run.out;
    if (first.empty()) first = run.out;
    EXPECT_EQ(run.out, first) << jobs;
  }
}

TEST(CliRanges, UsageErrors) {
  TempDir dir;
  WriteFileBytes(dir / "m.img", Junk(4096, 1));
  WriteFileBytes(dir / "bad.txt", {'1', '-', '2', '\n', 'x', '\n'});
  const std::string m = Q(dir / "m.img");
  struct Case {
    std::string args;
    std::string says;
  };
  const Case cases[] = {
      {"file " + m + " --ranges 5-2", "picsifter: --ranges: 5-2 ends before it starts"},
      {"file " + m + " --ranges '1-2;3'", "picsifter: --ranges: '1-2;3' is no range"},
      {"file " + m + " --ranges 1-2,", "picsifter: --ranges: '' is no range"},
      {"scan " + m + " --ranges @" + Q(dir / "bad.txt"), "bad.txt: line 2: 'x' is no range"},
      {"scan " + m + " --ranges @" + Q(dir / "missing.txt"), "cannot read the ranges file"},
      {"file " + m + " --ranges 0-1 --unallocated", "picsifter: "},
      {"file " + m + " --range-unit 512", "picsifter: "},
      {"file " + m + " --ranges 0-1 --range-unit 0", "picsifter: "},
      {"scan " + Q(dir.path()) + " --unallocated", "picsifter: --unallocated and --ranges select"},
      {"plan " + m + " --ranges 0-1", "picsifter: plan does not take"},
  };
  for (const Case& c : cases) {
    // A base of its own, so a case that carved after all writes nowhere else.
    const RunResult run = RunCli(c.args + " -o " + Q(dir / "usage"));
    EXPECT_EQ(run.status, 2) << c.args << "\n" << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << c.args << "\n" << run.out;
  }
  // Not a usage error: a medium with no file system to read is not carved (exit 1).
  const RunResult none = RunCli("file " + m + " --unallocated -o " + Q(dir / "none"));
  EXPECT_EQ(none.status, 1) << none.out;
  EXPECT_NE(none.out.find("neither a partition table nor a file system"), std::string::npos)
      << none.out;
}

}  // namespace
