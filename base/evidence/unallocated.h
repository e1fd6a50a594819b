// The unallocated space of a medium, as sleuthkit reads it: the blocks each file system leaves
// unallocated, and the sectors no partition holds, in ascending order and joined where they
// touch. sleuthkit reads the medium's bytes through a view (a disk image, a device, EWF media
// already copied, standard input), so the offsets are the medium's whatever it came from. The
// blocks are asked for a window at a time: memory stays bounded however scattered they are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/afx/input_view.h"
#include "base/bytes/byte_runs.h"

class UnallocatedRuns : public ByteRuns {
 public:
  // Runs found ahead at most: a window of the block walk.
  static constexpr size_t kWindow = 4096;

  // window: runs asked for at a time (tests make it small).
  explicit UnallocatedRuns(const InputView& medium, size_t window = kWindow);
  ~UnallocatedRuns() override;
  UnallocatedRuns(const UnallocatedRuns&) = delete;
  UnallocatedRuns& operator=(const UnallocatedRuns&) = delete;

  // Reads the partition table, or the file system at the start of the medium. False, with the
  // reason, when sleuthkit knows neither.
  bool Open(std::string* error);
  bool Next(ByteRun& run) override;

  // What the user should know, one text each: partitions passed over (no file system sleuthkit
  // knows in them: not carved), file systems that reach past the medium's end.
  const std::vector<std::string>& notes() const { return m_notes; }
  // Set when sleuthkit failed while it listed a file system's blocks: the blocks after the
  // failure are not given.
  const std::string& error() const { return m_error; }

 private:
  struct Tsk;
  bool Refill();
  bool NextVolume();
  void Push(uint64_t offset, uint64_t length);

  InputView m_medium;
  size_t m_nWindow;
  std::unique_ptr<Tsk> m_tsk;
  std::vector<ByteRun> m_window;  // runs found, not yet given
  size_t m_nTaken = 0;
  ByteRun m_pending;  // the run being joined; given once the next one does not touch it
  bool m_bPending = false;
  bool m_bDone = false;
  std::vector<std::string> m_notes;
  std::string m_error;
};
