// libheif over a candidate's bytes in memory: the reference reader's word on the file and its
// primary image (reading parses the boxes and item properties; measuring decodes nothing), and
// the decoded image a gallery shows.
#include <libheif/heif.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "base/afx/shared_library.h"
#include "carve/heif/av1_frames.h"
#include "carve/heif/measure_heif.h"

namespace {

// The largest side libheif accepts from a file's headers here, far beyond any camera's.
constexpr int kMaxHeifSide = 1 << 16;

// libheif is opened when a HEIF candidate first needs its word: it brings the HEVC and AV1
// decoders (x265, libde265, dav1d, libaom) that no other run should load at its start.
struct HeifCalls {
  decltype(&::heif_context_alloc) context_alloc;
  decltype(&::heif_context_free) context_free;
  decltype(&::heif_context_set_maximum_image_size_limit) context_set_maximum_image_size_limit;
  decltype(&::heif_context_set_max_decoding_threads) context_set_max_decoding_threads;
  decltype(&::heif_context_read_from_memory_without_copy) context_read_from_memory_without_copy;
  decltype(&::heif_context_get_primary_image_handle) context_get_primary_image_handle;
  decltype(&::heif_image_handle_get_width) image_handle_get_width;
  decltype(&::heif_image_handle_get_height) image_handle_get_height;
  decltype(&::heif_image_handle_release) image_handle_release;
  decltype(&::heif_image_handle_get_list_of_thumbnail_IDs) image_handle_get_list_of_thumbnail_IDs;
  decltype(&::heif_image_handle_get_thumbnail) image_handle_get_thumbnail;
  decltype(&::heif_decode_image) decode_image;
  decltype(&::heif_image_get_plane_readonly) image_get_plane_readonly;
  decltype(&::heif_image_get_width) image_get_width;
  decltype(&::heif_image_get_height) image_get_height;
  decltype(&::heif_image_release) image_release;
};

HeifCalls g_heif;

// outOfMemory: the library could not be mapped for want of memory (a later call tries again).
bool LoadHeif(bool* outOfMemory = nullptr) {
  static SharedLibrary library("libheif.so.1");
  return library.Load(
      [](SharedLibrary& lib) {
        HeifCalls& c = g_heif;
        return lib.Find(c.context_alloc, "heif_context_alloc") &&
               lib.Find(c.context_free, "heif_context_free") &&
               lib.Find(c.context_set_maximum_image_size_limit,
                        "heif_context_set_maximum_image_size_limit") &&
               lib.Find(c.context_set_max_decoding_threads,
                        "heif_context_set_max_decoding_threads") &&
               lib.Find(c.context_read_from_memory_without_copy,
                        "heif_context_read_from_memory_without_copy") &&
               lib.Find(c.context_get_primary_image_handle,
                        "heif_context_get_primary_image_handle") &&
               lib.Find(c.image_handle_get_width, "heif_image_handle_get_width") &&
               lib.Find(c.image_handle_get_height, "heif_image_handle_get_height") &&
               lib.Find(c.image_handle_release, "heif_image_handle_release") &&
               lib.Find(c.image_handle_get_list_of_thumbnail_IDs,
                        "heif_image_handle_get_list_of_thumbnail_IDs") &&
               lib.Find(c.image_handle_get_thumbnail, "heif_image_handle_get_thumbnail") &&
               lib.Find(c.decode_image, "heif_decode_image") &&
               lib.Find(c.image_get_plane_readonly, "heif_image_get_plane_readonly") &&
               lib.Find(c.image_get_width, "heif_image_get_width") &&
               lib.Find(c.image_get_height, "heif_image_get_height") &&
               lib.Find(c.image_release, "heif_image_release");
      },
      nullptr, outOfMemory);
}

// Valid once LoadHeif has succeeded.
const HeifCalls& Heif() {
  return g_heif;
}

// libheif's "memory allocation error" is also how it refuses a count or size over its
// security limits, which the file declares; only the other ones are a lack of memory.
bool OutOfMemory(const heif_error& error) {
  return error.code == heif_error_Memory_allocation_error &&
         error.subcode != heif_suberror_Security_limit_exceeded;
}

struct ContextFree {
  void operator()(heif_context* context) const { Heif().context_free(context); }
};
struct HandleRelease {
  void operator()(heif_image_handle* handle) const { Heif().image_handle_release(handle); }
};

}  // namespace

// libheif's allocations are new's: one that fails throws through here, and the context and
// handle are released on the way (the caller takes the throw as a lack of memory).
bool VerifyHeif(const uint8_t* p, uint64_t length, HeifShape& shape, HeifRefusal* why) {
  const auto refuse = [&](HeifRefusal reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  if (length > static_cast<uint64_t>(std::numeric_limits<size_t>::max())) {
    return refuse(HeifRefusal::kLibheif);
  }
  if (bool outOfMemory = false; !LoadHeif(&outOfMemory)) {
    return refuse(outOfMemory ? HeifRefusal::kOutOfMemory : HeifRefusal::kLibheif);
  }
  const std::unique_ptr<heif_context, ContextFree> context(Heif().context_alloc());
  if (context == nullptr) return refuse(HeifRefusal::kOutOfMemory);
  Heif().context_set_maximum_image_size_limit(context.get(), kMaxHeifSide);
  heif_error error = Heif().context_read_from_memory_without_copy(
      context.get(), p, static_cast<size_t>(length), nullptr);
  heif_image_handle* primary = nullptr;
  if (error.code == heif_error_Ok) {
    error = Heif().context_get_primary_image_handle(context.get(), &primary);
  }
  const std::unique_ptr<heif_image_handle, HandleRelease> held(primary);
  if (error.code != heif_error_Ok) {
    return refuse(OutOfMemory(error) ? HeifRefusal::kOutOfMemory : HeifRefusal::kLibheif);
  }
  shape.width = Heif().image_handle_get_width(primary);
  shape.height = Heif().image_handle_get_height(primary);
  if (shape.width <= 0 || shape.height <= 0) return refuse(HeifRefusal::kLibheif);
  if (why != nullptr) *why = HeifRefusal::kNone;
  return true;
}

bool ReadHeifRowsWith(const uint8_t* p, uint64_t size, uint64_t maxPixels,
                      void (*row)(void* context, uint32_t y, const uint8_t* rgba), void* context,
                      uint32_t& width, uint32_t& height, const char*& why) {
  width = height = 0;
  if (!LoadHeif()) return why = "libheif could not be loaded", false;
  heif_context* ctx = Heif().context_alloc();
  if (ctx == nullptr) return why = "libheif could not start", false;
  Heif().context_set_maximum_image_size_limit(ctx, kMaxHeifSide);
  Heif().context_set_max_decoding_threads(ctx, 1);  // the gallery's own threads run at once
  heif_image_handle* primary = nullptr;
  heif_image_handle* shown = nullptr;
  heif_image* image = nullptr;
  bool ok = false;
  if (Heif().context_read_from_memory_without_copy(ctx, p, static_cast<size_t>(size), nullptr)
              .code != heif_error_Ok ||
      Heif().context_get_primary_image_handle(ctx, &primary).code != heif_error_Ok) {
    why = "libheif could not read it";
  } else {
    heif_item_id thumbnail = 0;
    if (Heif().image_handle_get_list_of_thumbnail_IDs(primary, &thumbnail, 1) != 1 ||
        Heif().image_handle_get_thumbnail(primary, thumbnail, &shown).code != heif_error_Ok) {
      shown = nullptr;
    }
    heif_image_handle* chosen = shown != nullptr ? shown : primary;
    const int w = Heif().image_handle_get_width(chosen);
    const int h = Heif().image_handle_get_height(chosen);
    if (w <= 0 || h <= 0) {
      why = "the image declares no pixels";
    } else if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > maxPixels) {
      why = "more pixels than a thumbnail is made from";
    } else if (const Av1FrameCheck frames = CheckAv1Frames(p, size);
               frames != Av1FrameCheck::kWithin) {
      // libheif hands the decoder no frame-size limit: what its sequence header allows is
      // what it allocates.
      why = frames == Av1FrameCheck::kBeyondSize
                ? "its AV1 stream allows frames larger than the image it declares"
                : "its AV1 items cannot be read";
    } else if (Heif()
                   .decode_image(chosen, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                                 nullptr)
                   .code != heif_error_Ok) {
      why = "libheif could not decode it";
    } else {
      int stride = 0;
      const uint8_t* pixels =
          Heif().image_get_plane_readonly(image, heif_channel_interleaved, &stride);
      const int iw = Heif().image_get_width(image, heif_channel_interleaved);
      const int ih = Heif().image_get_height(image, heif_channel_interleaved);
      if (pixels == nullptr || iw <= 0 || ih <= 0 || stride < 4 * iw) {
        why = "libheif gave no pixels";
      } else {
        width = static_cast<uint32_t>(iw);
        height = static_cast<uint32_t>(ih);
        for (int y = 0; y < ih; ++y) {
          row(context, static_cast<uint32_t>(y), pixels + static_cast<size_t>(y) * stride);
        }
        ok = true;
      }
    }
  }
  if (image != nullptr) Heif().image_release(image);
  if (shown != nullptr) Heif().image_handle_release(shown);
  if (primary != nullptr) Heif().image_handle_release(primary);
  Heif().context_free(ctx);
  return ok;
}
