// PNG verification: decodes a whole PNG with libpng and keeps it when it is of a kind the rules
// carve (the dialog's: indexed colour, RGB or RGB with alpha; the complete rules': greyscale
// and greyscale with alpha too). libpng's texts go to the debug channel, never to standard error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes/rule_set.h"
#include "carve/png/png_refusal.h"

// 0 when the file decodes completely and, once expanded, has three or four channels; 1 when
// it is not a PNG, does not decode, is greyscale (with or without alpha) or is larger than
// verification allows; -1 when the file cannot be opened.
int VerifyPng(const char* path);

// The same decision over bytes in memory (never -1), under the rules given: a PNG whose decode
// is certain is decided without libpng (fast_verify_png.h), everything else, and every PNG while
// the debug channel is open, is decoded by libpng. why (when given) receives the reason for a
// 1, kNone for a 0.
int VerifyPngBytes(const uint8_t* data, size_t size, PngRefusal* why = nullptr,
                   RuleSet set = RuleSet::kDialog);
// The decision by libpng alone, which the fast path is held against.
int VerifyPngBytesWithLibpng(const uint8_t* data, size_t size, PngRefusal* why = nullptr,
                             RuleSet set = RuleSet::kDialog);

// What verification allows: libpng refuses wider or higher images and larger ancillary
// chunks; the expanded image (rows after expansion times height) may not exceed
// kPngMaxImageBytes. Decoding runs one row at a time, so memory stays near one row.
inline constexpr uint32_t kPngMaxWidth = 1000000;
inline constexpr uint32_t kPngMaxHeight = 1000000;
inline constexpr uint64_t kPngMaxImageBytes = uint64_t{1} << 30;
inline constexpr size_t kPngMaxChunkBytes = 8000000;
// No single allocation of the decode may exceed this: a row of the widest image allowed
// (16-bit RGBA) with room to spare.
inline constexpr size_t kPngMaxAllocation = size_t{64} << 20;
