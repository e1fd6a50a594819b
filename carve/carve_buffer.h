// The carving loop: finds every image in a block of bytes and writes each one out.
#pragma once

#include <cstdint>

#include "base/afx/cstring.h"

// outputFolder ends with the separator and must exist. Accepted images are numbered from
// g_nImageIndex, written as outputFolder + image_NNN.<ext> and counted; the walk resumes
// behind each, and moves on one byte after every refusal.
void CarveBuffer(const uint8_t* data, uint64_t length, const CString& outputFolder);
