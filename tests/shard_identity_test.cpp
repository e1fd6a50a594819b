// Parallel carving never changes a result: shards joined give exactly the one-thread walk, and
// the engine writes the names, bytes, counts and reports of that walk at any number of workers,
// any shard size, and with the data shifted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "base/afx/mapped_file.h"
#include "carve/carve_buffer.h"
#include "carve/decode_budget.h"
#include "carve/run_ledger.h"
#include "carve/worker_pool.h"
#include "output/output_folder.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/gif_fixtures.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_fixture.h"
#include "tests/support/walk_reference.h"

namespace {

// A bitmap declaring a file size of 0: accepted with length 0.
Bytes ZeroLengthBmp() {
  Bytes bmp = MakeBmp(2, 2, 24);
  PutLe32(bmp, 2, 0);
  return bmp;
}

// An image-rich buffer: a photo with an EXIF thumbnail (an image nested in another), PNGs (one
// holding a bitmap inside), GIFs, bitmaps (one of length 0 right behind another image), a
// progressive JPEG, junk between, and a JPEG cut off at the end.
const Bytes& Mixed() {
  static const Bytes data = [] {
    JpegRecipe exif = Recipe(64, 48);
    exif.jfif = false;
    exif.app1 = MakeExifPayload(Encode(Recipe(16, 16)));
    JpegRecipe progressive = Recipe(40, 24);
    progressive.progressive = true;
    const Bytes cutOff = Encode(Recipe(48, 48));
    return Concat({Junk(37), Encode(exif), Junk(11), MakePng(), MakeBmp(5, 4, 24), ZeroLengthBmp(),
                   Junk(5), MakeGif(300),
                   MakePngOfSize(6000, Concat({Bytes{'B'}, MakeBmp(3, 3, 24)})),
                   Encode(progressive), Junk(129), MakeBmp(9, 2, 8), MakeGif(40), Junk(3),
                   Head(cutOff, cutOff.size() / 2)});
  }();
  return data;
}

bool PngAtOddOffsetFails(const FoundImage& image) {
  return image.offset % 2 == 1;
}

std::vector<uint64_t> EveryNth(uint64_t size, uint64_t step, uint64_t first) {
  std::vector<uint64_t> cuts;
  for (uint64_t at = first; at < size; at += step) cuts.push_back(at);
  return cuts;
}

TEST(ShardJoin, EqualsTheOneThreadWalkAtAnyCutPoints) {
  const Bytes& data = Mixed();
  for (const WriteFails& fails : {WriteFails{}, WriteFails{PngAtOddOffsetFails},
                                  WriteFails{[](const FoundImage&) { return true; }}}) {
    const auto reference = ReferenceWalk(data.data(), data.size(), fails);
    ASSERT_GE(reference.size(), 8u);
    // Cuts at regular steps, and right inside and around every image of the reference.
    std::vector<std::vector<uint64_t>> cutSets;
    for (uint64_t step : {1u, 7u, 64u, 333u, 1000u, 4096u}) {
      cutSets.push_back(EveryNth(data.size(), step, step));
    }
    std::vector<uint64_t> aroundImages;
    for (const FoundImage& image : reference) {
      for (uint64_t at : {image.offset, image.offset + 1, image.offset + image.length / 2,
                          image.offset + image.length - 1, image.offset + image.length}) {
        aroundImages.push_back(at);
      }
    }
    cutSets.push_back(aroundImages);
    for (const auto& cuts : cutSets) {
      EXPECT_EQ(JoinedWalk(data.data(), data.size(), cuts, fails), reference)
          << cuts.size() << " cuts";
    }
  }
}

// Under the complete rules too, bitmaps of every kind among them: run-length ones whose end is
// walked, JPEG pixel data, bitmaps declaring no size, and the images inside them that a shard's
// walk finds but the one-thread walk steps over.
TEST(ShardJoin, EqualsTheOneThreadWalkUnderTheCompleteRules) {
  Bytes data = Mixed();
  const BmpShape shapes[] = {
      {.headerSize = 40, .bits = 8, .compression = kBiRle8, .width = 40, .declareSize = false},
      {.headerSize = 124, .bits = 24, .profileBytes = 300},
      {.headerSize = 40, .bits = 0, .compression = kBiJpeg, .width = 32, .height = 16},
      {.headerSize = 12, .bits = 4, .width = 30, .height = 20},
      {.headerSize = 108, .bits = 16, .compression = kBiBitFields, .declareSize = false}};
  std::vector<FoundImage> bitmaps;
  for (const BmpShape& shape : shapes) {
    const Bytes bmp = MakeBmpOf(shape);
    data = Concat({data, Junk(13)});
    bitmaps.push_back({data.size(), bmp.size(), IMAGE_BMP, shape.width, shape.height});
    data = Concat({data, bmp});
  }
  const auto reference = ReferenceWalk(data.data(), data.size(), {}, RuleSet::kComplete);
  for (const FoundImage& bmp : bitmaps) {
    EXPECT_NE(std::find(reference.begin(), reference.end(), bmp), reference.end()) << bmp.offset;
  }
  for (uint64_t step : {1u, 7u, 64u, 333u}) {
    EXPECT_EQ(JoinedWalk(data.data(), data.size(), EveryNth(data.size(), step, step), {},
                         RuleSet::kComplete),
              reference)
        << step;
  }
}

// TIFF, its raws, HEIC and AVIF between random bytes at odd offsets, with the images they hold
// (a JPEG page, thumbnails) and broken copies: every cut gives the one-thread walk, which finds
// each whole file once, as its own kind, and nothing inside.
TEST(ShardJoin, EqualsTheOneThreadWalkWithTheAddedKinds) {
  const std::string corpus = std::string(PICSIFTER_SOURCE_DIR) + "/fuzz/corpus/fuzz_measure_heif/";
  const TiffFixture tiff = MakeTiff({.jpegPage = true});
  const TiffFixture dng = MakeTiff({.bigEndian = true, .dng = true, .jpegPage = true});
  const struct {
    Bytes bytes;
    ImageKind kind;
  } images[] = {{tiff.bytes, IMAGE_TIFF},
                {dng.bytes, IMAGE_DNG},
                {MakeTiff({.cr2 = true}).bytes, IMAGE_CR2},
                {ReadFileBytes(corpus + "thumbnail.heic"), IMAGE_HEIC},
                {ReadFileBytes(corpus + "alpha.avif"), IMAGE_AVIF}};
  std::mt19937 rng(11);
  const auto random = [&](size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
  };
  Bytes data = random(101);
  std::vector<FoundImage> expected;
  for (const auto& image : images) {
    ASSERT_GT(image.bytes.size(), 100u);
    data = Concat({data, Head(image.bytes, image.bytes.size() / 2), random(33)});  // broken
    expected.push_back({data.size(), image.bytes.size(), image.kind, 0, 0});
    data = Concat({data, image.bytes, random(7 + 2 * expected.size())});
  }
  const auto reference = ReferenceWalk(data.data(), data.size(), {}, RuleSet::kComplete);
  std::vector<FoundImage> added;
  for (FoundImage found : reference) {
    found.width = found.height = 0;
    if (found.kind != IMAGE_JPEG) added.push_back(found);
  }
  EXPECT_EQ(added, expected);
  for (uint64_t step : {1u, 5u, 64u, 333u}) {
    EXPECT_EQ(JoinedWalk(data.data(), data.size(), EveryNth(data.size(), step, step), {},
                         RuleSet::kComplete),
              reference)
        << step;
  }
}

// Random bytes with image signatures and whole images sprinkled in, cut at random points.
TEST(ShardJoin, EqualsTheOneThreadWalkOnRandomData) {
  std::mt19937 rng(7);
  // Images right behind a lead byte that starts no image, and such runs inside PNGs (which a
  // failed write makes the walk enter).
  const Bytes nest = Concat(
      {Bytes{'G'}, MakeBmp(2, 2, 24), Bytes{0xFF}, Encode(Recipe(8, 8)), Bytes{'B'}, MakeGif(10)});
  const std::vector<Bytes> pieces = {MakeBmp(2, 2, 24),
                                     MakePng(),
                                     MakeGif(20),
                                     Encode(Recipe(8, 8)),
                                     Bytes{'B', 'M'},
                                     Bytes{0xFF, 0xD8, 0xFF},
                                     Bytes{'G', 'I', 'F', '8'},
                                     nest,
                                     MakePngOfSize(nest.size() + 200, nest)};
  for (int round = 0; round < 60; ++round) {
    Bytes data;
    while (data.size() < 4000) {
      if (rng() % 3 == 0) {
        const Bytes& piece = pieces[rng() % pieces.size()];
        data.insert(data.end(), piece.begin(), piece.end());
      } else {
        data.push_back(static_cast<uint8_t>(rng()));
      }
    }
    std::vector<uint64_t> cuts;
    for (auto n = rng() % 12; n > 0; --n) cuts.push_back(rng() % data.size());
    const WriteFails fails = round % 2 ? WriteFails{PngAtOddOffsetFails} : WriteFails{};
    std::vector<RefusedCandidate> joined, reference;
    EXPECT_EQ(JoinedWalk(data.data(), data.size(), cuts, fails, RuleSet::kDialog, &joined),
              ReferenceWalk(data.data(), data.size(), fails, RuleSet::kDialog, &reference))
        << "round " << round;
    // The candidates refused too: each once, in walk order, at any cut points.
    EXPECT_EQ(joined, reference) << "round " << round;
  }
}

// The refusals of the one-thread walk at any cut points, also where a shard holds more
// candidates than a walk keeps refusals of (it stops there and the join walks on alone), with
// images among them, and where they all have sound headers.
TEST(ShardJoin, RefusesTheOneThreadWalksCandidatesAtAnyCutPoints) {
  // "BM" over and over: a bitmap candidate at every other byte, each refused by its header.
  Bytes dense;
  for (size_t i = 0; dense.size() < 2 * kMaxWalkRefusals + 5000; ++i) {
    dense.push_back('B');
    dense.push_back('M');
    if (i % 20000 == 7) dense = Concat({dense, MakePng(), MakeBmp(3, 2, 24)});
  }
  // A PNG whose data fails, then one whole: sound headers, one refused.
  const Bytes png = MakePng();
  Bytes sound = Concat({Junk(50), Head(png, 40), Junk(9), png, Junk(30)});
  for (const Bytes* data : {&dense, &sound}) {
    std::vector<RefusedCandidate> reference;
    const auto images =
        ReferenceWalk(data->data(), data->size(), {}, RuleSet::kComplete, &reference);
    ASSERT_FALSE(reference.empty());
    for (uint64_t step : {uint64_t{7}, uint64_t{4096}, uint64_t{100000}, data->size()}) {
      std::vector<RefusedCandidate> joined;
      EXPECT_EQ(JoinedWalk(data->data(), data->size(), EveryNth(data->size(), step, step), {},
                           RuleSet::kComplete, &joined),
                images)
          << step;
      EXPECT_EQ(joined, reference) << step;
    }
  }
  // One walk over the dense candidates keeps its bound, and says it left the rest undecided.
  const WalkResult walk = WalkShard(InputView::Memory(dense.data(), dense.size()), 0, dense.size(),
                                    false, RuleSet::kComplete);
  EXPECT_EQ(walk.refusals.size(), kMaxWalkRefusals);
  EXPECT_TRUE(walk.stopped);
  EXPECT_LT(walk.exit, dense.size());
  std::vector<RefusedCandidate> refused;
  ReferenceWalk(sound.data(), sound.size(), {}, RuleSet::kComplete, &refused);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].offset, 50u);
  EXPECT_EQ(refused[0].kind, IMAGE_PNG);
  EXPECT_TRUE(HeaderWasSound(refused[0].reason)) << RefusalText(refused[0].reason);
}

// Over a mapped file the walks search copies of its bytes and decide what a candidate's first
// bytes decide there: the same images as the one-thread walk through the bytes themselves, with
// candidates (bitmap headers, sound and broken; JPEG leads with and without SOI; every other
// signature) so dense that the copied blocks end inside many of them, and a file's last bytes.
TEST(ShardJoin, EqualsTheOneThreadWalkOverAMappedFile) {
  std::mt19937 rng(23);
  const Bytes bmp = MakeBmp(3, 2, 24);
  Bytes broken = bmp;
  PutLe16(broken, 28, 7);  // bit count
  const std::vector<Bytes> pieces = {bmp,
                                     broken,
                                     Head(bmp, 40),
                                     MakeBmp(2, 1, 8),
                                     Bytes{'B', 'M'},
                                     Bytes{0xFF, 0x12, 0x34, 0xE0},
                                     Bytes{0xFF, 0xD8, 0xFF},
                                     Encode(Recipe(8, 8)),
                                     MakePng(),
                                     MakeGif(12)};
  Bytes data;
  while (data.size() < (size_t{3} << 20)) {
    if (rng() % 40 == 0) {
      const Bytes& piece = pieces[rng() % pieces.size()];
      data.insert(data.end(), piece.begin(), piece.end());
    } else {
      data.push_back(static_cast<uint8_t>(rng()));
    }
  }
  // Leads in the last bytes, whose heads run to the file's end.
  data = Concat({data, Bytes{'B', 'M', 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{'B', 'M'}});
  TempDir dir;
  const std::string path = dir / "mapped";
  WriteFileBytes(path, data);
  MappedFile file;
  ASSERT_TRUE(file.Open(path.c_str(), nullptr));
  const auto reference = ReferenceWalk(data.data(), data.size());
  ASSERT_GE(reference.size(), 500u);
  EXPECT_EQ(JoinedWalk(file.data(), file.size(), {}), reference);
  for (const uint64_t step : {uint64_t{4096}, uint64_t{65537}, uint64_t{1} << 20}) {
    EXPECT_EQ(JoinedWalk(file.data(), file.size(), EveryNth(data.size(), step, step)), reference)
        << step;
  }
}

// Everything a run leaves: the files by name, the counts, the next number, the failures.
struct RunOutcome {
  std::map<std::string, Bytes> files;
  int32_t counts[4] = {};
  int32_t next = 0;
  std::vector<std::string> failures;
  friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

struct Failures : CarveObserver {
  void ImageNotWritten(const CString& name, const std::string& reason) override {
    list.push_back(name.str() + ": " + reason);
  }
  std::vector<std::string> list;
};

RunOutcome CarveAndCollect(const Bytes& data, WorkerPool* pool, uint64_t shardSize,
                           uint64_t sizeLimit) {
  RunLedger ledger;
  TempDir dir;
  OutputFolder folder;
  EXPECT_TRUE(folder.Open(CString(dir.path()), nullptr));
  Failures failures;
  {
    FileSizeLimit limit(sizeLimit);
    CarveBuffer(data.data(), data.size(), folder, ledger, &failures, {pool, shardSize});
  }
  RunOutcome out;
  for (const std::string& name : ListDir(dir.path())) out.files[name] = ReadFileBytes(dir / name);
  out.counts[0] = ledger.count(IMAGE_BMP);
  out.counts[1] = ledger.count(IMAGE_JPEG);
  out.counts[2] = ledger.count(IMAGE_PNG);
  out.counts[3] = ledger.count(IMAGE_GIF);
  out.next = ledger.nextNumber();
  out.failures = failures.list;
  return out;
}

// What the reference walk says a run over data leaves.
RunOutcome ReferenceOutcome(const Bytes& data, uint64_t sizeLimit) {
  RunOutcome out;
  for (const ReferenceStep& step : ReferenceRun(data.data(), data.size(), sizeLimit, out.next)) {
    const FoundImage& image = step.image;
    if (step.written) {
      out.files[step.name] =
          Bytes(data.begin() + static_cast<ptrdiff_t>(image.offset),
                data.begin() + static_cast<ptrdiff_t>(image.offset + image.length));
    }
    if (step.written || image.length == 0) {
      ++out.counts[image.kind == IMAGE_BMP ? 0 : image.kind == IMAGE_JPEG ? 1 : image.kind];
    } else {
      out.failures.push_back(step.name + ": " + std::strerror(EFBIG));
    }
  }
  return out;
}

struct EngineCase {
  const char* name;
  unsigned workers;
  uint64_t shardSize;
  size_t shift;        // junk bytes in front
  uint64_t sizeLimit;  // files larger fail to write (the PNG with a bitmap inside)
  // The decode memory budget (0: as it is): 1 byte refuses every decode to the shards' walks,
  // so the join decides each JPEG alone; a few megabytes make the decodes wait for each other.
  uint64_t decodeBudget = 0;
};

void PrintTo(const EngineCase& c, std::ostream* os) {
  *os << c.name;
}

// The shared decode budget at capacity (every decode counted) for the test's length.
class BudgetForTest {
 public:
  explicit BudgetForTest(uint64_t capacity)
      : m_capacity(SharedDecodeBudget().capacity()), m_active(capacity > 0) {
    if (m_active) SharedDecodeBudget().Resize(capacity, 0);
  }
  ~BudgetForTest() {
    if (m_active) SharedDecodeBudget().Resize(m_capacity, uint64_t{16} << 20);
  }

 private:
  uint64_t m_capacity;
  bool m_active;
};

class EngineIdentityTest : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineIdentityTest, SameFilesAsTheOneThreadWalk) {
  const EngineCase& c = GetParam();
  const Bytes data = Concat({Junk(c.shift, 5), Mixed()});
  const RunOutcome reference = ReferenceOutcome(data, c.sizeLimit);
  ASSERT_GE(reference.files.size(), 8u);
  std::unique_ptr<WorkerPool> pool;
  if (c.workers > 0) pool = std::make_unique<WorkerPool>(c.workers);
  const BudgetForTest budget(c.decodeBudget);
  EXPECT_EQ(CarveAndCollect(data, pool.get(), c.shardSize, c.sizeLimit), reference);
  EXPECT_EQ(SharedDecodeBudget().taken(), 0u);
}

constexpr uint64_t kNoLimit = uint64_t{1} << 40;

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineIdentityTest,
    ::testing::Values(EngineCase{"NoPool", 0, 4096, 0, kNoLimit},
                      EngineCase{"NoPoolPngWriteFails", 0, 4096, 0, 5000},
                      EngineCase{"OneWorker", 1, 4096, 0, kNoLimit},
                      EngineCase{"FourWorkersTinyShards", 4, 64, 0, kNoLimit},
                      EngineCase{"FourWorkersOddShards", 4, 1001, 0, kNoLimit},
                      EngineCase{"TwoWorkersShifted65", 2, 777, 65, kNoLimit},
                      EngineCase{"PngWriteFails", 4, 97, 0, 5000},
                      EngineCase{"PngWriteFailsShifted", 3, 500, 65, 5000},
                      EngineCase{"OneShard", 4, uint64_t{1} << 30, 0, kNoLimit},
                      EngineCase{"NoDecodeBesideAnother", 4, 300, 0, kNoLimit, 1},
                      EngineCase{"DecodesWaitForMemory", 4, 500, 0, 5000, uint64_t{3} << 20}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
