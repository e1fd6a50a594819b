/*
 * Builds image names from a kind's extension and a number, and scans a folder for names of that
 * shape to find the first number after all those already used.
 */
#include "output/image_name.h"

#include <dirent.h>

#include <cstring>
#include <limits>

const char* ImageExtension(int32_t kind) {
  const ImageFormatFacts* facts = FormatFacts(kind);
  return facts != nullptr ? facts->extension : "unknown";
}

CString MakeImageName(int32_t kind, int32_t number) {
  CString name;
  // %03d pads to at least three digits and does not truncate: 7 gives "image_007.jpg", 1234 gives
  // "image_1234.jpg".
  name.Format("image_%03d.%s", number, ImageExtension(kind));
  return name;
}

namespace {

// The number in "image_<digits>.<anything>", or -1.
int64_t ParseImageNumber(const char* name) {
  static constexpr char kPrefix[] = "image_";
  if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return -1;
  const char* p = name + sizeof kPrefix - 1;
  int64_t value = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    // Checked after each digit, so value never overflows; "image_2147483648.png" gives -1 and is
    // ignored.
    if (value > std::numeric_limits<int32_t>::max()) return -1;
    ++p;
  }
  // At least one digit and then a dot are required: "image_.png" and "image_12" give -1, while
  // "image_007.jpg" gives 7.
  if (p == digits || *p != '.') return -1;
  return value;
}

}  // namespace

int64_t NextFreeImageNumber(const char* folder) {
  DIR* dir = ::opendir(folder);
  // A folder that cannot be opened counts as empty, so numbering starts at 0.
  if (dir == nullptr) return 0;
  int64_t next = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const int64_t n = ParseImageNumber(entry->d_name);
    // -1 is never at least next, so other names are skipped; image_003 and image_010 give 11.
    if (n >= next) next = n + 1;
  }
  ::closedir(dir);
  return next;
}
