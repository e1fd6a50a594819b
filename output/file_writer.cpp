#include "output/file_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<uint32_t> g_nTempSerial{0};

bool Unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM;
}

// The file from in fromDir as name in toDir, atomically, failing with EEXIST when name exists;
// tried in the order rename-without-replace, hard link, exclusive placeholder, each where the
// file system refuses the one before.
int ClaimName(int fromDir, const char* from, int toDir, const char* name, NewNameMethod method) {
  const int first = static_cast<int>(method);
  if (first <= static_cast<int>(NewNameMethod::kRenameNoReplace)) {
    if (::renameat2(fromDir, from, toDir, name, RENAME_NOREPLACE) == 0) return 0;
    if (!Unsupported(errno)) return errno;
  }
  if (first <= static_cast<int>(NewNameMethod::kHardLink)) {
    if (::linkat(fromDir, from, toDir, name, 0) == 0) {
      ::unlinkat(fromDir, from, 0);
      return 0;
    }
    if (!Unsupported(errno) && errno != EMLINK) return errno;
  }
  // Whoever creates the placeholder owns the name; the rename then replaces only it.
  const int fd = ::openat(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  if (::renameat(fromDir, from, toDir, name) == 0) return 0;
  const int err = errno;
  ::unlinkat(toDir, name, 0);
  return err;
}

// copy_file_range refuses these files (another file system, a kind it cannot copy between).
bool CopyUnsupported(int err) {
  return Unsupported(err) || err == EXDEV || err == EBADF || err == ETXTBSY || err == EISDIR ||
         err == EOVERFLOW;
}

}  // namespace

FileWriter::FileWriter(const OutputFolder& folder) : m_folder(folder) {}

FileWriter::~FileWriter() {
  Discard();
}

int FileWriter::Begin(mode_t mode) {
  Discard();
  if (!m_folder.IsOpen()) return EBADF;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::snprintf(m_tempName, sizeof m_tempName, ".picsifter-%ld-%u.part",
                  static_cast<long>(::getpid()), g_nTempSerial.fetch_add(1));
    m_fd = ::openat(m_folder.fd(), m_tempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
    if (m_fd >= 0) return 0;
    if (errno != EEXIST) break;
  }
  const int err = errno;
  m_tempName[0] = '\0';
  return err;
}

int FileWriter::Write(const void* data, uint64_t length) {
  return Write(InputView::Memory(data, length));
}

int FileWriter::Write(const InputView& bytes) {
  if (m_fd < 0) return EBADF;
  const uint64_t length = bytes.size;
  uint64_t done = 0;
  // A file's bytes are copied by the kernel from the file itself, so the mapping's pages need
  // not be touched; where it cannot copy between these files, or the file ended early, the rest
  // is written from the bytes.
  while (bytes.HasFile() && done < length) {
    auto from = static_cast<loff_t>(bytes.fileOffset + static_cast<int64_t>(done));
    const ssize_t n =
        ::copy_file_range(bytes.fd, &from, m_fd, nullptr, static_cast<size_t>(length - done), 0);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !CopyUnsupported(errno)) {
      const int err = errno;
      Discard();
      return err;
    }
    break;
  }
  while (done < length) {
    const ssize_t n = ::write(m_fd, bytes.data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      Discard();
      return err;
    }
    done += static_cast<uint64_t>(n);
  }
  return 0;
}

int FileWriter::Finish() {
  const int closed = ::close(m_fd);  // a delayed write error (a full disk on NFS) shows here
  m_fd = -1;
  if (closed != 0) {
    const int err = errno;
    Discard();
    return err;
  }
  return 0;
}

int FileWriter::Close() {
  if (m_fd >= 0) return Finish();
  return m_tempName[0] != '\0' ? 0 : EBADF;
}

int FileWriter::CommitNew(const char* name) {
  if (m_fd >= 0) {
    if (const int err = Finish(); err != 0) return err;
  }
  if (m_tempName[0] == '\0') return EBADF;
  const int err =
      ClaimName(m_folder.fd(), m_tempName, m_folder.fd(), name, m_folder.firstNameMethod());
  if (err == 0) m_tempName[0] = '\0';
  // On EEXIST the whole file stays under its temporary name for another try.
  if (err != 0 && err != EEXIST) Discard();
  return err;
}

int FileWriter::CommitReplacing(const char* name) {
  if (m_fd >= 0) {
    if (const int err = Finish(); err != 0) return err;
  }
  if (m_tempName[0] == '\0') return EBADF;
  if (::renameat(m_folder.fd(), m_tempName, m_folder.fd(), name) != 0) {
    const int err = errno;
    Discard();
    return err;
  }
  m_tempName[0] = '\0';
  return 0;
}

void FileWriter::Discard() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  if (m_tempName[0] != '\0' && m_folder.IsOpen()) ::unlinkat(m_folder.fd(), m_tempName, 0);
  m_tempName[0] = '\0';
}

namespace {

// One byte range through a writer, given its name by commit.
template <class Commit>
int WriteWhole(const OutputFolder& folder, const InputView& bytes, Commit commit,
               mode_t mode = 0666) {
  FileWriter writer(folder);
  if (const int err = writer.Begin(mode); err != 0) return err;
  if (const int err = writer.Write(bytes); err != 0) return err;
  return commit(writer);
}

}  // namespace

int WriteNewFile(const OutputFolder& folder, const char* name, const InputView& bytes,
                 mode_t mode) {
  return WriteWhole(
      folder, bytes, [name](FileWriter& w) { return w.CommitNew(name); }, mode);
}

int WriteNewFile(const OutputFolder& folder, const char* name, const uint8_t* data, uint64_t length,
                 mode_t mode) {
  return WriteNewFile(folder, name, InputView::Memory(data, length), mode);
}

int ReplaceFile(const OutputFolder& folder, const char* name, const uint8_t* data,
                uint64_t length) {
  return WriteWhole(folder, InputView::Memory(data, length),
                    [name](FileWriter& w) { return w.CommitReplacing(name); });
}
