#include "commands/safe_name.h"

#include <cstdio>

namespace {

void Encode(std::string& out, unsigned char c) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", c);
  out += buf;
}

}  // namespace

std::string MakeSafeName(std::string_view text) {
  // '%' alone can come from nothing else, since every other '%' is followed by two digits.
  if (text.empty()) return "%";
  std::string out;
  out.reserve(text.size());
  const bool onlyDots = text == "." || text == "..";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '%' || c == '/' || c == '\\' || (onlyDots && c == '.')) {
      Encode(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}
