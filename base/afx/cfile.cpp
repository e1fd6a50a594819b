/*
 * Wraps a POSIX file descriptor behind CFile's calls. Open turns the library's mode flags into
 * open(2) flags. Read and Write loop over partial transfers and retry on EINTR. Close can be
 * called any number of times, so the destructor and a reopening Open both use it. Read reports a
 * shortfall through its count, while Write throws CFileException carrying errno.
 */
#include "base/afx/cfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The base class is built first, so path is used in the message before it is moved into m_path;
// e.g. "a.jpg: No space left on device".
CFileException::CFileException(std::string path, int err)
    : std::runtime_error(path + ": " + std::strerror(err)), m_path(std::move(path)), m_err(err) {}

CFile::~CFile() {
  Close();
}

bool CFile::Open(const char* path, unsigned flags) {
  Close();
  // O_CLOEXEC keeps the descriptor out of any child process the program starts.
  int oflags = O_CLOEXEC;
  if (flags & modeWrite) {
    oflags |= O_WRONLY;
    // modeCreate only takes effect together with modeWrite; the read branch never creates a file.
    if (flags & modeCreate) oflags |= O_CREAT | O_TRUNC;
  } else {
    // Non-blocking so that a FIFO met in a folder cannot hang the caller.
    oflags |= O_RDONLY | O_NONBLOCK;
  }
  m_fd = ::open(path, oflags, 0666);
  if (m_fd < 0) return false;
  m_path = path;
  return true;
}

uint64_t CFile::GetLength() const {
  struct stat st {};
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint32_t CFile::Read(void* buffer, uint32_t count) {
  auto* out = static_cast<unsigned char*>(buffer);
  uint32_t done = 0;
  while (m_fd >= 0 && done < count) {
    const ssize_t n = ::read(m_fd, out + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // n == 0 means end of file, and any other error also stops the loop, so done holds the partial
    // count.
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

void CFile::Write(const void* buffer, uint64_t count) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  uint64_t done = 0;
  while (done < count) {
    const ssize_t n = m_fd < 0 ? -1 : ::write(m_fd, in + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as ENOSPC; a closed file (m_fd < 0)
    // throws as well.
    if (n <= 0) throw CFileException(m_path, n < 0 ? errno : ENOSPC);
    done += static_cast<uint64_t>(n);
  }
}

uint64_t CFile::SeekToEnd() {
  const off_t at = m_fd < 0 ? -1 : ::lseek(m_fd, 0, SEEK_END);
  return at < 0 ? 0 : static_cast<uint64_t>(at);
}

void CFile::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}
