/*
 * Holds one folder as an owned descriptor plus its path with a trailing separator. Moves hand the
 * descriptor over and leave the source at -1, and the destructor or a move-assignment closes what
 * is held. Open follows the caller's path, OpenInside makes or enters a single name under an
 * already open parent without following a link, and Duplicate gives a second owner its own
 * descriptor. The open calls replace the object's state only after they succeed.
 */
#include "output/output_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "output/paths.h"

namespace {

CString WithSeparator(const CString& path) {
  // "out" becomes "out/", and "out/" is returned unchanged.
  if (!path.IsEmpty() && path.str().back() == kPathSep) return path;
  return path + kPathSepStr;
}

std::string Describe(const CString& path, const char* what) {
  return "'" + path.str() + "' " + what;
}

}  // namespace

OutputFolder::OutputFolder(OutputFolder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_path(std::move(other.m_path)),
      m_firstNameMethod(other.m_firstNameMethod) {}

OutputFolder& OutputFolder::operator=(OutputFolder&& other) noexcept {
  if (this != &other) {
    // The held descriptor is closed before the other's is taken, so it is not leaked.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
    m_path = std::move(other.m_path);
    m_firstNameMethod = other.m_firstNameMethod;
  }
  return *this;
}

OutputFolder::~OutputFolder() {
  if (m_fd >= 0) ::close(m_fd);
}

bool OutputFolder::Open(const CString& path, std::string* error) {
  // An empty path opens the current folder.
  const int fd = ::open(path.IsEmpty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = Describe(path, "cannot be opened as a folder: ") + std::strerror(errno);
    return false;
  }
  *this = OutputFolder();
  m_fd = fd;
  m_path = WithSeparator(path);
  return true;
}

bool OutputFolder::OpenInside(const OutputFolder& parent, const char* name, std::string* error) {
  const CString path = parent.path() + name;
  // A separator, an empty name, "." or ".." would leave parent or name parent itself.
  if (std::strchr(name, kPathSep) != nullptr || std::strcmp(name, "") == 0 ||
      std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    if (error) *error = Describe(path, "is not a folder name");
    return false;
  }
  // EEXIST passes here even when a file or a link holds the name; openat below rejects those.
  if (::mkdirat(parent.fd(), name, 0777) != 0 && errno != EEXIST) {
    if (error) *error = Describe(path, "cannot be created: ") + std::strerror(errno);
    return false;
  }
  // O_NOFOLLOW fails on a link and O_DIRECTORY fails on a file, so only a real folder is entered.
  const int fd = ::openat(parent.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved because fstatat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // This check only picks the message; the refusal has already happened.
    if (::fstatat(parent.fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      if (error) *error = Describe(path, "is a symbolic link; nothing is written through it");
    } else if (error) {
      *error = Describe(path, "cannot be opened as a folder: ") + std::strerror(err);
    }
    return false;
  }
  *this = OutputFolder();
  m_fd = fd;
  m_path = WithSeparator(path);
  return true;
}

OutputFolder OutputFolder::Duplicate() const {
  OutputFolder copy;
  // If the dup fails, the copy is not open and its path stays empty, but the name method is still
  // copied.
  if (m_fd >= 0) copy.m_fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
  if (copy.m_fd >= 0) copy.m_path = m_path;
  copy.m_firstNameMethod = m_firstNameMethod;
  return copy;
}
