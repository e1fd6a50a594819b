// The dialog's own places: the program directory its commands write under, the name of the file
// last picked, and the path-based writing of one byte range. The commands below the dialog take
// their folders as arguments; only the dialog keeps these.
#pragma once

#include <cstdint>

#include "base/afx/cstring.h"

// The program directory without a trailing separator (set by the dialog at start).
extern CString g_strProgramDir;
// Name without folder of the file last picked by the single-file scan or resource command.
extern CString g_strSourceName;

// g_strProgramDir + sep + name.
CString MakeProgramPath(const CString& name);
// g_strProgramDir + sep + folder + sep + name.
CString MakeProgramPath(const CString& folder, const CString& name);

// TRUE when the whole range was written. Length 0 touches nothing and gives FALSE. An existing
// file is replaced, a link at path too (never written through); the bytes appear under path
// only when all of them are written.
bool SaveBytes(const uint8_t* data, uint64_t length, CString path);
