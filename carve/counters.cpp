#include "carve/counters.h"

#include "output/image_name.h"

std::atomic<int32_t> g_nJpgCount{0};
std::atomic<int32_t> g_nBmpCount{0};
std::atomic<int32_t> g_nPngCount{0};
std::atomic<int32_t> g_nGifCount{0};
std::atomic<int32_t> g_nImageIndex{0};

void GiveBackImageNumber(int32_t number) {
  // fetch_add wraps, so the number after number does too.
  int32_t expected = static_cast<int32_t>(static_cast<uint32_t>(number) + 1u);
  g_nImageIndex.compare_exchange_strong(expected, number);
}

void ResetImageCounts() {
  g_nGifCount = 0;
  g_nPngCount = 0;
  g_nJpgCount = 0;
  g_nBmpCount = 0;
}

CString FormatCountLine() {
  CString line;
  line.Format("Bmp: %d, JPG: %d, PNG: %d, GIF: %d \n", g_nBmpCount.load(), g_nJpgCount.load(),
              g_nPngCount.load(), g_nGifCount.load());
  return line;
}

void ContinueNumberingAfterExisting(const char* folder) {
  const int32_t next = NextFreeImageNumber(folder);
  int32_t current = g_nImageIndex.load();
  while (current < next && !g_nImageIndex.compare_exchange_weak(current, next)) {
  }
}
