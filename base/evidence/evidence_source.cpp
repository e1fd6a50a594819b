/*
 * Classifies a path with stat, which follows links, and opens it as one mapped block of bytes.
 * Regular files are mapped in place, and block devices are mapped at the size the kernel reports
 * once devices are allowed. FIFOs, pipes, sockets and EWF media are copied through a Spool into a
 * temporary file that is then mapped. Open classifies first, then reopens devices and FIFOs
 * without blocking and checks with fstat that what it opened is still that type; OpenDescriptor
 * classifies the descriptor itself. Open and OpenDescriptor each start with Close, so the kind,
 * damage, stored acquisition and copied and device flags describe only the last open.
 */
#include "base/evidence/evidence_source.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/evidence/ewf_media.h"
#include "base/evidence/spool.h"

namespace {

constexpr char kStdinName[] = "standard input";

// Closes the descriptor when the scope ends, on success and on every early return alike; a
// negative fd is never closed.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Sets *error only when a pointer is given and returns false, so callers can write return
// Fail(...).
bool Fail(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

// Why an input of this type is not read; empty for the types that are.
std::string RefusalOf(mode_t mode) {
  if (S_ISCHR(mode)) {
    return "a character device, which has no whole to read (name the block device, or pipe "
           "its bytes in)";
  }
  if (S_ISSOCK(mode)) return "a socket (pipe its bytes in instead)";
  // Empty means accepted. Both callers handle these types before calling, so there it only ever
  // yields one of the refusals.
  if (S_ISREG(mode) || S_ISDIR(mode) || S_ISBLK(mode) || S_ISFIFO(mode)) return {};
  return "neither a file, a folder, a pipe nor a device";
}

constexpr char kDeviceNotAllowed[] = "a block device, not read unless devices are allowed";
constexpr char kFifoNotAllowed[] = "a FIFO, whose bytes cannot be read again";

}  // namespace

std::string EvidenceFault::Text() const {
  std::string text = what;
  // Each range is shown inclusive: offset 4096, length 4096 gives "4096-8191". The first range
  // follows ": " and the rest follow ", ".
  for (size_t i = 0; i < ranges.size(); ++i) {
    text += (i == 0 ? ": " : ", ") + std::to_string(ranges[i].offset) + "-" +
            std::to_string(ranges[i].offset + ranges[i].length - 1);
  }
  if (rangesLeftOut > 0) text += " and " + std::to_string(rangesLeftOut) + " more ranges";
  return text;
}

EvidenceFault MappingFault(const MappedFile& file, bool device) {
  EvidenceFault fault;
  // A mapping that was never truncated has no fault. Otherwise the range runs from the first
  // missing byte to the mapped size: size 10000, missing from 8192, gives 8192-9999.
  if (!file.Truncated()) return fault;
  fault.what = device ? "pages of the device could not be read while it was carved (a read "
                        "error, or it shrank); these bytes read as zeros where they failed"
                      : "shrank while it was read; these bytes, past its new end, read as zeros";
  const uint64_t from = file.MissingFrom();
  if (from < file.size()) fault.ranges.push_back({from, file.size() - from});
  return fault;
}

InputClass ClassifyInput(const std::string& path) {
  if (path == "-") return {InputKind::kStdin, {}};
  struct stat st {};
  // Because stat follows links, a link to a device classifies as the device; the reason on failure
  // is the errno text.
  if (::stat(path.c_str(), &st) != 0) return {InputKind::kRefused, std::strerror(errno)};
  if (S_ISDIR(st.st_mode)) return {InputKind::kFolder, {}};
  if (S_ISBLK(st.st_mode)) return {InputKind::kBlockDevice, {}};
  if (S_ISFIFO(st.st_mode)) return {InputKind::kFifo, {}};
  if (S_ISREG(st.st_mode)) {
    // A regular file is probed for the EWF signature before being taken as plain bytes.
    return {IsEwfFile(path) ? InputKind::kEwf : InputKind::kRegularFile, {}};
  }
  return {InputKind::kRefused, RefusalOf(st.st_mode)};
}

uint64_t KnownInputSize(const std::string& path) {
  struct stat st {};
  switch (ClassifyInput(path).kind) {
    case InputKind::kRegularFile:
      // A second stat that fails gives 0, the same answer as an unknown size.
      return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    case InputKind::kEwf: {
      uint64_t size = 0;
      return EwfMediaSize(path, &size) ? size : 0;
    }
    case InputKind::kBlockDevice: {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      uint64_t size = 0;
      // The size stays 0 when either the open or the ioctl fails, and the descriptor is closed in
      // both cases.
      if (fd >= 0 && ::ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
      if (fd >= 0) ::close(fd);
      return size;
    }
    default:
      return 0;
  }
}

const char* InputKindName(InputKind kind) {
  switch (kind) {
    case InputKind::kStdin:
      return kStdinName;
    case InputKind::kFolder:
      return "folder";
    case InputKind::kRegularFile:
      return "file";
    case InputKind::kBlockDevice:
      return "block device";
    case InputKind::kEwf:
      return "EWF evidence";
    case InputKind::kFifo:
      return "FIFO";
    case InputKind::kRefused:
      break;
  }
  return "refused";
}

bool EvidenceSource::Open(const std::string& path, const EvidenceOptions& options,
                          std::string* error) {
  Close();
  const InputClass what = ClassifyInput(path);
  switch (what.kind) {
    case InputKind::kStdin: {
      // The kind is set after OpenDescriptor, which would record the descriptor's own type; "-"
      // always reports kStdin.
      const bool ok = OpenDescriptor(STDIN_FILENO, kStdinName, options, error);
      m_kind = InputKind::kStdin;
      return ok;
    }
    case InputKind::kFolder:
      return Fail(error, std::strerror(EISDIR));
    case InputKind::kRefused:
      return Fail(error, what.reason);
    default:
      break;
  }
  m_name = path;
  m_kind = what.kind;
  // Regular files are mapped by path; the device and FIFO permissions do not apply to them.
  if (what.kind == InputKind::kRegularFile) return m_file.Open(path.c_str(), error);
  if (what.kind == InputKind::kEwf) return OpenEwf(path, options, error);
  // The permissions are checked before anything is opened.
  if (what.kind == InputKind::kBlockDevice && !options.allowDevice) {
    return Fail(error, kDeviceNotAllowed);
  }
  if (what.kind == InputKind::kFifo && !options.allowFifo) return Fail(error, kFifoNotAllowed);
  // A device or a FIFO, opened without waiting: a FIFO's writer (also one put in a device's
  // place after it was classified) is waited for by the copy, which a stop ends.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return Fail(error, std::strerror(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(error, std::strerror(errno));
  // What was opened may not be what was classified (the name was replaced in between).
  if (what.kind == InputKind::kBlockDevice && S_ISBLK(st.st_mode)) {
    // A device is read as it always was, blocking.
    const int flags = ::fcntl(f.fd, F_GETFL);
    // O_NONBLOCK is cleared, so device reads wait as usual; if either fcntl call fails, the open
    // fails.
    if (flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return Fail(error, std::strerror(errno));
    }
    return OpenDevice(f.fd, options, error);
  }
  if (what.kind == InputKind::kFifo && S_ISFIFO(st.st_mode)) {
    // A FIFO is copied with positional false and expected 0: its size is unknown.
    return CopyStream(f.fd, false, 0, options, error);
  }
  // Here the name now holds another type than was classified, for example a FIFO replaced by a
  // regular file.
  return Fail(error, "changed while it was opened");
}

bool EvidenceSource::OpenDescriptor(int fd, const std::string& name, const EvidenceOptions& options,
                                    std::string* error) {
  Close();
  m_name = name;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(error, std::strerror(errno));
  if (S_ISREG(st.st_mode)) {
    m_kind = InputKind::kRegularFile;
    const auto size = static_cast<uint64_t>(st.st_size);
    // Mapped whole: the file's bytes, not what a reader before us left of them.
    if (m_file.MapDescriptor(fd, size, nullptr)) return true;
    // When mapping fails, the file is copied instead, with positional true and its stat size as
    // the expected count.
    return CopyStream(fd, true, size, options, error);
  }
  if (S_ISBLK(st.st_mode)) {
    m_kind = InputKind::kBlockDevice;
    if (!options.allowDevice) return Fail(error, kDeviceNotAllowed);
    return OpenDevice(fd, options, error);
  }
  // Sockets are copied like FIFOs here, although ClassifyInput refuses a named socket.
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    m_kind = InputKind::kFifo;
    return CopyStream(fd, false, 0, options, error);
  }
  m_kind = InputKind::kRefused;
  if (S_ISDIR(st.st_mode)) return Fail(error, std::strerror(EISDIR));
  // A terminal is a character device; it is tested before the general refusal so that its message
  // is specific.
  if (::isatty(fd)) return Fail(error, "a terminal (pipe or redirect the input into it)");
  return Fail(error, RefusalOf(st.st_mode));
}

bool EvidenceSource::OpenDevice(int fd, const EvidenceOptions& options, std::string* error) {
  // A device's stat size is 0; the kernel knows its real length.
  uint64_t size = 0;
  // A failed size query ends the open; there is no fallback to copying.
  if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
    return Fail(error, std::string("cannot read the device size: ") + std::strerror(errno));
  }
  // This is set before mapping, so that Fault words a truncation as a device read error rather
  // than shrinkage.
  m_device = true;
  if (m_file.MapDescriptor(fd, size, nullptr)) return true;
  return CopyStream(fd, true, size, options, error);
}

bool EvidenceSource::CopyStream(int fd, bool positional, uint64_t expected,
                                const EvidenceOptions& options, std::string* error) {
  Spool spool;
  const CopyControl control{options.stop, options.progress};
  // Create, copy and map run in order; the first to fail stops the chain and leaves its reason in
  // *error.
  if (!spool.Create(options.spoolFolder, error) ||
      !spool.CopyDescriptor(fd, positional, expected, control, error) ||
      !spool.MapInto(m_file, error)) {
    return false;
  }
  m_copied = true;
  return true;
}

bool EvidenceSource::OpenEwf(const std::string& path, const EvidenceOptions& options,
                             std::string* error) {
  Spool spool;
  const CopyControl control{options.stop, options.progress};
  EvidenceFault damage;
  if (!spool.Create(options.spoolFolder, error) ||
      !CopyEwfMedia(path, spool, control, &damage, &m_stored, error) ||
      !spool.MapInto(m_file, error)) {
    return false;
  }
  // The damage is kept only once all three steps succeed.
  m_damage = damage;
  m_copied = true;
  return true;
}

EvidenceFault EvidenceSource::Fault() const {
  // Truncation of the mapping takes precedence: the stored EWF damage is then not reported.
  if (m_file.Truncated()) return MappingFault(m_file, m_device);
  return m_damage;
}

void EvidenceSource::Close() {
  m_file.Close();
  m_name.clear();
  // Reset to kRefused with every flag cleared, so a reused source carries no stale fault or
  // acquisition.
  m_kind = InputKind::kRefused;
  m_damage = {};
  m_stored = {};
  m_copied = false;
  m_device = false;
}
