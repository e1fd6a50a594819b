// CString: a narrow (UTF-8) string value with the handful of operations the program uses.
#pragma once

#include <string>
#include <string_view>

class CString {
 public:
  CString() = default;
  CString(const char* text) : m_str(text ? text : "") {}  // NOLINT: implicit like the original
  CString(std::string text) : m_str(std::move(text)) {}   // NOLINT
  CString(std::string_view text) : m_str(text) {}         // NOLINT

  CString& operator=(const char* text) {
    m_str = text ? text : "";
    return *this;
  }
  CString& operator+=(const CString& other) {
    m_str += other.m_str;
    return *this;
  }
  CString& operator+=(const char* text) {
    m_str += text ? text : "";
    return *this;
  }
  friend CString operator+(CString a, const CString& b) { return a += b; }
  friend CString operator+(CString a, const char* b) { return a += b; }
  friend bool operator==(const CString& a, const CString& b) = default;

  // printf rules; any length.
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

  int GetLength() const { return static_cast<int>(m_str.size()); }
  bool IsEmpty() const { return m_str.empty(); }
  // Last index of ch, or -1.
  int ReverseFind(char ch) const;
  CString Left(int count) const;
  // 0 when equal; case-sensitive.
  int Compare(const char* text) const;

  const char* c_str() const { return m_str.c_str(); }
  operator const char*() const { return m_str.c_str(); }  // NOLINT: read as a C string
  const std::string& str() const { return m_str; }

 private:
  std::string m_str;
};
