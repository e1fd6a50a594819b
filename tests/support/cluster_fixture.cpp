/*
 * Writes a reproducible folder tree for whole-run comparisons. Pieces builds, once, a fixed list
 * of whole images of each kind along with bare or truncated leads. Mix draws junk, random bytes
 * and pieces from one seeded generator until a size is reached. WriteClusterTree makes the folders
 * and fills them in a fixed order of draws, so the same seed always yields the same bytes. A
 * failed folder or FIFO creation throws.
 */
#include "tests/support/cluster_fixture.h"

#include <sys/stat.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "tests/support/gif_fixtures.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_util.h"

namespace {

void MakeFolder(const std::string& path) {
  // mkdir fails if the path already exists, so the root and every folder under it must be new.
  if (::mkdir(path.c_str(), 0777) != 0) throw std::runtime_error("cannot make " + path);
}

// The pieces the files are made of: whole images, and leads that start none.
const std::vector<Bytes>& Pieces() {
  static const std::vector<Bytes> pieces = [] {
    JpegRecipe exif = Recipe(64, 48);
    exif.jfif = false;
    exif.app1 = MakeExifPayload(Encode(Recipe(16, 16)));
    JpegRecipe progressive = Recipe(40, 24);
    progressive.progressive = true;
    JpegRecipe photo = Recipe(320, 240);
    photo.sample = PhotoSample;
    // A bitmap and a JPEG behind stray lead bytes, which are then carried inside a PNG.
    const Bytes nest = Concat({Bytes{'G'}, MakeBmp(2, 2, 24), Bytes{0xFF}, Encode(Recipe(8, 8))});
    const Bytes cut = Encode(Recipe(48, 48));
    // The last four entries are bare signatures and half a JPEG: leads that start no whole file.
    return std::vector<Bytes>{Encode(Recipe(16, 16)),
                              Encode(exif),
                              Encode(progressive),
                              Encode(photo),
                              MakePng(),
                              MakeGif(300),
                              MakeGif(20),
                              MakeBmp(5, 4, 24),
                              MakeBmp(9, 2, 8),
                              MakePngOfSize(3000, nest),
                              Bytes{0xFF, 0xD8, 0xFF},
                              Bytes{'B', 'M'},
                              Bytes{'G', 'I', 'F', '8'},
                              Head(cut, cut.size() / 2)};
  }();
  return pieces;
}

// Each round adds junk, up to 63 random bytes and one piece until the total reaches least; the
// last piece may overshoot it.
Bytes Mix(std::mt19937& rng, size_t least) {
  const std::vector<Bytes>& pieces = Pieces();
  Bytes data;
  while (data.size() < least) {
    // One draw a statement: the order of a call's arguments is the compiler's choice.
    const size_t junkSize = rng() % 700;
    const Bytes junk = Junk(junkSize, static_cast<uint32_t>(rng()));
    data.insert(data.end(), junk.begin(), junk.end());
    // Now and then random bytes, which hold leads of their own.
    for (auto n = rng() % 64; n > 0; --n) data.push_back(static_cast<uint8_t>(rng()));
    const Bytes& piece = pieces[rng() % pieces.size()];
    data.insert(data.end(), piece.begin(), piece.end());
  }
  return data;
}

}  // namespace

void WriteClusterTree(const std::string& root, size_t containerBytes, uint32_t seed) {
  std::mt19937 rng(seed);
  MakeFolder(root);
  MakeFolder(root + "/a");
  MakeFolder(root + "/a/b");
  MakeFolder(root + "/c");
  // The large PNG goes in the middle of the container, between two mixes that are each at least
  // half of containerBytes.
  const Bytes nestedPng =
      MakePngOfSize(kLargePngBytes, Concat({Bytes{'B'}, MakeBmp(3, 3, 24), MakeGif(40)}));
  Bytes container = Mix(rng, containerBytes / 2);
  container.insert(container.end(), nestedPng.begin(), nestedPng.end());
  const Bytes rest = Mix(rng, containerBytes / 2);
  container.insert(container.end(), rest.begin(), rest.end());
  WriteFileBytes(root + "/container.bin", container);

  const char* folders[] = {"", "a/", "a/b/", "c/"};
  for (int i = 0; i < 12; ++i) {
    // Twelve files spread over four folders, each a mix of up to 8999 bytes. The size draw always
    // comes before Mix's own draws, because an argument is evaluated before its call.
    WriteFileBytes(root + "/" + folders[i % 4] + "f" + std::to_string(i), Mix(rng, rng() % 9000));
  }
  WriteFileBytes(root + "/a/empty", {});
  // Names that must survive the plan's encoding: a space, a percent sign, a line end, a byte
  // that is no UTF-8.
  WriteFileBytes(root + "/c/odd name %41\n\xFF.bin", Concat({Junk(10), nestedPng}));
  // The FIFO is made last; opening it for reading blocks until a writer appears.
  if (::mkfifo((root + "/c/fifo").c_str(), 0666) != 0) throw std::runtime_error("mkfifo");
}
