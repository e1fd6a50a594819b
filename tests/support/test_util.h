// Shared helpers for the tests: temporary folders, file bytes, fixtures built in code, and a
// capture of the debug channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class MappedFile;

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);
// Maps the whole file at path into file, however small (MappedFile::Open reads small files).
bool MapWhole(MappedFile& file, const std::string& path);
bool FileExists(const std::string& path);
// True for a symbolic link itself, whatever it points at.
bool IsSymlink(const std::string& path);
// A UNIX socket's file at path (it stays after its descriptor is closed).
std::string MakeSocketFile(const std::string& path);
struct RunResult {
  int status;       // the exit status; -1 when the command did not exit on its own
  std::string out;  // what it wrote to the output it was given (add 2>&1 for both)
};
// Runs command with the shell and collects its standard output.
RunResult RunShell(const std::string& command);
// s in single quotes for the shell (s holds no single quote).
std::string Q(const std::string& s);

// Names in a folder, sorted; empty when it does not exist.
std::vector<std::string> ListDir(const std::string& path);
// Regular files under root, at any depth, whose names end in one of extensions (".png"), in the
// order the file system gives; folders that cannot be read are passed over.
std::vector<std::string> FilesUnder(const std::string& root,
                                    const std::vector<std::string>& extensions);

// Little-endian fields written into fixtures (at must leave room for the field).
void PutLe16(Bytes& b, size_t at, uint16_t v);
void PutLe32(Bytes& b, size_t at, uint32_t v);

// A well-formed bitmap with a 40-byte header; 8 bits and fewer get a full palette.
Bytes MakeBmp(int32_t width, int32_t height, uint16_t bits);
// Deterministic filler that holds no image signature lead byte.
Bytes Junk(size_t size, uint32_t seed = 1);
Bytes Concat(const std::vector<Bytes>& parts);
// The first keep bytes of b.
Bytes Head(const Bytes& b, size_t keep);

// While alive, no file of this process may grow past bytes (a full disk, as far as the writer
// can tell): writes beyond fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uint64_t m_soft;
  void (*m_handler)(int);
};

// Collects every debug text while alive.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;
  const std::vector<std::string>& texts() const { return m_texts; }
  std::string all() const;

 private:
  std::vector<std::string> m_texts;
};

// The DFXML schema the reports are checked against (tests/data/dfxml, else ../shared/dfxml
// beside the project); empty when neither holds it.
std::string DfxmlSchemaPath();
// xmllint's verdict on the report at path against that schema (status 0: valid), its messages
// in out. Call only when DfxmlSchemaPath() is not empty.
RunResult ValidateDfxml(const std::string& path);
