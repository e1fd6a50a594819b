// Folders the program writes into, held open: every file is created relative to the open
// folder, so a folder swapped for a link during a run cannot redirect a write. Folders the
// program makes or enters inside its base are never reached through a link.
#pragma once

#include <memory>
#include <string>

#include "base/afx/cstring.h"

// How a new file claims its name: atomically without replacing, in this order where the file
// system refuses the one before.
enum class NewNameMethod { kRenameNoReplace, kHardLink, kPlaceholder };

class OutputFolder {
 public:
  OutputFolder() = default;
  OutputFolder(OutputFolder&& other) noexcept;
  OutputFolder& operator=(OutputFolder&& other) noexcept;
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  ~OutputFolder();

  // The folder the caller names (the program directory, a base given on the command line),
  // links in its path followed as the caller wrote it. false with error when it cannot be
  // opened as a folder.
  bool Open(const CString& path, std::string* error);
  // The folder name inside parent, made when missing; a link there, or a file, is refused.
  bool OpenInside(const OutputFolder& parent, const char* name, std::string* error);

  bool IsOpen() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  // The folder's path with the separator at its end, for texts and path-based callers.
  const CString& path() const { return m_path; }
  // The same folder, opened once more: for a second owner such as a worker thread.
  OutputFolder Duplicate() const;

  // The first way new files here try to claim their names; the later ones are for file systems
  // without the earlier (tests choose them).
  NewNameMethod firstNameMethod() const { return m_firstNameMethod; }
  void SetFirstNameMethod(NewNameMethod method) { m_firstNameMethod = method; }

 private:
  int m_fd = -1;
  CString m_path;
  NewNameMethod m_firstNameMethod = NewNameMethod::kRenameNoReplace;
};
