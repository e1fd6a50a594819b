// GIF fixtures built in code, block by block, remembering where each block starts. The image
// data is filler split into sub-blocks: measuring never decodes it.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/test_util.h"

class GifBuilder {
 public:
  // Header ("GIF87a" or "GIF89a") and screen descriptor; tableBits >= 0 adds a global colour
  // table of 2^(tableBits+1) entries.
  explicit GifBuilder(const char* version = "89a", int tableBits = -1);

  GifBuilder& GraphicControl();
  GifBuilder& Application(size_t payload = 3);  // NETSCAPE2.0 with a payload of that size
  GifBuilder& Comment(const std::string& text);
  GifBuilder& PlainText(const std::string& text);
  // An image descriptor, the LZW code size and dataBytes of filler in sub-blocks.
  GifBuilder& Image(size_t dataBytes = 40, int tableBits = -1);
  GifBuilder& Trailer();
  GifBuilder& Raw(const Bytes& bytes);

  // Where the next block will start.
  size_t size() const { return m_bytes.size(); }
  const Bytes& bytes() const { return m_bytes; }

 private:
  void SubBlocks(const Bytes& data);
  Bytes m_bytes;
};

// A GIF that decodes, encoded by giflib: width x height of a 4-colour pattern in a global table,
// colour 3 transparent when asked.
Bytes EncodeGif(int width, int height, bool interlaced = false, bool transparent = false);

// A whole GIF: graphic control, image, trailer.
Bytes MakeGif(size_t dataBytes = 40);

// Hostile layouts for the memory of earlier walks. headers GIF headers, one per 256-byte
// period, each followed by a comment whose first sub-block leads into one of 128 chains of
// 255-byte sub-blocks that never meet, then fillerBytes bytes of fillerByte: the chains run on
// in sub-blocks of fillerByte bytes to the end of the data without a terminator, and every
// header's walk follows one of them there.
Bytes HeadersBeforeEndlessChains(size_t headers, size_t fillerBytes, uint8_t fillerByte = 0xFF);
// headers comments, each holding in its one sub-block a GIF header (with a colour table) whose
// first block is the next comment, then runBytes bytes of comments without headers and a byte
// that stops the walk: every header's walk steps over all the comments behind it.
Bytes HeadersBeforeCommentRun(size_t headers, size_t runBytes);
