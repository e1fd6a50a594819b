// The ranges of a medium an examiner names to carve (--ranges): a list "START-END,..." or a file
// of them, which may also be what sleuthkit's mmls and blkls -l print. Numbers are in units
// (bytes unless told otherwise, or the sectors an mmls listing declares) and END is inclusive,
// as both tools print them; every range is moved by an offset in bytes (where a file system
// listed by blkls begins). The ranges are kept sorted and joined, so overlaps and neighbours
// make one run; their number is bounded, not the length of what is read.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/byte_runs.h"

class RangeList {
 public:
  // Separate runs held at most once joined: a list that stays more scattered is refused.
  static constexpr size_t kMaxRuns = size_t{1} << 20;
  // Longest line a ranges file may hold.
  static constexpr size_t kMaxLine = 4096;

  // unit: bytes per number (at least 1); offset: bytes added to every range.
  explicit RangeList(uint64_t unit = 1, uint64_t offset = 0) : m_nUnit(unit), m_nOffset(offset) {}

  // The command line's form: START-END items separated by commas (blanks allowed around them).
  // False with the reason in *error.
  bool ParseList(std::string_view text, std::string* error);
  // A ranges file: lines of such items (commas or blanks between them), '#' comments, and the
  // lines mmls and blkls -l print (their headings passed over; "Units are in N-byte sectors"
  // sets the unit for the rows after it). name: how errors call it.
  bool ParseFile(std::istream& in, const std::string& name, std::string* error);
  // One line of a ranges file (without its newline), as ParseFile reads it.
  bool ParseLine(std::string_view line, std::string* error);

  // The runs, sorted and joined (touching or overlapping ranges are one).
  const std::vector<ByteRun>& Runs();

 private:
  bool Add(uint64_t first, uint64_t last, std::string* error);
  bool Compact(std::string* error);

  uint64_t m_nUnit;
  uint64_t m_nOffset;
  uint64_t m_nLineUnit = 0;  // a listing's own unit, once it declared one
  std::vector<ByteRun> m_runs;
  bool m_bSorted = true;
};

// The runs of a list that lie inside a medium of size bytes, cut at its end, one at a time.
class ListedRuns : public ByteRuns {
 public:
  ListedRuns(const std::vector<ByteRun>& runs, uint64_t size) : m_runs(runs), m_nSize(size) {}
  bool Next(ByteRun& run) override;
  // Bytes of the list past the medium's end, left out.
  uint64_t bytesPastEnd() const;

 private:
  const std::vector<ByteRun>& m_runs;
  uint64_t m_nSize;
  size_t m_nNext = 0;
};
