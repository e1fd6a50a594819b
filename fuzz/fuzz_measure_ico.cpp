// Icon and cursor measurement must read nothing outside the bytes it is given: the directory
// alone places every image inside them, behind the directory and apart, and the whole
// measurement (each image through the PNG and bitmap measurements) gives the directory's length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "carve/ico/measure_ico.h"
#include "carve/measure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so that any read past the end is caught.
  const std::vector<uint8_t> copy(data, data + size);
  IconDirectory directory;
  if (ReadIconDirectory(copy.data(), size, size, directory, nullptr)) {
    if (directory.end > size || directory.count < 1 || directory.count > kIconMaxImages) {
      std::abort();
    }
    const uint64_t directoryEnd = IconDirectoryBytes(copy.data());
    for (int i = 0; i < directory.count; ++i) {
      const IconImage& image = directory.images[i];
      if (image.offset < directoryEnd || uint64_t{image.offset} + image.size > directory.end) {
        std::abort();
      }
    }
  }
  const Measurement m =
      MeasureCandidate(copy.data(), size, MeasureRules::Carving(RuleSet::kComplete), nullptr);
  if (m.verdict == Verdict::kImage && (m.kind == IMAGE_ICO || m.kind == IMAGE_CUR) &&
      m.length != directory.end) {
    std::abort();
  }
  return 0;
}
