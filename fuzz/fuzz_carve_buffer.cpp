// The whole carving loop over arbitrary bytes. The output folder does not exist, so every
// write fails fast: the loop must then try to commit exactly what the byte-by-byte reference
// walk finds when every write fails (re-entering one byte behind each PNG's start).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "carve/carve_buffer.h"
#include "carve/run_ledger.h"
#include "output/output_folder.h"
#include "tests/support/walk_reference.h"

namespace {

struct Tried : CarveObserver {
  void ImageNotWritten(const CString&, const std::string&) override {}
  bool ShouldWrite(const FoundImage& image, const InputView&) override {
    images.push_back(image);
    return true;
  }
  std::vector<FoundImage> images;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OutputFolder folder;
  folder.Open(CString("/nonexistent-picsifter-fuzz/"), nullptr);
  Tried tried;
  RunLedger ledger;
  CarveBuffer(data, size, folder, ledger, &tried, {});
  int32_t next = 0;
  std::vector<FoundImage> expected;
  for (const ReferenceStep& step : ReferenceRun(data, size, /*sizeLimit=*/0, next)) {
    expected.push_back(step.image);
  }
  if (tried.images != expected) std::abort();
  return 0;
}
