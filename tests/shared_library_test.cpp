// Libraries opened when first needed: a library that is missing stays missing, one that could
// not be mapped for want of memory is tried again.
#include "base/afx/shared_library.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(SharedLibrary, AMissingLibraryStaysMissing) {
  SharedLibrary library("libpicsifter-no-such-library.so.0");
  std::string error;
  bool outOfMemory = true;
  EXPECT_FALSE(library.Load([](SharedLibrary&) { return true; }, &error, &outOfMemory));
  EXPECT_FALSE(outOfMemory);
  EXPECT_NE(error.find("libpicsifter-no-such-library.so.0"), std::string::npos) << error;
  int fills = 0;
  EXPECT_FALSE(library.Load([&](SharedLibrary&) { return ++fills, true; }, &error));
  EXPECT_EQ(fills, 0);  // not tried again
}

// In a child whose address space has no room for a library (libcrypt, which nothing here
// links): the open fails for want of memory, and once the room is back it succeeds.
TEST(SharedLibrary, AnOpenThatLackedMemoryIsTriedAgain) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer runtime reserves the address space";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SharedLibrary library("libcrypt.so.1");
    rlimit saved{};
    ::getrlimit(RLIMIT_AS, &saved);
    // Nothing to spare beyond what the process holds now.
    rlimit tight = saved;
    tight.rlim_cur = 0;
    ::setrlimit(RLIMIT_AS, &tight);
    bool outOfMemory = false;
    const bool first = library.Load([](SharedLibrary&) { return true; }, nullptr, &outOfMemory);
    ::setrlimit(RLIMIT_AS, &saved);
    if (first) std::_Exit(10);
    if (!outOfMemory) std::_Exit(11);
    const bool second = library.Load([](SharedLibrary&) { return true; }, nullptr, &outOfMemory);
    std::_Exit(second && !outOfMemory ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 10: the open did not fail; 11: not for want of memory; 12: not tried again.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
