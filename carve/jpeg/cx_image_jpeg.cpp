// JPEG measurement, CxImage's decoding side: the decode that drives libjpeg over a CxFile.
#include <algorithm>
#include <csetjmp>

#include "base/afx/debug_output.h"
#include "carve/jpeg/cx_image.h"
#include "carve/jpeg/cx_mem_file.h"
#include "carve/jpeg/jpeg_error.h"
#include "carve/jpeg/jpeg_source.h"

// A multi-scan image's coefficient arrays while its entropy-coded data is stepped over. Those
// coefficients can only ever become pixels, and the measurement makes none of a multi-scan image
// (its output pass is left out), so each array is served from one strip of the rows the library
// asks for at a time instead of the whole image's, zeroed once. The arrays are still requested
// and realised as before: the library's memory limit refuses the same images.
struct ScratchCoefficients {
  struct Array {
    jvirt_barray_ptr array;
    JDIMENSION blocksPerRow;
    JDIMENSION rows;
    JDIMENSION maxAccess;
    JBLOCKARRAY strip;  // maxAccess rows, made on first access
  };
  Array arrays[MAX_COMPONENTS];
  int count;
  jvirt_barray_ptr (*request)(j_common_ptr, int, boolean, JDIMENSION, JDIMENSION, JDIMENSION);
  JBLOCKARRAY (*access)(j_common_ptr, jvirt_barray_ptr, JDIMENSION, JDIMENSION, boolean);
};

// The decode's progress monitor and what it needs to know; pub first, so the library's
// progress pointer is the record's address.
struct JpegDecodeProgress {
  jpeg_progress_mgr pub;
  bool stopAtEnd;  // stop the absorption once the input is exhausted
  bool absorbing;  // inside jpeg_start_decompress
  int32_t steps;   // monitor calls while absorbing
  ScratchCoefficients scratch;
};

namespace {

// The library's own allocations per decode (a progressive image's coefficients above all):
// enough for a progressive photo of well over 100 megapixels, never gigabytes.
constexpr long kJpegMemoryLimit = 512L << 20;

constexpr int kMarkerSoi = 0xD8;
constexpr int kMarkerEoi = 0xD9;

// True where the rest of the decode can read no more input and would end as it stands: the
// input is exhausted; or, once a warning has been given (later ones are counted, never shown),
// the entropy decoder has run into a real end-of-image marker, which only ends the image. Where
// it has run into the next image's start marker, the rest could only end in the library's
// "two SOI markers" error, which is raised here.
bool RestIsDecided(j_decompress_ptr cinfo, const JpegSourceManager& source) {
  if (source.InputExhausted(cinfo)) return true;
  if (cinfo->err->num_warnings == 0) return false;
  if (cinfo->unread_marker == kMarkerEoi) return true;
  if (cinfo->unread_marker == kMarkerSoi) ERREXIT(cinfo, JERR_SOI_DUPLICATE);
  return false;
}

// Called before every step of jpeg_start_decompress's absorption of a multi-scan image and
// before every jpeg_read_scanlines.
void MonitorDecode(j_common_ptr common) {
  EnforceScanLimit(common);
  auto& progress = *reinterpret_cast<JpegDecodeProgress*>(common->progress);
  if (!progress.absorbing) return;
  ++progress.steps;
  // The rest of the absorption would only fill the coefficient buffer (touching all of it) from
  // filler, and the output setup after it cannot fail on the data.
  const auto cinfo = reinterpret_cast<j_decompress_ptr>(common);
  if (progress.stopAtEnd && RestIsDecided(cinfo, JpegSourceManager::From(cinfo))) {
    JumpToDecode(common, kJpegJumpFinished);
  }
}

ScratchCoefficients& ScratchOf(j_common_ptr common) {
  return reinterpret_cast<JpegDecodeProgress*>(common->progress)->scratch;
}

jvirt_barray_ptr RequestArray(j_common_ptr common, int pool, boolean preZero,
                              JDIMENSION blocksPerRow, JDIMENSION rows, JDIMENSION maxAccess) {
  ScratchCoefficients& scratch = ScratchOf(common);
  const jvirt_barray_ptr array =
      (*scratch.request)(common, pool, preZero, blocksPerRow, rows, maxAccess);
  if (scratch.count < MAX_COMPONENTS) {
    scratch.arrays[scratch.count++] = {array, blocksPerRow, rows, maxAccess, nullptr};
  }
  return array;
}

JBLOCKARRAY AccessArray(j_common_ptr common, jvirt_barray_ptr array, JDIMENSION startRow,
                        JDIMENSION rows, boolean writable) {
  ScratchCoefficients& scratch = ScratchOf(common);
  for (int i = 0; i < scratch.count; ++i) {
    ScratchCoefficients::Array& a = scratch.arrays[i];
    // An access the library would refuse goes to it, and is refused there.
    if (a.array != array || rows > a.maxAccess || startRow > a.rows || rows > a.rows - startRow) {
      continue;
    }
    if (a.strip == nullptr) {
      a.strip = (*common->mem->alloc_barray)(common, JPOOL_IMAGE, a.blocksPerRow, a.maxAccess);
      for (JDIMENSION r = 0; r < a.maxAccess; ++r) {
        std::fill_n(&a.strip[r][0][0], size_t{a.blocksPerRow} * DCTSIZE2, JCOEF{0});
      }
    }
    return a.strip;
  }
  return (*scratch.access)(common, array, startRow, rows, writable);
}

// The reason for the error that ended a decode.
JpegRefusal RefusalOf(const JpegErrorManager& err) {
  if (err.tooManyScans) return JpegRefusal::kTooManyScans;
  switch (err.pub.msg_code) {
    case JERR_INPUT_EMPTY:
    case JERR_NO_SOI:
      return JpegRefusal::kNoSoi;
    case JERR_NO_IMAGE:
      return JpegRefusal::kNoImage;
    case JERR_OUT_OF_MEMORY:
      // The memory manager tells which request failed: 0 (its own record), 2 and 4 are the
      // system's allocations (jpeg_get_small, jpeg_get_large) returning nothing; the others a
      // request beyond what one allocation may be, which only the image's declared size makes.
      if (const int which = err.pub.msg_parm.i[0]; which == 0 || which == 2 || which == 4) {
        return JpegRefusal::kOutOfMemory;
      }
      return JpegRefusal::kTooLarge;
    case JERR_NO_BACKING_STORE:  // past max_memory_to_use
    case JERR_IMAGE_TOO_BIG:
      return JpegRefusal::kTooLarge;
    default:
      return JpegRefusal::kDecodeError;
  }
}

void UseScratchCoefficients(jpeg_decompress_struct& cinfo, ScratchCoefficients& scratch) {
  scratch.count = 0;
  scratch.request = cinfo.mem->request_virt_barray;
  scratch.access = cinfo.mem->access_virt_barray;
  cinfo.mem->request_virt_barray = RequestArray;
  cinfo.mem->access_virt_barray = AccessArray;
}

}  // namespace

bool CxImage::MeasureJpeg(const uint8_t* data, int32_t remaining, int32_t& length, int32_t& width,
                          int32_t& height, JpegRefusal* why) {
  return MeasureJpeg(
      InputView::Memory(data, static_cast<uint64_t>(std::max<int32_t>(remaining, 0))), length,
      width, height, why);
}

bool CxImage::MeasureJpeg(const InputView& bytes, int32_t& length, int32_t& width, int32_t& height,
                          JpegRefusal* why) {
  const uint8_t* data = bytes.data;
  const auto remaining = static_cast<int32_t>(std::min<uint64_t>(bytes.size, INT32_MAX));
  int32_t measured = 0;
  bool decoded = false;
  // Stepping over entropy-coded data changes no verdict and no length, but it does change the
  // warnings and refill traces a debug channel would show: it shows those of reading every byte.
  if (!m_bDecodeFiller && !m_bReadEntropy && !DebugOutputEnabled()) {
    JpegSourceManager source(bytes);
    decoded = Decode(source, remaining, measured);
  } else {
    CxMemFile stream(data, remaining);
    decoded = DecodeJpeg(stream, measured);
  }
  // A length outside the buffer would make the caller write bytes it does not hold.
  const bool ok = decoded && measured > 0 && measured <= remaining;
  if (decoded && !ok) m_refusal = JpegRefusal::kLengthOutside;
  Destroy();
  LeaveGate();
  if (why != nullptr) *why = m_refusal;
  if (!ok) return false;
  length = measured;
  width = static_cast<int32_t>(m_nStoredWidth);
  height = static_cast<int32_t>(m_nStoredHeight);
  return true;
}

bool CxImage::DecodeJpeg(CxFile& stream, int32_t& length) {
  JpegSourceManager source(stream);
  return Decode(source, stream.Size(), length);
}

bool CxImage::Decode(JpegSourceManager& source, int64_t size, int32_t& length) {
  m_nStoredWidth = 0;
  m_nStoredHeight = 0;
  m_nRowsDecoded = 0;
  m_bNotAdmitted = false;
  m_bAllocationFailed = false;
  m_refusal = JpegRefusal::kNone;
  LeaveGate();
  // Everything with a destructor lives here, outside the frame that libjpeg jumps back to.
  JpegErrorManager err;
  InitJpegErrorManager(err);
  jpeg_decompress_struct cinfo{};
  cinfo.err = &err.pub;
  JpegDecodeProgress progress{};
  progress.pub.progress_monitor = MonitorDecode;
  progress.stopAtEnd = !m_bDecodeFiller;
  int64_t consumed = 0;
  const bool ok = RunDecoder(cinfo, err, source, progress, consumed);
  jpeg_destroy_decompress(&cinfo);  // also after a failed create: it then does nothing
  m_nAbsorbSteps = progress.steps;
  m_nEntropySkipped = source.SkippedBytes();
  if (!ok) return false;
  if (consumed < 0 || consumed > size) {
    m_refusal = JpegRefusal::kLengthOutside;
    return false;
  }
  length = static_cast<int32_t>(consumed);
  return true;
}

// The jump target. Nothing here has a destructor, and nothing set after setjmp is read
// after a jump: the branches taken after one use only the parameters and members.
bool CxImage::RunDecoder(jpeg_decompress_struct& cinfo, JpegErrorManager& err,
                         JpegSourceManager& source, JpegDecodeProgress& progress,
                         int64_t& consumed) {
  switch (setjmp(err.jump)) {
    case 0:
      break;
    case kJpegJumpFinished:
      // The absorption stopped early; the image's size cap still decides, as it would after
      // jpeg_start_decompress.
      if (StartOutput(cinfo) == nullptr) {
        m_refusal = OutputRefusal();
        return false;
      }
      return FinishAtEnd(cinfo, source, consumed);
    default:
      m_refusal = RefusalOf(err);
      return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kJpegMemoryLimit;
  cinfo.src = source.Record();
  cinfo.progress = &progress.pub;
  jpeg_read_header(&cinfo, TRUE);
  m_nStoredWidth = cinfo.image_width;
  m_nStoredHeight = cinfo.image_height;
  cinfo.scale_num = 1;
  cinfo.scale_denom = m_nJpegScale;
  if (m_pGate != nullptr) {
    jpeg_calc_output_dimensions(&cinfo);
    const uint64_t bytes = DecodeBytes(cinfo);  // read only before any jump
    if (!m_pGate->Admit(bytes)) {
      m_bNotAdmitted = true;
      m_refusal = JpegRefusal::kNotAdmitted;
      return false;
    }
    m_nAdmitted = bytes;
  }
  // The header has just ended with a scan's: a clean point to start stepping over entropy data.
  source.SkipEntropyData();
  if (source.Skipping()) UseScratchCoefficients(cinfo, progress.scratch);
  progress.absorbing = true;
  jpeg_start_decompress(&cinfo);
  progress.absorbing = false;
  JSAMPARRAY rows = StartOutput(cinfo);
  if (rows == nullptr) {
    m_refusal = OutputRefusal();
    return false;
  }

  const JDIMENSION sampleBytes =
      cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components);
  const bool cmyk = cinfo.num_components == 4;
  // A multi-scan image has been read whole by now: its output pass reads nothing and fails on
  // nothing, so it only costs.
  if (!m_bDecodeFiller && jpeg_has_multiple_scans(&cinfo) && jpeg_input_complete(&cinfo)) {
    return FinishAtEnd(cinfo, source, consumed);
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    if (!m_bDecodeFiller && RestIsDecided(&cinfo, source)) {
      return FinishAtEnd(cinfo, source, consumed);
    }
    if (!m_bDecodeFiller) SkipFillerRows(cinfo);
    if (jpeg_read_scanlines(&cinfo, rows, 1) == 0) break;
    ++m_nRowsDecoded;
    StoreRow(rows[0], sampleBytes, cmyk);
  }
  jpeg_finish_decompress(&cinfo);
  consumed = source.ConsumedBytes();
  return true;
}

// The entropy decoder has run into some other marker after a warning: the rest of the picture
// is filler that reads no byte, yet libjpeg must still step its decoder over every MCU
// (restart markers and all) before jpeg_finish_decompress meets the marker. jpeg_skip_scanlines
// steps it without producing pixels. It stops short of the last iMCU row, which is read as
// usual: skipping to the very end would mark the image as ended without reading its markers.
// Arithmetic coding is left to the full decode.
void CxImage::SkipFillerRows(jpeg_decompress_struct& cinfo) {
  if (cinfo.unread_marker == 0 || cinfo.err->num_warnings == 0 || cinfo.arith_code ||
      jpeg_has_multiple_scans(&cinfo)) {
    return;
  }
  const auto rowsPerIMcuRow = static_cast<JDIMENSION>(cinfo.max_v_samp_factor) *
                              static_cast<JDIMENSION>(cinfo.min_DCT_scaled_size);
  if (rowsPerIMcuRow == 0) return;
  const JDIMENSION lastRowStart = (cinfo.output_height - 1) / rowsPerIMcuRow * rowsPerIMcuRow;
  if (cinfo.output_scanline + rowsPerIMcuRow < lastRowStart) {
    jpeg_skip_scanlines(&cinfo, lastRowStart - cinfo.output_scanline);
  }
}

uint64_t CxImage::DecodeBytes(jpeg_decompress_struct& cinfo) {
  uint64_t coefficients = 0;
  if (jpeg_has_multiple_scans(&cinfo)) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      const jpeg_component_info& comp = cinfo.comp_info[c];
      coefficients += uint64_t{comp.width_in_blocks} * comp.height_in_blocks * sizeof(JBLOCK);
    }
    // Past the limit the library refuses the array before it takes it.
    coefficients = std::min<uint64_t>(coefficients, kJpegMemoryLimit);
  }
  // The rows of blocks and samples the library keeps, at most.
  const uint64_t rows =
      uint64_t{cinfo.image_width} * static_cast<uint64_t>(cinfo.num_components) * 64;
  const uint64_t pixels =
      std::min<uint64_t>(BlockBytes(cinfo.output_width, cinfo.output_height,
                                    8 * static_cast<uint32_t>(cinfo.out_color_components)),
                         CXIMAGE_MAX_MEMORY);
  return coefficients + rows + pixels + (uint64_t{1} << 20);
}

JpegRefusal CxImage::OutputRefusal() const {
  return m_bAllocationFailed ? JpegRefusal::kOutOfMemory : JpegRefusal::kTooLarge;
}

JSAMPARRAY CxImage::StartOutput(jpeg_decompress_struct& cinfo) {
  if (!StartImage(cinfo)) return nullptr;
  const JDIMENSION sampleBytes =
      cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components);
  return (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                    sampleBytes, 1);
}

// The end of a decode whose input is exhausted. What the full decode would still do (the rows
// left, the rest of the coefficient buffer, jpeg_finish_decompress with its end-of-image
// marker) reads no byte and fails on nothing, so it would accept with the length it has now.
bool CxImage::FinishAtEnd(jpeg_decompress_struct& cinfo, JpegSourceManager& source,
                          int64_t& consumed) {
  // As jpeg_start_decompress leaves it, for the end trace of term_source.
  cinfo.output_scan_number = cinfo.input_scan_number;
  (*cinfo.src->term_source)(&cinfo);
  consumed = source.ConsumedBytes();
  return true;
}

bool CxImage::StartImage(jpeg_decompress_struct& cinfo) {
  const auto bitCount = 8 * static_cast<uint32_t>(cinfo.output_components);
  if (Create(cinfo.output_width, cinfo.output_height, bitCount) == nullptr) return false;
  if (cinfo.out_color_space == JCS_GRAYSCALE) {
    // A grey ramp: entry i is (i × (255 / (n − 1))) in blue, green and red.
    const uint32_t entries = m_header.biClrUsed;
    uint8_t* palette = m_pBlock.get() + sizeof(BitmapInfoHeader);
    const uint32_t step = entries > 1 ? 255 / (entries - 1) : 0;
    for (uint32_t i = 0; i < entries; ++i) {
      const auto v = static_cast<uint8_t>(i * step);
      palette[4 * i] = palette[4 * i + 1] = palette[4 * i + 2] = v;
    }
    m_header.biClrUsed = 256;
  } else {
    m_header.biClrUsed = 0;
  }
  // Rows lie bottom-up: the picture's top row is the block's last.
  m_nCursorRow = m_header.biHeight - 1;
  m_pCursor = m_pFirstRow + static_cast<size_t>(m_nCursorRow) * static_cast<size_t>(m_nRowStride);
  return true;
}

void CxImage::StoreRow(const uint8_t* samples, uint32_t sampleBytes, bool cmyk) {
  if (m_pCursor == nullptr) return;
  const auto stride = static_cast<uint32_t>(m_nRowStride);
  if (cmyk) {
    // C, M, Y, K as delivered, to three bytes: K×Y, K×M, K×C, each / 255.
    for (uint32_t x = 0, s = 0; x + 3 <= stride && s + 4 <= sampleBytes; x += 3, s += 4) {
      const uint32_t k = samples[s + 3];
      m_pCursor[x] = static_cast<uint8_t>(k * samples[s + 2] / 255);
      m_pCursor[x + 1] = static_cast<uint8_t>(k * samples[s + 1] / 255);
      m_pCursor[x + 2] = static_cast<uint8_t>(k * samples[s] / 255);
    }
  } else {
    // More components than the 24-bit row holds (a JPEG of 5 or more) keep what fits.
    std::copy_n(samples, std::min(sampleBytes, stride), m_pCursor);
  }
  --m_nCursorRow;
  if (m_nCursorRow >= 0) m_pCursor -= stride;
}
