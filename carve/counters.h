// Process-wide image counts and the number of the next image written. Atomic: the folder scan
// runs on a worker while the dialog thread reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/afx/cstring.h"
#include "base/bytes/image_kind.h"

extern std::atomic<int32_t> g_nJpgCount;
extern std::atomic<int32_t> g_nBmpCount;
extern std::atomic<int32_t> g_nPngCount;
extern std::atomic<int32_t> g_nGifCount;
// Never reset; a refused PNG gives its number back. Negative once image_2147483647 has been
// handed out: numbers never wrap, so no name is ever used twice.
extern std::atomic<int32_t> g_nImageIndex;

// The next image number, or nothing when they are used up.
std::optional<int32_t> TakeImageNumber();
// Gives number back, unless a later number has been taken meanwhile: then it stays a gap, so
// no number is ever handed out twice.
void GiveBackImageNumber(int32_t number);

void ResetImageCounts();
// The count of images of kind (BMP for IMAGE_NONE, which is never counted).
std::atomic<int32_t>& CounterFor(ImageKind kind);
// "Bmp: %d, JPG: %d, PNG: %d, GIF: %d \n" with the running counts.
CString FormatCountLine();
// Raise g_nImageIndex past every image_NNN already in folder, so a run never overwrites; false
// when folder already holds image_2147483647 and no number is left.
bool ContinueNumberingAfterExisting(const char* folder);
// The text that says so.
std::string NumbersUsedUpText(const char* folder);
