/*
 * Reads only a JPEG's header through libjpeg to get width times height. DeclaredPixels owns the
 * decompress object and always destroys it. ReadHeader holds the setjmp, so a libjpeg error
 * jumping back gives 0.
 */
#include "declared_pixels.h"

#include <csetjmp>

#include "carve/jpeg/jpeg_error.h"

namespace {

// libjpeg's header reader in a frame of its own, with nothing to destroy.
bool ReadHeader(jpeg_decompress_struct& cinfo, JpegErrorManager& err, const uint8_t* data,
                size_t size, uint64_t& pixels) {
  // setjmp sits in a frame with no destructors and no later-changed locals, so a jump back skips
  // nothing that needed cleanup. pixels is written only after the header reads.
  if (setjmp(err.jump) != 0) return false;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  pixels = uint64_t{cinfo.image_width} * cinfo.image_height;
  return true;
}

}  // namespace

uint64_t DeclaredPixels(const uint8_t* data, size_t size) {
  // An empty input declares nothing, so it is never handed to libjpeg.
  if (size == 0) return 0;
  JpegErrorManager err;
  InitJpegErrorManager(err);
  jpeg_decompress_struct cinfo{};
  cinfo.err = &err.pub;
  uint64_t pixels = 0;
  if (!ReadHeader(cinfo, err, data, size, pixels)) pixels = 0;
  jpeg_destroy_decompress(&cinfo);
  return pixels;
}
