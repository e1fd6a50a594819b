// CxImage: the image buffer a JPEG candidate is decoded into, and the JPEG measurement that
// drives the decode. The pixels exist only to let the decoder run to the end of the image;
// the result that matters is the number of bytes it consumed.
#pragma once

#include <cstdint>
#include <memory>

#include "base/afx/input_view.h"
#include "carve/jpeg/decode_gate.h"

class CxFile;
struct jpeg_decompress_struct;
struct JpegDecodeProgress;
struct JpegErrorManager;
class JpegSourceManager;

// The Windows bitmap information header, as it is copied to the start of the pixel block.
struct BitmapInfoHeader {
  uint32_t biSize = 0;
  int32_t biWidth = 0;
  int32_t biHeight = 0;
  uint16_t biPlanes = 0;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};
static_assert(sizeof(BitmapInfoHeader) == 40);

// Why a JPEG candidate was refused, or left undecided.
enum class JpegRefusal : uint8_t {
  kNone,           // accepted
  kNoSoi,          // the data does not begin with a start-of-image marker
  kNoImage,        // the stream ends (or its data runs out) before an image starts
  kDecodeError,    // any other error that ends the decode
  kTooManyScans,   // more progressive scans than a real image has
  kTooLarge,       // declares more memory than a decode may take: the library's limit or the pixel
                   // block's
  kNotAdmitted,    // undecided: the decode's memory was not available beside other decodes
  kLengthOutside,  // the decoder's end lies outside the bytes
  kOutOfMemory,    // undecided: an allocation failed (the process's memory, not the image's)
};

// The largest pixel block Create allocates, header and palette included.
constexpr uint64_t CXIMAGE_MAX_MEMORY = 256000000;

class CxImage {
 public:
  CxImage();
  ~CxImage();
  CxImage(const CxImage&) = delete;
  CxImage& operator=(const CxImage&) = delete;

  // True when a decodable JPEG begins at data. length is the number of bytes from data
  // through the end-of-image marker (at most remaining); width and height are the JPEG's
  // stored dimensions, whatever scale it was decoded at. Outputs are written only on success;
  // why (when given) receives the reason for a false, kNone for a true. The pixel block is
  // released before it returns.
  bool MeasureJpeg(const uint8_t* data, int32_t remaining, int32_t& length, int32_t& width,
                   int32_t& height, JpegRefusal* why = nullptr);
  // The same over bytes that may be a file's (at most INT32_MAX of them are read): the search
  // for markers in entropy-coded data then reads the file instead of touching its mapping.
  bool MeasureJpeg(const InputView& bytes, int32_t& length, int32_t& width, int32_t& height,
                   JpegRefusal* why = nullptr);
  // Decodes the stream's JPEG into this image; length is the offset, from the start of the
  // stream, of the first byte the decoder did not consume. Once the stream has run out and the
  // decoder can take nothing more from it, the decode stops: the rows not yet decoded would come
  // from the library's filler, and are left unwritten.
  bool DecodeJpeg(CxFile& stream, int32_t& length);

  // True: a decode whose stream has run out goes on, as it once did, through every remaining row
  // of filler and jpeg_finish_decompress. Same verdict, length and size, at a cost that follows
  // the declared size instead of the bytes read; kept so that tests and the fuzzer can compare.
  void SetDecodeFiller(bool decode) { m_bDecodeFiller = decode; }
  // True: MeasureJpeg has the decoder read every byte of entropy-coded data, as it does when a
  // debug channel listens (and with SetDecodeFiller). False, the default: it steps over that
  // data to the next marker, with the same verdict and length. Kept for tests and the fuzzer.
  void SetReadEntropy(bool read) { m_bReadEntropy = read; }
  // Bytes of entropy-coded data the last decode stepped over.
  int64_t GetEntropySkipped() const { return m_nEntropySkipped; }
  // Decodes ask gate for the memory they will take, once the header tells it; null: none asked.
  void SetDecodeGate(DecodeGate* gate) { m_pGate = gate; }
  // True when the last decode was not admitted: its verdict is not known.
  bool WasNotAdmitted() const { return m_bNotAdmitted; }
  // Why the last decode failed; kNone after one that succeeded.
  JpegRefusal GetRefusal() const { return m_refusal; }
  // What a decode of this header at the image's scale takes at most: the library's buffers (its
  // whole coefficient array for a multi-scan image, capped where the library stops) and the
  // pixel block.
  static uint64_t DecodeBytes(jpeg_decompress_struct& cinfo);
  // Work of the last decode: rows jpeg_read_scanlines delivered, and steps (one per row of
  // blocks or run of marker segments) of a multi-scan image's absorption in jpeg_start_decompress.
  int32_t GetRowsDecoded() const { return m_nRowsDecoded; }
  int32_t GetAbsorbSteps() const { return m_nAbsorbSteps; }

  // A new pixel block of width × height at bitCount raised to 1, 4, 8 or 24; null (with the
  // reason in GetLastError) for a zero side, a block beyond CXIMAGE_MAX_MEMORY or a failed
  // allocation.
  uint8_t* Create(uint32_t width, uint32_t height, uint32_t bitCount);
  void Destroy();
  // Bytes of the whole pixel block Create would allocate, free of overflow for any input.
  static uint64_t BlockBytes(uint32_t width, uint32_t height, uint32_t depth);

  // The decode scale is 1/denominator (1, 2, 4 or 8; others are ignored). 8 after
  // construction: the length does not depend on the scale, and 1/8 is the cheapest decode.
  void SetJpegScale(uint8_t denominator);
  uint8_t GetJpegScale() const { return m_nJpegScale; }

  const BitmapInfoHeader& GetHeader() const { return m_header; }
  const char* GetLastError() const { return m_szLastError; }
  bool HasPixels() const { return m_pBlock != nullptr; }
  int32_t GetRowStride() const { return m_nRowStride; }
  // Entry i as blue, green, red, 0; null when there are no pixels or no palette.
  const uint8_t* GetPalette() const;
  // Row y of the block, counted from the bottom of the picture; null when out of range.
  const uint8_t* GetRow(int32_t y) const;

 private:
  bool Decode(JpegSourceManager& source, int64_t size, int32_t& length);
  bool RunDecoder(jpeg_decompress_struct& cinfo, JpegErrorManager& err, JpegSourceManager& source,
                  JpegDecodeProgress& progress, int64_t& consumed);
  // The pixel block (Create, with its cap) and the library's sample row; null on refusal.
  uint8_t** StartOutput(jpeg_decompress_struct& cinfo);
  // Why StartOutput gave null: a failed allocation, or a block beyond the cap.
  JpegRefusal OutputRefusal() const;
  void SkipFillerRows(jpeg_decompress_struct& cinfo);
  bool StartImage(jpeg_decompress_struct& cinfo);
  bool FinishAtEnd(jpeg_decompress_struct& cinfo, JpegSourceManager& source, int64_t& consumed);
  void StoreRow(const uint8_t* samples, uint32_t sampleBytes, bool cmyk);
  void SetLastError(const char* text);
  void LeaveGate();

  // Row cursor: the row the decoder fills next.
  int32_t m_nCursorRow = 0;
  uint8_t* m_pCursor = nullptr;
  std::unique_ptr<uint8_t[]> m_pBlock;
  int32_t m_nRowStride = 0;
  uint8_t* m_pFirstRow = nullptr;
  char m_szLastError[128] = {};
  uint8_t m_nJpegScale = 8;
  bool m_bDecodeFiller = false;
  bool m_bReadEntropy = false;
  int64_t m_nEntropySkipped = 0;
  int32_t m_nRowsDecoded = 0;
  int32_t m_nAbsorbSteps = 0;
  BitmapInfoHeader m_header;
  uint32_t m_nStoredWidth = 0;
  uint32_t m_nStoredHeight = 0;
  DecodeGate* m_pGate = nullptr;
  uint64_t m_nAdmitted = 0;  // bytes the gate admitted for the decode under way
  bool m_bNotAdmitted = false;
  bool m_bAllocationFailed = false;  // Create's last null was a failed allocation
  JpegRefusal m_refusal = JpegRefusal::kNone;
};
