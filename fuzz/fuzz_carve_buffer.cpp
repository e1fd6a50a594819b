// The whole carving loop over arbitrary bytes. The output folder does not exist, so every
// write fails fast and the fuzzer exercises detection and measurement only.
#include <cstddef>
#include <cstdint>

#include "carve/carve_buffer.h"
#include "carve/run_ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunLedger ledger;
  CarveBuffer(data, size, CString("/nonexistent-picsifter-fuzz/"), ledger);
  return 0;
}
