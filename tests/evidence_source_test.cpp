// The evidence inputs: each kind gives exactly the bytes of its input (a file, a pipe, standard
// input, a loop device, the media inside EWF segment files), copies leave no name behind,
// damage is reported, devices open only when allowed, and every failure carries its cause.
#include "base/evidence/evidence_source.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/gif_fixtures.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"

// libewf 20140813 never frees the memory of a chunk it reads as missing from a set's tables, even
// when the handle is closed: the refusal of a volume that declares more media than its chunks hold
// reads a few such chunks to find where they end (a few chunks' memory, once per refused set).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libewf_chunk_data_initialize\n";
}

namespace {

constexpr size_t kMiB = size_t{1} << 20;

Bytes BytesOf(const EvidenceSource& source) {
  return source.size() == 0 ? Bytes() : Bytes(source.data(), source.data() + source.size());
}

// Writes bytes into a pipe from a thread of its own, then closes its end; the reading end is
// the test's. A reader that stops early only ends the writer's work (no SIGPIPE).
class PipeFeeder {
 public:
  explicit PipeFeeder(Bytes bytes) : m_bytes(std::move(bytes)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    m_read = fds[0];
    const int writeEnd = fds[1];
    m_writer = std::thread([this, writeEnd] {
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      size_t done = 0;
      while (done < m_bytes.size()) {
        const ssize_t n = ::write(writeEnd, m_bytes.data() + done, m_bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(writeEnd);
    });
  }
  ~PipeFeeder() {
    CloseReadEnd();
    m_writer.join();
  }
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;
  int readEnd() const { return m_read; }
  void CloseReadEnd() {
    if (m_read >= 0) ::close(m_read);
    m_read = -1;
  }

 private:
  Bytes m_bytes;
  int m_read = -1;
  std::thread m_writer;
};

// Known images between filler and a long run of zeros, whole sectors long.
Bytes EvidenceImage(size_t atLeast) {
  Bytes raw =
      Concat({Junk(300001, 1), MakePng(PngShape{40, 30, 2, 8, false, false, 7}), Junk(150000, 2),
              Encode(Recipe(64, 48)), Bytes(600000, 0), MakeGif(200), Junk(70000, 3)});
  const Bytes filler = Junk(64 * 1024 - 3, 4);  // repeated: cheap to make at any size
  while (raw.size() < atLeast) {
    raw.insert(
        raw.end(), filler.begin(),
        filler.begin() + static_cast<ptrdiff_t>(std::min(filler.size(), atLeast - raw.size())));
  }
  raw.resize((raw.size() + 511) / 512 * 512, 0x11);
  return raw;
}

// The first block device under /dev, or "" when there is none.
std::string AnyBlockDevice() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return entry.path();
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Classification

struct ClassCase {
  const char* name;
  // Makes the input inside dir and gives its path ("" skips the case here).
  std::function<std::string(const TempDir& dir)> make;
  InputKind kind;
  const char* reason;  // a piece of the refusal's reason; "" for the kinds that are read
};

void PrintTo(const ClassCase& c, std::ostream* os) {
  *os << c.name;
}

class ClassifyInputCases : public testing::TestWithParam<ClassCase> {};

TEST_P(ClassifyInputCases, NamesTheKind) {
  TempDir dir;
  const std::string path = GetParam().make(dir);
  if (path.empty()) GTEST_SKIP() << "no such input on this machine";
  const InputClass what = ClassifyInput(path);
  EXPECT_EQ(InputKindName(what.kind), std::string(InputKindName(GetParam().kind))) << path;
  if (*GetParam().reason == '\0') {
    EXPECT_TRUE(what.reason.empty()) << what.reason;
  } else {
    EXPECT_NE(what.reason.find(GetParam().reason), std::string::npos) << what.reason;
  }
}

const char kEvfSignature[] = "EVF\x09\x0D\x0A\xFF\x00";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyInputCases,
    testing::Values(
        ClassCase{"StandardInput", [](const TempDir&) { return std::string("-"); },
                  InputKind::kStdin, ""},
        ClassCase{"Folder", [](const TempDir& d) { return d.path(); }, InputKind::kFolder, ""},
        ClassCase{"File",
                  [](const TempDir& d) {
                    WriteFileBytes(d / "a.bin", MakePng());
                    return d / "a.bin";
                  },
                  InputKind::kRegularFile, ""},
        ClassCase{"EmptyFile",
                  [](const TempDir& d) {
                    WriteFileBytes(d / "empty", {});
                    return d / "empty";
                  },
                  InputKind::kRegularFile, ""},
        // The signature decides, not the name.
        ClassCase{"EwfSignature",
                  [](const TempDir& d) {
                    Bytes b(kEvfSignature, kEvfSignature + 8);
                    const Bytes rest = Junk(600);
                    b.insert(b.end(), rest.begin(), rest.end());
                    WriteFileBytes(d / "evidence.bin", b);
                    return d / "evidence.bin";
                  },
                  InputKind::kEwf, ""},
        ClassCase{"E01NameWithoutSignature",
                  [](const TempDir& d) {
                    WriteFileBytes(d / "x.E01", Junk(600));
                    return d / "x.E01";
                  },
                  InputKind::kRegularFile, ""},
        ClassCase{"Fifo",
                  [](const TempDir& d) {
                    ::mkfifo((d / "fifo").c_str(), 0600);
                    return d / "fifo";
                  },
                  InputKind::kFifo, ""},
        // A link is followed, as /dev/disk/by-id/ names are.
        ClassCase{"LinkToFile",
                  [](const TempDir& d) {
                    WriteFileBytes(d / "target", Junk(10));
                    std::filesystem::create_symlink(d / "target", d / "link");
                    return d / "link";
                  },
                  InputKind::kRegularFile, ""},
        ClassCase{"BlockDevice", [](const TempDir&) { return AnyBlockDevice(); },
                  InputKind::kBlockDevice, ""},
        ClassCase{"CharacterDevice", [](const TempDir&) { return std::string("/dev/null"); },
                  InputKind::kRefused, "character device"},
        ClassCase{"Socket", [](const TempDir& d) { return MakeSocketFile(d / "sock"); },
                  InputKind::kRefused, "a socket"},
        ClassCase{"Missing", [](const TempDir& d) { return d / "none"; }, InputKind::kRefused,
                  std::strerror(ENOENT)},
        ClassCase{"InsideAFile",
                  [](const TempDir& d) {
                    WriteFileBytes(d / "f", Junk(10));
                    return d / "f/inner";
                  },
                  InputKind::kRefused, std::strerror(ENOTDIR)}),
    [](const testing::TestParamInfo<ClassCase>& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// Regular files, descriptors, pipes, standard input

class RegularFileSizes : public testing::TestWithParam<size_t> {};

TEST_P(RegularFileSizes, MappedInPlaceByteForByte) {
  TempDir dir;
  const Bytes bytes = Junk(GetParam(), 9);
  WriteFileBytes(dir / "f", bytes);
  EvidenceSource source;
  std::string error;
  ASSERT_TRUE(source.Open(dir / "f", {}, &error)) << error;
  EXPECT_EQ(BytesOf(source), bytes);
  EXPECT_EQ(source.name(), dir / "f");
  EXPECT_EQ(source.kind(), InputKind::kRegularFile);
  EXPECT_FALSE(source.copied());
  EXPECT_TRUE(source.Fault().none()) << source.Fault().Text();
  source.Close();
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(source.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RegularFileSizes,
                         testing::Values(size_t{0}, size_t{1}, size_t{4095}, 4 * kMiB + 3),
                         [](const auto& p) { return "Bytes" + std::to_string(p.param); });

// The bytes are made by the test that uses them: every test process registers every case.
struct StreamCase {
  const char* name;
  Bytes (*make)();
};

// Pipes are copied in blocks with the zero runs left as holes: the copy must still be exact at
// every edge (zeros first, last, across a block boundary, nothing at all).
const StreamCase kStreamCases[] = {
    {"Empty", [] { return Bytes{}; }},
    {"Small", [] { return Junk(1000, 5); }},
    {"ZerosOnly", [] { return Bytes(5 * kMiB + 17, 0); }},
    {"ZerosFirstAndLast",
     [] {
       return Concat({Bytes(kMiB, 0), Junk(3 * kMiB, 6), Bytes(4 * kMiB + 1, 0)});
     }},
    {"ZerosAcrossABlockEdge",
     [] {
       return Concat({Junk(4 * kMiB - 70000, 7), Bytes(300000, 0), EvidenceImage(kMiB)});
     }},
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

class PipeCopies : public testing::TestWithParam<StreamCase> {};

TEST_P(PipeCopies, ByteForByteAndNothingLeftInTheFolder) {
  TempDir spool;
  const Bytes bytes = GetParam().make();
  PipeFeeder feeder(bytes);
  EvidenceOptions options;
  options.spoolFolder = spool.path();
  uint64_t reported = 0;
  options.progress = [&reported](uint64_t done, uint64_t total) {
    EXPECT_EQ(total, 0u);  // a pipe's length is not known
    EXPECT_GE(done, reported);
    reported = done;
  };
  EvidenceSource source;
  std::string error;
  ASSERT_TRUE(source.OpenDescriptor(feeder.readEnd(), "the pipe", options, &error)) << error;
  EXPECT_EQ(BytesOf(source), bytes);
  EXPECT_EQ(reported, bytes.size());
  EXPECT_EQ(source.kind(), InputKind::kFifo);
  EXPECT_EQ(source.name(), "the pipe");
  EXPECT_TRUE(source.copied());
  EXPECT_TRUE(source.Fault().none()) << source.Fault().Text();
  // The copy never had a name in the folder.
  EXPECT_TRUE(ListDir(spool.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeCopies, testing::ValuesIn(kStreamCases),
                         [](const testing::TestParamInfo<StreamCase>& p) { return p.param.name; });

// fd 0 replaced by another descriptor while alive.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : m_saved(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StdinFrom() {
    if (m_saved >= 0) {
      ::dup2(m_saved, STDIN_FILENO);
      ::close(m_saved);
    } else {
      ::close(STDIN_FILENO);
    }
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int m_saved;
};

// What is known of an input's size before it is read: a file's; nothing for what streams or is
// missing.
TEST(KnownInputSize, AFilesSizeAndNothingForStreams) {
  TempDir dir;
  WriteFileBytes(dir / "f", Bytes(12345, 7));
  EXPECT_EQ(KnownInputSize(dir / "f"), 12345u);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  EXPECT_EQ(KnownInputSize(dir / "fifo"), 0u);
  EXPECT_EQ(KnownInputSize("-"), 0u);
  EXPECT_EQ(KnownInputSize(dir / "missing"), 0u);
  EXPECT_EQ(KnownInputSize(dir.path()), 0u);
}

TEST(EvidenceStdin, DashReadsAPipedStandardInput) {
  TempDir spool;
  const Bytes bytes = EvidenceImage(2 * kMiB);
  PipeFeeder feeder(bytes);
  EvidenceSource source;
  std::string error;
  EvidenceOptions options;
  options.spoolFolder = spool.path();
  {
    StdinFrom in(feeder.readEnd());
    feeder.CloseReadEnd();  // fd 0 holds the pipe now
    ASSERT_TRUE(source.Open("-", options, &error)) << error;
  }
  EXPECT_EQ(BytesOf(source), bytes);
  EXPECT_EQ(source.kind(), InputKind::kStdin);
  EXPECT_EQ(source.name(), "standard input");
  EXPECT_TRUE(source.copied());
}

TEST(EvidenceStdin, ARedirectedFileIsMappedWholeWhateverItsPosition) {
  TempDir dir;
  const Bytes bytes = Junk(3 * kMiB + 5, 11);
  WriteFileBytes(dir / "f", bytes);
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);  // a reader before us took some
  EvidenceSource source;
  std::string error;
  {
    StdinFrom in(fd);
    ASSERT_TRUE(source.Open("-", {}, &error)) << error;
  }
  ::close(fd);
  EXPECT_EQ(BytesOf(source), bytes);
  EXPECT_FALSE(source.copied());
  EXPECT_EQ(source.kind(), InputKind::kStdin);
}

TEST(EvidenceFifo, ANamedFifoIsReadLikeStandardInput) {
  TempDir dir;
  TempDir spool;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Bytes bytes = EvidenceImage(kMiB);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  EvidenceSource source;
  std::string error;
  EvidenceOptions options;
  options.spoolFolder = spool.path();
  const bool opened = source.Open(fifo, options, &error);
  writer.join();
  ASSERT_TRUE(opened) << error;
  EXPECT_EQ(BytesOf(source), bytes);
  EXPECT_EQ(source.kind(), InputKind::kFifo);
  EXPECT_TRUE(source.copied());
}

TEST(EvidenceStop, ACopyInProgressEndsWhenAsked) {
  TempDir spool;
  PipeFeeder feeder(Junk(kMiB, 2));
  StopToken stop;
  stop.Request();
  EvidenceOptions options;
  options.spoolFolder = spool.path();
  options.stop = &stop;
  EvidenceSource source;
  std::string error;
  EXPECT_FALSE(source.OpenDescriptor(feeder.readEnd(), "pipe", options, &error));
  EXPECT_EQ(error, "interrupted");
  EXPECT_EQ(source.data(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Block devices

TEST(EvidenceDevice, RefusedUnlessDevicesAreAllowed) {
  const std::string device = AnyBlockDevice();
  if (device.empty()) GTEST_SKIP() << "no block device under /dev";
  EvidenceSource source;
  std::string error;
  EXPECT_FALSE(source.Open(device, {}, &error));
  EXPECT_NE(error.find("block device"), std::string::npos) << error;
  EXPECT_EQ(source.data(), nullptr);
}

// A read-only loop device over disk.img (3 MiB of evidence), detached at the end; the test
// skips itself where loop devices cannot be made.
class LoopDevice : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    WriteFileBytes(m_image, m_bytes);
    const RunResult r = RunShell("losetup --find --show --read-only " + Q(m_image) + " 2>&1");
    if (r.status != 0 || !r.out.starts_with("/dev/")) {
      GTEST_SKIP() << "no loop device here: " << r.out;
    }
    m_device = r.out.substr(0, r.out.find('\n'));
    m_options.allowDevice = true;
  }
  void TearDown() override {
    if (!m_device.empty()) RunShell("losetup --detach " + Q(m_device) + " 2>&1");
  }

  TempDir m_dir;
  const std::string m_image = m_dir / "disk.img";
  const Bytes m_bytes = EvidenceImage(3 * kMiB);
  std::string m_device;
  EvidenceOptions m_options;
};

TEST_F(LoopDevice, IsReadWholeByteForByte) {
  EvidenceSource source;
  std::string error;
  ASSERT_TRUE(source.Open(m_device, m_options, &error)) << error;
  // The length comes from the device, not from stat (which gives 0 for a device).
  EXPECT_EQ(source.size(), m_bytes.size());
  EXPECT_EQ(KnownInputSize(m_device), m_bytes.size());
  EXPECT_TRUE(BytesOf(source) == m_bytes);
  EXPECT_EQ(source.kind(), InputKind::kBlockDevice);
  EXPECT_FALSE(source.copied());
  EXPECT_TRUE(source.Fault().none()) << source.Fault().Text();

  // The same device handed in as a descriptor follows the same rule.
  const int fd = ::open(m_device.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EvidenceSource again;
  EXPECT_FALSE(again.OpenDescriptor(fd, "stdin", {}, &error));
  EXPECT_NE(error.find("block device"), std::string::npos) << error;
  ASSERT_TRUE(again.OpenDescriptor(fd, "stdin", m_options, &error)) << error;
  ::close(fd);
  EXPECT_TRUE(BytesOf(again) == m_bytes);
}

TEST_F(LoopDevice, ThatShrinksWhileReadIsReported) {
  EvidenceSource source;
  std::string error;
  ASSERT_TRUE(source.Open(m_device, m_options, &error)) << error;
  ASSERT_EQ(source.size(), m_bytes.size());

  // The device loses all but its first MiB before its pages are read.
  const size_t kept = kMiB;
  std::filesystem::resize_file(m_image, kept);
  const RunResult r = RunShell("losetup --set-capacity " + Q(m_device) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  const Bytes seen = BytesOf(source);
  EXPECT_TRUE(std::equal(m_bytes.begin(), m_bytes.begin() + kept, seen.begin()));
  EXPECT_TRUE(std::all_of(seen.begin() + kept, seen.end(), [](uint8_t b) { return b == 0; }));
  const EvidenceFault fault = source.Fault();
  EXPECT_NE(fault.what.find("pages of the device could not be read"), std::string::npos)
      << fault.Text();
  // From the first page found missing to the end.
  ASSERT_EQ(fault.ranges.size(), 1u) << fault.Text();
  EXPECT_EQ(fault.ranges[0].offset, kept);
  EXPECT_EQ(fault.ranges[0].offset + fault.ranges[0].length, seen.size());
}

// ---------------------------------------------------------------------------------------------
// EWF evidence, made by ewfacquire from a raw image

bool HaveEwfacquire() {
  return RunShell("command -v ewfacquire >/dev/null 2>&1").status == 0;
}

// dir/evidence.E01 (and .E02, ... at segmentBytes each) holding raw as its media.
std::string Acquire(const TempDir& dir, const Bytes& raw, const std::string& compression,
                    uint64_t segmentBytes) {
  WriteFileBytes(dir / "raw.img", raw);
  const RunResult r = RunShell("ewfacquire -u -q -f encase6 -c " + compression + " -S " +
                               std::to_string(segmentBytes) + " -t " + Q(dir / "evidence") + " " +
                               Q(dir / "raw.img") + " </dev/null 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  std::filesystem::remove(dir / "raw.img");
  return dir / "evidence.E01";
}

size_t SegmentCount(const TempDir& dir) {
  const std::vector<std::string> names = ListDir(dir.path());
  return static_cast<size_t>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
    return n.starts_with("evidence.E");
  }));
}

class Ewf : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveEwfacquire()) GTEST_SKIP() << "ewfacquire is not installed (scripts/setup.sh)";
  }
};

struct EwfCase {
  const char* name;
  size_t mediaBytes;  // at least
  const char* compression;
  uint64_t segmentBytes;
  const char* opened;  // the segment named as the input
  size_t segments;     // at least this many files
};

void PrintTo(const EwfCase& c, std::ostream* os) {
  *os << c.name;
}

class EwfRoundTrip : public Ewf, public testing::WithParamInterface<EwfCase> {};

TEST_P(EwfRoundTrip, TheMediaByteForByte) {
  TempDir dir;
  TempDir spool;
  const EwfCase& c = GetParam();
  const Bytes raw = EvidenceImage(c.mediaBytes);
  Acquire(dir, raw, c.compression, c.segmentBytes);
  ASSERT_GE(SegmentCount(dir), c.segments);
  const std::string path = dir / c.opened;
  ASSERT_EQ(ClassifyInput(path).kind, InputKind::kEwf);
  // A display's total is the media's size, known before the media is read: not the segment's.
  EXPECT_EQ(KnownInputSize(path), raw.size());

  EvidenceOptions options;
  options.spoolFolder = spool.path();
  uint64_t total = 0;
  uint64_t done = 0;
  options.progress = [&](uint64_t d, uint64_t t) {
    done = d;
    total = t;
  };
  EvidenceSource source;
  std::string error;
  ASSERT_TRUE(source.Open(path, options, &error)) << error;
  EXPECT_EQ(source.size(), raw.size());
  EXPECT_TRUE(BytesOf(source) == raw);
  EXPECT_EQ(source.kind(), InputKind::kEwf);
  EXPECT_EQ(source.name(), path);
  EXPECT_TRUE(source.copied());
  EXPECT_TRUE(source.Fault().none()) << source.Fault().Text();
  EXPECT_EQ(done, raw.size());
  EXPECT_EQ(total, raw.size());
  EXPECT_TRUE(ListDir(spool.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EwfRoundTrip,
    testing::Values(
        EwfCase{"UncompressedSegments", 2 * kMiB + 300 * 1024, "none", kMiB, "evidence.E01", 3},
        EwfCase{"FromALaterSegment", 2 * kMiB + 300 * 1024, "none", kMiB, "evidence.E02", 3},
        EwfCase{"CompressedSegments", 3 * kMiB, "best", kMiB, "evidence.E01", 2},
        EwfCase{"OneSegment", kMiB, "fast", 64 * kMiB, "evidence.E01", 1},
        // More segment files than are kept open at once.
        EwfCase{"ManySegments", 67 * kMiB, "none", kMiB, "evidence.E01", 65}),
    [](const testing::TestParamInfo<EwfCase>& p) { return p.param.name; });

// Where needle first stands in hay; npos when it does not.
size_t Find(const Bytes& hay, const uint8_t* needle, size_t n) {
  const auto at = std::search(hay.begin(), hay.end(), needle, needle + n);
  return at == hay.end() ? std::string::npos : static_cast<size_t>(at - hay.begin());
}

TEST_F(Ewf, AChunkFailingItsChecksumKeepsItsBytesAndIsReported) {
  TempDir dir;
  // Uncompressed chunks are stored as they are: a mark that stands once in the media is found
  // inside the second segment, and one byte of it is changed there.
  const size_t mediaAt = 1500000;
  const Bytes mark = Junk(256, 77);
  Bytes raw = EvidenceImage(2 * kMiB + 300 * 1024);
  std::copy(mark.begin(), mark.end(), raw.begin() + static_cast<ptrdiff_t>(mediaAt));
  ASSERT_EQ(Find(raw, mark.data(), mark.size()), mediaAt);
  Acquire(dir, raw, "none", kMiB);
  Bytes segment = ReadFileBytes(dir / "evidence.E02");
  const size_t storedAt = Find(segment, mark.data(), mark.size());
  ASSERT_NE(storedAt, std::string::npos);
  segment[storedAt] ^= 0xFF;
  WriteFileBytes(dir / "evidence.E02", segment);

  EvidenceSource source;
  std::string error;
  ASSERT_TRUE(source.Open(dir / "evidence.E01", {}, &error)) << error;
  Bytes expected = raw;
  expected[mediaAt] ^= 0xFF;
  EXPECT_TRUE(BytesOf(source) == expected);
  // The range named holds the changed byte.
  const std::string fault = source.Fault().Text();
  EXPECT_NE(fault.find("checksum"), std::string::npos) << fault;
  const size_t dash = fault.rfind('-');
  ASSERT_NE(dash, std::string::npos) << fault;
  const size_t space = fault.rfind(' ', dash);
  const uint64_t first = std::stoull(fault.substr(space + 1));
  const uint64_t last = std::stoull(fault.substr(dash + 1));
  EXPECT_LE(first, mediaAt);
  EXPECT_GE(last, mediaAt);
  EXPECT_LT(last - first, 64 * 1024u) << "one chunk, not the whole media";
}

// A set that lacks part of its media is refused rather than read with zeros in place of the
// missing part: libewf would hold that part in memory.
struct IncompleteCase {
  const char* name;
  std::function<std::string(const TempDir& dir)> damage;  // gives the path to open
  const char* expected;                                   // a piece of the reason
};

void PrintTo(const IncompleteCase& c, std::ostream* os) {
  *os << c.name;
}

class EwfIncomplete : public Ewf, public testing::WithParamInterface<IncompleteCase> {};

TEST_P(EwfIncomplete, IsRefused) {
  TempDir dir;
  Acquire(dir, EvidenceImage(2 * kMiB + 300 * 1024), "none", kMiB);
  ASSERT_GE(SegmentCount(dir), 3u);
  const std::string path = GetParam().damage(dir);
  EvidenceSource source;
  std::string error;
  EXPECT_FALSE(source.Open(path, {}, &error));
  EXPECT_NE(error.find(GetParam().expected), std::string::npos) << error;
  EXPECT_EQ(source.data(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EwfIncomplete,
    testing::Values(
        // The set ends where its names stop.
        IncompleteCase{"MissingSegment",
                       [](const TempDir& d) {
                         std::filesystem::remove(d / "evidence.E02");
                         return d / "evidence.E01";
                       },
                       "segment set is incomplete (1 segment file(s) found)"},
        IncompleteCase{"SegmentCutShort",
                       [](const TempDir& d) {
                         std::filesystem::resize_file(d / "evidence.E02", 500000);
                         return d / "evidence.E01";
                       },
                       "segment set is incomplete"},
        IncompleteCase{"FirstSegmentRenamed",
                       [](const TempDir& d) {
                         std::filesystem::rename(d / "evidence.E01", d / "first.bin");
                         return d / "first.bin";
                       },
                       "segment set is incomplete (1 segment file(s) found)"}),
    [](const testing::TestParamInfo<IncompleteCase>& p) { return p.param.name; });

// The segment with its volume sections (EWF "volume" and its copy "data") declaring chunks
// chunks of media and sectors sectors, their checksums made to fit.
void DeclareMedia(const std::string& segment, uint32_t chunks, uint64_t sectors) {
  Bytes b = ReadFileBytes(segment);
  auto le64 = [&b](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
    return v;
  };
  constexpr size_t kSectionHeader = 76;
  int patched = 0;
  for (size_t at = 13; at + kSectionHeader <= b.size();) {
    const std::string type(reinterpret_cast<const char*>(&b[at]), 6);
    const uint64_t next = le64(at + 16);
    const uint64_t size = le64(at + 24);
    if (type == std::string("volume", 6) || type == std::string("data\0\0", 6)) {
      const size_t body = at + kSectionHeader;
      const size_t n = static_cast<size_t>(size) - kSectionHeader;
      PutLe32(b, body + 4, chunks);
      PutLe32(b, body + 16, static_cast<uint32_t>(sectors));
      PutLe32(b, body + 20, static_cast<uint32_t>(sectors >> 32));
      PutLe32(b, body + n - 4,
              static_cast<uint32_t>(adler32(1, &b[body], static_cast<uInt>(n - 4))));
      ++patched;
    }
    if (next <= at) break;
    at = static_cast<size_t>(next);
  }
  ASSERT_GE(patched, 1);
  WriteFileBytes(segment, b);
}

// A volume that declares more media than its chunks hold is refused before the media is read:
// libewf would give the missing chunks as zeros and keep every one of them in memory.
TEST_F(Ewf, MoreMediaThanTheTablesHoldIsRefusedBeforeReading) {
  struct Declared {
    const char* name;
    uint32_t chunks;
    uint64_t sectors;
  };
  for (const Declared& d :
       {Declared{"chunks and sectors", 0x100000, 0x4000000}, Declared{"sectors", 64, 0x4000000},
        Declared{"one chunk more", 65, 65 * 64}}) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    // 64 chunks of 64 sectors.
    Acquire(dir, EvidenceImage(2 * kMiB), "none", 64 * kMiB);
    DeclareMedia(dir / "evidence.E01", d.chunks, d.sectors);
    EvidenceSource source;
    std::string error;
    EXPECT_FALSE(source.Open(dir / "evidence.E01", {}, &error));
    EXPECT_NE(error.find("declares " + std::to_string(d.sectors * 512) +
                         " bytes of media, but its chunks hold only the first " +
                         std::to_string(2 * kMiB)),
              std::string::npos)
        << error;
  }
  // What the tables hold in full is read.
  TempDir dir;
  const Bytes raw = EvidenceImage(2 * kMiB);
  ASSERT_EQ(raw.size(), 2 * kMiB);
  Acquire(dir, raw, "none", 64 * kMiB);
  DeclareMedia(dir / "evidence.E01", 64, 64 * 64);
  EvidenceSource source;
  std::string error;
  ASSERT_TRUE(source.Open(dir / "evidence.E01", {}, &error)) << error;
  EXPECT_TRUE(BytesOf(source) == raw);
}

// A segment of the set that is no regular file is refused, named, before libewf opens it: its
// blocking open of a FIFO would wait for a writer for ever (here the test holds the FIFO open
// both ways, so that such an open would fail on its own instead of waiting).
TEST_F(Ewf, ASegmentThatIsNoRegularFileIsRefusedBeforeItIsOpened) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* why;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
       " is a FIFO, not a regular file"},
      {"socket", [](const std::string& p) { MakeSocketFile(p); },
       " is a socket, not a regular file"},
      {"folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
       " is a folder, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Acquire(dir, EvidenceImage(2 * kMiB + 300 * 1024), "none", kMiB);
    ASSERT_GE(SegmentCount(dir), 3u);
    const std::string segment = dir / "evidence.E02";
    std::filesystem::remove(segment);
    c.make(segment);
    const int held = ::open(segment.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EvidenceSource source;
    std::string error;
    EXPECT_FALSE(source.Open(dir / "evidence.E01", {}, &error));
    EXPECT_EQ(error, "segment file " + segment + c.why);
    EXPECT_EQ(KnownInputSize(dir / "evidence.E01"), 0u);
    if (held >= 0) ::close(held);
  }
}

TEST_F(Ewf, ARenamedSegmentIsReadAloneWhenItIsTheWholeSet) {
  TempDir dir;
  const Bytes raw = EvidenceImage(kMiB);
  Acquire(dir, raw, "fast", 64 * kMiB);
  std::filesystem::rename(dir / "evidence.E01", dir / "evidence.bin");
  EvidenceSource source;
  std::string error;
  ASSERT_TRUE(source.Open(dir / "evidence.bin", {}, &error)) << error;
  EXPECT_TRUE(BytesOf(source) == raw);
  EXPECT_TRUE(source.Fault().none()) << source.Fault().Text();
}

TEST_F(Ewf, ACopyInProgressEndsWhenAsked) {
  TempDir dir;
  Acquire(dir, EvidenceImage(kMiB), "none", 64 * kMiB);
  StopToken stop;
  stop.Request();
  EvidenceOptions options;
  options.stop = &stop;
  EvidenceSource source;
  std::string error;
  EXPECT_FALSE(source.Open(dir / "evidence.E01", options, &error));
  EXPECT_EQ(error, "interrupted");
}

// ---------------------------------------------------------------------------------------------
// Failures, each with its cause

struct FailCase {
  const char* name;
  // Opens something made inside dir; gives Open's result.
  std::function<bool(const TempDir& dir, EvidenceSource& source, std::string* error)> open;
  std::string expected;  // a piece of the reason
};

void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.name;
}

class EvidenceFailures : public testing::TestWithParam<FailCase> {};

TEST_P(EvidenceFailures, GiveTheCause) {
  TempDir dir;
  EvidenceSource source;
  std::string error;
  EXPECT_FALSE(GetParam().open(dir, source, &error));
  EXPECT_NE(error.find(GetParam().expected), std::string::npos) << error;
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(source.size(), 0u);
}

std::vector<FailCase> FailCases() {
  return {
      {"Missing",
       [](const TempDir& d, EvidenceSource& s, std::string* e) { return s.Open(d / "x", {}, e); },
       std::strerror(ENOENT)},
      {"Folder",
       [](const TempDir& d, EvidenceSource& s, std::string* e) { return s.Open(d.path(), {}, e); },
       std::strerror(EISDIR)},
      {"CharacterDevice",
       [](const TempDir&, EvidenceSource& s, std::string* e) { return s.Open("/dev/zero", {}, e); },
       "character device"},
      {"Socket",
       [](const TempDir& d, EvidenceSource& s, std::string* e) {
         return s.Open(MakeSocketFile(d / "sock"), {}, e);
       },
       "socket"},
      {"ClosedDescriptor",
       [](const TempDir&, EvidenceSource& s, std::string* e) {
         return s.OpenDescriptor(-1, "x", {}, e);
       },
       std::strerror(EBADF)},
      {"SpoolFull",
       [](const TempDir& d, EvidenceSource& s, std::string* e) {
         PipeFeeder feeder(Junk(6 * kMiB));
         EvidenceOptions options;
         options.spoolFolder = d.path();
         FileSizeLimit limit(kMiB);
         return s.OpenDescriptor(feeder.readEnd(), "pipe", options, e);
       },
       std::strerror(EFBIG)},
      {"EwfSignatureOverJunk",
       [](const TempDir& d, EvidenceSource& s, std::string* e) {
         Bytes b(kEvfSignature, kEvfSignature + 8);
         const Bytes rest = Junk(5000);
         b.insert(b.end(), rest.begin(), rest.end());
         WriteFileBytes(d / "bad.E01", b);
         return s.Open(d / "bad.E01", {}, e);
       },
       "cannot open the EWF segment files: "},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, EvidenceFailures, testing::ValuesIn(FailCases()),
                         [](const testing::TestParamInfo<FailCase>& p) { return p.param.name; });

TEST(EvidenceFailures, ATerminalIsRefused) {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  EvidenceSource source;
  std::string error;
  EXPECT_FALSE(source.OpenDescriptor(fd, "standard input", {}, &error));
  ::close(fd);
  EXPECT_NE(error.find("a terminal"), std::string::npos) << error;
}

TEST(EvidenceFailures, ASpoolFolderMissingIsNamed) {
  TempDir dir;
  PipeFeeder feeder(Junk(100));
  EvidenceOptions options;
  options.spoolFolder = dir / "none";
  EvidenceSource source;
  std::string error;
  EXPECT_FALSE(source.OpenDescriptor(feeder.readEnd(), "pipe", options, &error));
  EXPECT_EQ(error,
            "cannot create a temporary copy in '" + (dir / "none") + "': " + std::strerror(ENOENT));
}

}  // namespace
