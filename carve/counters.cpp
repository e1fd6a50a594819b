/*
 * Keeps process-wide counts per kind and the shared next-image index, updated with
 * compare-and-swap rather than locks. After maps the largest int32 to a negative value, so
 * numbering stops instead of wrapping. A give-back succeeds only if no later number was taken, and
 * ContinueNumberingAfterExisting only ever raises the index.
 */
#include "carve/counters.h"

#include <limits>

#include "output/image_name.h"

std::atomic<int32_t> g_nJpgCount{0};
std::atomic<int32_t> g_nBmpCount{0};
std::atomic<int32_t> g_nPngCount{0};
std::atomic<int32_t> g_nGifCount{0};
std::atomic<int32_t> g_nImageIndex{0};

namespace {

// What g_nImageIndex holds once the last number has been handed out.
constexpr int32_t kNumbersUsedUp = std::numeric_limits<int32_t>::min();

int32_t After(int32_t number) {
  return number == std::numeric_limits<int32_t>::max() ? kNumbersUsedUp : number + 1;
}

}  // namespace

std::optional<int32_t> TakeImageNumber() {
  int32_t current = g_nImageIndex.load();
  // A negative index means the numbers are used up. A failed exchange reloads current, so the loop
  // retries with the fresh value.
  while (current >= 0) {
    if (g_nImageIndex.compare_exchange_weak(current, After(current))) return current;
  }
  return std::nullopt;
}

void GiveBackImageNumber(int32_t number) {
  int32_t expected = After(number);
  // Example: giving back 7 succeeds only while the index is 8. If another thread already took 8,
  // the index is 9 and 7 stays a gap.
  g_nImageIndex.compare_exchange_strong(expected, number);
}

std::atomic<int32_t>& CounterFor(ImageKind kind) {
  switch (kind) {
    case IMAGE_JPEG:
      return g_nJpgCount;
    case IMAGE_PNG:
      return g_nPngCount;
    case IMAGE_GIF:
      return g_nGifCount;
    case IMAGE_BMP:
    case IMAGE_NONE:
      break;
  }
  return g_nBmpCount;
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

bool ContinueNumberingAfterExisting(const char* folder) {
  const int64_t found = NextFreeImageNumber(folder);
  const int32_t next =
      found > std::numeric_limits<int32_t>::max() ? kNumbersUsedUp : static_cast<int32_t>(found);
  int32_t current = g_nImageIndex.load();
  // The loop stops when the index is used up, is already at or past next, or the exchange
  // succeeds. A used-up next is stored whatever current is.
  while (current >= 0 && (next == kNumbersUsedUp || current < next) &&
         !g_nImageIndex.compare_exchange_weak(current, next)) {
  }
  return g_nImageIndex.load() >= 0;
}

std::string NumbersUsedUpText(const char* folder) {
  return std::string("no image number is left in '") + folder +
         "': it holds image_2147483647 already; choose another output folder";
}
