// Files written under a temporary name in their folder and given their real name only when
// whole: no partial file ever carries a real name (a full disk, a file-size limit or a kill
// leaves at most a hidden ".picsifter-*.part"), and a link planted at the real name is never
// written through.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/afx/input_view.h"
#include "output/output_folder.h"

class FileWriter {
 public:
  explicit FileWriter(const OutputFolder& folder);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // A file not committed is removed.
  ~FileWriter();

  // Each returns 0 or the errno of the failure; after a failure the file is discarded. mode: as
  // for open(2), the umask applied.
  int Begin(mode_t mode = 0666);
  int Write(const void* data, uint64_t length);
  // A file's bytes are copied from their file by the kernel where it can.
  int Write(const InputView& bytes);
  // Ends the writing: the file is whole under its temporary name, its descriptor closed, to be
  // named later (from another thread, too). 0 or the errno of the failure (discarded then).
  int Close();
  // The real name, never taking one that exists (a file or a link): EEXIST then, and the
  // caller may try another name.
  int CommitNew(const char* name);
  // The real name, replacing whatever stands there; a link is replaced, not followed.
  int CommitReplacing(const char* name);

 private:
  int Finish();
  void Discard();

  const OutputFolder& m_folder;
  int m_fd = -1;
  char m_tempName[64] = {};
};

// One byte range as a new file under name: 0, or EEXIST when the name is taken, or the errno of
// the failure.
int WriteNewFile(const OutputFolder& folder, const char* name, const uint8_t* data, uint64_t length,
                 mode_t mode = 0666);
int WriteNewFile(const OutputFolder& folder, const char* name, const InputView& bytes,
                 mode_t mode = 0666);
// One byte range replacing whatever is called name: 0 or the errno of the failure.
int ReplaceFile(const OutputFolder& folder, const char* name, const uint8_t* data, uint64_t length);
