// A main for a fuzz target without libFuzzer: runs the target's entry point once on every file
// named on the command line and on every file found (recursively, in name order) in the folders
// named there, so that any build can replay the seeds and the inputs a fuzzer has found.
//
//   NAME_replay [-malloc_limit_mb=N] PATH...
//
// Exit status 0 only when every input ran; a path that cannot be read, a folder that cannot be
// listed, or no input at all is a failure, so a replay can never pass without replaying. An
// input that crashes, trips a sanitizer or aborts ends the process as it would under libFuzzer,
// after its name has been printed. In a sanitizer build a single allocation of N MiB or more
// (by default the limit the build gives the fuzzers) ends the replay too; elsewhere the limit is
// not checked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional in a target; null when the target does not define it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

// Present only when a sanitizer runtime is linked.
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
extern "C" __attribute__((weak)) void __sanitizer_print_stack_trace();

namespace {

namespace fs = std::filesystem;

#ifndef PICSIFTER_FUZZ_MALLOC_LIMIT_MB
#define PICSIFTER_FUZZ_MALLOC_LIMIT_MB 2048  // libFuzzer's default
#endif
size_t g_mallocLimit = size_t{PICSIFTER_FUZZ_MALLOC_LIMIT_MB} << 20;
const char* g_currentInput = "";
bool g_inInput = false;

// Called by the sanitizer runtime after every allocation: one that reaches the limit while an
// input runs is a finding, as libFuzzer's -malloc_limit_mb makes it.
void MallocHook(const volatile void*, size_t size) {
  static bool reported = false;
  if (!g_inInput || size < g_mallocLimit || reported) return;
  reported = true;
  std::fprintf(stderr, "replay: FAILED %s: one allocation of %zu bytes, limit %zu MiB\n",
               g_currentInput, size, g_mallocLimit >> 20);
  if (__sanitizer_print_stack_trace != nullptr) __sanitizer_print_stack_trace();
  std::_Exit(1);
}

void FreeHook(const volatile void*) {}

// Every input under path, in a stable order; false (with the reason printed) when path or
// anything under it cannot be read. Links are followed for named paths and, inside folders, to
// files only, so that a walk always ends.
bool Collect(const fs::path& path, bool named, std::vector<fs::path>& inputs) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) {
    std::fprintf(stderr, "replay: cannot read %s: %s\n", path.c_str(),
                 error ? error.message().c_str() : "no such file or folder");
    return false;
  }
  if (fs::is_regular_file(status)) {
    inputs.push_back(path);
    return true;
  }
  if (!fs::is_directory(status)) {
    std::fprintf(stderr, "replay: %s is neither a file nor a folder\n", path.c_str());
    return false;
  }
  if (!named && fs::is_symlink(fs::symlink_status(path, error))) {
    std::fprintf(stderr, "replay: %s links to a folder: name it instead\n", path.c_str());
    return false;
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) {
    std::fprintf(stderr, "replay: cannot list %s: %s\n", path.c_str(), error.message().c_str());
    return false;
  }
  std::sort(entries.begin(), entries.end());
  bool ok = true;
  for (const fs::path& entry : entries) ok = Collect(entry, false, inputs) && ok;
  return ok;
}

bool ReadWhole(const fs::path& path, std::vector<char>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  const std::string limitFlag = "-malloc_limit_mb=";
  std::vector<fs::path> paths;
  bool badOption = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with(limitFlag)) {
      const std::string value = arg.substr(limitFlag.size());
      char* end = nullptr;
      const unsigned long long mib = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || mib > (SIZE_MAX >> 20)) {
        badOption = true;
        break;
      }
      g_mallocLimit = static_cast<size_t>(mib) << 20;  // 0: no limit, as in libFuzzer
    } else if (arg.starts_with("-")) {
      badOption = true;
      break;
    } else {
      paths.emplace_back(arg);
    }
  }
  if (badOption || paths.empty()) {
    std::fprintf(stderr, "usage: %s [-malloc_limit_mb=N] FILE_OR_FOLDER...\n", argv[0]);
    return 2;
  }

  std::vector<fs::path> inputs;
  bool ok = true;
  for (const fs::path& path : paths) ok = Collect(path, true, inputs) && ok;
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no input found\n");
    ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "replay: FAILED before running anything\n");
    return 1;
  }

  if (__sanitizer_install_malloc_and_free_hooks != nullptr && g_mallocLimit != 0) {
    __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
  }
  for (const fs::path& input : inputs) {
    std::vector<char> bytes;
    if (!ReadWhole(input, bytes)) {
      std::fprintf(stderr, "replay: FAILED cannot read %s\n", input.c_str());
      return 1;
    }
    // The name goes out before the run, so that whatever ends the process is attributed.
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", input.c_str(), bytes.size());
    // An exact-size block, as libFuzzer passes, so that a read past the end is caught.
    const auto data = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.get());
    g_currentInput = input.c_str();
    g_inInput = true;
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
    g_inInput = false;
  }
  std::fprintf(stderr, "replay: %zu inputs passed\n", inputs.size());
  return 0;
}
