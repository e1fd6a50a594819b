#include "commands/merge.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "base/afx/cfile.h"
#include "output/file_writer.h"
#include "output/output_folder.h"
#include "output/paths.h"

namespace {

// Why path cannot be appended, or empty when it can be opened as a regular file.
std::string Unreadable(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return {};
}

// Files are copied through a block of at most this size, whatever their length.
constexpr uint64_t kCopyBlock = 1u << 20;

// Copies input to writer; the bytes copied, or a CFileException for a read that fails or a
// write that fails. A file that shrinks meanwhile gives what it still had.
uint64_t CopyFile(CFile& input, const CString& path, uint64_t length, uint8_t* block,
                  uint64_t blockSize, FileWriter& writer, const CString& outputPath) {
  uint64_t done = 0;
  while (done < length) {
    const auto want = static_cast<uint32_t>(std::min(blockSize, length - done));
    const uint32_t got = input.Read(block, want);
    if (const int err = writer.Write(block, got); err != 0) {
      throw CFileException(outputPath.str(), err);
    }
    done += got;
    if (got < want) {
      if (input.GetLength() >= length) throw CFileException(path.str(), EIO);
      break;
    }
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
  // The new output is written beside the old one and replaces it only when whole: an input
  // that is the earlier output (or a hard link of it) gives its bytes as they were.
  OutputFolder folder;
  if (!folder.Open(FolderOf(outputPath), nullptr)) {
    throw CFileException(outputPath.str(), errno);
  }
  FileWriter output(folder);
  if (const int err = output.Begin(); err != 0) throw CFileException(outputPath.str(), err);

  for (const CString& path : paths) {
    std::string reason = Unreadable(path);
    CFile input;
    if (reason.empty() && !input.Open(path, CFile::modeRead)) reason = std::strerror(errno);
    if (!reason.empty()) {
      result.skipped.emplace_back(path, reason);
      continue;
    }
    const uint64_t length = input.GetLength();
    if (length > 0) {
      const uint64_t blockSize = std::min(length, kCopyBlock);
      std::unique_ptr<uint8_t[]> block = allocate(blockSize);
      if (!block) {
        result.outOfMemory = true;
        result.stoppedAt = path;
        break;
      }
      result.bytes += CopyFile(input, path, length, block.get(), blockSize, output, outputPath);
    }
    input.Close();
    ++result.appended;
  }
  if (const int err = output.CommitReplacing(FileNameOf(outputPath)); err != 0) {
    throw CFileException(outputPath.str(), err);
  }
  return result;
}
