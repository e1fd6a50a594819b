// A PNG's image data, inflated as a stream into a small window that each thread reuses: what
// libpng's decode would make of it, told without holding the image. The rows are never
// unfiltered (no sample value can fail a decode); only their filter bytes and their number are
// checked.
#pragma once

#include <cstddef>
#include <cstdint>

// The rows the image data holds, pass by pass (seven for an interlaced image, passes without
// pixels left out); each row is a filter byte and the pass's packed samples.
struct PngRowLayout {
  struct Pass {
    uint64_t rowBytes = 0;  // with the filter byte
    uint32_t rows = 0;
  };
  Pass passes[7];
  int count = 0;

  uint64_t TotalBytes() const;
};

PngRowLayout RowLayoutOf(uint32_t width, uint32_t height, uint32_t bitsPerPixel, bool interlaced);

// The run of consecutive IDAT chunks starting at `first` (the offset of its length field) in
// png[0, size): every chunk in it lies inside the bytes and its length is right, which the
// caller has checked.
struct IdatRun {
  const uint8_t* png = nullptr;
  size_t size = 0;
  size_t first = 0;
};

// True when the zlib stream in the run inflates exactly to the layout's rows, each starting
// with a filter type libpng knows (0 to 4): the stream's header is one zlib takes (deflate, a
// window of at most 32 KiB, no preset dictionary), every distance lies within what zlib allows
// for that window as libpng drives it, the stream ends with its Adler-32 right just behind the
// last row and nothing follows it in the run. False means only that this is not so: libpng
// may still accept such data (with a warning), or refuse it.
//
// A stream with a full 32 KiB window is inflated by ISA-L; one that declares a smaller window
// by zlib, fed as libpng feeds it (8 KiB reads within each chunk, a row at a time), since zlib
// refuses a distance beyond that window only where it reaches past what the call has written.
//
// A sink, when given, also receives the inflated bytes in order, in pieces of any size, as they
// are checked (never one behind the last row): a reader of the pixels gets them from the same
// pass, and keeps them only once this returns true.
struct InflatedSink {
  void (*take)(void* context, const uint8_t* bytes, size_t n) = nullptr;
  void* context = nullptr;
};
bool InflatesToRows(const IdatRun& run, const PngRowLayout& layout, InflatedSink sink = {});
