// JPEG measurement throughput (MB/s of JPEG data) at the scale the carving loop uses (1/8)
// and at full scale, over a photo-like image, baseline and progressive, stepping over its
// entropy-coded data (as every scan without a debug channel does) or reading every byte of it
// (as with one); and the cost of hostile
// candidates whose data ends long before the size they declare, stopping at the end of the
// input against decoding the rest from the library's filler.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "carve/jpeg/cx_image.h"
#include "tests/support/jpeg_fixture.h"

namespace {

const Bytes& Photo(bool progressive) {
  static const Bytes photos[2] = {[] {
                                    JpegRecipe s;
                                    s.width = 1600;
                                    s.height = 1200;
                                    s.quality = 85;
                                    s.sample = PhotoSample;
                                    return EncodeJpeg(s).bytes;
                                  }(),
                                  [] {
                                    JpegRecipe s;
                                    s.width = 1600;
                                    s.height = 1200;
                                    s.quality = 85;
                                    s.progressive = true;
                                    s.sample = PhotoSample;
                                    return EncodeJpeg(s).bytes;
                                  }()};
  return photos[progressive ? 1 : 0];
}

// Arguments: scale denominator, progressive (0 or 1), read every entropy-coded byte (0 or 1).
void BM_MeasureJpeg(benchmark::State& state) {
  const auto scale = static_cast<uint8_t>(state.range(0));
  const Bytes& jpeg = Photo(state.range(1) != 0);
  for (auto _ : state) {
    CxImage image;
    image.SetJpegScale(scale);
    image.SetReadEntropy(state.range(2) != 0);
    int32_t length = 0, width = 0, height = 0;
    const bool ok =
        image.MeasureJpeg(jpeg.data(), static_cast<int32_t>(jpeg.size()), length, width, height);
    if (!ok || length != static_cast<int32_t>(jpeg.size())) {
      state.SkipWithError("measurement failed");
      break;
    }
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * jpeg.size()));
}

// Arguments: progressive (0 or 1), decode the filler (0 or 1). One 145-byte candidate per
// iteration: 65,500 × 65,500 baseline or 12,000 × 12,000 progressive, one byte of scan data.
// Bytes per second here, inverted, is the time per megabyte of such candidates.
void BM_MeasureHostileJpeg(benchmark::State& state) {
  const bool progressive = state.range(0) != 0;
  const Bytes jpeg =
      progressive ? HostileJpeg(12000, 12000, true) : HostileJpeg(65500, 65500, false);
  for (auto _ : state) {
    CxImage image;
    image.SetDecodeFiller(state.range(1) != 0);
    int32_t length = 0, width = 0, height = 0;
    const bool ok =
        image.MeasureJpeg(jpeg.data(), static_cast<int32_t>(jpeg.size()), length, width, height);
    if (!ok || length != static_cast<int32_t>(jpeg.size())) {
      state.SkipWithError("measurement failed");
      break;
    }
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * jpeg.size()));
}

}  // namespace

BENCHMARK(BM_MeasureHostileJpeg)
    ->ArgNames({"progressive", "decode_filler"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_MeasureJpeg)
    ->ArgNames({"scale", "progressive", "read_entropy"})
    ->ArgsProduct({{8, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
