#include "commands/merge.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/afx/cfile.h"
#include "output/paths.h"

namespace {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid = false;
};

FileId IdOf(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

// Why path cannot be appended, or empty when it can be opened as a regular file.
std::string Unreadable(const char* path, const FileId& output) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (output.valid && st.st_dev == output.dev && st.st_ino == output.ino) {
    return "it is the output file";
  }
  return {};
}

// Reads up to size bytes; CFile::Read takes 32-bit counts.
uint64_t ReadAll(CFile& file, uint8_t* block, uint64_t size) {
  constexpr uint64_t kChunk = 1u << 30;
  uint64_t done = 0;
  while (done < size) {
    const auto want = static_cast<uint32_t>(std::min(kChunk, size - done));
    const uint32_t got = file.Read(block + done, want);
    done += got;
    if (got < want) break;
  }
  return done;
}

}  // namespace

CString MergedFilePath(const CString& base) {
  return JoinPath(base, kPathSepStr) + "append_images.dat";
}

std::unique_ptr<uint8_t[]> AllocateBlock(uint64_t size) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
}

MergeResult WriteMergedFile(const std::vector<CString>& paths, const CString& outputPath,
                            BlockAllocator allocate) {
  MergeResult result;
  CFile output;
  if (!output.Open(outputPath, CFile::modeCreate | CFile::modeWrite)) {
    throw CFileException(outputPath.str(), errno);
  }
  const FileId outputId = IdOf(outputPath);

  for (const CString& path : paths) {
    std::string reason = Unreadable(path, outputId);
    CFile input;
    if (reason.empty() && !input.Open(path, CFile::modeRead)) reason = std::strerror(errno);
    if (!reason.empty()) {
      result.skipped.emplace_back(path, reason);
      continue;
    }
    const uint64_t length = input.GetLength();
    if (length > 0) {
      std::unique_ptr<uint8_t[]> block = allocate(length);
      if (!block) {
        result.outOfMemory = true;
        result.stoppedAt = path;
        break;
      }
      const uint64_t got = ReadAll(input, block.get(), length);
      // Short: either the file shrank meanwhile (keep what it had) or the read failed.
      if (got < length && input.GetLength() >= length) throw CFileException(path.str(), EIO);
      output.SeekToEnd();
      output.Write(block.get(), got);
      result.bytes += got;
    }
    input.Close();
    ++result.appended;
  }
  output.Close();
  return result;
}
