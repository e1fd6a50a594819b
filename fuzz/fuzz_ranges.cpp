// The ranges an examiner gives (a list, a ranges file, mmls and blkls -l listings) are read only
// inside the text, with a bounded number of runs held: whatever is accepted comes out sorted,
// joined and inside 2^64, and the runs cut at a medium's end stay inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "base/evidence/range_list.h"

namespace {

void CheckRuns(RangeList& list) {
  const std::vector<ByteRun>& runs = list.Runs();
  if (runs.size() > RangeList::kMaxRuns) std::abort();
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].length == 0 || runs[i].end() < runs[i].offset) std::abort();
    if (i > 0 && runs[i].offset <= runs[i - 1].end()) std::abort();
  }
  const uint64_t size = runs.empty() ? 0 : runs.back().end() / 2 + 1;
  ListedRuns listed(runs, size);
  ByteRun run;
  uint64_t last = 0;
  bool first = true;
  while (listed.Next(run)) {
    if (run.length == 0 || run.end() > size || (!first && run.offset <= last)) std::abort();
    last = run.end();
    first = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the unit and offset: the rest is the text.
  const uint64_t unit = uint64_t{1} << (data[0] % 16);
  const uint64_t offset = (data[0] & 0x80) != 0 ? uint64_t{1} << 40 : 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  RangeList file(unit, offset);
  std::istringstream in{std::string(text)};
  std::string error;
  if (file.ParseFile(in, "fuzz", &error)) CheckRuns(file);
  RangeList list(unit, offset);
  if (list.ParseList(text, &error)) CheckRuns(list);
  return 0;
}
