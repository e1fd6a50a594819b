// The image formats the program carves, as the detector reports them, and the one table of what
// each is called and how it begins. Measuring each kind is carve/'s; naming and counting it reads
// this table.
#pragma once

#include <cstdint>
#include <string>

enum ImageKind : int32_t {
  IMAGE_JPEG = 0,
  IMAGE_BMP = 1,
  IMAGE_PNG = 2,
  IMAGE_GIF = 3,
  IMAGE_NONE = 4,
  IMAGE_WEBP = 5,
  IMAGE_ICO = 6,
  IMAGE_CUR = 7,
  // TIFF-based camera raws keep their own extension: a TIFF candidate ("II*\0", big-endian
  // "MM\0*": lead 'I' or 'M') measures as whichever its structure names.
  IMAGE_TIFF = 8,
  IMAGE_DNG = 9,
  IMAGE_CR2 = 10,
  // HEIF files: an "ftyp" box first (lead: its size's high byte, 0), HEIC or AVIF by its brands.
  IMAGE_HEIC = 11,
  IMAGE_AVIF = 12,
};

// The kinds there are: the rows of kImageFormats (IMAGE_NONE is none of them).
inline constexpr int kImageKindCount = 12;

struct ImageFormatFacts {
  ImageKind kind;
  const char* extension;  // file names, -t, reports and JSON: "jpg"
  const char* label;      // the dialog's count line: "JPG"
  uint8_t lead;           // the first byte of every image of the kind
};

// One row per kind, in the order counts are shown everywhere (a line per row, whatever their
// number).
// clang-format off
inline constexpr ImageFormatFacts kImageFormats[kImageKindCount] = {
    {IMAGE_BMP, "bmp", "Bmp", 'B'},
    {IMAGE_JPEG, "jpg", "JPG", 0xFF},
    {IMAGE_PNG, "png", "PNG", 0x89},
    {IMAGE_GIF, "gif", "GIF", 'G'},
    {IMAGE_WEBP, "webp", "WebP", 'R'},
    {IMAGE_ICO, "ico", "ICO", 0x00},
    {IMAGE_CUR, "cur", "CUR", 0x00},
    {IMAGE_TIFF, "tif", "TIF", 'I'},
    {IMAGE_DNG, "dng", "DNG", 'I'},
    {IMAGE_CR2, "cr2", "CR2", 'I'},
    {IMAGE_HEIC, "heic", "HEIC", 0x00},
    {IMAGE_AVIF, "avif", "AVIF", 0x00},
};
// clang-format on

// The row of kind; null for IMAGE_NONE and any other value.
constexpr const ImageFormatFacts* FormatFacts(int32_t kind) {
  for (const ImageFormatFacts& row : kImageFormats) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

constexpr bool IsImageKind(int32_t kind) {
  return FormatFacts(kind) != nullptr;
}

// The position of kind's row in kImageFormats, -1 for none: an index for per-kind arrays.
constexpr int FormatRow(int32_t kind) {
  for (int row = 0; row < kImageKindCount; ++row) {
    if (kImageFormats[row].kind == kind) return row;
  }
  return -1;
}

// The kinds the desktop dialog carves and counts: the four it has always had.
constexpr bool IsDialogKind(int32_t kind) {
  return kind == IMAGE_JPEG || kind == IMAGE_BMP || kind == IMAGE_PNG || kind == IMAGE_GIF;
}

// The extensions in the table's order, "bmp,jpg,png,gif": how help and messages name the kinds.
inline std::string ImageKindList() {
  std::string list;
  for (const ImageFormatFacts& row : kImageFormats) {
    list += std::string(list.empty() ? "" : ",") + row.extension;
  }
  return list;
}
