// What scan, file and commit add for examiners: report, filters, digests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace cli {

struct ExaminerOptions {
  bool verbose = false;
  bool json = false;
  bool noReport = false;
  std::string hashes = "sha256";
  std::string types;
  uint64_t minSize = 0;
  uint64_t maxSize = UINT64_MAX;
  bool dedupe = false;
  bool list = false;
  bool gallery = false;  // index.html and thumbnails beside the images at the end
  // What of each medium named is carved: its unallocated space, or the ranges given.
  bool unallocated = false;
  std::string ranges;  // "START-END,..." or "@FILE"
  uint64_t rangeUnit = 1;
  uint64_t rangeOffset = 0;

  bool selects() const { return unallocated || !ranges.empty(); }
  // Written into the report as given.
  std::string caseName;
  std::string examiner;
  std::vector<std::string> notes;
};

void AddExaminer(CLI::App* cmd, ExaminerOptions& ex);
// --unallocated, --ranges, --range-unit and --range-offset (scan, file); hidden: left out of the
// help (plan takes them only to refuse them).
void AddSelection(CLI::App* cmd, ExaminerOptions& ex, bool hidden = false);

}  // namespace cli
