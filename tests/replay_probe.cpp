// A fuzz target that only reports what it is given, linked with fuzz/replay_main.cpp so that
// the replay's own behaviour can be tested: one line per call on standard output.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::printf("initialize\n");
  std::fflush(stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::printf("ran %zu: %s\n", size, text.c_str());
  std::fflush(stdout);
  return 0;
}
