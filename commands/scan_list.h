// The folder scan's order, listed before any file is read: depth-first, pre-order, in the file
// system's order. The scan carves from the list, a display takes its total from it, and a
// cluster plan cuts it into tasks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/afx/cstring.h"
#include "base/bytes/stop_token.h"

struct ScanEntry {
  CString path;
  uint64_t size = 0;   // as listed; a file is measured again when it is opened
  std::string reason;  // non-empty: a folder not walked, reported as skipped in its place
  // Named by the user rather than met in a folder: read as evidence (a block device, EWF
  // media, standard input).
  bool named = false;
  bool skipped() const { return !reason.empty(); }
};

// A folder never walked, by identity: the output folder.
struct FolderIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Lists folder's files and the folders that could not be walked. Virtual file systems (/proc,
// /sys) and `exclude` are never entered; a stop requested ends the listing before the next
// directory entry.
std::vector<ScanEntry> ListScanOrder(const char* folder, std::optional<FolderIdentity> exclude,
                                     const StopToken* stop);

// Whether path is the folder `identity` names.
bool IsSameFolder(const char* path, const FolderIdentity& identity);
