// WebP, icons and cursors, TIFF and its raws, HEIC and AVIF through the real binary: files made
// by Debian's own tools (cwebp, img2webp, icotool; skipped where they are missing), by heif-enc
// and avifenc (the fuzz seeds) and in code, every variant and a nesting (an icon holding PNG
// images, a WebP behind a PNG, a TIFF whose page is a JPEG), at odd offsets between random bytes
// in one container: carved byte for byte, as their own kind and name, nothing else, the
// same at -j 1 and at -j 2 with small shards; -t and the summary, report and JSON name them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "base/bytes/image_kind.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/carve_files.h"
#include "tests/support/crafted_inputs.h"
#include "tests/support/gif_fixtures.h"
#include "tests/support/icon_fixture.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_fixture.h"
#include "tests/support/webp_fixture.h"

namespace {

bool HasTool(const std::string& name) {
  return RunShell("command -v " + name + " >/dev/null 2>&1").status == 0;
}

RunResult RunCli(const std::string& args) {
  return RunShell(std::string(PICSIFTER_CLI) + " " + args + " 2>&1");
}

struct Made {
  std::string name;
  std::string extension;
  Bytes bytes;
};

// The tools' files: still and animated WebP, lossy, lossless and with alpha; an icon of bitmaps
// and a PNG, a cursor.
std::vector<Made> MadeByTools(const TempDir& dir) {
  const std::pair<const char*, PngShape> pictures[] = {
      {"few.png", {.width = 16, .height = 16, .colorType = 3, .bitDepth = 2}},
      {"alpha.png", {.width = 32, .height = 32, .colorType = 6, .noise = 3}},
      {"large.png", {.width = 256, .height = 256, .colorType = 6}},
      {"rgb.png", {.width = 61, .height = 33, .colorType = 2, .noise = 5}}};
  for (const auto& [name, shape] : pictures) WriteFileBytes(dir / name, MakePng(shape));
  const std::string in = "cd " + Q(dir.path()) + " && ";
  const RunResult made = RunShell(
      in + "cwebp -quiet -q 70 rgb.png -o lossy.webp 2>&1 && " +
      "cwebp -quiet -lossless alpha.png -o lossless.webp 2>&1 && " +
      "cwebp -quiet -q 50 -metadata all alpha.png -o alpha.webp 2>&1 && " +
      "img2webp -q 60 -d 80 rgb.png -lossless rgb.png -lossy rgb.png -o anim.webp 2>&1 && " +
      "icotool -c -o app.ico few.png alpha.png -r large.png 2>&1 && " +
      "icotool -c --cursor --hotspot-x=3 --hotspot-y=5 -o pointer.cur alpha.png few.png 2>&1");
  EXPECT_EQ(made.status, 0) << made.out;
  std::vector<Made> files;
  for (const auto& [name, extension] :
       std::vector<std::pair<std::string, std::string>>{{"lossy.webp", "webp"},
                                                        {"lossless.webp", "webp"},
                                                        {"alpha.webp", "webp"},
                                                        {"anim.webp", "webp"},
                                                        {"app.ico", "ico"},
                                                        {"pointer.cur", "cur"}}) {
    files.push_back({name, extension, ReadFileBytes(dir / name)});
  }
  return files;
}

std::vector<Made> MadeInCode() {
  std::vector<Made> files;
  for (WebpFixture& webp : EveryWebpVariant()) {
    files.push_back({webp.name, "webp", std::move(webp.bytes)});
  }
  files.push_back({"icon_mixed", "ico",
                   MakeIconFile({{.width = 16, .height = 16, .bits = 4},
                                 {.width = 32, .height = 32, .bits = 8},
                                 {.width = 48, .height = 48, .png = true}})});
  files.push_back({"cursor", "cur", MakeIconFile({{.width = 32, .height = 32, .bits = 1}}, true)});
  files.push_back({"tiff", "tif", MakeTiff({}).bytes});
  files.push_back(
      {"tiff_big_endian_jpeg_page", "tif", MakeTiff({.bigEndian = true, .jpegPage = true}).bytes});
  files.push_back({"bigtiff_big_endian_jpeg_page", "tif",
                   MakeTiff({.bigEndian = true, .bigTiff = true, .jpegPage = true}).bytes});
  files.push_back({"dng", "dng", MakeTiff({.dng = true}).bytes});
  files.push_back({"cr2", "cr2", MakeTiff({.cr2 = true}).bytes});
  const std::string heif = std::string(PICSIFTER_SOURCE_DIR) + "/fuzz/corpus/fuzz_measure_heif/";
  for (const auto& [name, extension] :
       std::vector<std::pair<std::string, std::string>>{{"plain.heic", "heic"},
                                                        {"thumbnail.heic", "heic"},
                                                        {"plain.avif", "avif"},
                                                        {"alpha.avif", "avif"}}) {
    files.push_back({name, extension, ReadFileBytes(heif + name)});
  }
  return files;
}

// The images of a carve, by name, without the report.
std::vector<std::pair<std::string, Bytes>> Images(const std::string& folder) {
  std::vector<std::pair<std::string, Bytes>> images;
  for (const std::string& name : ListDir(folder)) {
    if (name.starts_with("image_")) images.emplace_back(name, ReadFileBytes(folder + "/" + name));
  }
  return images;
}

// The inputs crafted to make each candidate cost work in proportion to the bytes behind it
// (chained WebPs, back-to-back run-length bitmaps, icon directories naming one PNG, tiny WebPs
// of 8192 x 8192): the images among them, the same at -j 1 and -j 2 with small shards.
TEST(CliKinds, CraftedInputsGiveTheirImagesAtAnyJobs) {
  TempDir dir;
  const Bytes png = MakePng(PngShape{.width = 9, .height = 7, .colorType = 6});
  const Bytes black = BlackPng(300, 200);
  const Bytes tiny = TinyWebp(8192, 8192, 0xFF336699);
  const Bytes icons = IconsNamingOnePng(150, black);
  // The run-length bitmaps last: their codes run on to the end of the bytes.
  const Bytes container =
      Concat({RandomBytes(77, 1), png, RandomBytes(31, 2), icons, RandomBytes(19, 3),
              RepeatedHugeWebps(30 * tiny.size()), RandomBytes(13, 4), ChainedWebps(9000, false),
              RandomBytes(17, 5), ChainedWebps(9000, true), BackToBackRleBmps(9000)});
  const std::string path = dir / "crafted.bin";
  WriteFileBytes(path, container);

  std::vector<std::pair<std::string, Bytes>> oneJob;
  for (const std::string jobs : {"-j 1", "-j 2 --shard-size 4k"}) {
    SCOPED_TRACE(jobs);
    const std::string out = dir / ("out" + std::to_string(jobs.size()));
    const RunResult r = RunCli("file " + Q(path) + " -o " + Q(out) + " -q " + jobs);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto images = Images(out + "/crafted.bin/Images");
    ASSERT_EQ(images.size(), 2u + 30u) << r.out;
    EXPECT_EQ(images[0], std::make_pair(std::string("image_000.png"), png));
    EXPECT_EQ(images[1], std::make_pair(std::string("image_001.png"), black));
    for (size_t i = 2; i < images.size(); ++i) {
      EXPECT_EQ(images[i].first.substr(images[i].first.size() - 5), ".webp");
      EXPECT_EQ(images[i].second.size(), tiny.size());
    }
    if (oneJob.empty()) {
      oneJob = images;
    } else {
      EXPECT_EQ(images, oneJob);
    }
  }
}

TEST(CliKinds, EveryVariantCarvedByteForByteAtAnyJobs) {
  TempDir dir;
  std::vector<Made> files = MadeInCode();
  if (HasTool("cwebp") && HasTool("img2webp") && HasTool("icotool")) {
    for (Made& made : MadeByTools(dir)) files.push_back(std::move(made));
  } else {
    std::fprintf(stderr, "cwebp, img2webp or icotool missing: only the files made in code\n");
  }
  // Nesting: a PNG followed by a WebP is two images; the icon's PNG images are its own.
  std::vector<Bytes> parts = {RandomBytes(333, 1)};
  std::vector<Made> expected;
  uint32_t seed = 2;
  const Bytes png = MakePng(PngShape{.width = 9, .height = 7, .colorType = 6});
  for (const Made& made : files) {
    parts.push_back(made.bytes);
    expected.push_back(made);
    parts.push_back(RandomBytes(101 + 2 * seed, seed));  // odd lengths: odd offsets
    if (seed == 4) {
      parts.push_back(png);
      expected.push_back({"png", "png", png});
    }
    ++seed;
  }
  const std::string container = dir / "container.bin";
  WriteFileBytes(container, Concat(parts));

  std::vector<std::pair<std::string, Bytes>> oneJob;
  for (const std::string jobs : {"-j 1", "-j 2 --shard-size 4k"}) {
    SCOPED_TRACE(jobs);
    const std::string out = dir / ("out" + std::to_string(jobs.size()));
    const RunResult r = RunCli("file " + Q(container) + " -o " + Q(out) + " " + jobs);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto images = Images(out + "/container.bin/Images");
    ASSERT_EQ(images.size(), expected.size()) << r.out;
    for (size_t i = 0; i < images.size(); ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "image_%03zu.%s", i, expected[i].extension.c_str());
      EXPECT_EQ(images[i].first, name) << expected[i].name;
      EXPECT_EQ(images[i].second, expected[i].bytes) << expected[i].name;
    }
    if (oneJob.empty()) {
      oneJob = images;
      const auto webps = std::count_if(expected.begin(), expected.end(),
                                       [](const Made& made) { return made.extension == "webp"; });
      EXPECT_NE(r.out.find("webp " + std::to_string(webps)), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(images, oneJob);
    }
  }

  // The dialog's rules carve none of them (only the PNGs they hold or stand beside).
  const RunResult dialog =
      RunCli("file " + Q(container) + " -o " + Q(dir / "dialog") + " --rules dialog --list -q");
  EXPECT_EQ(dialog.out.find("\twebp\t"), std::string::npos) << dialog.out;
  EXPECT_EQ(dialog.out.find("\tico\t"), std::string::npos) << dialog.out;

  // -t keeps the kinds asked for; the JSON and the report name them.
  const RunResult json =
      RunCli("file " + Q(container) + " -o " + Q(dir / "typed") + " -t ico,cur --json -q");
  ASSERT_EQ(json.status, 0) << json.out;
  EXPECT_NE(json.out.find("\"type\":\"ico\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"type\":\"cur\""), std::string::npos) << json.out;
  for (const auto& [name, bytes] : Images(dir / "typed/container.bin/Images")) {
    EXPECT_TRUE(name.ends_with(".ico") || name.ends_with(".cur")) << name;
  }
  const RunResult report =
      RunShell("cat " + Q(dir / "typed/container.bin/Images") + "/report_*.xml");
  EXPECT_NE(report.out.find("<ps:kind>ico</ps:kind>"), std::string::npos);
  EXPECT_NE(report.out.find("<ps:kind>cur</ps:kind>"), std::string::npos);
}

// One image of every kind: each surface that counts by kind (the summary, the report's source
// and run counts, the JSON lines) counts each once, under its own name. Kinds are numbered with
// a gap, so a count kept by the kind's value instead of its row loses the last kind.
TEST(CliKinds, EveryKindCountedOnceOnEverySurface) {
  TempDir dir;
  std::map<std::string, Bytes> one;
  for (Made& made : MadeInCode()) one.try_emplace(made.extension, std::move(made.bytes));
  one["jpg"] = Encode(Recipe(24, 16));
  one["png"] = MakePng(PngShape{.width = 9, .height = 7, .colorType = 6});
  one["gif"] = MakeGif();
  one["bmp"] = MakeBmpOf(BmpShape{});
  std::vector<Bytes> parts = {RandomBytes(77, 1)};
  uint32_t seed = 2;
  for (const ImageFormatFacts& row : kImageFormats) {
    ASSERT_TRUE(one.contains(row.extension)) << "no fixture for " << row.extension;
    parts.push_back(one[row.extension]);
    parts.push_back(RandomBytes(50 + seed, seed));
    ++seed;
  }
  const std::string container = dir / "every.bin";
  WriteFileBytes(container, Concat(parts));

  const std::string out = dir / "out";
  const RunResult r = RunShell(std::string(PICSIFTER_CLI) + " file " + Q(container) + " -o " +
                               Q(out) + " --json 2>" + Q(dir / "summary.txt"));
  ASSERT_EQ(r.status, 0) << r.out;
  const Bytes summaryBytes = ReadFileBytes(dir / "summary.txt");
  const std::string summary(summaryBytes.begin(), summaryBytes.end());
  const std::string report = RunShell("cat " + Q(out + "/every.bin/Images") + "/report_*.xml").out;
  std::string images = "<ps:images";
  for (const ImageFormatFacts& row : kImageFormats) {
    SCOPED_TRACE(row.extension);
    images += std::string(" ") + row.extension + "=\"1\"";
    const std::string type = std::string("\"type\":\"") + row.extension + "\"";
    size_t lines = 0;
    for (size_t at = r.out.find(type); at != std::string::npos; at = r.out.find(type, at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << r.out;
    EXPECT_NE(summary.find(std::string(row.extension) + " 1"), std::string::npos) << summary;
  }
  images += "/>";
  // The source's count and the run's.
  size_t counted = 0;
  for (size_t at = report.find(images); at != std::string::npos; at = report.find(images, at + 1)) {
    ++counted;
  }
  EXPECT_EQ(counted, 2u) << images << "\n" << report;
}

}  // namespace
