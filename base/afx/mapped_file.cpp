#include "base/afx/mapped_file.h"

#include "base/afx/mapped_file_guard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool Fail(std::string* error, const char* what) {
  if (error) *error = what;
  return false;
}

// The mappings of open MappedFiles and the descriptors they were made from.
struct Region {
  uintptr_t begin;
  uintptr_t end;
  int fd;
};
std::mutex g_regionsMutex;
std::vector<Region> g_regions;

void AddRegion(const void* begin, uint64_t size, int fd) {
  const auto b = reinterpret_cast<uintptr_t>(begin);
  std::lock_guard<std::mutex> lock(g_regionsMutex);
  g_regions.push_back({b, b + size, fd});
}

void RemoveRegion(int fd) {
  std::lock_guard<std::mutex> lock(g_regionsMutex);
  std::erase_if(g_regions, [fd](const Region& r) { return r.fd == fd; });
}

}  // namespace

bool FindMappedSource(const uint8_t* p, uint64_t n, int& fd, int64_t& offset) {
  const auto b = reinterpret_cast<uintptr_t>(p);
  std::lock_guard<std::mutex> lock(g_regionsMutex);
  for (const Region& r : g_regions) {
    if (b >= r.begin && b <= r.end && n <= r.end - b) {
      fd = r.fd;
      offset = static_cast<int64_t>(b - r.begin);
      return true;
    }
  }
  return false;
}

bool ReadMappedBytes(const uint8_t* p, size_t n, uint8_t* buffer) {
  int fd = -1;
  int64_t offset = 0;
  if (!FindMappedSource(p, n, fd, offset)) return false;
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, buffer + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

void ForEachPiece(const uint8_t* p, uint64_t n,
                  const std::function<void(const uint8_t*, size_t)>& use) {
  constexpr size_t kPiece = size_t{1} << 20;
  thread_local ThreadBlockBuffer pieces(kPiece);
  bool read = n >= kPiece / 16;  // a few pages are touched for less than a read costs
  for (uint64_t done = 0; done < n;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, n - done));
    const uint8_t* piece = read ? pieces.Read(&pieces, p + done, want) : nullptr;
    read = piece != nullptr;  // no mapped file's bytes, or the file shrank: the rest in place
    use(piece != nullptr ? piece : p + done, want);
    done += want;
  }
}

bool MappedFile::Open(const char* path, std::string* error) {
  constexpr uint64_t kReadBelow = uint64_t{1} << 20;
  Close();
  Fd f{::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return Fail(error, std::strerror(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(error, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Fail(error, "not a regular file");
  const int64_t modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  const auto size = static_cast<uint64_t>(st.st_size);
  m_modifiedNs = modified;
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
    m_heap.resize(size);
  } catch (const std::bad_alloc&) {
    return Fail(error, "out of memory");
  } catch (const std::length_error&) {
    return Fail(error, "file too large");
  }
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(f.fd, m_heap.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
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
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return Fail(error, std::strerror(errno));
  ::madvise(map, size, MADV_SEQUENTIAL);
  m_map = map;
  m_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (m_fd >= 0) AddRegion(map, size, m_fd);
  m_guardSlot = GuardMapping(map, size);
  m_data = static_cast<const uint8_t*>(map);
  m_size = size;
  return true;
}

bool MappedFile::Truncated() const {
  return MappingTruncated(m_guardSlot);
}

uint64_t MappedFile::MissingFrom() const {
  return std::min(MappingMissingFrom(m_guardSlot), m_size);
}

void MappedFile::Close() {
  UnguardMapping(m_guardSlot);
  m_guardSlot = -1;
  if (m_fd >= 0) {
    RemoveRegion(m_fd);
    ::close(m_fd);
    m_fd = -1;
  }
  if (m_map != nullptr) ::munmap(m_map, m_size);
  m_map = nullptr;
  m_heap.clear();
  m_heap.shrink_to_fit();
  m_data = nullptr;
  m_size = 0;
  m_modifiedNs = 0;
}
