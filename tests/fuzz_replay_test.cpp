// The replay main that runs every fuzz target's seeds and findings in the suite: it runs each
// input once, in a stable order, and fails, before running anything, on any path it cannot
// read, so that a replay never passes without having replayed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/test_util.h"

namespace {

// prefix goes before the command (a wrapper that takes privileges away).
RunResult Replay(const std::string& args, const std::string& prefix = "") {
  // 2>&1 merges the probe's error stream into r.out, so the replay's own messages and the target's
  // lines can be checked together.
  return RunShell(prefix + std::string(PICSIFTER_REPLAY_PROBE) + " " + args + " 2>&1");
}

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(ReplayMain, RunsEveryNamedFileAndEveryFileInNamedFoldersInOrder) {
  TempDir root;
  const std::string folder = root / "regressions";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((folder + "/deeper").c_str(), 0777), 0);
  // b is written before a. The expected order below is alpha before bravo, so the order comes from
  // the names, not from when the files were made.
  WriteFileBytes(folder + "/b", Text("bravo"));
  WriteFileBytes(folder + "/a", Text("alpha"));
  WriteFileBytes(folder + "/deeper/c", Text("charlie"));
  WriteFileBytes(folder + "/empty", {});
  WriteFileBytes(root / "named", Text("named"));

  const RunResult r = Replay(Q(root / "named") + " " + Q(folder));
  ASSERT_EQ(r.status, 0) << r.out;
  std::string calls;
  // Splits the output into lines and drops the replay's own "replay:" lines, leaving what the
  // target printed. When no newline is left, the last line runs to the end of the output and the
  // loop stops.
  for (size_t at = 0; at < r.out.size();) {
    const size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end - at);
    if (!line.starts_with("replay:")) calls += line + "\n";
    at = end == std::string::npos ? end : end + 1;
  }
  // Each line gives the input's length and its text, for example "charlie" gives "ran 7" and the
  // empty file gives "ran 0: ". The named file comes first, then the folder's files in path order:
  // a, b, deeper/c, empty.
  EXPECT_EQ(calls,
            "initialize\n"
            "ran 5: named\n"
            "ran 5: alpha\n"
            "ran 5: bravo\n"
            "ran 7: charlie\n"
            "ran 0: \n")
      << r.out;
  // Five inputs: the named file and the four files found under the folder.
  EXPECT_NE(r.out.find("replay: 5 inputs passed"), std::string::npos) << r.out;
}

struct FailureCase {
  const char* name;
  // Builds what the replay is given, inside root; returns the arguments.
  std::function<std::string(const TempDir& root)> arrange;
  // The expected exit status: 1 for a path that cannot be used, 2 for a bad command line.
  int status;
  const char* says;
};

// Shows only the case's name, for example in gtest's messages about a failing case.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class ReplayMainFails : public testing::TestWithParam<FailureCase> {};

TEST_P(ReplayMainFails, WithoutRunningAnything) {
  TempDir root;
  WriteFileBytes(root / "good", Text("good"));
  // Every case runs beside a readable "good" file, so a failure proves the bad path alone stopped
  // the replay.
  const std::string args = GetParam().arrange(root);
  const RunResult r = Replay(args);
  EXPECT_EQ(r.status, GetParam().status) << r.out;
  EXPECT_NE(r.out.find(GetParam().says), std::string::npos) << r.out;
  // The good input beside the bad path is not run: the replay stops before running anything.
  EXPECT_EQ(r.out.find("ran "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("passed"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ReplayMainFails,
    testing::Values(
        FailureCase{
            "MissingFile",
            [](const TempDir& root) { return Q(root / "good") + " " + Q(root / "absent.png"); }, 1,
            "cannot read"},
        FailureCase{
            "MissingFolder",
            [](const TempDir& root) { return Q(root / "good") + " " + Q(root / "absent/"); }, 1,
            "cannot read"},
        FailureCase{"FileInAFolderThatCannotBeRead",
                    [](const TempDir& root) {
                      // The folder holds one readable file and a dangling link, and the dangling
                      // link alone must fail the whole replay.
                      const std::string folder = root / "folder";
                      ::mkdir(folder.c_str(), 0777);
                      WriteFileBytes(folder + "/fine", Text("fine"));
                      (void)::symlink((root / "gone").c_str(), (folder + "/dangling").c_str());
                      return Q(folder);
                    },
                    1, "cannot read"},
        FailureCase{"LinkToAFolderInsideAFolder",
                    [](const TempDir& root) {
                      // The link inside points back at its own folder, and the replay refuses it
                      // by name instead of walking it.
                      const std::string folder = root / "folder";
                      ::mkdir(folder.c_str(), 0777);
                      WriteFileBytes(folder + "/fine", Text("fine"));
                      (void)::symlink(folder.c_str(), (folder + "/loop").c_str());
                      return Q(folder);
                    },
                    1, "links to a folder"},
        FailureCase{"OnlyAnEmptyFolder",
                    [](const TempDir& root) {
                      ::mkdir((root / "empty").c_str(), 0777);
                      // A folder with no files gives the replay nothing to run, which counts as a
                      // failure and not as a pass.
                      return Q(root / "empty");
                    },
                    1, "no input found"},
        FailureCase{"NoPathAtAll", [](const TempDir&) { return std::string(); }, 2, "usage"},
        FailureCase{"AnOptionItDoesNotKnow",
                    [](const TempDir& root) { return "-timeout=2 " + Q(root / "good"); }, 2,
                    "usage"},
        FailureCase{"AMallocLimitThatIsNoNumber",
                    [](const TempDir& root) { return "-malloc_limit_mb=lots " + Q(root / "good"); },
                    2, "usage"}),
    [](const testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

// A folder that cannot be listed fails the replay. Root lists every folder, unless it runs
// without the two capabilities that allow it to.
TEST(ReplayMain, FailsOnAFolderItCannotList) {
  TempDir root;
  const std::string locked = root / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0777), 0);
  WriteFileBytes(locked + "/inside", Text("inside"));
  WriteFileBytes(root / "good", Text("good"));
  // With mode 0 the folder cannot be listed, except by a process whose capabilities bypass file
  // permissions. In that case the replay runs under setpriv with those two capabilities taken out
  // of the bounding set.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  std::string prefix;
  if (::access(locked.c_str(), R_OK | X_OK) == 0) {
    prefix = "setpriv --bounding-set=-dac_override,-dac_read_search ";
    // Checks through the same prefix whether dropping the capabilities really blocks the folder.
    // If it does not, the test restores the mode and skips.
    if (std::system((prefix + "test -x " + Q(locked)).c_str()) == 0) {
      ::chmod(locked.c_str(), 0777);
      GTEST_SKIP() << "this process cannot be kept from listing a folder";
    }
  }
  // The folder's mode is restored right after the run and before any check, so it is left listable
  // whatever the checks find.
  const RunResult r = Replay(Q(root / "good") + " " + Q(locked), prefix);
  ::chmod(locked.c_str(), 0777);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("cannot list"), std::string::npos) << r.out;
  // The replay checks paths before it runs anything, so the readable "good" input never ran.
  EXPECT_EQ(r.out.find("ran "), std::string::npos) << r.out;
}

}  // namespace
