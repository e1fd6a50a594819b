#include "cli/process.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cli {

namespace {

// The signal handler can reach nothing but a global; a stop token is safe to raise from one.
StopToken g_stop;

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

StopToken& ProcessStop() {
  return g_stop;
}

void StopOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = [](int) { g_stop.Request(); };
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void IgnoreFileSizeLimit() {
  ::signal(SIGXFSZ, SIG_IGN);
}

void FewArenasUnderAnAddressSpaceLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  // Each thread's malloc arena reserves 64 MiB of address space before it holds a byte: under
  // ulimit -v, three of them left a 5120 x 2880 progressive JPEG no room for its coefficients at
  // -j 2, where -j 1 measured it. Two arenas: the threads share them, the space stays the data's.
  ::mallopt(M_ARENA_MAX, 2);
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "picsifter: %s\n", message.c_str());
  return kExitIncomplete;
}

bool MakeBase(const std::string& base, std::string* error) {
  if (IsFolder(base)) return true;
  std::string path;
  size_t at = 0;
  while (at != std::string::npos) {
    at = base.find('/', at + 1);
    path = base.substr(0, at);
    if (path.empty() || IsFolder(path)) continue;
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
      *error =
          "cannot create output base '" + base + "': mkdir '" + path + "': " + std::strerror(errno);
      return false;
    }
  }
  if (IsFolder(base)) return true;
  *error = "output base '" + base + "' is not a folder";
  return false;
}

std::string CommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line;
}

}  // namespace cli
