// The inputs an examiner hands the carver, each opened as one read-only block of bytes like
// MappedFile gives for a file: a regular file (mapped), a block device named explicitly (its
// whole size, mapped), EWF evidence (its media, copied through libewf into an unlinked
// temporary file and mapped, so offsets are media offsets), and standard input or a named FIFO
// (copied the same way unless it is a regular file, which is mapped). Copies are made in blocks
// of a few MiB: memory stays bounded whatever the input's size.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/afx/mapped_file.h"
#include "base/bytes/stop_token.h"

enum class InputKind {
  kStdin,        // "-"
  kFolder,       // walked by the caller, never opened here
  kRegularFile,  // not EWF
  kBlockDevice,  // opened only when devices are allowed
  kEwf,          // a segment file libewf recognises by its signature
  kFifo,         // a named pipe (or process substitution's /dev/fd/N): read like standard input
  kRefused,      // missing, unreadable to stat, a character device, a socket: see the reason
};

struct InputClass {
  InputKind kind = InputKind::kRefused;
  std::string reason;  // kRefused: why, with the failing call's error text where there is one
};

// What path names, following links (/dev/disk/by-id/... are links to devices), without opening
// a device or a pipe; a regular file is opened only to read its signature.
InputClass ClassifyInput(const std::string& path);
// "standard input", "folder", "file", "block device", "EWF evidence", "FIFO", "refused".
const char* InputKindName(InputKind kind);

// The bytes a named input will give, where that is known before it is read (a display's total):
// a file's size, a block device's, the media size an EWF set declares (not its segments'); 0
// for standard input, a FIFO, and what cannot be opened.
uint64_t KnownInputSize(const std::string& path);

// Where the bytes carved may not be the input's, and why: the input shrank or could not be read
// while it was carved (those bytes read as zeros), or EWF chunks failed their checksum (their
// stored bytes are given).
struct EvidenceFault {
  struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::string what;            // empty: no fault
  std::vector<Range> ranges;   // the bytes affected, in order, as far as they are known
  uint64_t rangesLeftOut = 0;  // further ranges, not listed

  bool none() const { return what.empty(); }
  // what, then the ranges as "first-last" byte offsets: "what: 0-4095, 8192-12287 and 3 more
  // ranges".
  std::string Text() const;
};

// What an EWF set stores about its acquisition, as it holds it (empty: not stored).
struct StoredAcquisition {
  std::string caseNumber;
  std::string examiner;
  std::string evidenceNumber;
  std::string notes;
  std::string md5;  // of the media, lowercase hex, as the acquisition computed it
  bool any() const {
    return !caseNumber.empty() || !examiner.empty() || !evidenceNumber.empty() || !notes.empty() ||
           !md5.empty();
  }
};

// The fault of bytes mapped from a file or a device (device: its pages may also have failed to
// be read): the pages found missing while it was read, and every byte after the first of them.
EvidenceFault MappingFault(const MappedFile& file, bool device);

struct EvidenceOptions {
  // A block device is opened only when this is set: a folder walk never sets it.
  bool allowDevice = false;
  // A named FIFO is copied only when this is set. A check of a report clears it: what a FIFO
  // gave a run cannot be read again, and its open must not wait for a writer.
  bool allowFifo = true;
  // Where temporary copies go (EWF media, piped input); empty: $TMPDIR, else /var/tmp. The
  // copy has no name there and takes its space until Close() (runs of zeros take none); in a
  // memory file system it takes memory.
  std::string spoolFolder;
  // Ends a copy in progress with the reason "interrupted" once requested.
  const StopToken* stop = nullptr;
  // Called after each block copied; total is 0 when not known (a pipe).
  std::function<void(uint64_t done, uint64_t total)> progress;
};

class EvidenceSource {
 public:
  EvidenceSource() = default;
  EvidenceSource(const EvidenceSource&) = delete;
  EvidenceSource& operator=(const EvidenceSource&) = delete;

  // path as ClassifyInput reads it ("-": standard input). False with the reason (the failing
  // call's error text, or libewf's) in *error; a folder or a refused kind is an error here.
  bool Open(const std::string& path, const EvidenceOptions& options, std::string* error);
  // An open descriptor (standard input, a pipe, a file): a regular file is mapped whole from
  // offset 0, whatever its position; a pipe or socket is copied to its end; a block device
  // follows allowDevice; a terminal or other character device is refused. fd stays open and
  // the caller's; name is what name() gives.
  bool OpenDescriptor(int fd, const std::string& name, const EvidenceOptions& options,
                      std::string* error);
  void Close();

  const uint8_t* data() const { return m_file.data(); }
  uint64_t size() const { return m_file.size(); }
  // The bytes with the file they are read from (the input itself, or its temporary copy).
  InputView view() const { return m_file.view(); }
  // None while the bytes are those of the input; else where and why they may not be (for EWF
  // also: the media read is not the one whose MD5 the set stores).
  EvidenceFault Fault() const;
  // What an EWF set stores of its acquisition; nothing for other inputs.
  const StoredAcquisition& stored() const { return m_stored; }
  // The path as given, or "standard input".
  const std::string& name() const { return m_name; }
  // What Open classified; after OpenDescriptor, what the descriptor is: kRegularFile,
  // kBlockDevice, or kFifo for a pipe or socket.
  InputKind kind() const { return m_kind; }
  // True when the bytes are a temporary copy rather than the input mapped in place.
  bool copied() const { return m_copied; }

 private:
  bool OpenDevice(int fd, const EvidenceOptions& options, std::string* error);
  bool CopyStream(int fd, bool positional, uint64_t expected, const EvidenceOptions& options,
                  std::string* error);
  bool OpenEwf(const std::string& path, const EvidenceOptions& options, std::string* error);

  MappedFile m_file;
  std::string m_name;
  InputKind m_kind = InputKind::kRefused;
  EvidenceFault m_damage;
  StoredAcquisition m_stored;
  bool m_copied = false;
  bool m_device = false;  // the bytes are a device's, whatever kind() says
};
