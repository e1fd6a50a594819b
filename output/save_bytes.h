// Writing one byte range to a file of its own.
#pragma once

#include <cstdint>

#include "base/afx/cstring.h"

// TRUE when the whole range was written. Length 0 touches nothing and gives FALSE. An existing
// file is replaced, a link at path too (never written through); the bytes appear under path
// only when all of them are written. The commands write through an open OutputFolder instead;
// the program keeps this path-based form for its callers.
bool SaveBytes(const uint8_t* data, uint64_t length, CString path);
