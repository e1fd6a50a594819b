// CxFile: an abstract byte stream with a file-like interface. The JPEG source reads through
// it, so the measurement does not care where the bytes live.
#pragma once

#include <cstdint>

class CxFile {
 public:
  virtual ~CxFile() = default;

  virtual bool Close() = 0;
  // size × count bytes; see each implementation for what the result counts.
  virtual int32_t Read(void* buffer, int32_t size, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t size, int32_t count) = 0;
  // origin: 0 from the start, 1 from the current position, 2 from the end.
  virtual bool Seek(int32_t offset, int32_t origin) = 0;
  virtual int32_t Tell() = 0;
  virtual int32_t Size() = 0;
  virtual bool Flush() = 0;
  virtual bool Eof() = 0;
  virtual int32_t Error() = 0;
  virtual bool PutC(uint8_t byte) { return Write(&byte, 1, 1) == 1; }
  // A byte 0 to 255, or -1.
  virtual int32_t GetC() = 0;
};
