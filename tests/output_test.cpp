/*
 * Checks the output layer: image file names, path joining, the next free image number, claiming a
 * new file name without replacing anything, the FileWriter sequence, opening output folders, and
 * reading or removing entries in a shared folder. Each test builds its scene in a TempDir, calls
 * the code under test, then checks file contents and directory listings with the helpers from
 * test_util. FileWriter is used in the order Begin, Write, then CommitNew, and a writer destroyed
 * without a successful commit leaves no file behind. Links are planted throughout to check that
 * they are neither replaced, followed nor emptied.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/afx/mapped_file.h"
#include "output/file_writer.h"
#include "output/folder_files.h"
#include "output/image_name.h"
#include "output/output_folder.h"
#include "output/paths.h"
#include "tests/support/test_util.h"

// In the enum's own (the global) namespace, where the test's printer looks for it.
void PrintTo(NewNameMethod method, std::ostream* os) {
  // kPlaceholder breaks to the shared print after the switch, so any value not listed also prints
  // as "Placeholder".
  switch (method) {
    case NewNameMethod::kRenameNoReplace:
      *os << "RenameNoReplace";
      return;
    case NewNameMethod::kHardLink:
      *os << "HardLink";
      return;
    case NewNameMethod::kPlaceholder:
      break;
  }
  *os << "Placeholder";
}

namespace {

// One row of the naming table: the kind and number passed in, and the exact name expected back.
struct NameCase {
  int32_t kind;
  int32_t number;
  const char* expected;
};

// Prints only the expected name, so a failing row is labelled with its name rather than its raw
// bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.expected;
}

class MakeImageNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MakeImageNameTest, Formats) {
  EXPECT_STREQ(MakeImageName(GetParam().kind, GetParam().number), GetParam().expected);
}

// Numbers are padded to at least three digits and never cut, as 1234 and 1000 show; IMAGE_NONE and
// the out-of-range kind -1 both get ".unknown".
INSTANTIATE_TEST_SUITE_P(Names, MakeImageNameTest,
                         ::testing::Values(NameCase{IMAGE_JPEG, 0, "image_000.jpg"},
                                           NameCase{IMAGE_BMP, 42, "image_042.bmp"},
                                           NameCase{IMAGE_PNG, 999, "image_999.png"},
                                           NameCase{IMAGE_GIF, 7, "image_007.gif"},
                                           NameCase{IMAGE_NONE, 12, "image_012.unknown"},
                                           NameCase{-1, 3, "image_003.unknown"},
                                           NameCase{IMAGE_BMP, 1234, "image_1234.bmp"},
                                           NameCase{IMAGE_JPEG, 1000, "image_1000.jpg"}));

// The two parts are concatenated as they are: no separator is added and none is removed.
TEST(JoinPath, InsertsNothing) {
  EXPECT_STREQ(JoinPath(CString("a"), "b"), "ab");
  EXPECT_STREQ(JoinPath(CString("/x"), CString("/y/")), "/x/y/");
}

// The directory comes back without a trailing slash, and the test binary must sit directly inside
// it.
TEST(GetModuleDir, IsTheFolderOfThisExecutable) {
  const CString dir = GetModuleDir();
  ASSERT_FALSE(dir.IsEmpty());
  EXPECT_NE(dir.str().back(), '/');
  EXPECT_TRUE(FileExists(dir.str() + "/picsifter_tests"));
}

TEST(NextFreeImageNumber, OnePastTheHighestImageFile) {
  TempDir dir;
  // An empty folder and a folder that does not exist both start numbering at 0.
  EXPECT_EQ(NextFreeImageNumber(dir.path().c_str()), 0);
  EXPECT_EQ(NextFreeImageNumber((dir / "missing").c_str()), 0);
  // Of these names, other_5000.bmp would give 5001 if counted, so a different prefix is ignored;
  // the highest number counted is 1200 from image_1200.png.
  for (const char* name : {"image_003.bmp", "image_1200.png", "image_99.gif", "other_5000.bmp",
                           "image_.bmp", "image_77", "image_x12.jpg"}) {
    WriteFileBytes(dir / name, {1});
  }
  EXPECT_EQ(NextFreeImageNumber(dir.path().c_str()), 1201);
  WriteFileBytes(dir / "image_2147483647.gif", {1});
  // 2147483647 + 1 is returned as the int64 2^31 rather than being held at the int32 maximum.
  EXPECT_EQ(NextFreeImageNumber(dir.path().c_str()), int64_t{1} << 31);  // none left, no clamp
}

// Uses EXPECT rather than ASSERT, so a failed open is reported with its error text and the closed
// folder is still returned.
OutputFolder OpenFolder(const std::string& path) {
  OutputFolder folder;
  std::string error;
  EXPECT_TRUE(folder.Open(CString(path), &error)) << error;
  return folder;
}

// A new file never takes a name that exists, whichever way the file system lets it claim one.
class NewFileTest : public ::testing::TestWithParam<NewNameMethod> {};

// "taken" is a file, "link" points at victim, and "dangling" points at the missing "nowhere";
// every existing name of any kind must give EEXIST, and the dangling target must not be created
// through the link.
TEST_P(NewFileTest, ClaimsAFreeNameAndNeverReplacesAFileOrALink) {
  TempDir dir;
  WriteFileBytes(dir / "victim", Bytes(5, 9));
  WriteFileBytes(dir / "taken", Bytes(3, 8));
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  OutputFolder folder = OpenFolder(dir.path());
  // Chooses which way of claiming a name is tried first, so each of the three methods is
  // exercised.
  folder.SetFirstNameMethod(GetParam());
  const Bytes data = {1, 2, 3, 4};

  EXPECT_EQ(WriteNewFile(folder, "taken", data.data(), data.size()), EEXIST);
  EXPECT_EQ(WriteNewFile(folder, "link", data.data(), data.size()), EEXIST);
  EXPECT_EQ(WriteNewFile(folder, "dangling", data.data(), data.size()), EEXIST);
  EXPECT_EQ(WriteNewFile(folder, "new", data.data(), data.size()), 0);

  EXPECT_EQ(ReadFileBytes(dir / "new"), data);
  EXPECT_EQ(ReadFileBytes(dir / "taken"), Bytes(3, 8));
  EXPECT_EQ(ReadFileBytes(dir / "victim"), Bytes(5, 9));
  EXPECT_FALSE(FileExists(dir / "nowhere"));
  // No temporary file is left behind by the refusals.
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"dangling", "link", "new", "taken", "victim"}));
}

// The name generator uses the global PrintTo, giving test names such as
// Methods/NewFileTest/HardLink.
INSTANTIATE_TEST_SUITE_P(Methods, NewFileTest,
                         ::testing::Values(NewNameMethod::kRenameNoReplace,
                                           NewNameMethod::kHardLink, NewNameMethod::kPlaceholder),
                         [](const auto& p) { return ::testing::PrintToString(p.param); });

TEST(FileWriter, RetriesAnotherNameWithTheSameBytesAndLeavesNothingWhenAbandoned) {
  TempDir dir;
  WriteFileBytes(dir / "a", {7});
  const OutputFolder folder = OpenFolder(dir.path());
  const Bytes data(100000, 5);
  {
    FileWriter writer(folder);
    ASSERT_EQ(writer.Begin(), 0);
    ASSERT_EQ(writer.Write(data.data(), data.size()), 0);
    // The EEXIST refusal keeps the 100000 written bytes, so the next commit under "b" writes them
    // unchanged.
    EXPECT_EQ(writer.CommitNew("a"), EEXIST);
    EXPECT_EQ(writer.CommitNew("b"), 0);
  }
  EXPECT_EQ(ReadFileBytes(dir / "b"), data);
  {
    FileWriter writer(folder);
    ASSERT_EQ(writer.Begin(), 0);
    ASSERT_EQ(writer.Write(data.data(), 10), 0);
    // Never committed: a kill at this point leaves at most the hidden temporary file.
    EXPECT_EQ(ListDir(dir.path()).size(), 3u);
  }
  // Destroying the uncommitted writer removes its temporary, leaving only a and b.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"a", "b"}));
}

// Bytes of a mapped file are copied from the file by the kernel; the file written is the same
// as from any other bytes, at any offset and length, on the same file system as the output and
// from another one (where the copy is refused and the bytes are written), and a full disk fails
// the write as before. What is copied is the view's file at its offset: bytes in memory that
// differ from it are not what is written, while the copy succeeds.
TEST(FileWriter, WritesAMappedFilesBytesByCopyingFromTheFile) {
  TempDir dir;
  // 3 MiB plus 77 bytes, filled with a pattern that varies along the file, so a range read from
  // the wrong offset would not match.
  Bytes source(3 * 1024 * 1024 + 77);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + i / 977);
  std::vector<std::string> places = {dir / "source"};
  // /dev/shm, when writable, adds a source on a second file system; the pid keeps concurrent runs
  // apart.
  if (access("/dev/shm", W_OK) == 0) {
    places.push_back("/dev/shm/picsifter-test-" + std::to_string(getpid()));
  }
  const OutputFolder folder = OpenFolder(dir.path());
  int n = 0;
  for (const std::string& place : places) {
    WriteFileBytes(place, source);
    MappedFile mapped;
    ASSERT_TRUE(mapped.Open(place.c_str(), nullptr));
    for (const auto& [offset, length] : std::vector<std::pair<size_t, size_t>>{
             {0, source.size()}, {1, 4095}, {4095, 2}, {123457, 1 << 20}, {source.size() - 1, 1}}) {
      const std::string name = "out" + std::to_string(n++);
      FileWriter writer(folder);
      ASSERT_EQ(writer.Begin(), 0);
      ASSERT_EQ(writer.Write(mapped.view().Part(offset, length)), 0);
      ASSERT_EQ(writer.CommitNew(name.c_str()), 0);
      EXPECT_EQ(ReadFileBytes(dir / name),
                Bytes(source.begin() + static_cast<std::ptrdiff_t>(offset),
                      source.begin() + static_cast<std::ptrdiff_t>(offset + length)))
          << place << " at " << offset;
    }
    {
      // Under a 4096-byte file size limit, writing 100000 bytes must fail with EFBIG.
      FileSizeLimit limit(4096);
      FileWriter writer(folder);
      ASSERT_EQ(writer.Begin(), 0);
      EXPECT_EQ(writer.Write(mapped.view().Part(0, 100000)), EFBIG);
    }
    if (place == places.front()) {
      const Bytes zeros(5000, 0);
      // The view's memory is 5000 zeros, but its file is the source at offset 777, so the result
      // must be source bytes 777 to 5776 and not zeros.
      const InputView other{zeros.data(), zeros.size(), mapped.view().fd, 777};
      FileWriter writer(folder);
      ASSERT_EQ(writer.Begin(), 0);
      ASSERT_EQ(writer.Write(other), 0);
      ASSERT_EQ(writer.CommitNew("fromfile"), 0);
      // Counts "fromfile" toward the final listing check.
      ++n;
      EXPECT_EQ(ReadFileBytes(dir / "fromfile"),
                Bytes(source.begin() + 777, source.begin() + 5777));
    }
    // Only the /dev/shm copy is removed; the source inside dir stays and is the extra 1 counted
    // below.
    if (place != places.front()) std::remove(place.c_str());
  }
  EXPECT_EQ(ListDir(dir.path()).size(), 1u + static_cast<size_t>(n));  // no temporary left
}

TEST(OutputFolder, OpensOrMakesAFolderInsideButNeverFollowsALink) {
  TempDir dir;
  TempDir elsewhere;
  const OutputFolder base = OpenFolder(dir.path());
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "Images").c_str()), 0);
  WriteFileBytes(dir / "file", {1});

  std::string error;
  OutputFolder images;
  // "Images" is a link to another folder and must be refused, with the error naming a symbolic
  // link.
  EXPECT_FALSE(images.OpenInside(base, "Images", &error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_FALSE(images.OpenInside(base, "file", &error));
  EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
  // Parent, self, empty and nested names are all refused.
  for (const char* bad : {"..", ".", "", "a/b"}) {
    EXPECT_FALSE(images.OpenInside(base, bad, &error)) << bad;
  }
  // Failed opens leave the folder closed.
  EXPECT_FALSE(images.IsOpen());

  OutputFolder made;
  ASSERT_TRUE(made.OpenInside(base, "made", &error)) << error;
  // The folder's path ends with a slash.
  EXPECT_EQ(made.path(), CString(dir / "made/"));
  OutputFolder again;
  // Opening a folder that already exists succeeds as well.
  EXPECT_TRUE(again.OpenInside(base, "made", &error)) << error;
  // Writes go where the folder was opened, even once its name points elsewhere.
  ASSERT_EQ(::rename((dir / "made").c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "made").c_str()), 0);
  const Bytes data = {4};
  EXPECT_EQ(WriteNewFile(made, "x", data.data(), data.size()), 0);
  EXPECT_TRUE(FileExists(dir / "moved/x"));
  EXPECT_TRUE(ListDir(elsewhere.path()).empty());
}

// A file of a shared folder is read only when nobody but this user can have written it: owned by
// this user, writable by nobody else, and no link; what else stands there is refused with why.
TEST(FolderFiles, ReadsOnlyThisUsersOwnFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    // The exact reason expected for a refusal; nullptr means the file must be read.
    const char* refused;  // nullptr: read
  };
  const Case cases[] = {
      {"own",
       [](const std::string& p) {
         WriteFileBytes(p, {1, 2});
       },
       nullptr},
      {"group writable",
       [](const std::string& p) {
         WriteFileBytes(p, {1, 2});
         ASSERT_EQ(::chmod(p.c_str(), 0664), 0);
       },
       "writable by its group or by others (mode 0664)"},
      {"world writable",
       [](const std::string& p) {
         WriteFileBytes(p, {1, 2});
         ASSERT_EQ(::chmod(p.c_str(), 0606), 0);
       },
       "writable by its group or by others (mode 0606)"},
      {"link to an own file",
       [](const std::string& p) {
         WriteFileBytes(p + ".target", {1, 2});
         ASSERT_EQ(::symlink((p + ".target").c_str(), p.c_str()), 0);
       },
       "a link, not a file"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "not a regular file"},
      {"another user's",
       [](const std::string& p) {
         WriteFileBytes(p, {1, 2});
         // Only root can give the file away; ownership goes to user 65534, which is the user the
         // expected message names.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }
       },
       "owned by user 65534, not by this user (0)"},
  };
  TempDir dir;
  // ReadSmallFile takes this folder descriptor and a name relative to it.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the file would still be this user's, so the case is skipped.
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;  // needs chown
    c.make(dir / c.name);
    std::string text;
    std::string why;
    // 100 is the size limit; the two-byte files are well below it.
    const bool read = ReadSmallFile(fd, c.name, 100, text, &why);
    EXPECT_EQ(read, c.refused == nullptr) << why;
    if (c.refused != nullptr) {
      EXPECT_EQ(why, c.refused);
    } else {
      EXPECT_EQ(text, std::string("\1\2"));
    }
  }
  ::close(fd);
}

}  // namespace

// What a run keeps beside its images lies in a folder others may write to: a link planted there
// is neither read through nor emptied through.
TEST(FolderFiles, NeverReadOrEmptyThroughALink) {
  TempDir dir;
  TempDir elsewhere;
  WriteFileBytes(elsewhere / "secret", Bytes(10, 's'));
  ASSERT_EQ(::mkdir((elsewhere / "folder").c_str(), 0777), 0);
  WriteFileBytes(elsewhere / "folder/kept", Bytes(3, 'k'));
  // "plan" links to a file outside, and ".1.partial-x" links to a folder outside that holds
  // "kept".
  ASSERT_EQ(::symlink((elsewhere / "secret").c_str(), (dir / "plan").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere / "folder").c_str(), (dir / ".1.partial-x").c_str()), 0);
  WriteFileBytes(dir / "small", Bytes(8, 1));
  ASSERT_EQ(::mkdir((dir / ".2.partial-y").c_str(), 0777), 0);
  WriteFileBytes(dir / ".2.partial-y/image", Bytes(4, 2));
  ASSERT_EQ(::mkdir((dir / "3").c_str(), 0777), 0);
  for (const char* name : {"result", "done", "0-7.jpg"})
    WriteFileBytes(dir / ("3/" + std::string(name)), {1});

  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string text;
  std::string why;
  EXPECT_FALSE(ReadSmallFile(fd, "plan", 100, text, &why));
  // An 8-byte file is refused under a limit of 7 and read under a limit of 8.
  EXPECT_FALSE(ReadSmallFile(fd, "small", 7, text, &why));
  EXPECT_NE(why.find("larger than 7"), std::string::npos) << why;
  ASSERT_TRUE(ReadSmallFile(fd, "small", 8, text, &why)) << why;
  EXPECT_EQ(text, std::string(8, '\1'));
  // The link itself counts as an entry even though it is planted.
  EXPECT_TRUE(EntryExists(fd, ".1.partial-x"));
  EXPECT_FALSE(EntryExists(fd, "missing"));

  // Both ".partial-" entries match: the real folder goes with its file, while the folder behind
  // the link keeps "kept".
  RemoveFoldersWhere(
      fd, [](const std::string& name) { return name.find(".partial-") != std::string::npos; });
  // Inside "3", every file for which the test returns true is removed, leaving only "result".
  RemoveFilesWhere(fd, "3", [](const std::string& name) { return name != "result"; });
  ::close(fd);
  EXPECT_FALSE(FileExists(dir / ".2.partial-y"));
  EXPECT_EQ(ReadFileBytes(elsewhere / "folder/kept"), Bytes(3, 'k'));
  EXPECT_EQ(ListDir(dir / "3"), std::vector<std::string>{"result"});
}
