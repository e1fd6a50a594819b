// What one run numbers and counts: the number of the next image written, and the images
// written per kind. Handed to whatever commits images (the carving loop, the resource command),
// so two runs in one process never share a number or a count. Atomic: a dialog reads the counts
// while its worker writes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/afx/cstring.h"
#include "base/bytes/image_kind.h"
#include "base/bytes/kind_counts.h"

class RunLedger {
 public:
  RunLedger() = default;
  // Numbering from next (a run that continues another's numbers).
  explicit RunLedger(int32_t next) : m_next(next) {}
  RunLedger(const RunLedger&) = delete;
  RunLedger& operator=(const RunLedger&) = delete;

  // The next image number, or nothing when they are used up. Numbers never wrap, so no name
  // is ever used twice.
  std::optional<int32_t> TakeNumber();
  // Gives number back, unless a later number has been taken meanwhile: then it stays a gap, so
  // no number is ever handed out twice.
  void GiveBack(int32_t number);
  // Raises the next number past every image_NNN already in folder, so a run never overwrites;
  // false when folder already holds image_2147483647 and no number is left.
  bool ContinueAfterExisting(const char* folder);
  // The number the next image would get; negative once they are used up.
  int32_t nextNumber() const { return m_next.load(); }

  // One more image of kind (not IMAGE_NONE) written.
  void Count(ImageKind kind);
  int32_t count(ImageKind kind) const;
  // Every kind's count as it stands.
  KindCounts<int32_t> counts() const;
  void ResetCounts();

  // "Bmp: %d, JPG: %d, PNG: %d, GIF: %d \n" with the counts: the dialog's status line.
  CString CountLine() const;
  // "bmp 1, jpg 2, png 0, gif 3": the command line's.
  std::string CountList(const char* separator = ", ") const;

 private:
  KindCounts<std::atomic<int32_t>> m_counts;
  std::atomic<int32_t> m_next{0};
};

// The text that says no number is left in folder.
std::string NumbersUsedUpText(const char* folder);
