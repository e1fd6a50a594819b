// The libjpeg source manager that pulls a JPEG from a CxFile in chunks of 4096 bytes, and
// the process-wide last traced marker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include "base/afx/input_view.h"

class CxFile;

// The marker code the refill last traced; shared by every decode, on any thread.
extern std::atomic<int32_t> g_nLastMarker;

class JpegSourceManager {
 public:
  // The first chunk; each refill doubles it up to kMaxChunk. A candidate that is refused at
  // its headers costs one small read, and a large image's entropy data stays on libjpeg's fast
  // path, which wants several KiB ahead of it (a 4 KiB chunk left it there a quarter of the
  // time). The chunk size changes no result: the length is counted from the stream's position.
  static constexpr int32_t kBufferSize = 4096;
  static constexpr int32_t kMaxChunk = 256 * 1024;

  explicit JpegSourceManager(CxFile& stream);
  // Reads the bytes in place (at most INT32_MAX of them), without copying them and without the
  // refill's trace.
  explicit JpegSourceManager(const InputView& bytes);
  ~JpegSourceManager();
  JpegSourceManager(const JpegSourceManager&) = delete;
  JpegSourceManager& operator=(const JpegSourceManager&) = delete;

  // What the decompressor's src points at.
  jpeg_source_mgr* Record() { return &m_pub; }
  // Offset from the start of the stream of the first byte the decoder has not consumed.
  int64_t ConsumedBytes() const;
  // True once the decoder can take nothing more from the stream: the stream has run out, and
  // the decoder either holds the stand-in end-of-image marker that the refill put after it as
  // its pending marker (no entropy decoder reads past a pending marker, and the marker reader
  // ends the image on it) or has already reached the end of the image. From then on the
  // library reads no byte and raises no error: the rest of the picture comes from its filler,
  // with warnings at most, so the measurement's verdict and length are already decided.
  bool InputExhausted(j_decompress_ptr cinfo) const;

  // From now on (a manager over bytes only, called where the decoder has just read a scan
  // header) the refills step over what lies before the next marker whenever the decoder reads
  // with no marker pending. Only an entropy decoder or the marker reader's search for the next
  // marker reads then, and neither can pass a marker: the search discards those bytes, and an
  // entropy decoder's bytes decide pixels and warnings, never an error or the markers read after
  // them. So the verdict and the length stay those of reading every byte, without the cost of
  // Huffman-decoding a real image's data.
  void SkipEntropyData();
  bool Skipping() const { return m_bSkipping; }
  // Bytes of entropy-coded data stepped over so far.
  int64_t SkippedBytes() const { return m_nSkipped; }

  // The manager whose record is the decompressor's src.
  static JpegSourceManager& From(j_decompress_ptr cinfo);

 private:
  static void InitSource(j_decompress_ptr cinfo);
  static boolean FillInputBuffer(j_decompress_ptr cinfo);
  static void SkipInputData(j_decompress_ptr cinfo, long count);
  static void TermSource(j_decompress_ptr cinfo);
  void InitRecord();
  // The stand-in end-of-image marker after the last byte (an error at the very start).
  void PresentEnd(j_decompress_ptr cinfo);
  // The refill over bytes in place: the whole rest, or once skipping, the next piece.
  void PresentNextView(j_decompress_ptr cinfo);
  // The end of the view that starts at pos with the decoder in the state given.
  int32_t ViewEnd(j_decompress_ptr cinfo, int32_t& pos);
  // The offset of the first byte of the next marker at or after pos (its first 0xFF, padding
  // included), or m_nSize when none lies ahead; codeEnd: the offset after its code.
  int32_t NextMarker(int32_t pos, int32_t& codeEnd);
  int32_t NextMarkerInPlace(int32_t pos, int32_t& codeEnd) const;
  // Makes the block hold byte p, reading it from p on where it does not (restart: from p on in
  // any case, longer when p already starts it). False where the bytes cannot be read.
  bool HoldInBlock(int32_t p, bool restart);
  bool BlockHolds(int32_t from, int32_t to) const;
  uint8_t ByteAt(int32_t i) const;

  // m_pub first: the callbacks find the manager from the record's address.
  jpeg_source_mgr m_pub;
  CxFile* m_pStream;       // null for a manager over bytes in place
  const uint8_t* m_pData;  // the bytes in place
  int32_t m_nSize = 0;
  InputView m_file;           // the same bytes, with their file where they have one
  int32_t m_nViewEnd = 0;     // offset after the bytes presented so far
  int32_t m_nMarkerEnd = -1;  // offset after the code of the marker the last skip presented
  int64_t m_nSkipped = 0;
  bool m_bSkipping = false;
  // While skipping over a file's bytes, the search for markers reads them in blocks into
  // a buffer of the thread's, [m_nBlockStart, m_nBlockEnd) of the data, and short marker views
  // are presented from m_marker: the entropy-coded pages of the mapping are never touched (a
  // first touch costs a fault and a page-table entry, one page at a time across threads here).
  const uint8_t* m_pBlock = nullptr;
  int32_t m_nBlockStart = 0;
  int32_t m_nBlockEnd = 0;
  int32_t m_nBlockChunk = 0;
  bool m_bBlocksInPlace = false;  // no file's bytes, or a read fell short
  JOCTET m_marker[16] = {};
  // A stream's chunks: kMaxChunk bytes, the calling thread's, reused by every decode on it. Over
  // bytes in place: m_standIn, which only ever holds the stand-in marker.
  JOCTET* m_pBuffer;
  JOCTET m_standIn[2] = {};
  int32_t m_nChunk;
  bool m_bStartOfFile;
  bool m_bReachedEnd;
};
