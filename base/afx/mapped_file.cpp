/*
 * Opens only regular files and presents each as one read-only block. Files over 1 MiB are mapped
 * and registered with the SIGBUS guard. Smaller files, and those that cannot be mapped, are read
 * into m_heap. OpenRegularFile checks the file type both before and after opening. Close resets
 * every member, and both Open and MapDescriptor start by calling it.
 */
#include "base/afx/mapped_file.h"

#include "base/afx/mapped_file_guard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// Closes the opened descriptor on every return from Open; a mapping keeps its own duplicate.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Returns false so callers can write return Fail(...).
bool Fail(std::string* error, const char* what) {
  if (error) *error = what;
  return false;
}

// NotRegularFileReason compares this by address, so a link gets the bare text.
constexpr char kLink[] = "is a symbolic link";

}  // namespace

std::string NotRegularFileReason(mode_t mode) {
  const char* what = S_ISREG(mode)    ? nullptr
                     : S_ISLNK(mode)  ? kLink
                     : S_ISDIR(mode)  ? "is a folder"
                     : S_ISFIFO(mode) ? "is a FIFO"
                     : S_ISSOCK(mode) ? "is a socket"
                     : S_ISCHR(mode)  ? "is a character device"
                     : S_ISBLK(mode)  ? "is a block device"
                                      : "is of an unknown type";
  if (what == nullptr) return {};
  // A link's text stands alone, without the ", not a regular file" ending.
  if (what == kLink) return what;
  return std::string(what) + ", not a regular file";
}

int OpenRegularFile(const char* path, FileLinks links, struct stat* st, std::string* error) {
  const bool follow = links == FileLinks::kFollow;
  // When links are refused, lstat checks the file before open, because opening a device may itself
  // have effects.
  if (!follow) {
    if (::lstat(path, st) != 0) {
      Fail(error, std::strerror(errno));
      return -1;
    }
    if (!S_ISREG(st->st_mode)) {
      if (error) *error = NotRegularFileReason(st->st_mode);
      return -1;
    }
  }
  // O_NONBLOCK keeps a FIFO's open from waiting for a writer. O_NOFOLLOW makes a link swapped in
  // after lstat fail with ELOOP.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    // Made a link since it was looked at.
    Fail(error, !follow && errno == ELOOP ? kLink : std::strerror(errno));
    return -1;
  }
  std::string why;
  // The type is checked again on the descriptor, since the name may point somewhere else by now.
  // With kFollow this is the only type check.
  if (::fstat(fd, st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st->st_mode)) {
    // When links are followed, lstat never ran, so the reason stays general.
    why = follow ? "not a regular file" : NotRegularFileReason(st->st_mode);
  }
  if (why.empty()) return fd;
  ::close(fd);
  if (error) *error = why;
  return -1;
}

bool MappedFile::Open(const char* path, std::string* error, FileLinks links) {
  constexpr uint64_t kReadBelow = uint64_t{1} << 20;
  Close();
  struct stat st {};
  Fd f{OpenRegularFile(path, links, &st, error)};
  if (f.fd < 0) return false;
  // Seconds and nanoseconds are merged into one count; e.g. 1 s and 5 ns become 1000000005.
  const int64_t modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  const auto size = static_cast<uint64_t>(st.st_size);
  m_modifiedNs = modified;
  // An empty file opens with a null data pointer and size 0, left so by Close.
  if (size == 0) return true;

  // A small file is read: mapping it costs more than its bytes (the unmapping flushes the
  // page tables of every core the process runs on, and each page faults on first touch).
  // Mapping starts afresh (it closes what was open), so the time is set again behind it.
  if (size > kReadBelow && MapDescriptor(f.fd, size, nullptr)) {
    m_modifiedNs = modified;
    return true;
  }

  // Mapping is not possible everywhere; read the file into a heap block instead.
  try {
    // Allocation failures become error texts instead of exceptions.
    m_heap.resize(size);
  } catch (const std::bad_alloc&) {
    return Fail(error, "out of memory");
  } catch (const std::length_error&) {
    return Fail(error, "file too large");
  }
  uint64_t done = 0;
  while (done < size) {
    // The size from fstat limits the read; a file that shrank meanwhile ends it with "short read".
    const ssize_t n = ::read(f.fd, m_heap.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Frees the partly filled heap block and resets the size and time.
      Close();
      return Fail(error, n < 0 ? std::strerror(errno) : "short read");
    }
    done += static_cast<uint64_t>(n);
  }
  m_data = m_heap.data();
  m_size = size;
  m_modifiedNs = modified;
  return true;
}

bool MappedFile::MapDescriptor(int fd, uint64_t size, std::string* error) {
  Close();
  if (size == 0) return true;
  // With PROT_READ and MAP_PRIVATE, the file's bytes can be read but are never written back.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return Fail(error, std::strerror(errno));
  ::madvise(map, size, MADV_SEQUENTIAL);
  m_map = map;
  // A duplicate, so view() still has a descriptor after the caller closes fd. If fcntl fails it is
  // -1, and readers then use the mapping.
  m_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // -1 when all guard slots are taken; the mapping then works without the guard.
  m_guardSlot = GuardMapping(map, size);
  m_data = static_cast<const uint8_t*>(map);
  m_size = size;
  return true;
}

bool MappedFile::Truncated() const {
  return MappingTruncated(m_guardSlot);
}

uint64_t MappedFile::MissingFrom() const {
  // MappingMissingFrom gives UINT64_MAX when nothing went missing or there is no slot, so the min
  // returns size().
  return std::min(MappingMissingFrom(m_guardSlot), m_size);
}

void MappedFile::Close() {
  // The slot is released before munmap, so the handler stops matching this range before the range
  // is unmapped.
  UnguardMapping(m_guardSlot);
  m_guardSlot = -1;
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (m_map != nullptr) ::munmap(m_map, m_size);
  m_map = nullptr;
  m_heap.clear();
  // clear alone keeps the capacity; shrink_to_fit asks for the read file's block to be given back.
  m_heap.shrink_to_fit();
  m_data = nullptr;
  m_size = 0;
  m_modifiedNs = 0;
}
