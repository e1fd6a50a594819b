// HEIF measurement must read nothing outside the bytes it is given, with libheif reading them
// from memory too, and never report a length beyond them; a verified length is the structure's.
// The AV1 items' frame check, which runs before any AVIF is decoded, reads the same bytes.
// Candidates at later "ftyp" boxes of the same bytes, measured with one memory of the "meta"
// boxes read before (as a carving walk measures them), give exactly what each gives alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "carve/heif/av1_frames.h"
#include "carve/heif/measure_heif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so that any read past the end is caught.
  const std::vector<uint8_t> copy(data, data + size);
  HeifShape structure;
  const bool walked = MeasureHeifStructure(copy.data(), size, structure);
  if (walked && (structure.length > size || structure.length < 16)) std::abort();
  HeifShape shape;
  if (MeasureHeif(copy.data(), size, shape)) {
    if (!walked || shape.length != structure.length || shape.kind != structure.kind ||
        shape.width <= 0 || shape.height <= 0) {
      std::abort();
    }
  }
  (void)CheckAv1Frames(copy.data(), size);  // the sanitizers judge its reads
  HeifMemo memo;
  for (size_t at = 0; at + 16 <= size && at < 4096; at += 4) {
    HeifShape alone;
    HeifShape remembered;
    HeifRefusal whyAlone = HeifRefusal::kNone;
    HeifRefusal whyRemembered = HeifRefusal::kNone;
    const bool a = MeasureHeifStructure(copy.data() + at, size - at, alone, &whyAlone);
    const bool r =
        MeasureHeifStructure(copy.data() + at, size - at, remembered, &whyRemembered, &memo);
    if (a != r || whyAlone != whyRemembered || (a && alone.length != remembered.length)) {
      std::abort();
    }
  }
  return 0;
}
