#include "base/evidence/ewf_media.h"

#include <libewf.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Segment files kept open at once: a large set has thousands, more than a process may open.
constexpr int kOpenSegments = 64;
// Damaged ranges named one by one in the report; the rest are counted.
constexpr uint32_t kRangesNamed = 8;

// The error's outermost text (what failed) and innermost (why), without the function names
// libewf puts in front; frees the error.
std::string TakeErrorText(libewf_error_t*& error) {
  if (error == nullptr) return "unknown libewf error";
  std::vector<char> text(8192, '\0');
  libewf_error_backtrace_sprint(error, text.data(), text.size() - 1);
  libewf_error_free(&error);
  std::vector<std::string> lines;
  std::string all(text.data());
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(at, end - at);
    if (const size_t colon = line.find(": "); colon != std::string::npos) {
      line.erase(0, colon + 2);
    }
    while (!line.empty() && (line.back() == '.' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  if (lines.empty()) return "unknown libewf error";
  // The backtrace begins with the innermost cause.
  if (lines.size() == 1) return lines.front();
  return lines.back() + " (" + lines.front() + ")";
}

struct Handle {
  libewf_handle_t* h = nullptr;
  ~Handle() {
    if (h == nullptr) return;
    libewf_error_t* e = nullptr;
    libewf_handle_close(h, &e);
    if (e != nullptr) libewf_error_free(&e);
    libewf_handle_free(&h, &e);
    if (e != nullptr) libewf_error_free(&e);
  }
};

struct Globbed {
  char** names = nullptr;
  int count = 0;
  ~Globbed() {
    if (names == nullptr) return;
    libewf_error_t* e = nullptr;
    libewf_glob_free(names, count, &e);
    if (e != nullptr) libewf_error_free(&e);
  }
};

std::string DamageText(libewf_handle_t* handle) {
  libewf_error_t* e = nullptr;
  uint32_t ranges = 0;
  uint32_t bytesPerSector = 0;
  if (libewf_handle_get_number_of_checksum_errors(handle, &ranges, &e) != 1) {
    return "the chunks that failed their checksum could not be listed: " + TakeErrorText(e);
  }
  if (ranges == 0) return {};
  if (libewf_handle_get_bytes_per_sector(handle, &bytesPerSector, &e) != 1) {
    return "the chunks that failed their checksum could not be placed: " + TakeErrorText(e);
  }
  std::string text = "media bytes failed their checksum (their stored bytes are given):";
  for (uint32_t i = 0; i < std::min(ranges, kRangesNamed); ++i) {
    uint64_t first = 0;
    uint64_t count = 0;
    if (libewf_handle_get_checksum_error(handle, i, &first, &count, &e) != 1) {
      text += " ?";
      libewf_error_free(&e);
      continue;
    }
    const uint64_t begin = first * bytesPerSector;
    text += (i == 0 ? " " : ", ") + std::to_string(begin) + "-" +
            std::to_string(begin + count * bytesPerSector - 1);
  }
  if (ranges > kRangesNamed) {
    text += " and " + std::to_string(ranges - kRangesNamed) + " more ranges";
  }
  return text;
}

}  // namespace

bool IsEwfFile(const std::string& path) {
  libewf_error_t* e = nullptr;
  const int found = libewf_check_file_signature(path.c_str(), &e);
  if (e != nullptr) libewf_error_free(&e);
  return found == 1;
}

bool CopyEwfMedia(const std::string& path, Spool& spool, const CopyControl& control,
                  std::string* damage, std::string* error) {
  auto fail = [error](const std::string& what, libewf_error_t*& e) {
    if (error) *error = what + ": " + TakeErrorText(e);
    return false;
  };
  libewf_error_t* e = nullptr;
  damage->clear();

  // The set from any of its segments; a segment renamed beyond the naming scheme is read alone
  // (whole when it is the only one, else refused below as an incomplete set).
  Globbed set;
  std::string alone = path;
  char* aloneList[] = {alone.data()};
  char* const* names = aloneList;
  int count = 1;
  if (libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &set.names, &set.count, &e) ==
          1 &&
      set.count > 0) {
    names = set.names;
    count = set.count;
  } else if (e != nullptr) {
    libewf_error_free(&e);
  }

  Handle handle;
  if (libewf_handle_initialize(&handle.h, &e) != 1) return fail("cannot start libewf", e);
  // Only a set larger than the limit gets one: libewf 20140813 fails to open a set smaller
  // than its limit ("invalid element to remove").
  if (count > kOpenSegments &&
      libewf_handle_set_maximum_number_of_open_handles(handle.h, kOpenSegments, &e) != 1) {
    return fail("cannot set up libewf", e);
  }
  if (libewf_handle_open(handle.h, names, count, libewf_get_access_flags_read(), &e) != 1) {
    return fail("cannot open the EWF segment files", e);
  }
  // An incomplete set is refused: libewf 20140813 reads the chunks of missing segments as
  // zeros but keeps a chunk's worth of memory for each, so reading on would hold the missing
  // part of the media in memory. A segment cut short counts as incomplete too.
  const int incomplete = libewf_handle_segment_files_corrupted(handle.h, &e);
  if (incomplete < 0) return fail("cannot check the EWF segment files", e);
  if (incomplete == 1) {
    if (error) {
      *error = "the EWF segment set is incomplete (" + std::to_string(count) +
               " segment file(s) found): a segment is missing or cut short, or the acquisition "
               "did not finish";
    }
    return false;
  }
  // A damaged chunk's stored bytes may still hold most of an image; zeros hold nothing.
  if (libewf_handle_set_read_zero_chunk_on_error(handle.h, 0, &e) != 1) {
    return fail("cannot set up libewf", e);
  }
  size64_t mediaSize = 0;
  if (libewf_handle_get_media_size(handle.h, &mediaSize, &e) != 1) {
    return fail("cannot read the EWF media size", e);
  }

  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(kSpoolBlock, mediaSize)));
  uint64_t done = 0;
  while (done < mediaSize) {
    if (control.Stopped(error)) return false;
    const auto want = static_cast<size_t>(std::min<uint64_t>(block.size(), mediaSize - done));
    const ssize_t got =
        libewf_handle_read_random(handle.h, block.data(), want, static_cast<off64_t>(done), &e);
    if (got < 0) return fail("cannot read the EWF media at byte " + std::to_string(done), e);
    if (got == 0) {
      if (error) {
        *error = "the EWF media ends at byte " + std::to_string(done) + " of the " +
                 std::to_string(mediaSize) + " it declares";
      }
      return false;
    }
    if (!spool.Append(block.data(), static_cast<size_t>(got), error)) return false;
    done += static_cast<uint64_t>(got);
    if (control.progress) control.progress(done, mediaSize);
  }
  *damage = DamageText(handle.h);
  return true;
}
