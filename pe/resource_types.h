// The numeric resource types that Windows defines, by the names its headers give them.
#pragma once

#include <cstdint>

inline constexpr uint16_t kResourceCursor = 1;
inline constexpr uint16_t kResourceBitmap = 2;
inline constexpr uint16_t kResourceIcon = 3;
inline constexpr uint16_t kResourceGroupCursor = 12;
inline constexpr uint16_t kResourceGroupIcon = 14;

// "ICON" for 3, "GROUP_ICON" for 14 (the RT_ name without its prefix); null for a number that
// names no standard type.
const char* StandardResourceTypeName(uint16_t type);
