/*
 * Maps a standard resource type number to its name through a table indexed by that number.
 */
#include "pe/resource_types.h"

#include <array>

namespace {

// Indexed by the type number; the gaps (13, 15, 18) name nothing.
constexpr std::array<const char*, 25> kNames = {
    nullptr,      "CURSOR",  "BITMAP",      "ICON",       "MENU",         "DIALOG",       "STRING",
    "FONTDIR",    "FONT",    "ACCELERATOR", "RCDATA",     "MESSAGETABLE", "GROUP_CURSOR", nullptr,
    "GROUP_ICON", nullptr,   "VERSION",     "DLGINCLUDE", nullptr,        "PLUGPLAY",     "VXD",
    "ANICURSOR",  "ANIICON", "HTML",        "MANIFEST"};

}  // namespace

// Numbers of 25 and above fall outside the table, and the gaps hold null, so both give null.
const char* StandardResourceTypeName(uint16_t type) {
  return type < kNames.size() ? kNames[type] : nullptr;
}
