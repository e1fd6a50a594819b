/*
 * Splits and joins paths on kPathSep without touching the file system, except for GetModuleDir,
 * which reads the running executable's path from /proc/self/exe.
 */
#include "output/paths.h"

#include <unistd.h>

#include <string>

CString GetModuleDir() {
  // No fixed-size buffer: grow until the whole link target fits.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return CString();
    // readlink truncates silently and adds no terminator, so a result that fills the buffer is not
    // trusted, and the buffer doubles: 256, 512 and so on.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  CString path(buffer);
  const int at = path.ReverseFind(kPathSep);
  // "/usr/bin/tool" gives "/usr/bin"; a target directly under the root gives an empty string.
  return at < 0 ? CString() : path.Left(at);
}

CString JoinPath(const CString& a, const CString& b) {
  return a + b;
}
CString JoinPath(const CString& a, const char* b) {
  return a + b;
}

CString FileNameOf(const CString& path) {
  const int at = path.ReverseFind(kPathSep);
  // "a/b/c.png" gives "c.png"; a path without a separator is returned whole.
  return at < 0 ? path : CString(path.str().substr(static_cast<size_t>(at) + 1));
}

CString FolderOf(const CString& path) {
  const int at = path.ReverseFind(kPathSep);
  // "a/b/c.png" gives "a/b/"; for a bare name the empty result makes OutputFolder::Open use the
  // current folder.
  return at < 0 ? CString() : path.Left(at + 1);
}

CString ImagesSuffix() {
  CString s;
  s.Format("%sImages%s", kPathSepStr, kPathSepStr);
  return s;
}
