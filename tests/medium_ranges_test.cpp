// Carving only some runs of a medium: the ranges an examiner gives (lists, mmls and blkls -l
// listings), the unallocated space sleuthkit reads, and the walk that keeps to the runs while
// telling the medium's offsets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "base/evidence/range_list.h"
#include "base/evidence/unallocated.h"
#include "carve/carve_buffer.h"
#include "carve/run_ledger.h"
#include "carve/worker_pool.h"
#include "output/output_folder.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"
#include "tests/support/walk_reference.h"

namespace {

using Runs = std::vector<ByteRun>;

struct ParseCase {
  const char* name;
  bool file;  // as a ranges file (lines, listings) rather than the command line's list
  uint64_t unit;
  uint64_t offset;
  const char* text;
  Runs runs;          // when it parses
  const char* error;  // when it does not: a part of the reason
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr char kMmls[] =
    "DOS Partition Table\n"
    "Offset Sector: 0\n"
    "Units are in 512-byte sectors\n"
    "\n"
    "      Slot      Start        End          Length       Description\n"
    "000:  Meta      0000000000   0000000000   0000000001   Primary Table (#0)\n"
    "001:  -------   0000000000   0000002047   0000002048   Unallocated\n"
    "003:  -------   0000010240   0000012287   0000002048   Unallocated\n";

constexpr char kBlkls[] =
    "class|host|image|first_time|unit\n"
    "blkls|vm||1797244940|Fragment\n"
    "addr|alloc\n"
    "1127|f\n"
    "1128|f\n"
    "1130|f\n";

const ParseCase kParseCases[] = {
    {"One", false, 1, 0, "0-99", {{0, 100}}, nullptr},
    {"TouchingJoin", false, 1, 0, "0-99,100-199", {{0, 200}}, nullptr},
    {"GapKept", false, 1, 0, "0-99,101-199", {{0, 100}, {101, 99}}, nullptr},
    {"OverlapJoins", false, 1, 0, "0-99,50-149", {{0, 150}}, nullptr},
    {"AnyOrder", false, 1, 0, "100-199, 0-49", {{0, 50}, {100, 100}}, nullptr},
    {"AnyOrderTouchingJoin", false, 1, 0, "100-199,0-99", {{0, 200}}, nullptr},
    {"BlanksAround", false, 1, 0, " 10-19 , 30-39 ", {{10, 10}, {30, 10}}, nullptr},
    {"Units", false, 512, 0, "1-2", {{512, 1024}}, nullptr},
    {"UnitsAndOffset", false, 512, 1000, "0-0", {{1000, 512}}, nullptr},
    {"Empty", false, 1, 0, "", {}, "is no range"},
    {"EndBeforeStart", false, 1, 0, "5-2", {}, "ends before it starts"},
    {"NotNumbers", false, 1, 0, "a-b", {}, "'a-b' is no range"},
    {"NoEnd", false, 1, 0, "1-", {}, "is no range"},
    {"TrailingComma", false, 1, 0, "1-2,", {}, "is no range"},
    {"OtherSeparator", false, 1, 0, "1-2;3-4", {}, "is no range"},
    {"Negative", false, 1, 0, "-5-9", {}, "is no range"},
    {"PastTwoTo64", false, 512, 0, "0-36028797018963968", {}, "beyond 2^64"},
    {"NumberTooLong", false, 1, 0, "0-99999999999999999999", {}, "is no range"},
    {"FileLines",
     true,
     1,
     0,
     "# free space\n0-9 20-29,\n\n40-49\n",
     {{0, 10}, {20, 10}, {40, 10}},
     nullptr},
    {"Mmls", true, 1, 0, kMmls, {{0, 2048 * 512}, {10240 * 512, 2048 * 512}}, nullptr},
    {"MmlsRowsAloneTakeTheUnit",
     true,
     512,
     0,
     "001:  -------   0000000000   0000002047   0000002048   Unallocated\n",
     {{0, 2048 * 512}},
     nullptr},
    {"BlklsBlocks",
     true,
     1024,
     1048576,
     kBlkls,
     {{1048576 + 1127 * 1024, 2048}, {1048576 + 1130 * 1024, 1024}},
     nullptr},
    {"MmlsLengthDisagrees",
     true,
     1,
     0,
     "002:  000:000   0000002048   0000010239   0000000005   Linux\n",
     {},
     "line 1: "},
    {"NoUnit", true, 1, 0, "Units are in 0-byte sectors\n0-1\n", {}, "no unit"},
    {"OnlyHeadings", true, 1, 0, "DOS Partition Table\naddr|alloc\n", {}, "holds no range"},
    {"BadLineNumbered", true, 1, 0, "0-9\n10-19\nfree\n", {}, "line 3: 'free' is no range"},
};

class RangeListParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RangeListParse, RunsOrTheReason) {
  const ParseCase& c = GetParam();
  RangeList list(c.unit, c.offset);
  std::string error;
  bool ok = false;
  if (c.file) {
    std::istringstream in(c.text);
    ok = list.ParseFile(in, "ranges.txt", &error);
  } else {
    ok = list.ParseList(c.text, &error);
  }
  if (c.error == nullptr) {
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(list.Runs(), c.runs);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RangeListParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(RangeListParse, ALineTooLongIsRefused) {
  RangeList list;
  std::istringstream in("0-1\n" + std::string(RangeList::kMaxLine + 1, ' ') + "\n");
  std::string error;
  EXPECT_FALSE(list.ParseFile(in, "r", &error));
  EXPECT_NE(error.find("line 2 is longer"), std::string::npos) << error;
}

TEST(RangeListParse, ScatteredRangesAreBoundedJoinedOnesAreNot) {
  // Every other byte: as many runs as ranges, refused past the bound.
  RangeList scattered;
  std::string error;
  bool ok = true;
  for (uint64_t i = 0; ok && i <= 2 * RangeList::kMaxRuns + 2; ++i) {
    ok = scattered.ParseLine(std::to_string(2 * i) + "-" + std::to_string(2 * i), &error);
  }
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("separate ranges"), std::string::npos) << error;
  // As many ranges, each touching the one before (blkls -l of a free area): one run.
  RangeList joined;
  for (uint64_t i = 0; i <= 2 * RangeList::kMaxRuns + 2; ++i) {
    ASSERT_TRUE(joined.ParseLine(std::to_string(i) + "|f", &error)) << error;
  }
  EXPECT_EQ(joined.Runs(), (Runs{{0, 2 * RangeList::kMaxRuns + 3}}));
}

TEST(ListedRuns, CutAtTheMediumsEnd) {
  const Runs runs = {{0, 10}, {95, 10}, {200, 5}};
  ListedRuns listed(runs, 100);
  Runs given;
  ByteRun run;
  while (listed.Next(run)) given.push_back(run);
  EXPECT_EQ(given, (Runs{{0, 10}, {95, 5}}));
  EXPECT_EQ(listed.bytesPastEnd(), 10u);
}

// What an observer is told: the images at their offsets, under their names.
struct Told : CarveObserver {
  void ImageNotWritten(const CString& name, const std::string& reason) override {
    ADD_FAILURE() << name.str() << ": " << reason;
  }
  void ImageWritten(const FoundImage& image, const InputView&, const CString& name) override {
    images.push_back(image);
    names.push_back(name.str());
  }
  void CandidateRefused(const RefusedCandidate& candidate) override {
    refused.push_back(candidate);
  }
  std::vector<FoundImage> images;
  std::vector<std::string> names;
  std::vector<RefusedCandidate> refused;
};

// Three PNGs with junk between; the runs keep the first whole across a join, cut the second at
// a gap, and keep the third whole past the gap.
struct RunsSample {
  Bytes data;
  std::vector<FoundImage> whole;  // the images of a walk over all of data
};

RunsSample MakeRunsSample() {
  RunsSample s;
  s.data = Concat({Junk(300, 3), MakePngOfSize(2000), Junk(200, 4), MakePngOfSize(3000),
                   Junk(250, 5), MakePngOfSize(1500), Junk(100, 6)});
  s.whole = ReferenceWalk(s.data.data(), s.data.size());
  return s;
}

struct Carved {
  std::vector<FoundImage> images;
  std::vector<Bytes> files;
  std::vector<RefusedCandidate> refused;
  uint64_t walked = 0;
};

Carved CarveListed(const Bytes& data, const Runs& runs, WorkerPool* pool, uint64_t shardSize) {
  TempDir dir;
  OutputFolder folder;
  EXPECT_TRUE(folder.Open(CString(dir.path()), nullptr));
  RunLedger ledger;
  Told told;
  ListedRuns listed(runs, data.size());
  Carved out;
  CarveOptions options;
  options.pool = pool;
  options.shardSize = shardSize;
  const CarveOutcome outcome = CarveRuns(InputView::Memory(data.data(), data.size()), listed,
                                         folder, ledger, &told, options, &out.walked);
  EXPECT_FALSE(outcome.stopped);
  out.images = told.images;
  out.refused = told.refused;
  for (const std::string& name : told.names) out.files.push_back(ReadFileBytes(dir / name));
  return out;
}

TEST(CarveRuns, ImagesKeepToTheirRunAndAreToldAtTheMediumsOffsets) {
  const RunsSample s = MakeRunsSample();
  ASSERT_EQ(s.whole.size(), 3u);
  const FoundImage& a = s.whole[0];
  const FoundImage& b = s.whole[1];
  const FoundImage& c = s.whole[2];
  // Touching ranges split a in two: joined, a is whole. b's middle is left out: b is not an
  // image in either run. c lies in a run of its own, far into the medium.
  RangeList list;
  std::string error;
  const uint64_t aMiddle = a.offset + a.length / 2;
  const uint64_t bMiddle = b.offset + b.length / 2;
  ASSERT_TRUE(list.ParseList("0-" + std::to_string(aMiddle - 1) + "," + std::to_string(aMiddle) +
                                 "-" + std::to_string(bMiddle) + "," + std::to_string(bMiddle + 2) +
                                 "-" + std::to_string(c.offset + c.length + 10),
                             &error))
      << error;
  ASSERT_EQ(list.Runs().size(), 2u);
  const Carved carved = CarveListed(s.data, list.Runs(), nullptr, 4096);
  ASSERT_EQ(carved.images, (std::vector<FoundImage>{a, c}));
  for (size_t i = 0; i < carved.images.size(); ++i) {
    const FoundImage& image = carved.images[i];
    EXPECT_EQ(carved.files[i],
              Bytes(s.data.begin() + static_cast<ptrdiff_t>(image.offset),
                    s.data.begin() + static_cast<ptrdiff_t>(image.offset + image.length)));
  }
  EXPECT_EQ(carved.walked, list.Runs()[0].length + list.Runs()[1].length);
}

// A candidate refused in a run that starts inside the medium is told at the medium's offset,
// as its images are, at any number of workers.
TEST(CarveRuns, RefusalsAreToldAtTheMediumsOffsets) {
  const Bytes png = MakePngOfSize(2000);
  const Bytes cut(png.begin(), png.begin() + 1200);  // no IEND: refused, its header sound
  const Bytes data = Concat({Junk(500, 7), cut, Junk(300, 8)});
  WorkerPool pool(2);
  for (WorkerPool* workers : {static_cast<WorkerPool*>(nullptr), &pool}) {
    const Carved carved = CarveListed(data, Runs{{400, data.size() - 400}}, workers, 4096);
    EXPECT_TRUE(carved.images.empty());
    std::vector<uint64_t> pngs;
    for (const RefusedCandidate& r : carved.refused) {
      if (r.kind == IMAGE_PNG) pngs.push_back(r.offset);
    }
    EXPECT_EQ(pngs, std::vector<uint64_t>{500});
  }
}

TEST(CarveRuns, SameImagesAtAnyWorkersAndShardSize) {
  const RunsSample s = MakeRunsSample();
  // Runs that cut through images and junk, a byte apart.
  Runs runs;
  for (uint64_t at = 0; at < s.data.size(); at += 2401) {
    runs.push_back({at, std::min<uint64_t>(2400, s.data.size() - at)});
  }
  // Each run walked on its own by the plain walk, at the medium's offsets.
  std::vector<FoundImage> expected;
  for (const ByteRun& run : runs) {
    for (FoundImage image : ReferenceWalk(s.data.data() + run.offset, run.length)) {
      image.offset += run.offset;
      expected.push_back(image);
    }
  }
  ASSERT_GE(expected.size(), 1u);
  ASSERT_LT(expected.size(), s.whole.size());
  const Carved one = CarveListed(s.data, runs, nullptr, 4096);
  EXPECT_EQ(one.images, expected);
  for (const unsigned workers : {1u, 4u}) {
    WorkerPool pool(workers);
    for (const uint64_t shard : {uint64_t{64}, uint64_t{333}, uint64_t{1} << 30}) {
      const Carved many = CarveListed(s.data, runs, &pool, shard);
      EXPECT_EQ(many.images, one.images) << workers << " workers, shards of " << shard;
      EXPECT_EQ(many.files, one.files) << workers << " workers, shards of " << shard;
    }
  }
}

// The free block ranges dumpe2fs lists ("Free blocks: 1127-2047, 3000"), in bytes.
Runs DumpedFreeRuns(const std::string& image, uint64_t blockSize) {
  const RunResult dump = RunShell("dumpe2fs " + Q(image) + " 2>/dev/null");
  Runs runs;
  std::istringstream lines(dump.out);
  std::string line;
  RangeList list(blockSize, 0);
  std::string error;
  bool any = false;
  while (std::getline(lines, line)) {
    const size_t at = line.find("  Free blocks: ");
    if (at == std::string::npos) continue;
    std::string items = line.substr(at + 15);
    if (items.empty()) continue;
    std::istringstream parts(items);
    std::string item;
    while (std::getline(parts, item, ',')) {
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      if (item.find('-') == std::string::npos) item += "-" + item;
      EXPECT_TRUE(list.ParseList(item, &error)) << error;
      any = true;
    }
  }
  return any ? list.Runs() : Runs{};
}

Runs AllRuns(ByteRuns& source) {
  Runs runs;
  ByteRun run;
  while (source.Next(run)) runs.push_back(run);
  return runs;
}

TEST(UnallocatedRuns, TheFreeBlocksOfAnExtFileSystemAWindowAtATime) {
  if (RunShell("command -v mkfs.ext4 >/dev/null && command -v dumpe2fs >/dev/null").status != 0) {
    GTEST_SKIP() << "e2fsprogs is not installed (scripts/setup.sh)";
  }
  TempDir dir;
  // Files written and some deleted leave the free space in several runs.
  ASSERT_EQ(::mkdir((dir / "in").c_str(), 0777), 0);
  for (int i = 0; i < 12; ++i) {
    WriteFileBytes(dir / ("in/f" + std::to_string(i)), Junk(3000 + 700 * i, i + 1));
  }
  const std::string image = dir / "ext4.img";
  ASSERT_EQ(RunShell("mkfs.ext4 -q -F -b 1024 -d " + Q(dir / "in") + " " + Q(image) +
                     " 4M >/dev/null 2>&1 && debugfs -w -R 'rm /f3' " + Q(image) +
                     " >/dev/null 2>&1 && debugfs -w -R 'rm /f7' " + Q(image) + " >/dev/null 2>&1")
                .status,
            0);
  const Bytes medium = ReadFileBytes(image);
  const Runs expected = DumpedFreeRuns(image, 1024);
  ASSERT_GE(expected.size(), 3u);
  for (const size_t window : {size_t{1}, size_t{2}, UnallocatedRuns::kWindow}) {
    UnallocatedRuns runs(InputView::Memory(medium.data(), medium.size()), window);
    std::string error;
    ASSERT_TRUE(runs.Open(&error)) << error;
    EXPECT_EQ(AllRuns(runs), expected) << "window " << window;
    EXPECT_EQ(runs.error(), "");
    EXPECT_TRUE(runs.notes().empty());
  }
  // Cut in the middle of a free run: the free blocks the medium still holds, and a note.
  const uint64_t cut = expected.back().offset + 3 * 1024;
  Runs held;
  for (const ByteRun& run : expected) {
    if (run.offset < cut) held.push_back({run.offset, std::min(run.end(), cut) - run.offset});
  }
  UnallocatedRuns truncated(InputView::Memory(medium.data(), cut));
  std::string error;
  ASSERT_TRUE(truncated.Open(&error)) << error;
  EXPECT_EQ(AllRuns(truncated), held);
  EXPECT_EQ(truncated.error(), "");
  ASSERT_EQ(truncated.notes().size(), 1u);
  EXPECT_NE(truncated.notes()[0].find("reaches past the medium's end"), std::string::npos);
}

TEST(UnallocatedRuns, NoFileSystemIsRefusedWithTheReason) {
  const Bytes junk = Junk(1 << 20, 9);
  UnallocatedRuns runs(InputView::Memory(junk.data(), junk.size()));
  std::string error;
  EXPECT_FALSE(runs.Open(&error));
  EXPECT_NE(error.find("neither a partition table nor a file system"), std::string::npos) << error;
  ByteRun run;
  EXPECT_FALSE(runs.Next(run));
}

}  // namespace
