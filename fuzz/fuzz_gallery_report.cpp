// The report reader (the gallery's and verify's): any bytes, fed in two pieces cut where the
// first byte says, are read or refused with a reason, within the reader's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "commands/gallery/report_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0] % size;
  std::vector<char> copy(data + 1, data + size);
  ReportReader reader;
  const bool ok = reader.Feed(copy.data(), cut, false) &&
                  reader.Feed(copy.data() + cut, copy.size() - cut, true);
  if (ok != reader.error().empty()) std::abort();
  if (reader.contents().images.size() + reader.contents().sourceRecords.size() > kReportMaxImages) {
    std::abort();
  }
  for (const ReportSource& source : reader.contents().sourceRecords) {
    if (source.path.size() > kReportMaxText || source.sha256.size() > kReportMaxText) std::abort();
  }
  for (const ReportImage& image : reader.contents().images) {
    if (image.name.size() > kReportMaxText || image.source.size() > kReportMaxText) std::abort();
  }
  return 0;
}
