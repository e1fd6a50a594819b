// Where output goes: the running program's folder and path building with the native separator.
#pragma once

#include "base/afx/cstring.h"

// The one place that knows the platform's directory separator.
#ifdef _WIN32
inline constexpr char kPathSep = '\\';
inline constexpr const char* kPathSepStr = "\\";
#else
inline constexpr char kPathSep = '/';
inline constexpr const char* kPathSepStr = "/";
#endif

// Folder of the running executable, without the trailing separator.
CString GetModuleDir();
// Plain concatenation; callers put the separators in.
CString JoinPath(const CString& a, const CString& b);
CString JoinPath(const CString& a, const char* b);
// The last part of a path: the name without its folder.
CString FileNameOf(const CString& path);
// The rest: the folder with its separator, empty for a bare name.
CString FolderOf(const CString& path);
// "<sep>Images<sep>": the image folder under a base, as a suffix.
CString ImagesSuffix();
