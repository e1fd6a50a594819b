// The image merge without a window: the chosen files' bytes, one after the other, in one file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/afx/cstring.h"

// "append_images.dat" under base.
CString MergedFilePath(const CString& base);

// A block of size bytes, or null when there is no memory for it.
using BlockAllocator = std::unique_ptr<uint8_t[]> (*)(uint64_t size);
std::unique_ptr<uint8_t[]> AllocateBlock(uint64_t size);

struct MergeResult {
  size_t appended = 0;                                   // files whose bytes were written
  uint64_t bytes = 0;                                    // total written
  std::vector<std::pair<CString, std::string>> skipped;  // path, reason
  bool outOfMemory = false;  // the loop ended at stoppedAt; earlier files were kept
  CString stoppedAt;
};

// Writes the files of paths in order to a new file that replaces outputPath once it is whole
// (a link at outputPath is replaced, not written through); each file is copied in blocks of at
// most 1 MiB. A file that cannot be opened (or is not a regular file) is skipped; the earlier
// output named as an input gives its earlier bytes. A file that shrinks while read gives the bytes
// it still had. No memory for a file's block ends the loop, keeping what was written. An output
// that cannot be created or written, or a read error, throws CFileException; the earlier output is
// then left as it was.
MergeResult WriteMergedFile(const std::vector<CString>& paths, const CString& outputPath,
                            BlockAllocator allocate = AllocateBlock);
