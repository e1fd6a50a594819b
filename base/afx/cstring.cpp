/*
 * CString operations kept out of the header, each working on the std::string it wraps.
 */
#include "base/afx/cstring.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void CString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // One vsnprintf uses up a va_list, so the copy feeds the second pass, which does the writing.
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A format error leaves the string empty.
  if (needed < 0) {
    m_str.clear();
  } else {
    // One extra byte holds vsnprintf's terminator and is trimmed afterwards; e.g. "%d" with 42
    // needs 2, allocates 3 and resizes to 2.
    std::string out(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(needed));
    m_str = std::move(out);
  }
  va_end(again);
}

int CString::ReverseFind(char ch) const {
  const size_t at = m_str.rfind(ch);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

CString CString::Left(int count) const {
  if (count <= 0) return CString();
  return CString(m_str.substr(0, static_cast<size_t>(count)));
}

int CString::Compare(const char* text) const {
  const int r = std::strcmp(m_str.c_str(), text ? text : "");
  // strcmp's sign is reduced to -1, 0 or 1, and a null text compares as the empty string.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}
