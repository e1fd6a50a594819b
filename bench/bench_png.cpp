// PNG costs: verification throughput, and the walk over data full of PNG signatures, with and
// without the remembered end search.
#include <benchmark/benchmark.h>

#include <png.h>

#include <cstdint>
#include <vector>

#include "carve/carve_buffer.h"
#include "carve/png/measure_png.h"
#include "carve/png/verify_png.h"
#include "carve/run_ledger.h"
#include "tests/support/png_fixture.h"

namespace {

const CString kNoFolder("/nonexistent-picsifter-bench/");

// Verification of a whole PNG in memory; throughput counts PNG bytes.
void Verify(benchmark::State& state, const Bytes& png) {
  for (auto _ : state) {
    if (VerifyPngBytes(png.data(), png.size()) != 0) state.SkipWithError("did not verify");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * png.size()));
  state.counters["png_bytes"] = static_cast<double>(png.size());
}

void BM_VerifyPngNoisyRgb(benchmark::State& state) {
  static const Bytes png = MakePng(PngShape{1024, 768, PNG_COLOR_TYPE_RGB, 8, false, false, 7});
  Verify(state, png);
}

void BM_VerifyPngSmoothRgba(benchmark::State& state) {
  static const Bytes png = MakePng(PngShape{1024, 768, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false});
  Verify(state, png);
}

void BM_VerifyPngInterlacedIndexed(benchmark::State& state) {
  static const Bytes png = MakePng(PngShape{1024, 768, PNG_COLOR_TYPE_PALETTE, 8, true, true, 3});
  Verify(state, png);
}

// PNG signatures every 24 bytes and no end chunk anywhere.
Bytes SignaturesWithoutEnd(size_t size) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes b(size, 0x20);
  for (size_t i = 0; i + 8 <= size; i += 24) std::copy(kSignature, kSignature + 8, b.begin() + i);
  return b;
}

void BM_CarveManyPngSignaturesNoEnd(benchmark::State& state) {
  const Bytes data = SignaturesWithoutEnd(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    RunLedger ledger;
    CarveBuffer(data.data(), data.size(), kNoFolder, ledger);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.SetComplexityN(state.range(0));
}

// The same walk measuring each signature afresh, as without the remembered search.
void BM_MeasureEachSignatureAfresh(benchmark::State& state) {
  const Bytes data = SignaturesWithoutEnd(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (size_t i = 0; i + 8 <= data.size(); i += 24) {
      benchmark::DoNotOptimize(MeasurePng(data.data() + i, static_cast<int32_t>(data.size() - i)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.SetComplexityN(state.range(0));
}

// Hostile candidates: each a signature and an IHDR declaring a wide 16-bit RGBA image, with
// one end chunk behind them all, so every candidate is measured and handed to the decoder,
// which sets up a row of the declared width before it finds the data missing.
void BM_CarveWideHeadersSharingOneEnd(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const Bytes png = WithDeclaredSize(
      MakePng(PngShape{4, 3, PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false}), width, 1);
  const Bytes candidate(png.begin(), png.end() - 12);
  constexpr int kCandidates = 200;
  Bytes data;
  for (int i = 0; i < kCandidates; ++i) data.insert(data.end(), candidate.begin(), candidate.end());
  data.insert(data.end(), png.end() - 12, png.end());
  for (auto _ : state) {
    RunLedger ledger;
    CarveBuffer(data.data(), data.size(), kNoFolder, ledger);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCandidates));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_VerifyPngNoisyRgb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPngSmoothRgba)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPngInterlacedIndexed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarveManyPngSignaturesNoEnd)
    ->RangeMultiplier(4)
    ->Range(1 << 20, 64 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureEachSignatureAfresh)
    ->RangeMultiplier(2)
    ->Range(64 << 10, 1 << 20)
    ->Complexity(benchmark::oNSquared)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarveWideHeadersSharingOneEnd)
    ->Arg(64)
    ->Arg(65536)
    ->Arg(kPngMaxWidth)
    ->Unit(benchmark::kMillisecond);
