// libheif over a candidate's bytes in memory: the reference reader's word on the file and its
// primary image (reading parses the boxes and item properties; measuring decodes nothing), and
// the decoded image a gallery shows.
#include <libheif/heif.h>

#include <algorithm>
#include <limits>

#include "carve/heif/measure_heif.h"

namespace {

// The largest side libheif accepts from a file's headers here, far beyond any camera's.
constexpr int kMaxHeifSide = 1 << 16;

}  // namespace

bool VerifyHeif(const uint8_t* p, uint64_t length, HeifShape& shape, HeifRefusal* why) {
  const auto refuse = [&] {
    if (why != nullptr) *why = HeifRefusal::kLibheif;
    return false;
  };
  if (length > static_cast<uint64_t>(std::numeric_limits<size_t>::max())) return refuse();
  heif_context* context = heif_context_alloc();
  if (context == nullptr) return refuse();
  heif_context_set_maximum_image_size_limit(context, kMaxHeifSide);
  bool ok =
      heif_context_read_from_memory_without_copy(context, p, static_cast<size_t>(length), nullptr)
          .code == heif_error_Ok;
  heif_image_handle* primary = nullptr;
  ok = ok && heif_context_get_primary_image_handle(context, &primary).code == heif_error_Ok;
  if (ok) {
    shape.width = heif_image_handle_get_width(primary);
    shape.height = heif_image_handle_get_height(primary);
    ok = shape.width > 0 && shape.height > 0;
  }
  if (primary != nullptr) heif_image_handle_release(primary);
  heif_context_free(context);
  if (!ok) return refuse();
  if (why != nullptr) *why = HeifRefusal::kNone;
  return true;
}

bool ReadHeifRowsWith(const uint8_t* p, uint64_t size, uint64_t maxPixels,
                      void (*row)(void* context, uint32_t y, const uint8_t* rgba), void* context,
                      uint32_t& width, uint32_t& height, const char*& why) {
  width = height = 0;
  heif_context* ctx = heif_context_alloc();
  if (ctx == nullptr) return why = "libheif could not start", false;
  heif_context_set_maximum_image_size_limit(ctx, kMaxHeifSide);
  heif_context_set_max_decoding_threads(ctx, 1);  // the gallery's own threads run at once
  heif_image_handle* primary = nullptr;
  heif_image_handle* shown = nullptr;
  heif_image* image = nullptr;
  bool ok = false;
  if (heif_context_read_from_memory_without_copy(ctx, p, static_cast<size_t>(size), nullptr).code !=
          heif_error_Ok ||
      heif_context_get_primary_image_handle(ctx, &primary).code != heif_error_Ok) {
    why = "libheif could not read it";
  } else {
    heif_item_id thumbnail = 0;
    if (heif_image_handle_get_list_of_thumbnail_IDs(primary, &thumbnail, 1) != 1 ||
        heif_image_handle_get_thumbnail(primary, thumbnail, &shown).code != heif_error_Ok) {
      shown = nullptr;
    }
    heif_image_handle* chosen = shown != nullptr ? shown : primary;
    const int w = heif_image_handle_get_width(chosen);
    const int h = heif_image_handle_get_height(chosen);
    if (w <= 0 || h <= 0) {
      why = "the image declares no pixels";
    } else if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > maxPixels) {
      why = "more pixels than a thumbnail is made from";
    } else if (heif_decode_image(chosen, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                                 nullptr)
                   .code != heif_error_Ok) {
      why = "libheif could not decode it";
    } else {
      int stride = 0;
      const uint8_t* pixels =
          heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
      const int iw = heif_image_get_width(image, heif_channel_interleaved);
      const int ih = heif_image_get_height(image, heif_channel_interleaved);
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
  if (image != nullptr) heif_image_release(image);
  if (shown != nullptr) heif_image_handle_release(shown);
  if (primary != nullptr) heif_image_handle_release(primary);
  heif_context_free(ctx);
  return ok;
}
