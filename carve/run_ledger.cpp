/*
 * Numbers and counts one run's images on atomics, without locks. TakeNumber advances m_next by
 * compare-exchange until it reaches a negative sentinel. GiveBack undoes a take only when no later
 * take has happened. ContinueAfterExisting only ever raises the next number. The counts are read
 * counter by counter and formatted as the dialog's line or the command line's list.
 */
#include "carve/run_ledger.h"

#include <limits>

#include "base/bytes/rule_set.h"
#include "output/image_name.h"

namespace {

// What the next number holds once the last number has been handed out.
constexpr int32_t kNumbersUsedUp = std::numeric_limits<int32_t>::min();

// INT32_MAX is followed by the sentinel instead of wrapping: After(2147483647) gives INT32_MIN,
// which TakeNumber reads as used up.
int32_t After(int32_t number) {
  return number == std::numeric_limits<int32_t>::max() ? kNumbersUsedUp : number + 1;
}

}  // namespace

std::optional<int32_t> RunLedger::TakeNumber() {
  int32_t current = m_next.load();
  while (current >= 0) {
    // A failed exchange reloads current, so a lost race retries with the other thread's value; a
    // negative value ends the loop.
    if (m_next.compare_exchange_weak(current, After(current))) return current;
  }
  return std::nullopt;
}

void RunLedger::GiveBack(int32_t number) {
  int32_t expected = After(number);
  // This succeeds only while m_next is still number + 1.
  m_next.compare_exchange_strong(expected, number);
}

bool RunLedger::ContinueAfterExisting(const char* folder) {
  const int64_t found = NextFreeImageNumber(folder);
  const int32_t next =
      found > std::numeric_limits<int32_t>::max() ? kNumbersUsedUp : static_cast<int32_t>(found);
  int32_t current = m_next.load();
  // m_next is never lowered: a next at or below current leaves it as it is, while the sentinel
  // replaces any non-negative value.
  while (current >= 0 && (next == kNumbersUsedUp || current < next) &&
         !m_next.compare_exchange_weak(current, next)) {
  }
  return m_next.load() >= 0;
}

void RunLedger::Count(ImageKind kind) {
  m_counts.Add(kind);
}

int32_t RunLedger::count(ImageKind kind) const {
  return m_counts[kind];
}

KindCounts<int32_t> RunLedger::counts() const {
  KindCounts<int32_t> now;
  // Each counter is loaded separately, so the snapshot may mix moments while a worker is counting.
  for (size_t r = 0; r < now.size(); ++r) now.row(r) = m_counts.row(r).load();
  return now;
}

void RunLedger::ResetCounts() {
  m_counts.Clear();
}

CString RunLedger::CountLine() const {
  CString line;
  for (const ImageFormatFacts& row : kImageFormats) {
    if (!IsDialogKind(row.kind)) continue;  // the dialog's line keeps its four kinds
    CString part;
    part.Format("%s%s: %d", line.IsEmpty() ? "" : ", ", row.label, count(row.kind));
    line += part;
  }
  return line + " \n";
}

std::string RunLedger::CountList(const char* separator) const {
  std::string list;
  for (const ImageFormatFacts& row : kImageFormats) {
    if (!list.empty()) list += separator;
    list += std::string(row.extension) + " " + std::to_string(count(row.kind));
  }
  return list;
}

std::string NumbersUsedUpText(const char* folder) {
  return std::string("no image number is left in '") + folder +
         "': it holds image_2147483647 already; choose another output folder";
}
