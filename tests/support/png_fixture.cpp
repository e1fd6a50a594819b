/*
 * Produces PNG test inputs in two ways. MakePng hands a generated picture to libpng, which writes
 * through AppendToBytes into a Bytes buffer. BuildPng instead assembles the file chunk by chunk:
 * RowLengths sizes the rows, the rows are filled, Deflate compresses them and PngChunk wraps the
 * pieces, so that each PngParts field can make exactly one thing odd. The remaining helpers edit
 * finished files at fixed offsets and assume IHDR is the first chunk and IEND the last.
 */
#include "tests/support/png_fixture.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <stdexcept>
#include <vector>

namespace {

void AppendToBytes(png_structp png, png_bytep data, size_t count) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}

void FlushNothing(png_structp) {}

struct Encode {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const PngShape* shape = nullptr;
  png_bytepp rows = nullptr;
};

void EncodeRows(Encode* e) {
  const PngShape& s = *e->shape;
  png_set_IHDR(e->png, e->info, s.width, s.height, s.bitDepth, s.colorType,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Only the first 1 << bitDepth palette entries are written, e.g. 16 for depth 4.
  png_color palette[256];
  png_byte alphas[256];
  for (int i = 0; i < 256; ++i) {
    palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i),
                  static_cast<png_byte>(i * 7)};
    alphas[i] = static_cast<png_byte>(i);
  }
  if (s.colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(e->png, e->info, palette, 1 << s.bitDepth);
  }
  // For a palette image, tRNS gives one alpha per palette entry (the index itself). For grey or
  // RGB, only the key colour applies: grey 1, or RGB (2, 3, 4).
  if (s.transparency) {
    png_color_16 key{};
    key.gray = 1;
    key.red = 2;
    key.green = 3;
    key.blue = 4;
    const int count = s.colorType == PNG_COLOR_TYPE_PALETTE ? 1 << s.bitDepth : 1;
    png_set_tRNS(e->png, e->info, alphas, count, &key);
  }
  png_write_info(e->png, e->info);
  png_write_image(e->png, e->rows);
  png_write_end(e->png, e->info);
}

// libpng reports an error by a longjmp to png_jmpbuf, which makes setjmp return non-zero here.
// EncodeRows is then abandoned and false leaves MakePng to destroy the structs and throw.
bool EncodeOrFail(Encode* e) {
  if (setjmp(png_jmpbuf(e->png))) return false;
  EncodeRows(e);
  return true;
}

int Channels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

void PutBe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

Bytes MakePng(const PngShape& shape) {
  // Packed row bytes without the filter byte: 13 grey pixels at depth 1 give 2 bytes, and 4 RGB
  // pixels at depth 8 give 12.
  const size_t rowBytes =
      (static_cast<size_t>(shape.width) * Channels(shape.colorType) * shape.bitDepth + 7) / 8;
  std::vector<Bytes> rows(shape.height, Bytes(rowBytes));
  std::vector<png_bytep> pointers;
  uint32_t state = shape.noise;
  for (size_t y = 0; y < rows.size(); ++y) {
    for (size_t x = 0; x < rowBytes; ++x) {
      // Any byte is valid: the palette has an entry for every index the bit depth allows.
      rows[y][x] = static_cast<uint8_t>(x * 31 + y * 17 + (x * y) % 5);
      // Adds the low four bits of a xorshift step to each byte. A non-zero state never becomes
      // zero, so the noise lasts the whole image.
      if (state != 0) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        rows[y][x] = static_cast<uint8_t>(rows[y][x] + (state & 0x0F));
      }
    }
    pointers.push_back(rows[y].data());
  }
  Bytes out;
  Encode e;
  e.shape = &shape;
  e.rows = pointers.data();
  e.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (e.png == nullptr) throw std::runtime_error("png_create_write_struct failed");
  e.info = png_create_info_struct(e.png);
  png_set_write_fn(e.png, &out, AppendToBytes, FlushNothing);
  const bool ok = e.info != nullptr && EncodeOrFail(&e);
  // Runs on success and on failure, before the throw.
  png_destroy_write_struct(&e.png, &e.info);
  if (!ok) throw std::runtime_error("cannot encode the PNG fixture");
  return out;
}

Bytes PngChunk(const std::string& type, const Bytes& data) {
  Bytes chunk(8);
  PutBe32(chunk, 0, static_cast<uint32_t>(data.size()));
  std::copy(type.begin(), type.end(), chunk.begin() + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  // The CRC covers the type and the data but not the length, hence the + 4. An empty IEND chunk
  // comes to 12 bytes.
  const uLong crc =
      crc32(crc32(0, nullptr, 0), chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
  chunk.resize(chunk.size() + 4);
  PutBe32(chunk, chunk.size() - 4, static_cast<uint32_t>(crc));
  return chunk;
}

size_t InFrontOfIend(const Bytes& png) {
  // Assumes png ends with a 12-byte empty IEND chunk, as MakePng and BuildPng both write.
  return png.size() - 12;
}

Bytes InsertChunk(const Bytes& png, size_t at, const Bytes& chunk) {
  Bytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(at), png.end());
  return out;
}

Bytes WithDeclaredSize(Bytes png, uint32_t width, uint32_t height) {
  // With IHDR first, its type is at 12, its data at 16 and its CRC at 29. The new CRC covers the
  // 17 bytes of type and data.
  constexpr size_t kIhdrType = 12;
  constexpr size_t kIhdrData = 16;
  constexpr size_t kIhdrCrc = kIhdrData + 13;
  PutBe32(png, kIhdrData, width);
  PutBe32(png, kIhdrData + 4, height);
  const uLong crc = crc32(crc32(0, nullptr, 0), png.data() + kIhdrType, kIhdrCrc - kIhdrType);
  PutBe32(png, kIhdrCrc, static_cast<uint32_t>(crc));
  return png;
}

Bytes MakePngOfSize(size_t size, const Bytes& inside) {
  const Bytes base = MakePng();
  if (size < base.size() + 12 + inside.size()) {
    throw std::invalid_argument("size too small for a PNG fixture");
  }
  // A chunk adds 12 bytes to its data, so asking for 200 bytes on a 100-byte base gives 88 data
  // bytes: spaces, with inside copied over the start.
  Bytes padding(size - base.size() - 12, 0x20);
  std::copy(inside.begin(), inside.end(), padding.begin());
  return InsertChunk(base, InFrontOfIend(base), PngChunk("paDd", padding));
}

// Grey has 5 depths, RGB 2, palette 4, grey-alpha 2 and RGBA 2; doubled for interlacing, that
// makes 30 shapes.
std::vector<PngShape> EveryPngVariant() {
  const std::pair<int, std::vector<int>> depths[] = {{PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}},
                                                     {PNG_COLOR_TYPE_RGB, {8, 16}},
                                                     {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
                                                     {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
                                                     {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}}};
  std::vector<PngShape> shapes;
  for (const auto& [type, bits] : depths) {
    for (const int depth : bits) {
      for (const bool interlaced : {false, true}) {
        shapes.push_back({.width = 13,
                          .height = 9,
                          .colorType = type,
                          .bitDepth = depth,
                          .interlaced = interlaced,
                          .noise = 7});
      }
    }
  }
  return shapes;
}

std::string PngShapeName(const PngShape& shape) {
  // Indexed by colour type, which must be 0 to 6. Values 1 and 5 are not PNG colour types and get
  // an empty name.
  static const char* const kTypes[] = {"grey", "", "rgb", "palette", "grey_alpha", "", "rgba"};
  return std::string(kTypes[shape.colorType]) + std::to_string(shape.bitDepth) +
         (shape.interlaced ? "_interlaced" : "");
}

// The length of every row the parts declare, pass by pass, each with its filter byte.
static std::vector<size_t> RowLengths(const PngParts& p) {
  // Each row length includes its filter byte. Without interlacing, 5 RGB pixels at depth 8 give 4
  // rows of 16 bytes. With interlacing, width 5 gives pass 2 (start 4, step 8) one pixel across.
  // Passes with no columns or no rows add nothing.
  const uint32_t channels = p.colorType == 2 ? 3 : p.colorType == 4 ? 2 : p.colorType == 6 ? 4 : 1;
  std::vector<size_t> rows;
  auto pass = [&](uint64_t across, uint64_t down) {
    if (across == 0) return;
    rows.insert(rows.end(), down, 1 + (across * channels * p.depth + 7) / 8);
  };
  if (!p.interlaced) {
    pass(p.width, p.height);
    return rows;
  }
  const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  const uint32_t y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  for (int k = 0; k < 7; ++k) {
    pass(p.width > x0[k] ? (p.width - x0[k] + dx[k] - 1) / dx[k] : 0,
         p.height > y0[k] ? (p.height - y0[k] + dy[k] - 1) / dy[k] : 0);
  }
  return rows;
}

Bytes Deflate(const Bytes& raw, int windowBits) {
  z_stream z{};
  // The output buffer is deflateBound's worst case, so a single Z_FINISH call must end the stream;
  // any other result throws.
  if (deflateInit2(&z, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  Bytes out(deflateBound(&z, static_cast<uLong>(raw.size())));
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  out.resize(z.total_out);
  return out;
}

Bytes BuildPng(const PngParts& p) {
  // Samples that repeat only every `period` bytes, so that the compressor reaches that far back.
  Bytes raw;
  const std::vector<size_t> rows = RowLengths(p);
  for (size_t row = 0; row < rows.size(); ++row) {
    // Only the filter byte is chosen here. The samples after it are not filtered by it; they come
    // straight from the position hash.
    raw.push_back(p.everyFilter ? static_cast<uint8_t>(row % 5) : row == 1 ? p.filter : 0);
    for (size_t i = 1; i < rows[row]; ++i) {
      // Each byte depends only on its position in raw modulo period, filter bytes' positions
      // included. So byte i equals byte i + period unless a filter byte sits at either position.
      auto x = static_cast<uint32_t>(raw.size() % p.period * 2654435761u);
      x = (x ^ (x >> 15)) * 2246822519u;
      raw.push_back(static_cast<uint8_t>((x ^ (x >> 13)) >> 24));
    }
  }
  // Trims from the end or appends zeros before compressing, so the zlib stream itself stays valid.
  if (p.rawDelta < 0) raw.resize(raw.size() - static_cast<size_t>(-p.rawDelta));
  raw.insert(raw.end(), static_cast<size_t>(std::max(p.rawDelta, 0)), 0);
  Bytes stream = Deflate(raw, p.windowBits);
  // CMF gets the window size minus 8 and method 8. FLG keeps its top three bits and gets low bits
  // that make CMF * 256 + FLG a multiple of 31. Example: 10 bits gives CMF 40; with FLG 0xC0,
  // 10432 mod 31 is 16, so FLG becomes 207.
  if (p.declaredWindowBits != 0) {
    stream[0] = static_cast<uint8_t>((p.declaredWindowBits - 8) << 4 | Z_DEFLATED);
    stream[1] = static_cast<uint8_t>(stream[1] & 0xE0);
    stream[1] = static_cast<uint8_t>(stream[1] + 31 - (stream[0] * 256 + stream[1]) % 31);
  }
  // A zlib stream ends with its big-endian Adler-32, so this flips that checksum's lowest bit.
  // streamTail comes after the checksum.
  if (p.adlerWrong) stream.back() ^= 1;
  stream.insert(stream.end(), p.streamTail.begin(), p.streamTail.end());

  Bytes ihdr(13, 0);
  PutBe32(ihdr, 0, p.width);
  PutBe32(ihdr, 4, p.height);
  ihdr[8] = p.depth;
  ihdr[9] = p.colorType;
  ihdr[12] = p.interlaced ? 1 : 0;
  Bytes png = Concat({Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, PngChunk("IHDR", ihdr)});
  if (p.paletteEntries > 0) {
    Bytes palette(p.paletteEntries * 3);
    for (size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<uint8_t>(i * 37);
    png = Concat({png, PngChunk("PLTE", palette)});
  }
  if (!p.trns.empty() && !p.trnsAfterIdat) png = Concat({png, PngChunk("tRNS", p.trns)});
  if (p.emptyIdatAround) png = Concat({png, PngChunk("IDAT", {})});
  // idatSplit 10 puts a 25-byte stream into IDAT chunks of 10, 10 and 5 bytes.
  const size_t piece = p.idatSplit > 0 ? p.idatSplit : stream.size();
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    png = Concat({png, PngChunk("IDAT", Bytes(stream.begin() + at, stream.begin() + at + n))});
  }
  if (p.emptyIdatAround) png = Concat({png, PngChunk("IDAT", {})});
  if (!p.trns.empty() && p.trnsAfterIdat) png = Concat({png, PngChunk("tRNS", p.trns)});
  return Concat({png, PngChunk("IEND", {})});
}
