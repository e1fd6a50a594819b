// UTF-16LE text, as the PE resource table stores names, converted to UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// units: the count of 16-bit code units at data, little-endian, at any alignment. Surrogate
// pairs become one 4-byte sequence; an unpaired surrogate becomes U+FFFD.
std::string Utf16LeToUtf8(const uint8_t* data, size_t units);
