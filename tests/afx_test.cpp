#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "base/afx/cfile.h"
#include "base/afx/cfilefind.h"
#include "base/afx/cstring.h"
#include "base/afx/huge_page_buffer.h"
#include "base/afx/mapped_file.h"
#include "tests/support/test_util.h"

namespace {

// A buffer filled again and again keeps its memory (and its bytes) while it is large enough,
// and gives it back above what the caller keeps.
TEST(HugePageBuffer, ReusesItsMemoryAndGivesBackWhatIsNotKept) {
  HugePageBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 0u);
  uint8_t* first = buffer.Reserve(100000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % (2u << 20), 0u);  // on huge-page bounds
  EXPECT_GE(buffer.capacity(), 100000u);
  std::memset(first, 0xAB, 100000);
  EXPECT_EQ(buffer.Reserve(5000), first);
  EXPECT_EQ(first[4999], 0xAB);
  buffer.Trim(buffer.capacity());
  EXPECT_EQ(buffer.Reserve(buffer.capacity()), first);

  uint8_t* larger = buffer.Reserve((size_t{5} << 20) + 1);
  ASSERT_NE(larger, nullptr);
  EXPECT_GE(buffer.capacity(), (size_t{5} << 20) + 1);
  larger[(size_t{5} << 20)] = 1;  // the whole size is there
  buffer.Trim(size_t{4} << 20);
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_NE(buffer.Reserve(0), nullptr);
  EXPECT_EQ(buffer.Reserve(SIZE_MAX), nullptr);
  EXPECT_EQ(buffer.capacity(), 0u);
}

// Pieces of a file's bytes come from reads into a buffer of the thread's, not from the mapping;
// other bytes are handed over in place. Either way, the same bytes in order.
TEST(ForEachPiece, ReadsAMappedFileAndHandsOverOtherBytesInPlace) {
  TempDir dir;
  Bytes bytes(3 * 1024 * 1024 + 5);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i ^ (i >> 9));
  WriteFileBytes(dir / "f", bytes);
  MappedFile mapped;
  ASSERT_TRUE(mapped.Open((dir / "f").c_str(), nullptr));
  for (const InputView& whole : {mapped.view(), InputView::Memory(bytes.data(), bytes.size())}) {
    const uint8_t* base = whole.data;
    for (const auto& range :
         std::vector<std::pair<size_t, size_t>>{{0, bytes.size()},
                                                {3, 10},
                                                {5000, 2 * 1024 * 1024},
                                                {bytes.size() - 200000, 200000}}) {
      const size_t offset = range.first;
      const size_t length = range.second;
      Bytes seen;
      bool inPlace = true;
      ForEachPiece(whole.Part(offset, length), [&](const uint8_t* piece, size_t n) {
        inPlace = inPlace && piece == base + offset + seen.size();
        seen.insert(seen.end(), piece, piece + n);
      });
      EXPECT_EQ(seen, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                            bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)));
      // Only a mapped file's bytes of more than a few pages are read.
      EXPECT_EQ(inPlace, base != mapped.data() || length < 65536) << offset << " " << length;
    }
  }
}

TEST(CString, Operations) {
  CString s("abc/def/ghi");
  EXPECT_EQ(s.GetLength(), 11);
  EXPECT_FALSE(s.IsEmpty());
  EXPECT_TRUE(CString().IsEmpty());
  EXPECT_EQ(s.ReverseFind('/'), 7);
  EXPECT_EQ(s.ReverseFind('x'), -1);
  EXPECT_STREQ(s.Left(3), "abc");
  EXPECT_STREQ(s.Left(0), "");
  EXPECT_STREQ(s.Left(99), "abc/def/ghi");
  EXPECT_EQ(s.Compare("abc/def/ghi"), 0);
  EXPECT_NE(s.Compare("ABC/def/ghi"), 0);
  CString f;
  f.Format("%s-%03d-%s", "x", 7, std::string(300, 'y').c_str());
  EXPECT_EQ(f.GetLength(), 1 + 1 + 3 + 1 + 300);
  EXPECT_STREQ((CString("a") + "b" + CString("c")), "abc");
}

TEST(CFile, OpenFailsWithoutThrowing) {
  TempDir dir;
  CFile f;
  EXPECT_FALSE(f.Open((dir / "missing").c_str(), CFile::modeRead));
  EXPECT_FALSE(f.Open((dir / "no/dir/x").c_str(), CFile::modeCreate | CFile::modeWrite));
}

TEST(CFile, CreateTruncatesAndReadReturnsCount) {
  TempDir dir;
  WriteFileBytes(dir / "f", Bytes(50, 3));
  {
    CFile f;
    ASSERT_TRUE(f.Open((dir / "f").c_str(), CFile::modeCreate | CFile::modeWrite));
    f.Write("hello", 5);
  }
  CFile r;
  ASSERT_TRUE(r.Open((dir / "f").c_str(), CFile::modeRead));
  EXPECT_EQ(r.GetLength(), 5u);
  char buf[16] = {};
  EXPECT_EQ(r.Read(buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(r.Read(buf, sizeof buf), 0u);
}

TEST(CFile, FailedWriteThrows) {
  CFile f;
  ASSERT_TRUE(f.Open("/dev/full", CFile::modeWrite));
  EXPECT_THROW(f.Write("x", 1), CFileException);
}

// FindNextFile makes an entry current and says whether yet another follows.
TEST(CFileFind, EnumeratesEveryEntryOnce) {
  TempDir dir;
  WriteFileBytes(dir / "a", {});
  WriteFileBytes(dir / "b", {});
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "loop").c_str()), 0);
  CFileFind find;
  bool more = find.FindFile((dir.path() + "/*.*").c_str());
  ASSERT_TRUE(more);
  std::set<std::string> files, dirs;
  int dots = 0;
  while (more) {
    more = find.FindNextFile();
    if (find.IsDots()) {
      ++dots;
    } else if (find.IsDirectory()) {
      dirs.insert(find.GetFileName());
    } else {
      files.insert(find.GetFileName());
    }
  }
  EXPECT_EQ(dots, 2);
  EXPECT_EQ(dirs, std::set<std::string>{"sub"});  // a link to a folder is not walked into
  EXPECT_EQ(files, (std::set<std::string>{"a", "b", "loop"}));
  EXPECT_FALSE(find.FindNextFile());
}

TEST(CFileFind, MissingFolderFindsNothing) {
  CFileFind find;
  EXPECT_FALSE(find.FindFile("/no/such/folder/*.*"));
  EXPECT_FALSE(find.FindNextFile());
}

TEST(MappedFile, ReadsRegularFilesWhole) {
  TempDir dir;
  const Bytes data = Junk(10000);
  WriteFileBytes(dir / "f", data);
  WriteFileBytes(dir / "empty", {});
  MappedFile m;
  std::string error;
  ASSERT_TRUE(m.Open((dir / "f").c_str(), &error)) << error;
  EXPECT_EQ(Bytes(m.data(), m.data() + m.size()), data);
  ASSERT_TRUE(m.Open((dir / "empty").c_str(), &error));
  EXPECT_EQ(m.size(), 0u);
}

// Another process cutting a file short while it is mapped must not end this one.
TEST(MappedFile, FileThatShrinksWhileMappedReadsAsZeros) {
  TempDir dir;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = (size_t{2} << 20) + page * 3;  // large enough to be mapped
  WriteFileBytes(dir / "f", Bytes(size, 0xAB));
  MappedFile m;
  std::string error;
  ASSERT_TRUE(m.Open((dir / "f").c_str(), &error)) << error;
  ASSERT_EQ(::truncate((dir / "f").c_str(), static_cast<off_t>(page)), 0);
  EXPECT_EQ(m.data()[0], 0xAB);
  EXPECT_FALSE(m.Truncated());
  EXPECT_EQ(m.MissingFrom(), size);
  volatile uint8_t past = m.data()[size - page + 5];
  EXPECT_EQ(past, 0);
  EXPECT_TRUE(m.Truncated());
  past = m.data()[size - 2 * page];
  // The lowest page found missing, whatever the order of the reads.
  EXPECT_EQ(m.MissingFrom(), size - 2 * page);
  m.Close();
  EXPECT_FALSE(m.Truncated());
}

// A small file is read into memory (mapping and unmapping it costs more than its bytes), a
// larger one mapped: the same bytes either way.
TEST(MappedFile, ReadsSmallFilesAndMapsLargerOnes) {
  TempDir dir;
  for (const size_t size : {size_t{1}, size_t{100000}, size_t{1} << 20, (size_t{1} << 20) + 1}) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    WriteFileBytes(dir / "f", bytes);
    MappedFile m;
    ASSERT_TRUE(m.Open((dir / "f").c_str(), nullptr));
    EXPECT_EQ(Bytes(m.data(), m.data() + m.size()), bytes) << size;
    EXPECT_EQ(m.view().HasFile(), size > (size_t{1} << 20)) << size;
  }
}

TEST(MappedFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  MappedFile m;
  std::string error;
  EXPECT_FALSE(m.Open((dir / "fifo").c_str(), &error));  // must not block
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(m.Open(dir.path().c_str(), &error));
  EXPECT_FALSE(m.Open((dir / "missing").c_str(), &error));
}

// What a report names is read only as a regular file of its own name: a link (to a file only its
// owner may read, to a FIFO), a FIFO, a socket, a folder or a device is refused without blocking,
// and the reason names what it is. Followed, a link to a file is read as before.
TEST(MappedFile, RefusesLinksAndAllButRegularFilesWithTheReason) {
  TempDir dir;
  const Bytes secret = Junk(3000);
  WriteFileBytes(dir / "secret", secret);
  ASSERT_EQ(::chmod((dir / "secret").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::symlink((dir / "secret").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "fifo").c_str(), (dir / "link-to-fifo").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  MakeSocketFile(dir / "socket");
  struct Case {
    std::string path;
    const char* why;
  };
  const Case cases[] = {
      {dir / "link", "is a symbolic link"},
      {dir / "link-to-fifo", "is a symbolic link"},
      {dir / "fifo", "is a FIFO, not a regular file"},
      {dir / "socket", "is a socket, not a regular file"},
      {dir / "folder", "is a folder, not a regular file"},
      {"/dev/null", "is a character device, not a regular file"},
      {dir / "missing", "No such file or directory"},
  };
  for (const Case& c : cases) {
    MappedFile m;
    std::string error;
    EXPECT_FALSE(m.Open(c.path.c_str(), &error, FileLinks::kRefuse)) << c.path;
    EXPECT_EQ(error, c.why) << c.path;
    EXPECT_EQ(m.size(), 0u) << c.path;
  }
  MappedFile m;
  std::string error;
  ASSERT_TRUE(m.Open((dir / "secret").c_str(), &error, FileLinks::kRefuse)) << error;
  EXPECT_EQ(Bytes(m.data(), m.data() + m.size()), secret);
  ASSERT_TRUE(m.Open((dir / "link").c_str(), &error)) << error;
  EXPECT_EQ(Bytes(m.data(), m.data() + m.size()), secret);
}

}  // namespace
