/*
 * Turns text into byte ranges: items of the form START-END, or the rows of mmls and blkls -l
 * listings, either one line at a time or from a whole stream. Each item is scaled by a unit and
 * shifted by an offset into a ByteRun and added to RangeList. Add merges a run into the last one
 * when they touch, and Compact sorts and merges all runs once the list reaches twice kMaxRuns, so
 * Runs() gives them in order. ListedRuns walks the runs clipped to a media size and counts the
 * bytes that lie beyond it.
 */
#include "base/evidence/range_list.h"

#include <algorithm>
#include <cctype>

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number at the front of s (taken off it); false when there is none or it does not
// fit 64 bits.
bool TakeNumber(std::string_view& s, uint64_t& value) {
  if (s.empty() || !IsDigit(s.front())) return false;
  value = 0;
  while (!s.empty() && IsDigit(s.front())) {
    const auto digit = static_cast<uint64_t>(s.front() - '0');
    // value * 10 + digit fits exactly when value <= (UINT64_MAX - digit) / 10, so the check
    // happens before multiplying; "18446744073709551616" fails on its last digit.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    s.remove_prefix(1);
  }
  return true;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
}

// The next token up to a blank (taken off s).
std::string_view TakeToken(std::string_view& s) {
  SkipBlanks(s);
  size_t n = 0;
  while (n < s.size() && !IsBlank(s[n])) ++n;
  const std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

std::string Quoted(std::string_view s) {
  constexpr size_t kShown = 60;
  std::string out = "'";
  for (const char c : s.substr(0, kShown)) {
    // The cast to unsigned char keeps isprint defined for bytes above 127, which are negative as
    // char.
    out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  }
  return out + (s.size() > kShown ? "...'" : "'");
}

// "START-END" (whole of item): false when item is anything else.
bool ParseItem(std::string_view item, uint64_t& first, uint64_t& last) {
  std::string_view s = item;
  // No blanks are allowed inside an item: "3 - 5" fails because " - 5" follows the 3.
  if (!TakeNumber(s, first) || s.empty() || s.front() != '-') return false;
  s.remove_prefix(1);
  return TakeNumber(s, last) && s.empty();
}

}  // namespace

bool RangeList::Add(uint64_t first, uint64_t last, std::string* error) {
  const uint64_t unit = m_nLineUnit != 0 ? m_nLineUnit : m_nUnit;
  if (last < first) {
    if (error) {
      *error = std::to_string(first) + "-" + std::to_string(last) + " ends before it starts";
    }
    return false;
  }
  // Bytes [offset + first * unit, offset + (last + 1) * unit), when that fits.
  const bool fits = last < UINT64_MAX && (last + 1) <= (UINT64_MAX - m_nOffset) / unit;
  if (!fits) {
    if (error) {
      *error = std::to_string(first) + "-" + std::to_string(last) + " lies beyond 2^64 bytes";
    }
    return false;
  }
  const ByteRun run{m_nOffset + first * unit, (last - first + 1) * unit};
  if (!m_runs.empty()) {
    ByteRun& back = m_runs.back();
    // Only the last run is merged into. With unit 1, adding 0-9 and then 5-20 turns back {0,10}
    // into {0,21}.
    if (run.offset >= back.offset && run.offset <= back.end()) {
      back.length = std::max(back.end(), run.end()) - back.offset;
      return true;
    }
    // Any run that starts before the last one marks the list unsorted, so Compact sorts it before
    // merging.
    if (run.offset < back.offset) m_bSorted = false;
  }
  m_runs.push_back(run);
  // Merging happens only once 2 * kMaxRuns runs are held, which spreads the sorting cost; it fails
  // only if more than kMaxRuns runs remain after merging.
  return m_runs.size() < 2 * kMaxRuns || Compact(error);
}

bool RangeList::Compact(std::string* error) {
  if (!m_bSorted) {
    std::sort(m_runs.begin(), m_runs.end(),
              [](const ByteRun& a, const ByteRun& b) { return a.offset < b.offset; });
    m_bSorted = true;
  }
  size_t kept = 0;
  for (size_t i = 0; i < m_runs.size(); ++i) {
    // Once sorted, runs are merged in place: kept counts the runs written so far, and each later
    // run either extends the last of them or becomes the next.
    if (kept > 0 && m_runs[i].offset <= m_runs[kept - 1].end()) {
      ByteRun& back = m_runs[kept - 1];
      back.length = std::max(back.end(), m_runs[i].end()) - back.offset;
    } else {
      m_runs[kept++] = m_runs[i];
    }
  }
  m_runs.resize(kept);
  if (m_runs.size() > kMaxRuns) {
    if (error) {
      *error = "more than " + std::to_string(kMaxRuns) +
               " separate ranges (join neighbours, or carve the medium in parts)";
    }
    return false;
  }
  return true;
}

bool RangeList::ParseList(std::string_view text, std::string* error) {
  bool any = false;
  while (true) {
    // When there is no comma, find gives npos and substr takes the rest. An empty text, or an
    // empty item between commas, fails ParseItem.
    const size_t comma = text.find(',');
    const std::string_view item = Trim(text.substr(0, comma));
    uint64_t first = 0;
    uint64_t last = 0;
    if (!ParseItem(item, first, last)) {
      if (error) *error = Quoted(item) + " is no range START-END";
      return false;
    }
    if (!Add(first, last, error)) return false;
    any = true;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return any;
}

bool RangeList::ParseLine(std::string_view line, std::string* error) {
  std::string_view s = Trim(line);
  // Blank lines and lines starting with '#' are skipped.
  if (s.empty() || s.front() == '#') return true;
  // mmls: "Units are in 512-byte sectors".
  constexpr std::string_view kUnits = "Units are in ";
  if (s.substr(0, kUnits.size()) == kUnits) {
    std::string_view rest = s.substr(kUnits.size());
    uint64_t unit = 0;
    // "Units are in 512-byte sectors" gives 512. The number must be followed by "-byte " and lie
    // between 1 and 2^30.
    if (!TakeNumber(rest, unit) || unit == 0 || unit > (uint64_t{1} << 30) ||
        rest.substr(0, 6) != "-byte ") {
      if (error) *error = Quoted(s) + " names no unit of 1 to 2^30 bytes";
      return false;
    }
    // The unit is kept for every later Add of this list, not only for this line.
    m_nLineUnit = unit;
    return true;
  }
  // Headings of both tools: lines without a number that name a table or its columns ("DOS
  // Partition Table", "Slot Start End ...", "addr|alloc"), and those that carry a number but no
  // range. Any other line must hold ranges.
  const bool heading =
      std::none_of(s.begin(), s.end(), IsDigit) &&
      (s.find('|') != std::string_view::npos || s.find("Partition") != std::string_view::npos ||
       s.find("Table") != std::string_view::npos || s.find("Map") != std::string_view::npos ||
       s.find("Label") != std::string_view::npos || s.find("Slot") != std::string_view::npos);
  // A heading must hold no digit at all; lines that carry numbers are skipped only when they start
  // with these two prefixes.
  if (heading || s.substr(0, 6) == "blkls|" || s.substr(0, 14) == "Offset Sector:") return true;
  uint64_t first = 0;
  uint64_t last = 0;
  // blkls -l: "ADDR|FLAG", one block.
  std::string_view row = s;
  // "1234|a" adds the single unit 1234-1234.
  if (TakeNumber(row, first) && !row.empty() && row.front() == '|') {
    return Add(first, first, error);
  }
  // mmls: "NNN:  SLOT  START  END  LENGTH  DESCRIPTION".
  row = s;
  uint64_t number = 0;
  // Example: "002:  000:000  0000002048  0000206847  0000204800  NTFS" skips slot "000:000" and
  // checks 206847 - 2048 + 1 = 204800 before adding 2048-206847.
  if (TakeNumber(row, number) && !row.empty() && row.front() == ':') {
    row.remove_prefix(1);
    TakeToken(row);  // the slot
    std::string_view start = TakeToken(row);
    std::string_view end = TakeToken(row);
    std::string_view length = TakeToken(row);
    uint64_t count = 0;
    if (!TakeNumber(start, first) || !start.empty() || !TakeNumber(end, last) || !end.empty() ||
        !TakeNumber(length, count) || !length.empty() || last < first ||
        count != last - first + 1) {
      if (error)
        *error = Quoted(s) + " is no mmls row (SLOT START END LENGTH, END - START + 1 = LENGTH)";
      return false;
    }
    return Add(first, last, error);
  }
  // Our own form: items separated by commas or blanks.
  while (true) {
    // "0-9, 20-29 40-49" gives three items. A comma may have blanks on either side, but two commas
    // in a row leave an empty item, which fails.
    SkipBlanks(s);
    if (s.empty()) return true;
    size_t n = 0;
    while (n < s.size() && s[n] != ',' && !IsBlank(s[n])) ++n;
    const std::string_view item = s.substr(0, n);
    s.remove_prefix(n);
    SkipBlanks(s);
    if (!s.empty() && s.front() == ',') s.remove_prefix(1);
    if (!ParseItem(item, first, last)) {
      if (error) *error = Quoted(item) + " is no range START-END";
      return false;
    }
    if (!Add(first, last, error)) return false;
  }
}

bool RangeList::ParseFile(std::istream& in, const std::string& name, std::string* error) {
  // Read a block at a time: a blkls -l listing of a large file system has a line per block.
  std::vector<char> block(size_t{64} << 10);
  std::string line;
  uint64_t number = 0;
  auto parse = [&]() {
    ++number;
    std::string why;
    if (ParseLine(line, &why)) return true;
    if (error) *error = name + ": line " + std::to_string(number) + ": " + why;
    return false;
  };
  // Lines end at '\n'; a trailing '\r' is removed later by Trim. number counts the lines parsed so
  // far, so errors report line numbers starting from 1.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<size_t>(in.gcount());
    for (size_t i = 0; i < got; ++i) {
      if (block[i] == '\n') {
        if (!parse()) return false;
        line.clear();
        continue;
      }
      if (line.size() == kMaxLine) {
        if (error) {
          *error = name + ": line " + std::to_string(number + 1) + " is longer than " +
                   std::to_string(kMaxLine) + " bytes";
        }
        return false;
      }
      line += block[i];
    }
  }
  if (in.bad()) {
    if (error) *error = name + ": cannot be read";
    return false;
  }
  // A last line without a final newline is still parsed.
  if (!line.empty() && !parse()) return false;
  if (m_runs.empty()) {
    if (error) *error = name + ": holds no range";
    return false;
  }
  return true;
}

const std::vector<ByteRun>& RangeList::Runs() {
  Compact(nullptr);  // never more than held already
  return m_runs;
}

bool ListedRuns::Next(ByteRun& run) {
  while (m_nNext < m_runs.size()) {
    const ByteRun& r = m_runs[m_nNext++];
    // Runs that start at or past m_nSize, or that are empty, are skipped; the others are cut at
    // the size, so with size 1000 the run {900,200} becomes {900,100}.
    if (r.offset >= m_nSize || r.length == 0) continue;
    run = {r.offset, std::min(r.length, m_nSize - r.offset)};
    return true;
  }
  return false;
}

uint64_t ListedRuns::bytesPastEnd() const {
  uint64_t past = 0;
  for (const ByteRun& r : m_runs) {
    // Only the part beyond m_nSize counts: with size 1000, {900,200} adds 100 and {1200,50} adds
    // 50.
    if (r.end() > m_nSize) past += r.end() - std::max(r.offset, m_nSize);
  }
  return past;
}
