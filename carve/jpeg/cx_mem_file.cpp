// The in-memory byte stream that JPEG measurement reads its candidate from.
#include "carve/jpeg/cx_mem_file.h"

#include <algorithm>
#include <cstring>

namespace {

// With size 0, GetC returns -1, Read copies nothing, Eof is true and Tell gives -1.
int32_t NonNegative(int32_t size) {
  return std::max<int32_t>(size, 0);
}

}  // namespace

CxMemFile::CxMemFile(uint8_t* buffer, int32_t size)
    : m_pBuffer(buffer), m_pWritable(buffer), m_nSize(NonNegative(size)) {}

CxMemFile::CxMemFile(const uint8_t* buffer, int32_t size)
    : m_pBuffer(buffer), m_pWritable(nullptr), m_nSize(NonNegative(size)) {}

CxMemFile::~CxMemFile() {
  CxMemFile::Close();
}

bool CxMemFile::Close() {
  m_nPosition = 0;
  return true;
}

int32_t CxMemFile::Read(void* buffer, int32_t size, int32_t count) {
  // 64-bit so that a large size × count cannot wrap; a negative total reads nothing.
  const int64_t n = int64_t{size} * count;
  if (n < 0 || m_pBuffer == nullptr) return 0;
  // This is the full path, taken when the request ends before the last byte. For example, with
  // size 10 at position 0, a request of 9 bytes copies 9 and returns count.
  if (m_nPosition + n <= int64_t{m_nSize} - 1) {
    std::memcpy(buffer, m_pBuffer + m_nPosition, static_cast<size_t>(n));
    m_nPosition += static_cast<int32_t>(n);
    return count;
  }
  // This path reaches the last byte. A 10-byte request on a size of 10 copies 10 and returns 10,
  // which is a byte count and not an item count.
  const int64_t m = std::min<int64_t>(n, int64_t{m_nSize} - m_nPosition);
  if (m <= 0) return 0;
  std::memcpy(buffer, m_pBuffer + m_nPosition, static_cast<size_t>(m));
  m_nPosition += static_cast<int32_t>(m);
  return static_cast<int32_t>(m);
}

int32_t CxMemFile::Write(const void* buffer, int32_t size, int32_t count) {
  const int64_t n = int64_t{size} * count;
  if (n < 0 || m_pWritable == nullptr) return 0;
  // At position 0 with size 10, at most 9 bytes can be written.
  if (m_nPosition + n > int64_t{m_nSize} - 1) return 0;
  std::memcpy(m_pWritable + m_nPosition, buffer, static_cast<size_t>(n));
  m_nPosition += static_cast<int32_t>(n);
  return count;
}

bool CxMemFile::Seek(int32_t offset, int32_t origin) {
  int64_t target = 0;
  switch (origin) {
    case 0:
      target = offset;
      break;
    case 1:
      target = int64_t{m_nPosition} + offset;
      break;
    case 2:
      // With offset 0, origin 2 lands on index m_nSize-1.
      target = int64_t{m_nSize} - 1 + offset;
      break;
    default:
      break;
  }
  // Seek can never place the position at m_nSize, although Read can move it there.
  if (target < 0 || target > int64_t{m_nSize} - 1) return false;
  m_nPosition = static_cast<int32_t>(target);
  return true;
}

int32_t CxMemFile::Tell() {
  return m_nSize == 0 ? -1 : m_nPosition;
}

int32_t CxMemFile::Size() {
  return m_nSize;
}

bool CxMemFile::Flush() {
  return true;
}

bool CxMemFile::Eof() {
  return m_nPosition >= m_nSize - 1;
}

int32_t CxMemFile::Error() {
  return 0;
}

bool CxMemFile::PutC(uint8_t byte) {
  // Unlike Write, PutC is allowed to store the last byte.
  if (m_pWritable == nullptr || m_nPosition > m_nSize - 1) return false;
  m_pWritable[m_nPosition++] = byte;
  return true;
}

int32_t CxMemFile::GetC() {
  // GetC never returns the last byte of the block.
  if (m_nPosition >= m_nSize - 1) return -1;
  return m_pBuffer[m_nPosition++];
}
