// PNG costs: verification throughput, and the walk over data full of PNG signatures, with and
// without the remembered end search.
#include <benchmark/benchmark.h>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "carve/carve_buffer.h"
#include "carve/png/fast_verify_png.h"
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

// A 4K wallpaper-sized RGB image and its zlib stream (one IDAT run, joined).
const Bytes& Png4k() {
  static const Bytes png = MakePng(PngShape{3840, 2160, PNG_COLOR_TYPE_RGB, 8, false, false, 5});
  return png;
}

const Bytes& Stream4k() {
  static const Bytes stream = [] {
    const Bytes& png = Png4k();
    Bytes joined;
    for (size_t at = 8; at + 12 <= png.size();) {
      const uint32_t length = uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 |
                              uint32_t{png[at + 2]} << 8 | png[at + 3];
      if (std::equal(png.begin() + at + 4, png.begin() + at + 8, "IDAT")) {
        joined.insert(joined.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
      }
      at += 12 + length;
    }
    return joined;
  }();
  return stream;
}

constexpr uint64_t kRaw4k = uint64_t{2160} * (1 + 3840 * 3);

// Throughput counts inflated bytes.
void Inflated(benchmark::State& state, uint64_t out) {
  if (out != kRaw4k) state.SkipWithError("did not inflate whole");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRaw4k));
}

// The inflaters the verification could use, on the same stream: streaming ones into a window of
// range(0) bytes that is reused, libdeflate in one call into a buffer of the whole image.
void BM_InflateZlibStreaming(benchmark::State& state) {
  const Bytes& stream = Stream4k();
  std::vector<uint8_t> window(static_cast<size_t>(state.range(0)));
  uint64_t out = 0;
  for (auto _ : state) {
    z_stream z{};
    inflateInit(&z);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    out = 0;
    int status = Z_OK;
    while (status == Z_OK) {
      z.next_out = window.data();
      z.avail_out = static_cast<uInt>(window.size());
      status = inflate(&z, Z_NO_FLUSH);
      out += window.size() - z.avail_out;
    }
    inflateEnd(&z);
  }
  Inflated(state, out);
}

void BM_InflateIsalStreaming(benchmark::State& state) {
  const Bytes& stream = Stream4k();
  std::vector<uint8_t> window(static_cast<size_t>(state.range(0)));
  auto s = std::make_unique<inflate_state>();
  uint64_t out = 0;
  for (auto _ : state) {
    isal_inflate_init(s.get());
    s->crc_flag = ISAL_ZLIB;
    s->next_in = const_cast<uint8_t*>(stream.data());
    s->avail_in = static_cast<uint32_t>(stream.size());
    out = 0;
    while (s->block_state != ISAL_BLOCK_FINISH) {
      s->next_out = window.data();
      s->avail_out = static_cast<uint32_t>(window.size());
      if (isal_inflate(s.get()) != ISAL_DECOMP_OK) break;
      out += window.size() - s->avail_out;
    }
  }
  Inflated(state, out);
}

void BM_InflateLibdeflateWhole(benchmark::State& state) {
  const Bytes& stream = Stream4k();
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  uint64_t out = 0;
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> image(new uint8_t[kRaw4k]);  // a fresh buffer, as one call needs
    size_t produced = 0;
    libdeflate_zlib_decompress(d, stream.data(), stream.size(), image.get(), kRaw4k, &produced);
    out = produced;
  }
  libdeflate_free_decompressor(d);
  Inflated(state, out);
}

// The whole verification of that image: the fast path, and libpng's decode.
void BM_Verify4kFastPath(benchmark::State& state) {
  const Bytes& png = Png4k();
  for (auto _ : state) {
    if (FastVerifyPng(png.data(), png.size(), RuleSet::kDialog) != PngRefusal::kNone) {
      state.SkipWithError("not decided");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * png.size()));
}

void BM_Verify4kLibpng(benchmark::State& state) {
  const Bytes& png = Png4k();
  for (auto _ : state) {
    if (VerifyPngBytesWithLibpng(png.data(), png.size()) != 0) state.SkipWithError("refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * png.size()));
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
BENCHMARK(BM_InflateZlibStreaming)->Arg(64 << 10)->Arg(128 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateIsalStreaming)
    ->Arg(64 << 10)
    ->Arg(128 << 10)
    ->Arg(256 << 10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateLibdeflateWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify4kFastPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify4kLibpng)->Unit(benchmark::kMillisecond);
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
