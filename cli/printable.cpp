/*
 * Copies text, turning each control byte, below 0x20 or 0x7F, into '?'.
 */
#include "cli/printable.h"

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The cast keeps bytes of 0x80 and above unchanged.
    const auto b = static_cast<unsigned char>(c);
    out += (b < 0x20 || b == 0x7F) ? '?' : c;
  }
  return out;
}
