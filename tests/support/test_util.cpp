/*
 * Implements the test helpers on POSIX calls and std::filesystem. The scoped objects (TempDir,
 * FileSizeLimit, DebugCapture) set something up in their constructors and undo it in their
 * destructors. The free functions read, write, list and map files, build BMP and filler bytes, and
 * run shell commands such as xmllint's check of a report against the schema DfxmlSchemaPath finds.
 */
#include "tests/support/test_util.h"

#include <fcntl.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/afx/debug_output.h"
#include "base/afx/mapped_file.h"
#include "base/bytes/byte_reader.h"

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "picsifter-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX of tmpl in place with a unique name and creates the
  // folder, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind without notice.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // The stream's state after the write covers both a file that could not be opened and a short
  // write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> FilesUnder(const std::string& root,
                                    const std::vector<std::string>& extensions) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string extension = it->path().extension().string();
    // Extensions match exactly, dot included and case as written: ".png" does not take "x.PNG".
    if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end() ||
        !it->is_regular_file(ec)) {
      continue;
    }
    files.push_back(it->path().string());
  }
  return files;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir gives names in no set order, so the sort makes the result stable.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {}  // namespace

void PutLe16(Bytes& b, size_t at, uint16_t v) {
  StoreLe16(b.data() + at, v);
}

void PutLe32(Bytes& b, size_t at, uint32_t v) {
  StoreLe32(b.data() + at, v);
}

Bytes MakeBmp(int32_t width, int32_t height, uint16_t bits) {
  // Four bytes per palette entry and 2^bits entries: 8 bits give 1024 bytes, 1 bit gives 8.
  const uint32_t paletteBytes = bits <= 8 ? 4u << bits : 0;
  // Rows are padded to whole 32-bit words: width 3 at 24 bits is 72 bits, (72 + 31) / 32 = 3
  // words, so 12 bytes.
  const uint32_t stride = ((static_cast<uint32_t>(width) * bits + 31) / 32) * 4;
  const uint32_t pixels = stride * static_cast<uint32_t>(std::abs(height));
  const uint32_t offset = 14 + 40 + paletteBytes;
  Bytes b(offset + pixels, 0);
  b[0] = 'B';
  b[1] = 'M';
  PutLe32(b, 2, static_cast<uint32_t>(b.size()));
  PutLe32(b, 10, offset);
  PutLe32(b, 14, 40);
  PutLe32(b, 18, static_cast<uint32_t>(width));
  PutLe32(b, 22, static_cast<uint32_t>(height));
  PutLe16(b, 26, 1);
  PutLe16(b, 28, bits);
  PutLe32(b, 34, pixels);
  // Pixel bytes step by 7 and stay within 0..63, the same range Junk keeps to.
  for (uint32_t i = offset; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i * 7) & 0x3F);
  return b;
}

Bytes Junk(size_t size, uint32_t seed) {
  Bytes b(size);
  // The multiplier spreads nearby seeds apart, and the +1 makes seed 0 start at 1, since xorshift
  // would stay at 0 forever.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x & 0x3F);  // 0..63: no 0xFF, 'B', 'G' or 0x89
  }
  return b;
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Head(const Bytes& b, size_t keep) {
  return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(std::min(keep, b.size())));
}

DebugCapture::DebugCapture() {
  // The sink captures this, so the destructor must clear it before m_texts goes away.
  SetDebugSink([this](const std::string& text) { m_texts.push_back(text); });
}

DebugCapture::~DebugCapture() {
  SetDebugSink(nullptr);
}

std::string DebugCapture::all() const {
  std::string out;
  for (const auto& t : m_texts) out += t;
  return out;
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string MakeSocketFile(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Binding creates the socket's file at path; closing the descriptor afterwards leaves that file
  // in place.
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("cannot bind " + path);
  return path;
}

// std::signal hands back the previous SIGXFSZ handler, kept in m_handler; ignoring the signal
// makes over-limit writes fail with EFBIG instead of ending the process.
FileSizeLimit::FileSizeLimit(uint64_t bytes) : m_soft(0), m_handler(std::signal(SIGXFSZ, SIG_IGN)) {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  m_soft = limit.rlim_cur;
  // Only the soft limit changes; the hard limit stays as read above.
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = m_soft;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, m_handler);
}

RunResult RunShell(const std::string& command) {
  RunResult r{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
  const int raw = ::pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::string Q(const std::string& s) {
  return "'" + s + "'";
}

bool MapWhole(MappedFile& file, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool mapped =
      ::fstat(fd, &st) == 0 && file.MapDescriptor(fd, static_cast<uint64_t>(st.st_size), nullptr);
  ::close(fd);
  return mapped;
}

std::string DfxmlSchemaPath() {
  for (const std::string& folder : {std::string(PICSIFTER_SOURCE_DIR) + "/tests/data/dfxml",
                                    std::string(PICSIFTER_SOURCE_DIR) + "/../shared/dfxml"}) {
    // A folder counts only when it holds both dfxml.xsd and ref/dc.xsd; the folder inside the
    // tests is tried first.
    if (FileExists(folder + "/dfxml.xsd") && FileExists(folder + "/ref/dc.xsd")) {
      return folder + "/dfxml.xsd";
    }
  }
  return {};
}

RunResult ValidateDfxml(const std::string& path) {
  // --nonet keeps xmllint off the network, --noout leaves only its messages, and 2>&1 brings those
  // messages into out.
  return RunShell("xmllint --noout --nonet --schema " + Q(DfxmlSchemaPath()) + " " + Q(path) +
                  " 2>&1");
}
