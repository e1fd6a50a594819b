/*
 * Tests FolderScan and ListScanOrder against real directory trees in temporary folders. Each test
 * builds a tree under root/tree, scans it into base/Images, then checks the images written, the
 * ledger's counts, the scan's stats and what the sink was told. A scan is either constructed and
 * then Run on a path, or constructed, Prepared and then given an entry list through Carve. The
 * StopToken held by the fixture is the one the scan polls, so a test or a sink can raise it to end
 * a walk.
 */
#include "commands/folder_scan.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "carve/run_ledger.h"
#include "output/paths.h"
#include "tests/support/test_util.h"

namespace {

// FileSkipped drops its reason while FileNoted keeps it, so skipped entries are compared by path
// alone and noted ones by the exact "path: reason" text.
struct RecordingSink : StatusSink {
  void SetStatus(const CString& text) override { statuses.push_back(text.str()); }
  void FileSkipped(const CString& path, const std::string&) override {
    skipped.push_back(path.str());
  }
  void FileNoted(const CString& path, const std::string& reason) override {
    noted.push_back(path.str() + ": " + reason);
  }
  std::vector<std::string> statuses;
  std::vector<std::string> skipped;
  std::vector<std::string> noted;
};

class FolderScanTest : public ::testing::Test {
 protected:
  // Only the tree folder is made here, and it starts empty. Because base is a separate temporary
  // folder, Images/ lies outside the tree unless a test passes tree as the base.
  void SetUp() override { ASSERT_EQ(::mkdir(tree.c_str(), 0777), 0); }
  void MkDir(const std::string& rel) { ASSERT_EQ(::mkdir((tree + "/" + rel).c_str(), 0777), 0); }
  void Put(const std::string& rel, const Bytes& b) { WriteFileBytes(tree + "/" + rel, b); }
  std::string Images() const { return base.path() + "/Images"; }

  TempDir base;
  TempDir root;
  // root must stay declared above tree: members initialise in declaration order, and this
  // initialiser reads root.
  std::string tree = root / "tree";
  RecordingSink sink;
  RunLedger ledger;
  StopToken stop;
};

TEST_F(FolderScanTest, CarvesEveryFileOfTheTreeWithStatusBeforeAndCountsAfter) {
  const Bytes bmp = MakeBmp(3, 2, 24);
  MkDir("sub");
  MkDir("sub/deeper");
  Put("top.bin", Concat({Junk(13), bmp}));
  Put("sub/deeper/two.bin", Concat({bmp, bmp}));
  // The empty file is still walked and counted, which gives 3 files. It adds nothing to bytes, so
  // bytes = (13 + bmp) + (2 × bmp) + 0.
  Put("empty", {});

  FolderScan scan(sink, CString(base.path()), ledger, &stop);
  ASSERT_EQ(scan.Run(CString(tree)), FolderScanResult::kDone);

  EXPECT_EQ(ListDir(Images()).size(), 3u);
  EXPECT_EQ(ledger.count(IMAGE_BMP), 3);
  EXPECT_EQ(scan.stats().files, 3u);
  EXPECT_EQ(scan.stats().bytes, 13 + 3 * bmp.size());
  // No file holds three bitmaps on its own, so the closing "Bmp: 3" shows that the count line is
  // the ledger's running total, whichever file the walk met last.
  ASSERT_EQ(sink.statuses.size(), 6u);  // two texts per file
  for (size_t i = 0; i < sink.statuses.size(); i += 2) {
    EXPECT_EQ(sink.statuses[i].rfind("正在扫描文件 " + tree + "/", 0), 0u) << sink.statuses[i];
  }
  EXPECT_EQ(sink.statuses.back(), "Bmp: 3, JPG: 0, PNG: 0, GIF: 0 \n");
}

// Entry names in the file system's own order, without "." and "..".
std::vector<std::string> RawOrder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (dir) ::closedir(dir);
  return names;
}

// Depth-first, pre-order, in the file system's order: a sub-folder is walked completely
// where the walk meets it.
TEST_F(FolderScanTest, WalksInFileSystemOrderDepthFirst) {
  MkDir("d");
  MkDir("d/e");
  for (const char* name : {"a", "b", "c", "z", "d/x", "d/y", "d/e/q", "d/e/r"}) Put(name, {1});
  std::vector<std::string> expected;
  // Recurses only into d and e, the tree's two folders, at the place where they are met. This
  // mirrors the scan's pre-order descent, and each expected path is absolute, as in the status
  // texts.
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    for (const auto& name : RawOrder(tree + rel)) {
      const std::string entry = rel + "/" + name;
      if (name == "d" || name == "e") {
        walk(entry);
      } else {
        expected.push_back(tree + entry);
      }
    }
  };
  walk("");
  FolderScan scan(sink, CString(base.path()), ledger, &stop);
  scan.Run(CString(tree));
  std::vector<std::string> order;
  for (const auto& status : sink.statuses) {
    // Keeps only the "scanning" texts and cuts them after the first space, which leaves the path
    // the scan reported.
    if (status.rfind("正在扫描文件 ", 0) == 0) order.push_back(status.substr(status.find(' ') + 1));
  }
  EXPECT_EQ(order, expected);
}

TEST_F(FolderScanTest, OutputFolderInsideTheTreeIsNeverWalked) {
  const Bytes bmp = MakeBmp(2, 2, 24);
  Put("a.bin", bmp);
  // The base is the scanned tree itself, so Images/ lies inside it.
  FolderScan scan(sink, CString(tree), ledger, &stop);
  ASSERT_EQ(scan.Run(CString(tree)), FolderScanResult::kDone);
  // The second scan finds Images/ holding image_000.bmp inside the tree. Only a.bin is carved
  // again, as image_001. If Images/ were walked, the old bitmap would be carved a second time and
  // a third file would appear.
  FolderScan again(sink, CString(tree), ledger, &stop);
  ASSERT_EQ(again.Run(CString(tree)), FolderScanResult::kDone);
  EXPECT_EQ(ListDir(tree + "/Images"),
            (std::vector<std::string>{"image_000.bmp", "image_001.bmp"}));
  // This scan has no stop token. Naming the output folder itself as the input is refused before
  // any walking.
  EXPECT_EQ(FolderScan(sink, CString(tree), ledger).Run(CString(tree + "/Images")),
            FolderScanResult::kIsOutputFolder);
}

TEST_F(FolderScanTest, NewRunNumbersAfterTheImagesAlreadyThere) {
  const Bytes bmp = MakeBmp(2, 2, 24);
  Put("a.bin", bmp);
  ASSERT_EQ(::mkdir(Images().c_str(), 0777), 0);
  // An existing number 41, even of another kind, makes this run start at 42.
  WriteFileBytes(Images() + "/image_041.gif", {9, 9});
  FolderScan scan(sink, CString(base.path()), ledger, &stop);
  scan.Run(CString(tree));
  EXPECT_EQ(ReadFileBytes(Images() + "/image_041.gif"), (Bytes{9, 9}));
  EXPECT_EQ(ReadFileBytes(Images() + "/image_042.bmp"), bmp);
}

TEST_F(FolderScanTest, StopFlagEndsTheWalkBeforeTheNextEntry) {
  Put("a", MakeBmp(1, 1, 24));
  // The stop is raised before Run, so not even the first entry is started: no status is sent and
  // no image is written.
  stop.Request();
  FolderScan scan(sink, CString(base.path()), ledger, &stop);
  scan.Run(CString(tree));
  EXPECT_TRUE(sink.statuses.empty());
  EXPECT_TRUE(ListDir(Images()).empty());
}

// Raised while a file is carved: that file is finished, and no level takes another entry.
TEST_F(FolderScanTest, StopFlagRaisedMidWalkFinishesTheCurrentFile) {
  MkDir("sub");
  for (const char* name : {"a", "b", "sub/x", "sub/y"}) Put(name, MakeBmp(1, 1, 24));
  // Raises the stop as soon as the first file's "scanning" status arrives. The scan still finishes
  // that file and sends its count line, and then no level of the walk takes another entry.
  struct StopSink : RecordingSink {
    explicit StopSink(StopToken& s) : stop(s) {}
    void SetStatus(const CString& text) override {
      RecordingSink::SetStatus(text);
      if (text.str().rfind("正在扫描文件 ", 0) == 0) stop.Request();
    }
    StopToken& stop;
  } stopper(stop);
  FolderScan scan(stopper, CString(base.path()), ledger, &stop);
  scan.Run(CString(tree));
  ASSERT_EQ(stopper.statuses.size(), 2u);
  EXPECT_EQ(stopper.statuses[1], "Bmp: 1, JPG: 0, PNG: 0, GIF: 0 \n");
  EXPECT_EQ(ListDir(Images()), std::vector<std::string>{"image_000.bmp"});
}

TEST_F(FolderScanTest, UnreadableEntriesAreReportedAndSkipped) {
  // A symlink to root/gone, which never exists: it cannot be read, so it is reported as skipped
  // and counted in stats.skipped, not noted.
  ASSERT_EQ(::symlink((root / "gone").c_str(), (tree + "/dangling").c_str()), 0);
  Put("ok", MakeBmp(1, 1, 24));
  FolderScan scan(sink, CString(base.path()), ledger, &stop);
  scan.Run(CString(tree));
  EXPECT_EQ(sink.skipped, std::vector<std::string>{tree + "/dangling"});
  EXPECT_EQ(scan.stats().skipped, 1u);
  EXPECT_TRUE(sink.noted.empty());
  // The one readable file is still carved after the skipped entry.
  EXPECT_EQ(ledger.count(IMAGE_BMP), 1);
}

// What is left alone on purpose is noted with why, never counted as a failure; links to files
// are followed.
struct NotedCase {
  // Used as the test's name suffix by the generator at the end of the instantiation.
  const char* name;
  // Builds one entry named "entry" in the folder it gets (tree/sub), and may put files in the
  // unrelated second folder.
  std::function<void(const std::string& tree, const std::string& elsewhere)> make;
  const char* reason;  // "": read and carved
};

class FolderScanEntries : public FolderScanTest, public ::testing::WithParamInterface<NotedCase> {};

TEST_P(FolderScanEntries, AreReadOrNotedWithWhy) {
  TempDir elsewhere;
  MkDir("sub");
  Put("sub/ok", MakeBmp(1, 1, 24));
  // Every case puts its entry next to sub/ok, so one carved BMP is always expected from the tree.
  GetParam().make(tree + "/sub", elsewhere.path());
  FolderScan scan(sink, CString(base.path()), ledger, &stop);
  scan.Run(CString(tree));
  EXPECT_TRUE(sink.skipped.empty());
  EXPECT_EQ(scan.stats().skipped, 0u);
  const std::string reason = GetParam().reason;
  if (reason.empty()) {
    EXPECT_TRUE(sink.noted.empty());
    // The entry was followed and carved like a file, so sub/ok and the entry give 2 files and 2
    // BMPs.
    EXPECT_EQ(scan.stats().files, 2u);
    EXPECT_EQ(ledger.count(IMAGE_BMP), 2);
  } else {
    ASSERT_EQ(sink.noted.size(), 1u);
    // Only the entry is noted. sub/ok is carved normally, which leaves files and the BMP count at
    // 1.
    EXPECT_EQ(sink.noted[0], tree + "/sub/entry: " + reason);
    EXPECT_EQ(scan.stats().noted, 1u);
    EXPECT_EQ(scan.stats().files, 1u);
    EXPECT_EQ(ledger.count(IMAGE_BMP), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FolderScanEntries,
    ::testing::Values(
        NotedCase{"Fifo",
                  [](const std::string& d, const std::string&) {
                    ASSERT_EQ(::mkfifo((d + "/entry").c_str(), 0666), 0);
                  },
                  "a FIFO, not read (name it to carve what it delivers)"},
        NotedCase{"Socket",
                  [](const std::string& d, const std::string&) {
                    // A socket node made with mknod exists on disk without any process listening
                    // on it.
                    ASSERT_EQ(::mknod((d + "/entry").c_str(), S_IFSOCK | 0666, 0), 0);
                  },
                  "a socket, not read"},
        NotedCase{"LinkToAFolder",
                  [](const std::string& d, const std::string& elsewhere) {
                    WriteFileBytes(elsewhere + "/hidden", MakeBmp(2, 2, 24));
                    // The linked folder holds a bitmap. Following the link would raise files and
                    // BMP count to 2, so the noted outcome also proves it was not walked.
                    ASSERT_EQ(::symlink(elsewhere.c_str(), (d + "/entry").c_str()), 0);
                  },
                  "a link to a folder, not followed"},
        NotedCase{"LinkToADevice",
                  [](const std::string& d, const std::string&) {
                    // The link's target decides the class: a link to /dev/null is treated as a
                    // device.
                    ASSERT_EQ(::symlink("/dev/null", (d + "/entry").c_str()), 0);
                  },
                  "a device, not read (name it to carve it)"},
        NotedCase{"LinkToAFileOutside",
                  [](const std::string& d, const std::string& elsewhere) {
                    WriteFileBytes(elsewhere + "/pic", MakeBmp(2, 2, 24));
                    // A link to a file outside the tree is followed and carved, so this case
                    // expects no note.
                    ASSERT_EQ(::symlink((elsewhere + "/pic").c_str(), (d + "/entry").c_str()), 0);
                  },
                  ""}),
    [](const auto& p) { return std::string(p.param.name); });

// A file reached through several paths is carved once, from the path met first, in the scan's
// listing and across its inputs; the dialog's listing carves every path.
TEST_F(FolderScanTest, AFileMetThroughSeveralPathsIsListedOnceWhenAsked) {
  MkDir("a");
  MkDir("b");
  Put("a/pic", MakeBmp(2, 2, 24));
  // The hard link shares a/pic's inode, and the symlink resolves to the same file, so the tree
  // holds three paths to one file.
  ASSERT_EQ(::link((tree + "/a/pic").c_str(), (tree + "/b/hard").c_str()), 0);
  ASSERT_EQ(::symlink((tree + "/a/pic").c_str(), (tree + "/b/soft").c_str()), 0);
  std::vector<std::string> files;
  std::vector<std::string> notes;
  // Splits one listing into carved files and notes, and asserts that no entry is a plain skip.
  auto sort = [&](const std::vector<ScanEntry>& entries) {
    files.clear();
    notes.clear();
    for (const ScanEntry& e : entries) {
      EXPECT_FALSE(e.skipped()) << e.path.str();
      (e.noted ? notes : files).push_back(e.path.str() + (e.noted ? ": " + e.reason : ""));
    }
  };
  ListedFiles listed;
  // With a ListedFiles record, the first path met is listed as a file and the other two are notes
  // that name it.
  sort(ListScanOrder(tree.c_str(), std::nullopt, nullptr, &listed));
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(notes.size(), 2u);
  for (const std::string& note : notes) {
    EXPECT_NE(note.find(": the same file as " + files[0] + ", carved once"), std::string::npos)
        << note;
  }
  // A later input holding the same file: noted there too.
  sort(ListScanOrder((tree + "/b").c_str(), std::nullopt, nullptr, &listed));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(notes.size(), 2u);
  // Without a record of what was listed, every path is a file of its own.
  sort(ListScanOrder(tree.c_str(), std::nullopt, nullptr));
  EXPECT_EQ(files.size(), 3u);
  EXPECT_TRUE(notes.empty());
}

// A file's identity is its device and its inode: the same inode number on two file systems (two
// tmpfs mounts each start theirs at 2) names two files, each carved.
TEST(ListedFiles, OneInodeOnTwoDevicesIsTwoFiles) {
  ListedFiles listed;
  // Seen returns null the first time a (device, inode) pair appears. Inode 2 on devices 40 and 41
  // is two keys, and so is inode 3 on device 40.
  EXPECT_EQ(listed.Seen(40, 2, "/mnt/a/pic"), nullptr);
  EXPECT_EQ(listed.Seen(41, 2, "/mnt/b/pic"), nullptr);
  EXPECT_EQ(listed.Seen(40, 3, "/mnt/a/other"), nullptr);
  // A repeat returns the path stored when the pair was first seen, not the newer one.
  const std::string* first = listed.Seen(41, 2, "/mnt/b/hard");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "/mnt/b/pic");
  first = listed.Seen(40, 2, "/mnt/a/again");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "/mnt/a/pic");
}

TEST_F(FolderScanTest, TheOutputFolderInsideTheTreeIsNotedNotWalked) {
  Put("pic", MakeBmp(2, 2, 24));
  // Run gets the output folder ready before walking, so the walk meets Images/ inside the tree and
  // notes it instead of entering it.
  FolderScan scan(sink, CString(tree), ledger, &stop);  // Images/ inside the tree
  ASSERT_EQ(scan.Run(CString(tree)), FolderScanResult::kDone);
  EXPECT_EQ(sink.noted, std::vector<std::string>{tree + "/Images: the output folder, not walked"});
  EXPECT_EQ(ledger.count(IMAGE_BMP), 1);
}

TEST_F(FolderScanTest, MissingFolderWalksNothingAndSaysSo) {
  FolderScan scan(sink, CString(base.path()), ledger, &stop);
  // A missing root still ends with kDone. It is reported as skipped, and no status is sent.
  EXPECT_EQ(scan.Run(CString(tree + "/missing")), FolderScanResult::kDone);
  EXPECT_TRUE(sink.statuses.empty());
  EXPECT_EQ(sink.skipped, std::vector<std::string>{tree + "/missing"});
}

TEST_F(FolderScanTest, UnusableOutputFolderWalksNothing) {
  Put("a", MakeBmp(1, 1, 24));
  // The output folder is checked before the walk begins: nothing is scanned and no number is
  // taken.
  WriteFileBytes(Images(), {1});  // a file where the folder should be
  FolderScan scan(sink, CString(base.path()), ledger, &stop);
  EXPECT_EQ(scan.Run(CString(tree)), FolderScanResult::kOutputUnusable);
  EXPECT_TRUE(sink.statuses.empty());
  EXPECT_EQ(ledger.nextNumber(), 0);
}

// A folder too deep for its path to be opened is reported, and the walk goes on around it.
TEST_F(FolderScanTest, FolderThatCannotBeOpenedIsReported) {
  // Each level is made and opened relative to the descriptor of the level above, since the full
  // path soon grows too long for mkdir or open to accept.
  int fd = ::open(tree.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string deepest = tree;
  const std::string level(250, 'd');
  for (int i = 0; i < 20; ++i) {  // 20 x 251 bytes: past the longest path the system opens
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0777), 0);
    const int next = ::openat(fd, level.c_str(), O_DIRECTORY | O_RDONLY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deepest += "/" + level;
  }
  ::close(fd);
  Put("after", MakeBmp(1, 1, 24));
  FolderScan scan(sink, CString(base.path()), ledger, &stop);
  EXPECT_EQ(scan.Run(CString(tree)), FolderScanResult::kDone);
  // The first skipped path is the folder whose path is too long to open; it is longer than 4096
  // bytes.
  ASSERT_FALSE(sink.skipped.empty());
  EXPECT_GT(sink.skipped[0].size(), 4096u);
  // The walk goes on past the deep folder, so "after" is still carved.
  EXPECT_EQ(ledger.count(IMAGE_BMP), 1);
}

TEST_F(FolderScanTest, TrailingSeparatorAndLongPaths) {
  std::string rel;
  for (int i = 0; i < 5; ++i) {
    // Five levels of 70 letters each, 'k' to 'o', push the file's path past 260 bytes.
    rel += (i ? "/" : "") + std::string(70, static_cast<char>('k' + i));
    MkDir(rel);
  }
  const std::string deep = rel + "/file.bin";
  ASSERT_GT((tree + "/" + deep).size(), 260u);
  Put(deep, MakeBmp(4, 4, 24));
  FolderScan scan(sink, CString(base.path()), ledger, &stop);
  // A trailing separator on the input still yields exactly one image.
  scan.Run(CString(tree + "/"));
  EXPECT_EQ(ListDir(Images()), std::vector<std::string>{"image_000.bmp"});
}

}  // namespace

// A file that shrinks while it is carved is carved as read (its bytes past the new end read as
// zeros), counted, and its fault told with where: the same whether it was met in a folder or
// named as an input.
TEST_F(FolderScanTest, AFileThatShrinksWhileCarvedIsCarvedAndItsFaultTold) {
  // The junk after the cut is sized in pages, so the lost region spans whole pages beyond the 1
  // MiB that is kept.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t kept = size_t{1} << 20;
  const Bytes bmp = MakeBmp(3, 2, 24);
  // Mapped (more than 1 MiB); a bitmap before the cut and one after it.
  const Bytes bytes = Concat({Junk(100), bmp, Junk(kept + 8 * page), bmp, Junk(300)});
  // Runs the same entry twice, once as met in a folder and once as named by the user, through the
  // last field of the entry.
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "in a folder");
    struct ShrinkingSink : RecordingSink {
      // Truncates the file as soon as carving starts, so the size recorded in the entry is the old
      // one while the file now holds only cut bytes.
      void FileStarted(const CString& path, uint64_t) override {
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
      }
      void FileFaulted(const CString& path, const EvidenceFault& fault) override {
        faults.push_back(path.str());
        seen = fault;
      }
      void FileCarved(const CString& path, uint64_t) override { carved.push_back(path.str()); }
      size_t cut = 0;
      std::vector<std::string> faults;
      std::vector<std::string> carved;
      EvidenceFault seen;
    } shrinking;
    shrinking.cut = kept;
    const std::string path = tree + "/shrinks.bin";
    Put("shrinks.bin", bytes);
    TempDir out;
    RunLedger counts;
    // No stop token is given. Prepare must succeed before Carve is handed the single prepared
    // entry of path, old size, an empty field and the named flag.
    FolderScan scan(shrinking, CString(out.path()), counts);
    ASSERT_EQ(scan.Prepare(), FolderScanResult::kDone);
    scan.Carve({{CString(path), bytes.size(), {}, named}});

    EXPECT_EQ(scan.stats().faulted, 1u);
    EXPECT_EQ(scan.stats().skipped, 0u);
    EXPECT_EQ(scan.stats().files, 1u);
    EXPECT_TRUE(shrinking.skipped.empty());
    EXPECT_EQ(shrinking.faults, std::vector<std::string>{path});
    EXPECT_EQ(shrinking.carved, std::vector<std::string>{path});
    EXPECT_NE(shrinking.seen.what.find("shrank while it was read"), std::string::npos);
    ASSERT_EQ(shrinking.seen.ranges.size(), 1u) << shrinking.seen.Text();
    // The fault's one range runs from the cut to the old end, for example [1 MiB, bytes.size()),
    // which is exactly the bytes that were lost.
    EXPECT_EQ(shrinking.seen.ranges[0].offset, kept);
    EXPECT_EQ(shrinking.seen.ranges[0].offset + shrinking.seen.ranges[0].length, bytes.size());
    // The bitmap before the cut is whole; the one after it was zeros.
    EXPECT_EQ(ListDir(out.path() + "/Images"), std::vector<std::string>{"image_000.bmp"});
    EXPECT_EQ(ReadFileBytes(out.path() + "/Images/image_000.bmp"), bmp);
  }
}
