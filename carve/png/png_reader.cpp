#include "carve/png/png_reader.h"

#include <cstdlib>
#include <cstring>

#include "base/afx/debug_output.h"
#include "carve/png/verify_png.h"

namespace {

// More ancillary chunks than any writer stores: libpng stops keeping them.
constexpr png_uint_32 kMaxAncillaryChunks = 1000;

// Same non-local exit as libpng's default handler, but the text goes to the debug channel.
[[noreturn]] void ErrorToDebug(png_structp png, png_const_charp message) {
  DebugPrintf("libpng error: %s \n", message);
  png_longjmp(png, 1);
}

void WarningToDebug(png_structp, png_const_charp message) {
  DebugPrintf("libpng warning: %s \n", message);
}

// libpng only warns about an ancillary chunk longer than its chunk limit and then allocates
// the length the chunk declares: every allocation is refused above a bound instead (libpng
// then skips the chunk or fails the decode).
png_voidp BoundedMalloc(png_structp png, png_alloc_size_t size) {
  if (size > kPngMaxAllocation) return nullptr;
  void* block = std::malloc(size);
  if (block == nullptr) {
    if (auto* failed = static_cast<bool*>(png_get_mem_ptr(png))) *failed = true;
  }
  return block;
}

void BoundedFree(png_structp, png_voidp block) {
  std::free(block);
}

}  // namespace

png_structp CreateBoundedPngReader(bool* allocationFailed) {
  png_structp png =
      png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, ErrorToDebug, WarningToDebug,
                               allocationFailed, BoundedMalloc, BoundedFree);
  if (png == nullptr) return nullptr;
  png_set_user_limits(png, kPngMaxWidth, kPngMaxHeight);
  png_set_chunk_malloc_max(png, kPngMaxChunkBytes);
  png_set_chunk_cache_max(png, kMaxAncillaryChunks);
  return png;
}

// A short read is an error, as in libpng's own stdio reader.
void ReadPngFromMemory(png_structp png, png_bytep out, size_t count) {
  auto* source = static_cast<PngMemorySource*>(png_get_io_ptr(png));
  if (count > source->size - source->position) png_error(png, "Read Error");
  std::memcpy(out, source->data + source->position, count);
  source->position += count;
}
