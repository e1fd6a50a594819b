#include "base/evidence/spool.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Zeros are looked for in pieces of this size: a piece that holds only zeros becomes a hole.
constexpr size_t kZeroPiece = size_t{64} << 10;

bool Fail(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

bool AllZero(const uint8_t* p, size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// The caller's folder, else $TMPDIR, else /var/tmp: the place for large temporary files, on
// disk where /tmp may be memory.
std::string SpoolFolder(const std::string& folder) {
  if (!folder.empty()) return folder;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/var/tmp";
}

// An anonymous file in folder: O_TMPFILE never gives it a name; where the file system cannot
// do that, a hidden name is unlinked at once.
int CreateUnlinked(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = folder + "/.picsifter-spool-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// Waits until a non-blocking descriptor has something to read (or its end), or until a stop is
// asked for: a signal may reach another thread than this one, so the wait looks at the stop
// every so often, not only when interrupted.
bool WaitReadable(int fd, const StopToken* stop) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, 100);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (StopRequested(stop)) return true;
  }
}

}  // namespace

bool CopyControl::Stopped(std::string* error) const {
  if (!StopRequested(stop)) return false;
  return !Fail(error, "interrupted");
}

Spool::~Spool() {
  if (m_fd >= 0) ::close(m_fd);
}

bool Spool::Create(const std::string& folder, std::string* error) {
  if (m_fd >= 0) ::close(m_fd);
  m_size = 0;
  m_folder = SpoolFolder(folder);
  m_fd = CreateUnlinked(m_folder);
  if (m_fd < 0 && errno == ENOENT && folder.empty() && m_folder == "/var/tmp") {
    m_folder = "/tmp";  // a system without /var/tmp
    m_fd = CreateUnlinked(m_folder);
  }
  if (m_fd < 0) {
    return Fail(error,
                "cannot create a temporary copy in '" + m_folder + "': " + std::strerror(errno));
  }
  return true;
}

bool Spool::WriteAt(const uint8_t* bytes, size_t n, uint64_t at, std::string* error) {
  while (n > 0) {
    const ssize_t w = ::pwrite(m_fd, bytes, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      return Fail(error, "cannot write the temporary copy in '" + m_folder +
                             "': " + std::strerror(w < 0 ? errno : ENOSPC));
    }
    bytes += w;
    n -= static_cast<size_t>(w);
    at += static_cast<uint64_t>(w);
  }
  return true;
}

bool Spool::Append(const uint8_t* bytes, size_t n, std::string* error) {
  // Each run of pieces that are not all zeros is written at once; zero pieces stay holes.
  size_t runStart = 0;
  size_t at = 0;
  while (at < n) {
    const size_t piece = std::min(kZeroPiece, n - at);
    if (AllZero(bytes + at, piece)) {
      if (at > runStart && !WriteAt(bytes + runStart, at - runStart, m_size + runStart, error)) {
        return false;
      }
      runStart = at + piece;
    }
    at += piece;
  }
  if (n > runStart && !WriteAt(bytes + runStart, n - runStart, m_size + runStart, error)) {
    return false;
  }
  m_size += n;
  return true;
}

bool Spool::MapInto(MappedFile& into, std::string* error) {
  // The holes at the end become the zeros they stand for.
  if (::ftruncate(m_fd, static_cast<off_t>(m_size)) != 0) {
    return Fail(error,
                "cannot size the temporary copy in '" + m_folder + "': " + std::strerror(errno));
  }
  std::string why;
  if (!into.MapDescriptor(m_fd, m_size, &why)) {
    return Fail(error, "cannot map the temporary copy: " + why);
  }
  ::close(m_fd);
  m_fd = -1;
  m_size = 0;
  return true;
}

bool Spool::CopyDescriptor(int fd, bool positional, uint64_t expected, const CopyControl& control,
                           std::string* error) {
  std::vector<uint8_t> block(kSpoolBlock);
  uint64_t done = 0;
  bool end = false;
  while (!end) {
    if (control.Stopped(error)) return false;
    // Fill the block (a pipe gives a little at a time) so holes are found in whole pieces.
    size_t filled = 0;
    while (filled < block.size()) {
      // A stream is read only once it has something (or its end): a blocking read would not
      // see the stop when the signal that asked for it reached another thread.
      if (!positional && !WaitReadable(fd, control.stop)) {
        return Fail(error, std::string("cannot read: ") + std::strerror(errno));
      }
      if (control.Stopped(error)) return false;
      const ssize_t n = positional ? ::pread(fd, block.data() + filled, block.size() - filled,
                                             static_cast<off_t>(done + filled))
                                   : ::read(fd, block.data() + filled, block.size() - filled);
      // A signal (Ctrl-C) may be what asks the copy to stop while a pipe is idle.
      if (n < 0 && errno == EINTR) {
        if (control.Stopped(error)) return false;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitReadable(fd, control.stop)) {
        if (control.Stopped(error)) return false;
        continue;
      }
      if (n < 0) return Fail(error, std::string("cannot read: ") + std::strerror(errno));
      if (n == 0) {
        end = true;
        break;
      }
      filled += static_cast<size_t>(n);
    }
    if (!Append(block.data(), filled, error)) return false;
    done += filled;
    if (control.progress) control.progress(done, expected);
  }
  return true;
}
