// CarveBuffer throughput over data that holds no image: the cost of the walk itself.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "carve/carve_buffer.h"
#include "carve/detect.h"
#include "carve/run_ledger.h"
#include "output/output_folder.h"

namespace {

constexpr size_t kSize = 64u << 20;
const CString kNoFolder("/nonexistent-picsifter-bench/");

const std::vector<uint8_t>& RandomBytes() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kSize);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < d.size(); i += 8) {
      const uint64_t v = rng();
      for (size_t k = 0; k < 8; ++k) d[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return d;
  }();
  return data;
}

const std::vector<uint8_t>& TextBytes() {
  static const std::vector<uint8_t> data = [] {
    static const char kText[] =
        "Bitmap Graphics and GIF images: Georgia's Big Museum of Grand Illustrations holds "
        "thousands of pictures. By the way, BMP and GIFs are both old formats; Get Images "
        "Fast is a Good Idea. ";
    std::vector<uint8_t> d(kSize);
    for (size_t i = 0; i < d.size(); ++i)
      d[i] = static_cast<uint8_t>(kText[i % (sizeof kText - 1)]);
    return d;
  }();
  return data;
}

void Carve(benchmark::State& state, const std::vector<uint8_t>& data,
           RuleSet rules = RuleSet::kDialog) {
  OutputFolder folder;
  folder.Open(kNoFolder, nullptr);  // no image is found, so nothing is written
  CarveOptions options;
  options.rules = rules;
  for (auto _ : state) {
    RunLedger ledger;
    CarveBuffer(data.data(), data.size(), folder, ledger, nullptr, options);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_CarveRandom(benchmark::State& state) {
  Carve(state, RandomBytes());
}
void BM_CarveText(benchmark::State& state) {
  Carve(state, TextBytes());
}
// The command line's rules: every "BM" lead's header read by the complete rules' checks.
void BM_CarveRandomComplete(benchmark::State& state) {
  Carve(state, RandomBytes(), RuleSet::kComplete);
}
void BM_CarveTextComplete(benchmark::State& state) {
  Carve(state, TextBytes(), RuleSet::kComplete);
}

// The plain byte-by-byte walk, for comparison with the vectorised lead search.
void BM_DetectEveryByte(benchmark::State& state) {
  const auto& data = RandomBytes();
  for (auto _ : state) {
    size_t hits = 0;
    for (size_t i = 0; i < data.size(); ++i) {
      hits +=
          DetectImageKind(data.data() + i, static_cast<uint32_t>(data.size() - i)) != IMAGE_NONE;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The lead search alone over a block the size a walk reads at once (held in cache), stopping
// at every lead as a walk does.
void BM_FindSignatureLead(benchmark::State& state) {
  const auto& data = RandomBytes();
  const uint8_t* const begin = data.data();
  const uint8_t* const end = begin + static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    size_t leads = 0;
    for (const uint8_t* p = begin; (p = FindSignatureLead(p, end)) < end; ++p) ++leads;
    benchmark::DoNotOptimize(leads);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}

}  // namespace

BENCHMARK(BM_FindSignatureLead)->Arg(256 << 10)->Arg(4 << 20);
BENCHMARK(BM_CarveRandom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarveText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarveRandomComplete)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarveTextComplete)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectEveryByte)->Unit(benchmark::kMillisecond);
