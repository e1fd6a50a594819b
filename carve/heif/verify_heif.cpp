// libheif over a candidate's bytes in memory: the reference reader's word on the file and its
// primary image. Reading parses the boxes and item properties; nothing is decoded here.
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
