// GIF measurement throughput: one large animated GIF, and the carving loop over bytes full of
// GIF headers whose block walks overlap, with and without the memory of earlier walks; and the
// shapes that made a memory of fixed size quadratic.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "carve/carve_buffer.h"
#include "carve/detect.h"
#include "carve/gif/picture_ex.h"
#include "carve/run_ledger.h"
#include "tests/support/gif_fixtures.h"

namespace {

const CString kNoFolder("/nonexistent-picsifter-bench/");

// Header, screen descriptor with a 768-byte table, then frames of 255-byte sub-blocks.
Bytes LargeGif(size_t frames, size_t frameBytes) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a', 64, 0, 64, 0, 0x87, 0, 0};
  b.resize(b.size() + 768, 0x55);
  for (size_t f = 0; f < frames; ++f) {
    b.insert(b.end(), {0x21, 0xF9, 4, 4, 2, 0, 0, 0});
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, 64, 0, 64, 0, 0, 8});
    for (size_t done = 0; done < frameBytes; done += 255) {
      b.push_back(255);
      b.resize(b.size() + 255, static_cast<uint8_t>(f));
    }
    b.push_back(0);
  }
  b.push_back(0x3B);
  return b;
}

// Every 32 bytes a GIF header inside one sub-block chain that runs off the end; each header's
// comment joins that chain.
Bytes HostileChain(size_t size) {
  Bytes b;
  while (b.size() + 32 <= size) {
    b.insert(b.end(), {15, 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x21, 0xFE});
    for (int k = 0; k < 8; ++k) b.insert(b.end(), {1, 1});
  }
  return b;
}

void BM_MeasureLargeGif(benchmark::State& state) {
  const Bytes gif = LargeGif(64, 256 * 1024);
  CPictureEx picture;
  for (auto _ : state) {
    uint32_t length = 0;
    int32_t frames = 0;
    benchmark::DoNotOptimize(
        picture.MeasureGif(gif.data(), static_cast<uint32_t>(gif.size()), length, frames));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gif.size()));
}

// The same inside the carving loop, which remembers walks (the write fails: no folder).
void BM_CarveLargeGif(benchmark::State& state) {
  const Bytes gif = LargeGif(64, 256 * 1024);
  for (auto _ : state) {
    RunLedger ledger;
    CarveBuffer(gif.data(), gif.size(), kNoFolder, ledger);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gif.size()));
}

void BM_CarveHostileGifHeaders(benchmark::State& state) {
  const Bytes b = HostileChain(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    RunLedger ledger;
    CarveBuffer(b.data(), b.size(), kNoFolder, ledger);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// The same walk order, each candidate measured on its own: quadratic, for comparison.
void BM_HostileGifHeadersWithoutMemory(benchmark::State& state) {
  const Bytes b = HostileChain(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (size_t i = 0; i < b.size(); ++i) {
      const auto remaining = static_cast<uint32_t>(b.size() - i);
      if (DetectImageKind(b.data() + i, remaining) != IMAGE_GIF) continue;
      CPictureEx picture;
      uint32_t length = 0;
      int32_t frames = 0;
      benchmark::DoNotOptimize(picture.MeasureGif(b.data() + i, remaining, length, frames));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// GIF headers in front of a filler of sub-blocks that never ends: every header's walk runs to
// the end of the data. Scaled down from 500 headers before 100 MB; the filler's 64-byte
// sub-blocks make 64 walks that never meet, more than a memory of fixed size held at 24 MB.
void BM_CarveHeadersBeforeEndlessChains(benchmark::State& state) {
  const Bytes b = HeadersBeforeEndlessChains(static_cast<size_t>(state.range(0)),
                                             static_cast<size_t>(state.range(1)) << 20, 63);
  for (auto _ : state) {
    RunLedger ledger;
    CarveBuffer(b.data(), b.size(), kNoFolder, ledger);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// The carving loop's measurements where each candidate's count is cut short of the end of the
// bytes, as in a buffer of 4 GiB and more (here cut to 1 MiB): every header's walk ends inside
// one long run of comments, each at a block of its own.
void BM_MeasureCutEndsInsideALongRun(benchmark::State& state) {
  const Bytes b = HeadersBeforeCommentRun(static_cast<size_t>(state.range(0)), 4u << 20);
  constexpr uint32_t kCut = 1u << 20;
  for (auto _ : state) {
    CPictureEx picture;
    picture.RememberWalks(b.data(), b.data() + b.size());
    const uint8_t* const end = b.data() + b.size();
    for (const uint8_t* p = b.data(); (p = FindSignatureLead(p, end)) < end;) {
      const auto remaining = static_cast<uint32_t>(end - p);
      uint32_t length = 0;
      int32_t frames = 0;
      const bool accepted = DetectImageKind(p, remaining) == IMAGE_GIF &&
                            picture.MeasureGif(p, std::min(remaining, kCut), length, frames);
      p += accepted ? length : 1;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

}  // namespace

BENCHMARK(BM_MeasureLargeGif)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CarveLargeGif)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CarveHostileGifHeaders)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileGifHeadersWithoutMemory)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarveHeadersBeforeEndlessChains)->Args({500, 24})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureCutEndsInsideALongRun)->Arg(500)->Unit(benchmark::kMillisecond);
