/*
 * Reaches the entries of a folder through descriptors opened relative to a parent, where links are
 * refused or not followed, so a name swapped for a link cannot redirect a read or a removal.
 * NamesIn takes over the descriptor it is given and closes it after listing, so a caller that
 * needs the folder afterwards passes it a duplicate. OpenOwnFile runs its type, owner and
 * write-bit checks on the opened descriptor itself. ReadSmallFile adds a size cap on top of those
 * checks.
 */
#include "output/folder_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The names in the folder open as fd (which the call takes over), "." and ".." left out.
std::vector<std::string> NamesIn(int fd) {
  std::vector<std::string> names;
  // On success fdopendir owns fd and closedir closes it; on failure fd is still ours, hence the
  // close below.
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return names;
  }
  ::rewinddir(dir);  // a duplicated descriptor shares the folder's reading position
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  return names;
}

}  // namespace

bool EntryExists(int dir, const char* name) {
  struct stat st {};
  // A dangling link still counts as present, while any fstatat failure, a refused search
  // permission too, reads as absent.
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int OpenOwnFile(int dir, const char* name, struct stat& st, std::string* error) {
  // O_NOFOLLOW makes a link at name fail with ELOOP, reported below as a link. O_NONBLOCK keeps
  // the open of a FIFO from waiting for a writer before S_ISREG rejects it.
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    *error = err == ELOOP ? "a link, not a file" : std::strerror(err);
    // Restored because building the message may change errno, and callers read errno after -1.
    errno = err;
    return -1;
  }
  std::string why;
  char mode[16];
  // Checked on the descriptor, so the file judged is the very one that gets read, whatever the
  // name points to later.
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    why = "owned by user " + std::to_string(st.st_uid) + ", not by this user (" +
          std::to_string(::geteuid()) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Only the permission bits are shown: st_mode 0100664 prints as "0664".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = std::string("writable by its group or by others (mode ") + mode + ")";
  }
  if (why.empty()) return fd;
  ::close(fd);
  *error = why;
  // Every refusal after a successful open reports EPERM, an fstat failure included; the real cause
  // is only in *error.
  errno = EPERM;
  return -1;
}

bool ReadSmallFile(int dir, const char* name, uint64_t limit, std::string& out,
                   std::string* error) {
  struct stat st {};
  const int fd = OpenOwnFile(dir, name, st, error);
  if (fd < 0) return false;
  bool ok = true;
  // st_size is the size at fstat time, so the read loop below enforces the limit again on the
  // bytes actually read.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    *error = "larger than " + std::to_string(limit) + " bytes";
    ok = false;
  }
  out.clear();
  char block[65536];
  while (ok) {
    const ssize_t n = ::read(fd, block, sizeof block);
    // A read interrupted by a signal is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (out.size() + static_cast<uint64_t>(n) > limit) {
      *error = "larger than " + std::to_string(limit) + " bytes";
      // Checked before appending: with limit 100 and 80 bytes held, a 30-byte block fails at 110.
      ok = false;
    } else {
      out.append(block, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

void RemoveFilesWhere(int parent, const char* name,
                      const std::function<bool(const std::string&)>& remove) {
  // A link or a non-folder at name makes the open fail, and then nothing is removed and no error
  // is given.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // NamesIn consumes fd, so this duplicate keeps the same folder for unlinkat. If the dup fails,
  // the names are still listed but none is removed.
  const int keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  for (const std::string& entry : NamesIn(fd)) {
    // Flag 0 unlinks only non-folders, so a sub-folder stays; a failed unlink is ignored.
    if (keep >= 0 && remove(entry)) ::unlinkat(keep, entry.c_str(), 0);
  }
  if (keep >= 0) ::close(keep);
}

void RemoveFolder(int parent, const char* name) {
  // AT_REMOVEDIR succeeds only on an empty folder, so a sub-folder or a file that could not be
  // removed leaves the folder in place, silently.
  RemoveFilesWhere(parent, name, [](const std::string&) { return true; });
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

void RemoveFoldersWhere(int dir, const std::function<bool(const std::string&)>& match) {
  // Duplicated because NamesIn closes what it gets, and dir must stay open for the caller and for
  // RemoveFolder. A failed dup gives -1, and so an empty list.
  for (const std::string& name : NamesIn(::fcntl(dir, F_DUPFD_CLOEXEC, 0))) {
    if (match(name)) RemoveFolder(dir, name.c_str());
  }
}
