// A folder scan walks the next files on the workers while it writes the current one; the
// carving can be stopped at once, and a listener can keep images from being written. None of
// it may change what the one-thread scan writes, names or reports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "carve/run_ledger.h"
#include "carve/worker_pool.h"
#include "commands/folder_scan.h"
#include "commands/run_record.h"
#include "output/output_folder.h"
#include "tests/support/gif_fixtures.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"
#include "tests/support/walk_reference.h"

namespace {

constexpr uint64_t kNoLimit = uint64_t{1} << 40;

// Everything a scan tells and leaves.
struct ScanRecord {
  std::vector<std::string> events;  // status texts, skips, images written, in order
  std::map<std::string, Bytes> files;
  friend bool operator==(const ScanRecord&, const ScanRecord&) = default;
};

struct RecordingSink : StatusSink {
  void SetStatus(const CString& text) override { events.push_back("status " + text.str()); }
  void FileSkipped(const CString& path, const std::string& reason) override {
    events.push_back("skipped " + path.str() + ": " + reason);
  }
  void FileCarved(const CString& path, uint64_t bytes) override {
    events.push_back("carved " + path.str() + " " + std::to_string(bytes));
  }
  void FileNotWritten(const CString& name, const std::string& reason) override {
    events.push_back("not written " + name.str() + ": " + reason);
  }
  bool ShouldWrite(const CString&, const FoundImage& image, const InputView&) override {
    return !keep || keep(image);
  }
  void ImageWritten(const CString& source, const FoundImage& image, const InputView& bytes,
                    const CString& name) override {
    events.push_back("image " + name.str() + " from " + source.str() + " at " +
                     std::to_string(image.offset) + " length " + std::to_string(image.length));
    // What the listener is shown is what was written.
    written[name.str()] = Bytes(bytes.data, bytes.data + image.length);
    if (stopAfter > 0 && --stopAfter == 0) stop.Request();
  }
  std::function<bool(const FoundImage&)> keep;
  int stopAfter = 0;
  StopToken stop;
  std::vector<std::string> events;
  std::map<std::string, Bytes> written;
};

class ScanPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tree.c_str(), 0777), 0);
    BuildTree();
  }

  void Put(const std::string& rel, const Bytes& b) { WriteFileBytes(tree + "/" + rel, b); }
  void MkDir(const std::string& rel) { ASSERT_EQ(::mkdir((tree + "/" + rel).c_str(), 0777), 0); }

  // Many small files and a few larger ones, images crossing shard borders, files that cannot
  // be read, empty files, nested folders.
  void BuildTree() {
    JpegRecipe progressive = Recipe(40, 24);
    progressive.progressive = true;
    // A bitmap of declared size 0 (length 0) right behind another.
    Bytes zeroLength = MakeBmp(2, 2, 24);
    PutLe32(zeroLength, 2, 0);
    const std::vector<Bytes> pieces = {Concat({MakeBmp(3, 2, 24), zeroLength}),
                                       MakePng(),
                                       MakeGif(60),
                                       Encode(Recipe(16, 16)),
                                       Encode(progressive),
                                       MakePngOfSize(3000, Concat({Bytes{'B'}, MakeBmp(2, 2, 24)})),
                                       Bytes{'B', 'M'},
                                       Bytes{0xFF, 0xD8, 0xFF}};
    MkDir("a");
    MkDir("a/b");
    MkDir("c");
    const char* folders[] = {"", "a/", "a/b/", "c/"};
    for (int i = 0; i < 40; ++i) {
      Bytes data = Junk(i * 13 % 97, i + 1);
      for (int k = 0; k < i % 5; ++k) {
        data = Concat({data, pieces[(i + k) % pieces.size()], Junk(k * 7, i)});
      }
      Put(std::string(folders[i % 4]) + "f" + std::to_string(i), data);
    }
    Put("a/empty", {});
    ASSERT_EQ(::mkfifo((tree + "/c/fifo").c_str(), 0666), 0);
    Bytes large;
    for (int k = 0; k < 30; ++k) large = Concat({large, Junk(500 + k, k), pieces[k % 6]});
    Put("a/b/large", large);
  }

  ScanRecord Scan(unsigned workers, uint64_t shardSize, RecordingSink& sink,
                  uint64_t sizeLimit = kNoLimit) {
    TempDir base;
    std::unique_ptr<WorkerPool> pool;
    if (workers > 1) pool = std::make_unique<WorkerPool>(workers);
    ledger = std::make_unique<RunLedger>();
    FolderScan scan(sink, CString(base.path()), *ledger, &sink.stop);
    scan.SetCarveOptions({pool.get(), shardSize, &sink.stop});
    {
      FileSizeLimit limit(sizeLimit);
      EXPECT_EQ(scan.Run(CString(tree)), FolderScanResult::kDone);
    }
    stats = scan.stats();
    ScanRecord record;
    record.events = sink.events;
    // The images folder in the record's names is the run's own temporary one.
    for (std::string& e : record.events) {
      const auto at = e.find(base.path());
      if (at != std::string::npos) e.replace(at, base.path().size(), "BASE");
    }
    for (const std::string& name : ListDir(base / "Images")) {
      record.files[name] = ReadFileBytes(base / ("Images/" + name));
    }
    return record;
  }

  TempDir root;
  std::string tree = root / "tree";
  FolderScanStats stats;
  std::unique_ptr<RunLedger> ledger;  // the last scan's
};

// A scan's images alone: what it said of each, and the files.
ScanRecord ImagesOf(const ScanRecord& scan) {
  ScanRecord out;
  for (const std::string& e : scan.events) {
    if (e.starts_with("image ") || e.starts_with("not written ")) out.events.push_back(e);
  }
  out.files = scan.files;
  return out;
}

// The images the reference walk finds in the files a scan carved, in the order it carved them.
ScanRecord ReferenceImages(const ScanRecord& scan, uint64_t sizeLimit) {
  ScanRecord out;
  int32_t next = 0;
  for (const std::string& e : scan.events) {
    if (!e.starts_with("carved ")) continue;
    const std::string path = e.substr(7, e.rfind(' ') - 7);
    const Bytes data = ReadFileBytes(path);
    for (const ReferenceStep& step : ReferenceRun(data.data(), data.size(), sizeLimit, next)) {
      const FoundImage& image = step.image;
      if (step.written || image.length == 0) {
        out.events.push_back("image " + step.name + " from " + path + " at " +
                             std::to_string(image.offset) + " length " +
                             std::to_string(image.length));
      } else {
        out.events.push_back("not written BASE/Images/" + step.name + ": " + std::strerror(EFBIG));
      }
      if (step.written) {
        out.files[step.name] =
            Bytes(data.begin() + static_cast<ptrdiff_t>(image.offset),
                  data.begin() + static_cast<ptrdiff_t>(image.offset + image.length));
      }
    }
  }
  return out;
}

struct PipelineCase {
  const char* name;
  unsigned workers;
  uint64_t shardSize;
  uint64_t sizeLimit = kNoLimit;  // larger files fail to write
};

void PrintTo(const PipelineCase& c, std::ostream* os) {
  *os << c.name;
}

class ScanPipelineIdentity : public ScanPipelineTest,
                             public ::testing::WithParamInterface<PipelineCase> {};

// The one-thread scan writes what the reference walk finds, and the others tell and write
// exactly what it does.
TEST_P(ScanPipelineIdentity, SameEventsAndFilesAsTheOneThreadScan) {
  const uint64_t limit = GetParam().sizeLimit;
  RecordingSink one;
  const ScanRecord reference = Scan(1, uint64_t{1} << 30, one, limit);
  ASSERT_GE(reference.files.size(), 60u);
  EXPECT_EQ(ImagesOf(reference), ReferenceImages(reference, limit));
  RecordingSink many;
  EXPECT_EQ(Scan(GetParam().workers, GetParam().shardSize, many, limit), reference);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanPipelineIdentity,
                         ::testing::Values(PipelineCase{"TwoWorkersWholeFiles", 2, 1 << 20},
                                           PipelineCase{"FourWorkersTinyShards", 4, 64},
                                           PipelineCase{"ThreeWorkersOddShards", 3, 1001},
                                           PipelineCase{"PngWriteFails", 3, 500, 2500}),
                         [](const auto& p) { return std::string(p.param.name); });

// Stopped at once after the k-th image: exactly the first k images of a whole run are
// written, complete, and the scan says in which file and where it stopped.
TEST_F(ScanPipelineTest, StopNowKeepsExactlyTheImagesBeforeIt) {
  RecordingSink whole;
  const ScanRecord reference = Scan(1, uint64_t{1} << 30, whole);
  std::vector<std::string> imageEvents;
  for (const std::string& e : reference.events) {
    if (e.rfind("image ", 0) == 0) imageEvents.push_back(e);
  }
  ASSERT_GE(imageEvents.size(), 40u);
  for (unsigned workers : {1u, 2u, 4u}) {
    for (int k : {1, 17, 39}) {
      RecordingSink sink;
      sink.stopAfter = k;
      const ScanRecord stopped = Scan(workers, 333, sink);
      // An image of length 0 is numbered and told, but leaves no file.
      const auto empty =
          std::count_if(imageEvents.begin(), imageEvents.begin() + k,
                        [](const std::string& e) { return e.ends_with(" length 0"); });
      ASSERT_EQ(stopped.files.size(), static_cast<size_t>(k - empty)) << workers << " workers";
      for (const auto& [name, bytes] : stopped.files) EXPECT_EQ(bytes, reference.files.at(name));
      // The k-th image ends where the scan stopped.
      const std::string& last = imageEvents[k - 1];
      const std::string source =
          last.substr(last.find(" from ") + 6, last.find(" at ") - last.find(" from ") - 6);
      const uint64_t at = std::stoull(last.substr(last.find(" at ") + 4));
      const uint64_t length = std::stoull(last.substr(last.find(" length ") + 8));
      EXPECT_TRUE(stats.stoppedInFile);
      EXPECT_EQ(stats.stoppedAt.str(), source);
      EXPECT_EQ(stats.stoppedOffset, at + std::max<uint64_t>(length, 1));
    }
  }
}

// Keeping GIFs out changes no step of the walk: the images written are the others, in the
// same order, numbered without gaps.
TEST_F(ScanPipelineTest, ImagesKeptOutAreSteppedOverAndTakeNoNumber) {
  RecordingSink whole;
  const ScanRecord reference = Scan(1, uint64_t{1} << 30, whole);
  std::vector<Bytes> expected;
  for (const auto& [name, bytes] : reference.files) {
    if (name.find(".gif") == std::string::npos) expected.push_back(bytes);
  }
  ASSERT_LT(expected.size(), reference.files.size());
  for (unsigned workers : {1u, 3u}) {
    RecordingSink sink;
    // Kept out too: the bitmap of length 0, numbered but never a file.
    sink.keep = [](const FoundImage& image) { return image.kind != IMAGE_GIF && image.length > 0; };
    const ScanRecord filtered = Scan(workers, 500, sink);
    std::vector<Bytes> got;
    int number = 0;
    for (const auto& [name, bytes] : filtered.files) {
      char expectedStem[32];
      std::snprintf(expectedStem, sizeof expectedStem, "image_%03d.", number++);
      EXPECT_EQ(name.rfind(expectedStem, 0), 0u) << name;
      got.push_back(bytes);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(ledger->count(IMAGE_GIF), 0);
  }
}

// A sink that watches the output folder: which files wait there under a temporary name when an
// image is asked about, whether the file then named is one of them, and (when planting) another
// program taking names the run is about to use.
struct WatchingSink : RecordingSink {
  void OutputReady(const OutputFolder& images) override { folder = images.fd(); }
  bool ShouldWrite(const CString& source, const FoundImage& image,
                   const InputView& bytes) override {
    waiting.clear();
    for (const std::string& name : ListDir("/proc/self/fd/" + std::to_string(folder))) {
      struct stat st {};
      if (name.starts_with(".picsifter-") && ::fstatat(folder, name.c_str(), &st, 0) == 0) {
        waiting.insert(st.st_ino);
      }
    }
    return RecordingSink::ShouldWrite(source, image, bytes);
  }
  void ImageWritten(const CString& source, const FoundImage& image, const InputView& bytes,
                    const CString& name) override {
    RecordingSink::ImageWritten(source, image, bytes, name);
    struct stat st {};
    if (image.length > 0 && ::fstatat(folder, name.c_str(), &st, 0) == 0) {
      ++named;
      namedFromWaiting += waiting.count(st.st_ino) > 0 ? 1 : 0;
    }
    if (!plant) return;
    // Two numbers on, every kind's name taken: the image that comes to it takes the next one.
    const int number = std::stoi(name.str().substr(6));
    for (const char* ext : {"bmp", "png", "gif", "jpg"}) {
      char taken[32];
      std::snprintf(taken, sizeof taken, "image_%03d.%s", number + 2, ext);
      const int fd = ::openat(folder, taken, O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) ::close(fd);
    }
  }
  int folder = -1;
  bool plant = false;
  std::set<ino_t> waiting;
  int named = 0;
  int namedFromWaiting = 0;
};

// With workers, a folder scan's images are written ahead of their turn: the commit only names
// the file a worker wrote (nothing is left of those it did not take), while one thread writes
// each as it comes.
TEST_F(ScanPipelineTest, WorkersWriteImagesAheadAndTheCommitOnlyNamesThem) {
  WatchingSink one;
  const ScanRecord reference = Scan(1, uint64_t{1} << 30, one);
  EXPECT_GE(one.named, 40);
  EXPECT_EQ(one.namedFromWaiting, 0);
  WatchingSink two;
  EXPECT_EQ(Scan(2, uint64_t{1} << 20, two), reference);
  EXPECT_EQ(two.named, one.named);
  // The files the workers had not finished when their image's turn came are written there.
  EXPECT_GE(two.namedFromWaiting, two.named * 3 / 4);
}

// A name another program takes while the scan runs is passed over at every number of workers as
// on one thread: the numbers are taken in walk order where the files are named.
TEST_F(ScanPipelineTest, ANameTakenMidRunIsPassedOverAsOnOneThread) {
  WatchingSink one;
  one.plant = true;
  const ScanRecord reference = Scan(1, uint64_t{1} << 30, one);
  // Some image came to a taken name and went on to the next number.
  const auto planted = std::count_if(reference.files.begin(), reference.files.end(),
                                     [](const auto& file) { return file.second.empty(); });
  ASSERT_GT(planted, 0);
  ASSERT_LT(static_cast<size_t>(planted), reference.files.size() - 30);
  for (const PipelineCase& c :
       {PipelineCase{"two", 2, uint64_t{1} << 20}, PipelineCase{"four", 4, 64}}) {
    WatchingSink many;
    many.plant = true;
    EXPECT_EQ(Scan(c.workers, c.shardSize, many), reference) << c.name;
    EXPECT_GT(many.namedFromWaiting, 0) << c.name;
  }
}

// The digests a run records are those of the bytes, wherever they were taken: a source's on a
// worker beside its walk, an image's from its source's when it is the whole file, or a pass of
// its own; and a run at any number of workers records the same.
TEST_F(ScanPipelineTest, RecordedDigestsAreThoseOfTheBytesAtAnyWorkers) {
  Put("whole.png", MakePng());
  Put("a/whole.jpg", Encode(Recipe(16, 16)));
  Put("c/whole.gif", MakeGif(60));
  constexpr unsigned digests = kDigestMd5 | kDigestSha256;
  const auto digestsOf = [](const Bytes& b) {
    std::string md5, sha1, sha256;
    EXPECT_TRUE(DigestBytes(digests, InputView::Memory(b.data(), b.size()), md5, sha1, sha256));
    return std::make_pair(md5, sha256);
  };
  const std::regex imageLine(
      R"re("source":"([^"]*)","offset":(\d+),"length":(\d+).*"md5":"([0-9a-f]+)","sha256":"([0-9a-f]+)","file":"([^"]*)")re");
  std::set<std::string> firstLines;
  for (const PipelineCase& c :
       {PipelineCase{"one", 1, uint64_t{1} << 30}, PipelineCase{"two", 2, uint64_t{1} << 20},
        PipelineCase{"three", 3, 64}}) {
    SCOPED_TRACE(c.name);
    TempDir base;
    RecordSettings settings;
    settings.json = true;
    settings.digests = digests;
    std::string lines;
    RunRecord record(
        settings, [&lines](const std::string& l) { lines += l; },
        [](const std::string& w) { ADD_FAILURE() << w; });
    NullStatusSink display;
    RecordedSink sink(record, display);
    std::unique_ptr<WorkerPool> pool;
    if (c.workers > 1) pool = std::make_unique<WorkerPool>(c.workers);
    RunLedger runLedger;
    FolderScan scan(sink, CString(base.path()), runLedger);
    scan.SetCarveOptions({pool.get(), c.shardSize});
    ASSERT_EQ(scan.Run(CString(tree)), FolderScanResult::kDone);
    ASSERT_TRUE(record.Finish(""));

    // Each image's digests are its file's, and its file is its source's bytes.
    std::set<std::string> seen;
    int wholeFiles = 0;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, imageLine)) << line;
      const Bytes source = ReadFileBytes(m[1].str());
      const uint64_t offset = std::stoull(m[2].str());
      const uint64_t length = std::stoull(m[3].str());
      ASSERT_LE(offset + length, source.size());
      const Bytes image(source.begin() + static_cast<ptrdiff_t>(offset),
                        source.begin() + static_cast<ptrdiff_t>(offset + length));
      EXPECT_EQ(ReadFileBytes(m[6].str()), image) << line;
      EXPECT_EQ(digestsOf(image), std::make_pair(m[4].str(), m[5].str())) << line;
      wholeFiles += offset == 0 && length == source.size();
      std::string same = line;
      same.replace(same.find(base.path()), base.path().size(), "BASE");
      seen.insert(same);
    }
    EXPECT_GE(wholeFiles, 3);
    EXPECT_GE(seen.size(), 40u);
    if (firstLines.empty()) firstLines = seen;
    EXPECT_EQ(seen, firstLines);

    // Each source carved is in the report with the digests of all its bytes.
    const Bytes reportBytes = ReadFileBytes(record.reportPath());
    const std::string report(reportBytes.begin(), reportBytes.end());
    int sources = 0;
    for (size_t at = report.find("<fileobject>"); at != std::string::npos;) {
      const size_t end = report.find("</fileobject>", at);
      const std::string object = report.substr(at, end - at);
      at = report.find("<fileobject>", end);
      const size_t name = object.find("<filename>") + 10;
      const std::string path = object.substr(name, object.find("</filename>") - name);
      if (!path.starts_with(tree) || object.find("<filesize>") == std::string::npos) continue;
      const auto [md5, sha256] = digestsOf(ReadFileBytes(path));
      EXPECT_NE(object.find("<hashdigest type=\"md5\">" + md5 + "<"), std::string::npos) << path;
      EXPECT_NE(object.find("<hashdigest type=\"sha256\">" + sha256 + "<"), std::string::npos)
          << path;
      ++sources;
    }
    EXPECT_GE(sources, 40);
  }
}

}  // namespace
