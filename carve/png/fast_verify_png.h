// The common PNG decided without libpng: chunk CRCs with libdeflate's CRC-32 and the image data
// inflated in one call (libdeflate; zlib for a window narrower than 32 KiB), never unfiltered.
// It only ever accepts, and only where libpng's decode would accept for certain: a well-formed,
// non-interlaced RGB, RGB-with-alpha or palette image with every chunk's checksum intact, the
// image data complete to its last byte, and nothing that libpng would stop on. Anything else
// (an unusual chunk, a damaged one, an interlaced or grey image, data that does not inflate
// exactly) is left to libpng.
#pragma once

#include <cstddef>
#include <cstdint>

// True: libpng's verification would keep this PNG. False: undecided, ask libpng.
bool FastAcceptPng(const uint8_t* data, size_t size);
