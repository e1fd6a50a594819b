/*
 * Runs the merge command. It appends the named files in order to one file under the base folder,
 * names each skipped file, and maps the result to an exit status.
 */
#include "cli/merge_runner.h"

#include <cstdio>

#include "base/afx/cfile.h"
#include "cli/process.h"
#include "commands/merge.h"

namespace cli {

int RunMerge(const std::vector<std::string>& files, const CommonOptions& common) {
  if (std::string error; !MakeBase(common.base, &error)) return Fail(error);
  std::vector<CString> paths(files.begin(), files.end());
  const CString output = MergedFilePath(CString(common.base));
  MergeResult result;
  try {
    result = WriteMergedFile(paths, output);
  } catch (const CFileException& e) {
    return Fail(std::string("merge failed: ") + e.what());
  }
  // Skipped files are named on standard error even under -q; only the counts are quieted.
  for (const auto& [path, reason] : result.skipped) {
    std::fprintf(stderr, "picsifter: skipped %s: %s\n", path.c_str(), reason.c_str());
  }
  if (!common.quiet) {
    std::printf("files appended: %zu (%llu bytes), skipped: %zu\n", result.appended,
                static_cast<unsigned long long>(result.bytes), result.skipped.size());
    std::printf("output: %s\n", output.c_str());
  }
  // This is checked after the counts are printed, so they show how far the merge got.
  if (result.outOfMemory) {
    return Fail("out of memory reading '" + result.stoppedAt.str() +
                "'; it and the files after it were not appended");
  }
  return result.skipped.empty() ? kExitOk : kExitIncomplete;
}

}  // namespace cli
