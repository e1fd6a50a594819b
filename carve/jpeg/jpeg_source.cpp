#include "carve/jpeg/jpeg_source.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "base/afx/debug_output.h"
#include "carve/jpeg/cx_file.h"

std::atomic<int32_t> g_nLastMarker{0};

static_assert(std::is_standard_layout_v<JpegSourceManager>);

namespace {

// One decode runs at a time on a thread, so one buffer per thread serves them all.
JOCTET* ThreadBuffer() {
  thread_local const std::unique_ptr<JOCTET[]> buffer(new JOCTET[JpegSourceManager::kMaxChunk]);
  return buffer.get();
}

// The blocks of the marker search: small first (most entropy data between restart markers is a
// few KiB), doubling while no marker turns up.
constexpr int32_t kFirstBlock = 16 * 1024;
constexpr int32_t kMaxBlock = 1024 * 1024;

ThreadBlockBuffer& ThreadBlock() {
  thread_local ThreadBlockBuffer block(kMaxBlock);
  return block;
}

}  // namespace

JpegSourceManager::JpegSourceManager(CxFile& stream)
    : m_pub{},
      m_pStream(&stream),
      m_pData(nullptr),
      m_pBuffer(ThreadBuffer()),
      m_nChunk(kBufferSize),
      m_bStartOfFile(false),
      m_bReachedEnd(false) {
  InitRecord();
}

JpegSourceManager::JpegSourceManager(const InputView& bytes)
    : m_pub{},
      m_pStream(nullptr),
      m_pData(bytes.data),
      m_nSize(static_cast<int32_t>(std::min<uint64_t>(bytes.size, INT32_MAX))),
      m_file(bytes),
      m_pBuffer(m_standIn),
      m_nChunk(kBufferSize),
      m_bStartOfFile(false),
      m_bReachedEnd(false) {
  InitRecord();
}

void JpegSourceManager::InitRecord() {
  m_pub.init_source = InitSource;
  m_pub.fill_input_buffer = FillInputBuffer;
  m_pub.skip_input_data = SkipInputData;
  m_pub.resync_to_restart = jpeg_resync_to_restart;
  m_pub.term_source = TermSource;
  m_pub.next_input_byte = nullptr;
  m_pub.bytes_in_buffer = 0;
}

JpegSourceManager::~JpegSourceManager() = default;

int64_t JpegSourceManager::ConsumedBytes() const {
  const int64_t presented = m_pStream != nullptr ? int64_t{m_pStream->Tell()} : m_nViewEnd;
  return presented - static_cast<int64_t>(m_pub.bytes_in_buffer);
}

void JpegSourceManager::SkipEntropyData() {
  if (m_pStream != nullptr) return;
  // Take back what is presented but unread, so the next refill starts where the decoder is.
  m_nViewEnd = static_cast<int32_t>(ConsumedBytes());
  m_pub.next_input_byte = m_pData + m_nViewEnd;
  m_pub.bytes_in_buffer = 0;
  m_bSkipping = true;
}

bool JpegSourceManager::InputExhausted(j_decompress_ptr cinfo) const {
  // After the end, every marker the decoder finds is the stand-in's (an extra 0xFF is padding,
  // so the code is its 0xD9); a real end-of-image marker before it would have stopped all
  // reading, so the end could not have come after it.
  return m_bReachedEnd && (cinfo->unread_marker == JPEG_EOI || jpeg_input_complete(cinfo));
}

JpegSourceManager& JpegSourceManager::From(j_decompress_ptr cinfo) {
  return *reinterpret_cast<JpegSourceManager*>(cinfo->src);
}

void JpegSourceManager::InitSource(j_decompress_ptr cinfo) {
  From(cinfo).m_bStartOfFile = true;
}

boolean JpegSourceManager::FillInputBuffer(j_decompress_ptr cinfo) {
  JpegSourceManager& self = From(cinfo);
  if (self.m_pStream == nullptr) {
    self.PresentNextView(cinfo);
    return TRUE;
  }
  const int32_t marker = cinfo->unread_marker;
  if (g_nLastMarker.exchange(marker, std::memory_order_relaxed) != marker) {
    DebugPrintf("marker: %x \n", static_cast<unsigned>(marker));
  }
  const int32_t n = self.m_pStream->Read(self.m_pBuffer, 1, self.m_nChunk);
  self.m_nChunk = std::min(self.m_nChunk * 2, kMaxChunk);
  if (n <= 0) {
    self.PresentEnd(cinfo);
    return TRUE;
  }
  self.m_pub.next_input_byte = self.m_pBuffer;
  self.m_pub.bytes_in_buffer = static_cast<size_t>(n);
  self.m_bStartOfFile = false;
  return TRUE;
}

void JpegSourceManager::PresentEnd(j_decompress_ptr cinfo) {
  const auto common = reinterpret_cast<j_common_ptr>(cinfo);
  if (m_bStartOfFile) {
    cinfo->err->msg_code = JERR_INPUT_EMPTY;
    (*cinfo->err->error_exit)(common);  // does not return
  }
  // Let the decoder finish on filler: a cut-off image still ends here.
  cinfo->err->msg_code = JWRN_JPEG_EOF;
  (*cinfo->err->emit_message)(common, -1);
  m_pBuffer[0] = 0xFF;
  m_pBuffer[1] = JPEG_EOI;
  m_pub.next_input_byte = m_pBuffer;
  m_pub.bytes_in_buffer = 2;
  m_bReachedEnd = true;
  m_bStartOfFile = false;
}

// Everything presented before has been read when the decoder asks again. Over bytes in place
// there is no marker trace: the refills fall elsewhere than a stream's chunks would.
void JpegSourceManager::PresentNextView(j_decompress_ptr cinfo) {
  int32_t pos = m_nViewEnd;
  const int32_t end = pos < m_nSize ? ViewEnd(cinfo, pos) : m_nSize;
  m_nSkipped += pos - m_nViewEnd;
  if (pos >= m_nSize) {
    m_nViewEnd = m_nSize;
    PresentEnd(cinfo);
    return;
  }
  if (end == m_nMarkerEnd && end - pos <= static_cast<int32_t>(sizeof m_marker) &&
      BlockHolds(pos, end)) {
    std::memcpy(m_marker, m_pBlock + (pos - m_nBlockStart), static_cast<size_t>(end - pos));
    m_pub.next_input_byte = m_marker;
  } else {
    m_pub.next_input_byte = m_pData + pos;
  }
  m_pub.bytes_in_buffer = static_cast<size_t>(end - pos);
  m_nViewEnd = end;
  m_bStartOfFile = false;
}

int32_t JpegSourceManager::ViewEnd(j_decompress_ptr cinfo, int32_t& pos) {
  if (!m_bSkipping) return m_nSize;
  // With no marker pending the reader is an entropy decoder or the search for the next marker;
  // a view never ends just after 0xFF, so neither stands inside a marker here.
  if (cinfo->unread_marker == 0 && pos > 0 && ByteAt(pos - 1) != 0xFF) {
    int32_t codeEnd = m_nSize;
    pos = NextMarker(pos, codeEnd);
    m_nMarkerEnd = codeEnd;
    return codeEnd;  // the marker alone: whatever follows it is the next refill's to judge
  }
  // A marker's segment: when it is the marker just presented, exactly its declared length (which
  // counts its own two bytes), so the view stops where entropy-coded data may begin.
  int64_t end = int64_t{pos} + kBufferSize;
  if (cinfo->unread_marker != 0 && pos == m_nMarkerEnd && pos + 2 <= m_nSize) {
    end = pos + std::max(2, (m_pData[pos] << 8) | m_pData[pos + 1]);
  }
  m_nMarkerEnd = -1;
  auto e = static_cast<int32_t>(std::min<int64_t>(end, m_nSize));
  while (e < m_nSize && m_pData[e - 1] == 0xFF) ++e;
  return e;
}

bool JpegSourceManager::BlockHolds(int32_t from, int32_t to) const {
  return ThreadBlock().Holds(this, m_pBlock) && from >= m_nBlockStart && to <= m_nBlockEnd;
}

uint8_t JpegSourceManager::ByteAt(int32_t i) const {
  return BlockHolds(i, i + 1) ? m_pBlock[i - m_nBlockStart] : m_pData[i];
}

bool JpegSourceManager::HoldInBlock(int32_t p, bool restart) {
  if (m_bBlocksInPlace) return false;
  if (!restart && BlockHolds(p, p + 1)) return true;
  const bool holding = ThreadBlock().Holds(this, m_pBlock);
  if (restart && holding && p == m_nBlockStart) {
    if (m_nBlockChunk >= kMaxBlock) {
      m_bBlocksInPlace = true;  // a run of 0xFF longer than a block: searched in place
      return false;
    }
    m_nBlockChunk = std::min(m_nBlockChunk * 2, kMaxBlock);
  } else {
    m_nBlockChunk = holding && p == m_nBlockEnd ? std::min(m_nBlockChunk * 2, kMaxBlock)
                                                : std::max(m_nBlockChunk, kFirstBlock);
  }
  const int32_t n = std::min(m_nBlockChunk, m_nSize - p);
  m_pBlock = ThreadBlock().Read(this, m_file, static_cast<uint64_t>(p), static_cast<size_t>(n));
  if (m_pBlock == nullptr) {
    m_bBlocksInPlace = true;
    return false;
  }
  m_nBlockStart = p;
  m_nBlockEnd = p + n;
  return true;
}

// The same search as NextMarkerInPlace, over blocks of the bytes read from their file.
int32_t JpegSourceManager::NextMarker(int32_t pos, int32_t& codeEnd) {
  int32_t p = pos;
  while (p < m_nSize) {
    if (!HoldInBlock(p, false)) return NextMarkerInPlace(p, codeEnd);
    const uint8_t* const block = m_pBlock;
    const auto* ff = static_cast<const uint8_t*>(
        std::memchr(block + (p - m_nBlockStart), 0xFF, static_cast<size_t>(m_nBlockEnd - p)));
    if (ff == nullptr) {
      p = m_nBlockEnd;
      continue;
    }
    const int32_t marker = m_nBlockStart + static_cast<int32_t>(ff - block);
    int32_t code = marker + 1;
    while (code < m_nBlockEnd && block[code - m_nBlockStart] == 0xFF) ++code;
    if (code == m_nBlockEnd) {
      if (m_nBlockEnd == m_nSize) break;
      // The padding runs past the block: read again from its first 0xFF.
      if (!HoldInBlock(marker, true)) return NextMarkerInPlace(marker, codeEnd);
      p = marker;
      continue;
    }
    if (block[code - m_nBlockStart] != 0) {
      codeEnd = code + 1;
      return marker;
    }
    p = code + 1;  // 0xFF 0x00 is a data byte
  }
  codeEnd = m_nSize;
  return m_nSize;
}

int32_t JpegSourceManager::NextMarkerInPlace(int32_t pos, int32_t& codeEnd) const {
  const uint8_t* const end = m_pData + m_nSize;
  const uint8_t* p = m_pData + pos;
  while (p < end) {
    p = static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<size_t>(end - p)));
    if (p == nullptr) break;
    const uint8_t* code = p + 1;
    while (code < end && *code == 0xFF) ++code;  // padding before a marker's code
    if (code == end) break;
    if (*code != 0) {
      codeEnd = static_cast<int32_t>(code + 1 - m_pData);
      return static_cast<int32_t>(p - m_pData);
    }
    p = code + 1;  // 0xFF 0x00 is a data byte
  }
  codeEnd = m_nSize;
  return m_nSize;
}

void JpegSourceManager::SkipInputData(j_decompress_ptr cinfo, long count) {
  DebugPrintf("SkipInputData: %ld \n", count);
  if (count <= 0) return;
  JpegSourceManager& self = From(cinfo);
  auto left = static_cast<size_t>(count);
  while (left > self.m_pub.bytes_in_buffer) {
    left -= self.m_pub.bytes_in_buffer;
    FillInputBuffer(cinfo);
  }
  self.m_pub.next_input_byte += left;
  self.m_pub.bytes_in_buffer -= left;
}

void JpegSourceManager::TermSource(j_decompress_ptr cinfo) {
  DebugPrintf("input_scan_number=%d, output_scan_number=%d \n", cinfo->input_scan_number,
              cinfo->output_scan_number);
}
