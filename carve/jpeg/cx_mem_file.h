// CxMemFile: a CxFile over a block of memory that the caller owns and whose length is fixed.
// The bounds are deliberately uneven (Read reaches the last byte, Seek/Eof/GetC/Write stop
// before it); the JPEG length computation relies on Read and Tell behaving exactly so.
#pragma once

#include <cstdint>

#include "carve/jpeg/cx_file.h"

class CxMemFile : public CxFile {
 public:
  // A writable stream. A negative size is taken as 0.
  CxMemFile(uint8_t* buffer, int32_t size);
  // A read-only stream (a mapped file may not be written): Write and PutC refuse.
  CxMemFile(const uint8_t* buffer, int32_t size);
  ~CxMemFile() override;
  CxMemFile(const CxMemFile&) = delete;
  CxMemFile& operator=(const CxMemFile&) = delete;

  bool Close() override;
  // Returns count on the plain path; on the short path (the request reaches or crosses the
  // last byte) the number of bytes copied.
  int32_t Read(void* buffer, int32_t size, int32_t count) override;
  // All or nothing; never covers the block's last byte.
  int32_t Write(const void* buffer, int32_t size, int32_t count) override;
  // Origin 2 measures from the last byte; an unknown origin means position 0.
  bool Seek(int32_t offset, int32_t origin) override;
  int32_t Tell() override;
  int32_t Size() override;
  bool Flush() override;
  bool Eof() override;
  int32_t Error() override;
  bool PutC(uint8_t byte) override;
  int32_t GetC() override;

 private:
  const uint8_t* m_pBuffer;
  uint8_t* m_pWritable;  // null for a read-only stream
  int32_t m_nPosition = 0;
  int32_t m_nSize;
};
