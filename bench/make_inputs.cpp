// picsifter_make_inputs KIND MEGABYTES OUT: writes a benchmark input. KIND images: real
// pictures (every JPEG and PNG under /usr/share, in path order, and photo-like JPEGs and PNGs
// of camera sizes made here) at odd offsets between random bytes, as in a disk image or a game
// archive; random: random bytes; text: English-like text. The inputs crafted so that each
// candidate would cost work in proportion to all the bytes behind it (tests/support/
// crafted_inputs.h; scripts/bench/crafted.sh measures them): webp-chain (extended WebPs chained
// through JUNK chunks), webp-chain-simple (simple ones), webp-tiny (32-byte lossless WebPs of
// 8192 x 8192), bmp-rle (back-to-back RLE8 bitmap headers), bmp-rle4, ico-png (icon
// directories naming one PNG of 4096 x 4096 behind them all), tiff-ifd (TIFF headers sharing
// one IFD of 4,096 entries, the most libtiff reads), heif-iloc (1,000 "ftyp" boxes in front of
// one "iloc" filling the rest). Deterministic for given arguments.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/crafted_inputs.h"
#include "tests/support/heif_fixture.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/tiff_fixture.h"

namespace {

std::vector<Bytes> RealPictures() {
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           "/usr/share", std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string ext = it->path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (it->is_regular_file(ec) && (ext == ".jpg" || ext == ".jpeg" || ext == ".png")) {
      paths.push_back(it->path().string());
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> pictures;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    pictures.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return pictures;
}

std::vector<Bytes> MadePictures() {
  std::vector<Bytes> pictures;
  for (int i = 0; i < 6; ++i) {
    JpegRecipe recipe = Recipe(1600 + 160 * i, 1200);
    recipe.sample = PhotoSample;
    recipe.progressive = i % 3 == 2;
    recipe.quality = 80 + i;
    pictures.push_back(Encode(recipe));
  }
  for (int i = 0; i < 3; ++i) {
    pictures.push_back(MakePng(
        PngShape{.width = 640u + 64u * static_cast<uint32_t>(i), .height = 480, .noise = 0}));
  }
  return pictures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s KIND MEGABYTES OUT\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const size_t size = std::strtoull(argv[2], nullptr, 10) << 20;
  std::mt19937_64 rng(2026);
  Bytes out;
  out.reserve(size);
  auto randomBytes = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(rng()));
  };
  if (kind == "random") {
    randomBytes(size);
  } else if (kind == "text") {
    static const char kText[] =
        "It was the best of times, it was the worst of times; Bob's Garden Gate opened on "
        "Monday. Please send the Big Box to 12 Greenwich Street, Glasgow, by Friday. ";
    while (out.size() < size) out.insert(out.end(), kText, kText + sizeof kText - 1);
  } else if (kind == "images") {
    std::vector<Bytes> pictures = RealPictures();
    const std::vector<Bytes> made = MadePictures();
    size_t next = 0;
    size_t madeNext = 0;
    while (out.size() < size) {
      randomBytes(1 + 2 * (rng() % 32768));  // odd gaps
      // Every fourth picture a large photo, else the next real one.
      const Bytes& picture = (next % 4 == 3 || pictures.empty()) ? made[madeNext++ % made.size()]
                                                                 : pictures[next % pictures.size()];
      ++next;
      out.insert(out.end(), picture.begin(), picture.end());
    }
  } else if (kind == "tiff-ifd") {
    constexpr size_t kEntries = 4096;
    const size_t ifd = 2 + 12 * kEntries + 4;
    out = SharedIfdTiffs(size > ifd ? (size - ifd) / 8 : 1, kEntries);
  } else if (kind == "heif-iloc") {
    constexpr size_t kFtyps = 1000;
    const size_t room = size > kFtyps * 20 + 1024 ? size - kFtyps * 20 - 1024 : 8;
    out = FtypsBeforeOneIloc(kFtyps, room / 8);
  } else if (kind == "webp-chain" || kind == "webp-chain-simple") {
    out = ChainedWebps(size, kind == "webp-chain");
  } else if (kind == "webp-tiny") {
    out = RepeatedHugeWebps(size);
  } else if (kind == "bmp-rle" || kind == "bmp-rle4") {
    out = BackToBackRleBmps(size, kind == "bmp-rle4");
  } else if (kind == "ico-png") {
    const Bytes png = BlackPng(4096, 4096);
    out = IconsNamingOnePng((size - std::min(size, png.size() + 40)) / 38, png);
  } else {
    std::fprintf(stderr, "unknown kind '%s'\n", kind.c_str());
    return 2;
  }
  // A crafted input keeps its own end (its structures run to it).
  if (kind == "images" || kind == "random" || kind == "text") out.resize(size);
  std::ofstream file(argv[3], std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return file ? 0 : 1;
}
