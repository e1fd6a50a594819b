// libpng set up as every decode here wants it: its texts to the debug channel, never to
// standard error, each allocation bounded (kPngMaxAllocation), the image's sides, chunks and
// ancillary chunks within verification's limits, and bytes in memory read with a short read an
// error.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>

// A read struct; null when libpng cannot set itself up. allocationFailed (when given, it must
// outlive the struct) is set once an allocation within the bound finds no memory: what the
// decode then says is the process's lack of memory, not the image's fault.
png_structp CreateBoundedPngReader(bool* allocationFailed = nullptr);

struct PngMemorySource {
  const uint8_t* data;
  size_t size;
  size_t position;
};

// A png_rw_ptr over a PngMemorySource given as the io pointer.
void ReadPngFromMemory(png_structp png, png_bytep out, size_t count);
