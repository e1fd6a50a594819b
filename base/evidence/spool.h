// A temporary copy of input that cannot be mapped as it is (a pipe, the media inside EWF
// segment files): a file unlinked as soon as it exists, so nothing is left behind whatever
// happens to the process, filled block by block and then mapped read-only. Runs of zeros are
// skipped rather than written, so a mostly empty disk image costs little space.
#pragma once

#include <atomic>

#include <cstdint>
#include <functional>
#include <string>
#include "base/bytes/stop_token.h"

#include "base/afx/mapped_file.h"

// The bytes copied at once: the only memory a copy takes, whatever the input's size.
constexpr size_t kSpoolBlock = size_t{4} << 20;

// What a long copy reports and obeys.
struct CopyControl {
  const StopToken* stop = nullptr;  // requested: the copy ends with "interrupted"
  std::function<void(uint64_t done, uint64_t total)> progress;  // total 0: not known
  // True (and *error set) once the copy should end.
  bool Stopped(std::string* error) const;
};

class Spool {
 public:
  Spool() = default;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // folder empty: $TMPDIR, else /var/tmp (else /tmp where there is no /var/tmp).
  bool Create(const std::string& folder, std::string* error);
  // Appends n bytes after those already given.
  bool Append(const uint8_t* bytes, size_t n, std::string* error);
  // Gives the whole copy, mapped, to into; the spool is empty afterwards.
  bool MapInto(MappedFile& into, std::string* error);

  uint64_t size() const { return m_size; }
  // Every byte of fd until its end (positional: read with pread from offset 0, for a regular
  // file or a device; else read as a stream). expected is only for the progress report.
  bool CopyDescriptor(int fd, bool positional, uint64_t expected, const CopyControl& control,
                      std::string* error);

 private:
  bool WriteAt(const uint8_t* bytes, size_t n, uint64_t at, std::string* error);

  int m_fd = -1;
  std::string m_folder;
  uint64_t m_size = 0;
};
