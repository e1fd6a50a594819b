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
  // Written into the report as given.
  std::string caseName;
  std::string examiner;
  std::vector<std::string> notes;
};

void AddExaminer(CLI::App* cmd, ExaminerOptions& ex);

}  // namespace cli
