// The libjpeg source manager that pulls a JPEG from a CxFile in chunks of 4096 bytes, and
// the process-wide last traced marker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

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

  // The manager whose record is the decompressor's src.
  static JpegSourceManager& From(j_decompress_ptr cinfo);

 private:
  static void InitSource(j_decompress_ptr cinfo);
  static boolean FillInputBuffer(j_decompress_ptr cinfo);
  static void SkipInputData(j_decompress_ptr cinfo, long count);
  static void TermSource(j_decompress_ptr cinfo);

  // m_pub first: the callbacks find the manager from the record's address.
  jpeg_source_mgr m_pub;
  CxFile* m_pStream;
  JOCTET* m_pBuffer;  // kMaxChunk bytes, the calling thread's, reused by every decode on it
  int32_t m_nChunk;
  bool m_bStartOfFile;
  bool m_bReachedEnd;
};
