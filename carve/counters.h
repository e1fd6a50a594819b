// Process-wide image counts and the number of the next image written. Atomic: the folder scan
// runs on a worker while the dialog thread reads them.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/afx/cstring.h"

extern std::atomic<int32_t> g_nJpgCount;
extern std::atomic<int32_t> g_nBmpCount;
extern std::atomic<int32_t> g_nPngCount;
extern std::atomic<int32_t> g_nGifCount;
// Never reset; a refused PNG gives its number back.
extern std::atomic<int32_t> g_nImageIndex;

// Gives number back, unless a later number has been taken meanwhile: then it stays a gap, so
// no number is ever handed out twice.
void GiveBackImageNumber(int32_t number);

void ResetImageCounts();
// "Bmp: %d, JPG: %d, PNG: %d, GIF: %d \n" with the running counts.
CString FormatCountLine();
// Raise g_nImageIndex past every image_NNN already in folder, so a run never overwrites.
void ContinueNumberingAfterExisting(const char* folder);
