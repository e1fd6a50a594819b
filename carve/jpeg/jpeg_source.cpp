#include "carve/jpeg/jpeg_source.h"

#include <algorithm>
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

}  // namespace

JpegSourceManager::JpegSourceManager(CxFile& stream)
    : m_pub{},
      m_pStream(&stream),
      m_pBuffer(ThreadBuffer()),
      m_nChunk(kBufferSize),
      m_bStartOfFile(false),
      m_bReachedEnd(false) {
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
  return int64_t{m_pStream->Tell()} - static_cast<int64_t>(m_pub.bytes_in_buffer);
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
  const int32_t marker = cinfo->unread_marker;
  if (g_nLastMarker.exchange(marker, std::memory_order_relaxed) != marker) {
    DebugPrintf("marker: %x \n", static_cast<unsigned>(marker));
  }
  int32_t n = self.m_pStream->Read(self.m_pBuffer, 1, self.m_nChunk);
  self.m_nChunk = std::min(self.m_nChunk * 2, kMaxChunk);
  if (n <= 0) {
    const auto common = reinterpret_cast<j_common_ptr>(cinfo);
    if (self.m_bStartOfFile) {
      cinfo->err->msg_code = JERR_INPUT_EMPTY;
      (*cinfo->err->error_exit)(common);  // does not return
    }
    // Let the decoder finish on filler: a cut-off image still ends here.
    cinfo->err->msg_code = JWRN_JPEG_EOF;
    (*cinfo->err->emit_message)(common, -1);
    self.m_pBuffer[0] = 0xFF;
    self.m_pBuffer[1] = JPEG_EOI;
    n = 2;
    self.m_bReachedEnd = true;
  }
  self.m_pub.next_input_byte = self.m_pBuffer;
  self.m_pub.bytes_in_buffer = static_cast<size_t>(n);
  self.m_bStartOfFile = false;
  return TRUE;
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
