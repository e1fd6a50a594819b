// TIFF measurement must read nothing outside the bytes it is given, with libtiff reading them
// from memory too, and never report a length beyond them; a verified length is the structure's.
// Candidates at later offsets of the same bytes, measured with one memory of what the walks
// before them read (as a carving walk measures them), give exactly what each gives alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "carve/tiff/measure_tiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so that any read past the end is caught.
  const std::vector<uint8_t> copy(data, data + size);
  TiffShape structure;
  const bool walked = MeasureTiffStructure(copy.data(), size, structure);
  if (walked && (structure.length > size || structure.length < 8)) std::abort();
  TiffShape shape;
  if (MeasureTiff(copy.data(), size, shape)) {
    if (!walked || shape.length != structure.length || shape.kind != structure.kind) std::abort();
  }
  if (walked) VerifyTiff(copy.data(), structure.length);  // libtiff over the walk's bytes alone
  TiffMemo memo;
  for (size_t at = 0; at + 8 <= size && at < 4096; at += 2) {
    if (!TiffHeaderPlausible(copy.data() + at, size - at, size - at)) continue;
    TiffShape alone;
    TiffShape remembered;
    TiffRefusal whyAlone = TiffRefusal::kNone;
    TiffRefusal whyRemembered = TiffRefusal::kNone;
    const bool a = MeasureTiffStructure(copy.data() + at, size - at, alone, &whyAlone);
    const bool r =
        MeasureTiffStructure(copy.data() + at, size - at, remembered, &whyRemembered, &memo);
    if (a != r || whyAlone != whyRemembered ||
        (a && (alone.length != remembered.length || alone.kind != remembered.kind ||
               alone.width != remembered.width))) {
      std::abort();
    }
  }
  return 0;
}
