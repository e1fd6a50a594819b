// The folder scan's order, listed before any file is read: depth-first, pre-order, in the file
// system's order. The scan carves from the list, a display takes its total from it, and a
// cluster plan cuts it into tasks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/afx/cstring.h"
#include "base/bytes/stop_token.h"

struct ScanEntry {
  CString path;
  uint64_t size = 0;  // as listed; a file is measured again when it is opened
  // Non-empty: an entry not read, with why: a folder that could not be walked (skipped), or,
  // when `noted`, one left alone on purpose.
  std::string reason;
  // Named by the user rather than met in a folder: read as evidence (a block device, EWF
  // media, standard input).
  bool named = false;
  // Left alone by design, which is no failure: a link to a folder, a FIFO, a socket or a device
  // met in a folder, a kernel file system, the output folder, a file already listed.
  bool noted = false;
  bool passedOver() const { return !reason.empty(); }
  bool skipped() const { return passedOver() && !noted; }
};

// The files a run has listed, by identity, so that one reached through several paths (hard links,
// links to files, an input inside another) is carved once: the first path met.
class ListedFiles {
 public:
  // The path that listed the same file first, or nullptr after recording path as its first.
  const std::string* Seen(dev_t dev, ino_t ino, const std::string& path);

 private:
  std::map<std::pair<dev_t, ino_t>, std::string> m_first;
};

// The note for a file met again.
std::string SameFileText(const std::string& first);

// A folder never walked, by identity: the output folder.
struct FolderIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Lists folder's files, the folders that could not be walked, and the entries left alone by
// design (noted). Virtual file systems (/proc, /sys) and `exclude` are never entered, links to
// folders never followed; links to files are. With `listed`, a file listed before (there or in
// an earlier call) is noted instead of listed again. A stop requested ends the listing before the
// next directory entry.
std::vector<ScanEntry> ListScanOrder(const char* folder, std::optional<FolderIdentity> exclude,
                                     const StopToken* stop, ListedFiles* listed = nullptr);

// Whether path is the folder `identity` names.
bool IsSameFolder(const char* path, const FolderIdentity& identity);
