// Writing one byte range to a new file.
#pragma once

#include <cstdint>

#include "base/afx/cstring.h"

// TRUE when the whole range was written. Length 0 touches nothing and gives FALSE. An
// existing file is truncated; a write that fails part-way removes the partial file.
bool SaveBytes(const uint8_t* data, uint64_t length, CString path);
