/*
 * Lists a folder with opendir/readdir, always holding one entry read ahead. That is how
 * FindNextFile can say whether another entry follows the one it just made current. FindFile strips
 * a trailing wildcard to get the folder, and the accessors describe the current entry.
 */
#include "base/afx/cfilefind.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

bool CFileFind::FindFile(const char* pattern) {
  Close();
  std::string_view p(pattern);
  for (std::string_view wild : {"*.*", "*"}) {
    if (p.size() >= wild.size() && p.substr(p.size() - wild.size()) == wild) {
      p.remove_suffix(wild.size());
      break;
    }
  }
  // A bare "*" leaves nothing, which means the working folder.
  if (p.empty()) p = ".";
  m_folder.assign(p);
  m_dir = ::opendir(m_folder.c_str());
  m_error = m_dir == nullptr ? errno : 0;
  if (m_dir == nullptr) return false;
  return ReadAhead();
}

bool CFileFind::ReadAhead() {
  const dirent* entry = m_dir ? ::readdir(m_dir) : nullptr;
  m_hasNext = entry != nullptr;
  if (m_hasNext) {
    // d_name is copied because the next readdir call may reuse its storage.
    m_next = entry->d_name;
    m_nextType = entry->d_type;
  }
  return m_hasNext;
}

bool CFileFind::FindNextFile() {
  if (!m_hasNext) return false;
  m_current = std::move(m_next);
  m_currentType = m_nextType;
  return ReadAhead();
}

bool CFileFind::IsDots() const {
  return m_current == "." || m_current == "..";
}

bool CFileFind::IsDirectory() const {
  // Some file systems leave d_type as DT_UNKNOWN. lstat then decides without following a link.
  if (m_currentType != DT_UNKNOWN) return m_currentType == DT_DIR;
  std::string path = m_folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += m_current;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void CFileFind::Close() {
  if (m_dir != nullptr) ::closedir(m_dir);
  m_dir = nullptr;
  m_hasNext = false;
  m_current.clear();
}
