#include "base/evidence/ewf_media.h"

#include <libewf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/afx/crypto_library.h"
#include "base/afx/mapped_file.h"
#include "base/afx/shared_library.h"

namespace {

// libewf's functions, from the library loaded when EWF evidence is first named.
struct EwfCalls {
  decltype(&::libewf_check_file_signature) check_file_signature;
  decltype(&::libewf_error_backtrace_sprint) error_backtrace_sprint;
  decltype(&::libewf_error_free) error_free;
  decltype(&::libewf_get_access_flags_read) get_access_flags_read;
  decltype(&::libewf_glob) glob;
  decltype(&::libewf_glob_free) glob_free;
  decltype(&::libewf_handle_close) handle_close;
  decltype(&::libewf_handle_free) handle_free;
  decltype(&::libewf_handle_get_bytes_per_sector) handle_get_bytes_per_sector;
  decltype(&::libewf_handle_get_checksum_error) handle_get_checksum_error;
  decltype(&::libewf_handle_get_chunk_size) handle_get_chunk_size;
  decltype(&::libewf_handle_get_md5_hash) handle_get_md5_hash;
  decltype(&::libewf_handle_get_media_size) handle_get_media_size;
  decltype(&::libewf_handle_get_number_of_checksum_errors) handle_get_number_of_checksum_errors;
  decltype(&::libewf_handle_get_utf8_header_value) handle_get_utf8_header_value;
  decltype(&::libewf_handle_get_utf8_header_value_size) handle_get_utf8_header_value_size;
  decltype(&::libewf_handle_initialize) handle_initialize;
  decltype(&::libewf_handle_open) handle_open;
  decltype(&::libewf_handle_read_random) handle_read_random;
  decltype(&::libewf_handle_segment_files_corrupted) handle_segment_files_corrupted;
  decltype(&::libewf_handle_set_maximum_number_of_open_handles)
      handle_set_maximum_number_of_open_handles;
  decltype(&::libewf_handle_set_read_zero_chunk_on_error) handle_set_read_zero_chunk_on_error;
};

SharedLibrary& EwfLibrary() {
  static SharedLibrary library("libewf.so.2");
  return library;
}

EwfCalls g_ewf;

bool LoadEwf(std::string* error) {
  return EwfLibrary().Load(
      [](SharedLibrary& lib) {
        EwfCalls& c = g_ewf;
        return lib.Find(c.check_file_signature, "libewf_check_file_signature") &&
               lib.Find(c.error_backtrace_sprint, "libewf_error_backtrace_sprint") &&
               lib.Find(c.error_free, "libewf_error_free") &&
               lib.Find(c.get_access_flags_read, "libewf_get_access_flags_read") &&
               lib.Find(c.glob, "libewf_glob") && lib.Find(c.glob_free, "libewf_glob_free") &&
               lib.Find(c.handle_close, "libewf_handle_close") &&
               lib.Find(c.handle_free, "libewf_handle_free") &&
               lib.Find(c.handle_get_bytes_per_sector, "libewf_handle_get_bytes_per_sector") &&
               lib.Find(c.handle_get_checksum_error, "libewf_handle_get_checksum_error") &&
               lib.Find(c.handle_get_chunk_size, "libewf_handle_get_chunk_size") &&
               lib.Find(c.handle_get_md5_hash, "libewf_handle_get_md5_hash") &&
               lib.Find(c.handle_get_media_size, "libewf_handle_get_media_size") &&
               lib.Find(c.handle_get_number_of_checksum_errors,
                        "libewf_handle_get_number_of_checksum_errors") &&
               lib.Find(c.handle_get_utf8_header_value, "libewf_handle_get_utf8_header_value") &&
               lib.Find(c.handle_get_utf8_header_value_size,
                        "libewf_handle_get_utf8_header_value_size") &&
               lib.Find(c.handle_initialize, "libewf_handle_initialize") &&
               lib.Find(c.handle_open, "libewf_handle_open") &&
               lib.Find(c.handle_read_random, "libewf_handle_read_random") &&
               lib.Find(c.handle_segment_files_corrupted,
                        "libewf_handle_segment_files_corrupted") &&
               lib.Find(c.handle_set_maximum_number_of_open_handles,
                        "libewf_handle_set_maximum_number_of_open_handles") &&
               lib.Find(c.handle_set_read_zero_chunk_on_error,
                        "libewf_handle_set_read_zero_chunk_on_error");
      },
      error);
}

// Valid once LoadEwf has succeeded.
const EwfCalls& Ewf() {
  return g_ewf;
}

// Segment files kept open at once: a large set has thousands, more than a process may open.
constexpr int kOpenSegments = 64;
// Damaged ranges named one by one in the report; the rest are counted.
constexpr uint32_t kRangesNamed = 8;

// The error's outermost text (what failed) and innermost (why), without the function names
// libewf puts in front; frees the error.
std::string TakeErrorText(libewf_error_t*& error) {
  if (error == nullptr) return "unknown libewf error";
  std::vector<char> text(8192, '\0');
  Ewf().error_backtrace_sprint(error, text.data(), text.size() - 1);
  Ewf().error_free(&error);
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
    Ewf().handle_close(h, &e);
    if (e != nullptr) Ewf().error_free(&e);
    Ewf().handle_free(&h, &e);
    if (e != nullptr) Ewf().error_free(&e);
  }
};

struct Globbed {
  char** names = nullptr;
  int count = 0;
  ~Globbed() {
    if (names == nullptr) return;
    libewf_error_t* e = nullptr;
    Ewf().glob_free(names, count, &e);
    if (e != nullptr) Ewf().error_free(&e);
  }
};

EvidenceFault Damage(libewf_handle_t* handle) {
  EvidenceFault damage;
  libewf_error_t* e = nullptr;
  uint32_t ranges = 0;
  uint32_t bytesPerSector = 0;
  if (Ewf().handle_get_number_of_checksum_errors(handle, &ranges, &e) != 1) {
    damage.what = "the chunks that failed their checksum could not be listed: " + TakeErrorText(e);
    return damage;
  }
  if (ranges == 0) return damage;
  if (Ewf().handle_get_bytes_per_sector(handle, &bytesPerSector, &e) != 1) {
    damage.what = "the chunks that failed their checksum could not be placed: " + TakeErrorText(e);
    return damage;
  }
  damage.what = "media bytes failed their checksum (their stored bytes are given)";
  for (uint32_t i = 0; i < std::min(ranges, kRangesNamed); ++i) {
    uint64_t first = 0;
    uint64_t count = 0;
    if (Ewf().handle_get_checksum_error(handle, i, &first, &count, &e) != 1) {
      Ewf().error_free(&e);
      ++damage.rangesLeftOut;
      continue;
    }
    if (count > 0) damage.ranges.push_back({first * bytesPerSector, count * bytesPerSector});
  }
  if (ranges > kRangesNamed) damage.rangesLeftOut += ranges - kRangesNamed;
  return damage;
}

// A chunk's first bytes at most are read to tell whether it is missing.
constexpr size_t kProbeBytes = 64 * 1024;

// Whether the chunk that begins at media offset at is not held in the set: past the chunks the
// volume counts, libewf cannot read it; past those its tables list, libewf gives zeros and counts
// the chunk as failing its checksum (a damaged chunk that is there gives its stored bytes).
// Reading a missing chunk costs libewf a chunk of memory it keeps, so only a few are read. -1
// with *e set when the checksum errors cannot be listed.
int ChunkMissing(libewf_handle_t* handle, uint64_t at, uint64_t length, uint32_t bytesPerSector,
                 std::vector<uint8_t>& probe, libewf_error_t** e) {
  const auto want = static_cast<size_t>(std::min<uint64_t>(length, probe.size()));
  const ssize_t got =
      Ewf().handle_read_random(handle, probe.data(), want, static_cast<off64_t>(at), e);
  if (got <= 0) {
    if (*e != nullptr) Ewf().error_free(e);
    return 1;
  }
  if (!std::all_of(probe.begin(), probe.begin() + got, [](uint8_t b) { return b == 0; })) {
    return 0;
  }
  uint32_t ranges = 0;
  if (Ewf().handle_get_number_of_checksum_errors(handle, &ranges, e) != 1) return -1;
  for (uint32_t i = 0; i < ranges; ++i) {
    uint64_t first = 0;
    uint64_t count = 0;
    if (Ewf().handle_get_checksum_error(handle, i, &first, &count, e) != 1) return -1;
    if (first <= at / bytesPerSector && at / bytesPerSector < first + count) return 1;
  }
  return 0;
}

// The media bytes the set holds in its chunks, up to the first chunk not held (the tables list
// the chunks in media order); mediaSize when every one is. False with *error set.
bool MediaHeld(libewf_handle_t* handle, uint64_t mediaSize, uint64_t& held, std::string* error) {
  libewf_error_t* e = nullptr;
  uint32_t bytesPerSector = 0;
  size32_t chunkSize = 0;
  if (Ewf().handle_get_bytes_per_sector(handle, &bytesPerSector, &e) != 1 ||
      Ewf().handle_get_chunk_size(handle, &chunkSize, &e) != 1) {
    if (error) *error = "cannot read the EWF chunk layout: " + TakeErrorText(e);
    return false;
  }
  if (bytesPerSector == 0 || chunkSize == 0 || chunkSize % bytesPerSector != 0) {
    if (error) {
      *error = "the EWF volume declares chunks of " + std::to_string(chunkSize) +
               " bytes in sectors of " + std::to_string(bytesPerSector);
    }
    return false;
  }
  std::vector<uint8_t> probe(std::min<size_t>(kProbeBytes, chunkSize));
  const uint64_t chunks = mediaSize / chunkSize + (mediaSize % chunkSize != 0 ? 1 : 0);
  auto missing = [&](uint64_t chunk) {
    const uint64_t at = chunk * chunkSize;
    return ChunkMissing(handle, at, std::min<uint64_t>(chunkSize, mediaSize - at), bytesPerSector,
                        probe, &e);
  };
  held = mediaSize;
  int missed = missing(chunks - 1);
  // The first missing chunk: those before low are there, high is missing.
  uint64_t low = 0;
  uint64_t high = chunks - 1;
  while (missed == 1 && low < high) {
    const uint64_t middle = low + (high - low) / 2;
    const int m = missing(middle);
    if (m < 0) missed = m;
    if (m == 1) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  if (missed < 0) {
    if (error) *error = "cannot check the EWF media: " + TakeErrorText(e);
    return false;
  }
  if (missed == 0) return true;
  held = high * chunkSize;
  return true;
}

}  // namespace

namespace {

// What follows the three letters of every segment file signature libewf knows ("EVF", "LVF",
// "dvf"), and the four of the later format's ("EVF2", "LEF2"): a file without either is no EWF
// segment, and libewf need not be loaded to say so.
constexpr char kSignatureTail[] = "\x09\x0d\x0a\xff\x00";
constexpr char kSignatureTail2[] = "\x0d\x0a\x81\x00";

bool MayBeEwf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char head[8] = {};
  const bool whole = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
  ::close(fd);
  return whole && (std::memcmp(head + 3, kSignatureTail, 5) == 0 ||
                   std::memcmp(head + 4, kSignatureTail2, 4) == 0);
}

}  // namespace

bool IsEwfFile(const std::string& path) {
  if (!MayBeEwf(path)) return false;
  // Looks like EWF but libewf is missing: taken as EWF, so that opening it says why it fails.
  if (!LoadEwf(nullptr)) return true;
  libewf_error_t* e = nullptr;
  const int found = Ewf().check_file_signature(path.c_str(), &e);
  if (e != nullptr) Ewf().error_free(&e);
  return found == 1;
}

namespace {

// Opens the segment set that path belongs to into handle (set: the names found); false with
// *error set.
bool OpenSet(const std::string& path, Globbed& set, Handle& handle, std::string* error) {
  auto fail = [error](const std::string& what, libewf_error_t*& e) {
    if (error) *error = what + ": " + TakeErrorText(e);
    return false;
  };
  libewf_error_t* e = nullptr;
  // The set from any of its segments; a segment renamed beyond the naming scheme is read alone
  // (whole when it is the only one, else refused as an incomplete set).
  std::string alone = path;
  char* aloneList[] = {alone.data()};
  char* const* names = aloneList;
  int count = 1;
  if (Ewf().glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &set.names, &set.count, &e) ==
          1 &&
      set.count > 0) {
    names = set.names;
    count = set.count;
  } else if (e != nullptr) {
    Ewf().error_free(&e);
  }
  // libewf opens each segment blocking: a FIFO named like a segment would hold the run (and
  // its stop) for ever. Each must be a regular file, through a link as libewf takes it.
  for (int i = 0; i < count; ++i) {
    struct stat st {};
    if (::stat(names[i], &st) != 0) {
      if (error) *error = std::string("segment file ") + names[i] + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      if (error)
        *error = std::string("segment file ") + names[i] + " " + NotRegularFileReason(st.st_mode);
      return false;
    }
  }
  if (Ewf().handle_initialize(&handle.h, &e) != 1) return fail("cannot start libewf", e);
  // Only a set larger than the limit gets one: libewf 20140813 fails to open a set smaller
  // than its limit ("invalid element to remove").
  if (count > kOpenSegments &&
      Ewf().handle_set_maximum_number_of_open_handles(handle.h, kOpenSegments, &e) != 1) {
    return fail("cannot set up libewf", e);
  }
  if (Ewf().handle_open(handle.h, names, count, Ewf().get_access_flags_read(), &e) != 1) {
    return fail("cannot open the EWF segment files", e);
  }
  return true;
}

}  // namespace

bool EwfMediaSize(const std::string& path, uint64_t* size) {
  if (!LoadEwf(nullptr)) return false;
  Globbed set;
  Handle handle;
  libewf_error_t* e = nullptr;
  size64_t mediaSize = 0;
  if (!OpenSet(path, set, handle, nullptr) ||
      Ewf().handle_get_media_size(handle.h, &mediaSize, &e) != 1) {
    if (e != nullptr) Ewf().error_free(&e);
    return false;
  }
  *size = mediaSize;
  return true;
}

namespace {

// A header value the set stores (by its identifier: "case_number"), bounded (a forged set may
// declare any size); empty when none.
std::string HeaderValue(libewf_handle_t* handle, const std::string& id) {
  constexpr size_t kMaxValue = 64 * 1024;
  const auto* name = reinterpret_cast<const uint8_t*>(id.data());
  libewf_error_t* e = nullptr;
  size_t n = 0;
  if (Ewf().handle_get_utf8_header_value_size(handle, name, id.size(), &n, &e) != 1 || n == 0 ||
      n > kMaxValue) {
    if (e != nullptr) Ewf().error_free(&e);
    return {};
  }
  std::string value(n, '\0');
  if (Ewf().handle_get_utf8_header_value(handle, name, id.size(),
                                         reinterpret_cast<uint8_t*>(value.data()), n, &e) != 1) {
    if (e != nullptr) Ewf().error_free(&e);
    return {};
  }
  value.resize(value.find('\0') == std::string::npos ? n : value.find('\0'));
  return value;
}

std::string HexOf(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

StoredAcquisition Stored(libewf_handle_t* h) {
  StoredAcquisition s;
  s.caseNumber = HeaderValue(h, "case_number");
  s.examiner = HeaderValue(h, "examiner_name");
  s.evidenceNumber = HeaderValue(h, "evidence_number");
  s.notes = HeaderValue(h, "notes");
  uint8_t md5[16];
  libewf_error_t* e = nullptr;
  if (Ewf().handle_get_md5_hash(h, md5, sizeof md5, &e) == 1) {
    s.md5 = HexOf(md5, sizeof md5);
  } else if (e != nullptr) {
    Ewf().error_free(&e);
  }
  return s;
}

// The MD5 of the media as it is copied.
class MediaMd5 {
 public:
  // Without libcrypto the MD5 is not taken (Hex() is empty) and nothing is compared.
  MediaMd5() {
    if (!LoadCrypto(nullptr)) return;
    m_ctx = Crypto().EVP_MD_CTX_new();
    m_ok = m_ctx != nullptr && Crypto().EVP_DigestInit_ex(m_ctx, Crypto().EVP_md5(), nullptr) == 1;
  }
  ~MediaMd5() {
    if (m_ctx != nullptr) Crypto().EVP_MD_CTX_free(m_ctx);
  }
  MediaMd5(const MediaMd5&) = delete;
  MediaMd5& operator=(const MediaMd5&) = delete;
  void Add(const uint8_t* p, size_t n) {
    m_ok = m_ok && Crypto().EVP_DigestUpdate(m_ctx, p, n) == 1;
  }
  // Empty when it could not be taken.
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (!m_ok || Crypto().EVP_DigestFinal_ex(m_ctx, out, &size) != 1) return {};
    return HexOf(out, size);
  }

 private:
  EVP_MD_CTX* m_ctx = nullptr;
  bool m_ok = false;
};

}  // namespace

bool CopyEwfMedia(const std::string& path, Spool& spool, const CopyControl& control,
                  EvidenceFault* damage, StoredAcquisition* stored, std::string* error) {
  auto fail = [error](const std::string& what, libewf_error_t*& e) {
    if (error) *error = what + ": " + TakeErrorText(e);
    return false;
  };
  libewf_error_t* e = nullptr;
  *damage = {};
  if (!LoadEwf(error)) return false;
  Globbed set;
  Handle handle;
  if (!OpenSet(path, set, handle, error)) return false;
  int count = set.count > 0 ? set.count : 1;
  // An incomplete set is refused: libewf 20140813 reads the chunks of missing segments as
  // zeros but keeps a chunk's worth of memory for each, so reading on would hold the missing
  // part of the media in memory. A segment cut short counts as incomplete too.
  const int incomplete = Ewf().handle_segment_files_corrupted(handle.h, &e);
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
  if (Ewf().handle_set_read_zero_chunk_on_error(handle.h, 0, &e) != 1) {
    return fail("cannot set up libewf", e);
  }
  size64_t mediaSize = 0;
  if (Ewf().handle_get_media_size(handle.h, &mediaSize, &e) != 1) {
    return fail("cannot read the EWF media size", e);
  }
  // A volume section may declare more media than the chunks hold (forged or damaged): libewf
  // would read the rest as zeros while keeping all of it in memory.
  if (mediaSize > static_cast<uint64_t>(INT64_MAX)) {
    if (error) *error = "the EWF volume declares " + std::to_string(mediaSize) + " bytes of media";
    return false;
  }
  uint64_t held = 0;
  if (mediaSize > 0 && !MediaHeld(handle.h, mediaSize, held, error)) return false;
  if (held < mediaSize) {
    if (error) {
      *error = "the EWF volume declares " + std::to_string(mediaSize) +
               " bytes of media, but its chunks hold only the first " + std::to_string(held) +
               ": the set is damaged or was altered";
    }
    return false;
  }

  *stored = Stored(handle.h);
  MediaMd5 md5;
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(kSpoolBlock, mediaSize)));
  uint64_t done = 0;
  while (done < mediaSize) {
    if (control.Stopped(error)) return false;
    const auto want = static_cast<size_t>(std::min<uint64_t>(block.size(), mediaSize - done));
    const ssize_t got =
        Ewf().handle_read_random(handle.h, block.data(), want, static_cast<off64_t>(done), &e);
    if (got < 0) return fail("cannot read the EWF media at byte " + std::to_string(done), e);
    if (got == 0) {
      if (error) {
        *error = "the EWF media ends at byte " + std::to_string(done) + " of the " +
                 std::to_string(mediaSize) + " it declares";
      }
      return false;
    }
    if (!spool.Append(block.data(), static_cast<size_t>(got), error)) return false;
    md5.Add(block.data(), static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
    if (control.progress) control.progress(done, mediaSize);
  }
  *damage = Damage(handle.h);
  // The media read against the MD5 taken at acquisition: a difference the chunks' checksums did
  // not catch (a set altered and its checksums made again) is damage all the same.
  const std::string read = md5.Hex();
  if (!stored->md5.empty() && !read.empty() && read != stored->md5) {
    const std::string what = "the media's MD5 " + read + " is not the " + stored->md5 +
                             " the EWF set stores from its acquisition";
    damage->what = damage->none() ? what : damage->what + "; " + what;
  }
  return true;
}
