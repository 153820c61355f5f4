// Hand-made PNG streams for the edge cases no peer tool writes: chunks are
// framed here with zlib's CRC and deflate, independent of the module's code.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace pngtest {

using Bytes = std::vector<uint8_t>;

Bytes Deflate(const Bytes& raw, int level = 6);
Bytes Inflate(const Bytes& compressed);

// A PNG file assembled chunk by chunk.
struct PngBuilder {
  Bytes bytes;
  PngBuilder();  // the signature
  PngBuilder& Chunk(const std::string& type, const Bytes& data);
  // A chunk whose CRC is deliberately wrong.
  PngBuilder& BadCrcChunk(const std::string& type, const Bytes& data);
  PngBuilder& Header(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour_type,
                     uint8_t interlace = 0);
  PngBuilder& Text(const std::string& keyword, const std::string& text);
  PngBuilder& CompressedText(const std::string& keyword, const std::string& text);
  // iTXt: UTF-8 text, deflated when compressed.
  PngBuilder& InternationalText(const std::string& keyword, const std::string& utf8, bool compressed,
                                const std::string& language = "", const std::string& translated = "");
  PngBuilder& End() { return Chunk("IEND", {}); }
};

void PutBe32(Bytes& b, uint32_t v);
void PutBe16(Bytes& b, uint16_t v);

// The filtered rows (filter byte 0 each) of an image given as raw rows.
Bytes UnfilteredRows(const std::vector<Bytes>& rows);

// Chunks of a PNG file, in order (no validation).
struct ParsedChunk {
  std::string type;
  Bytes data;
};
std::vector<ParsedChunk> ParseChunks(const Bytes& file);
// All IDAT data of a file, concatenated.
Bytes ImageData(const Bytes& file);

// Decodes with the module and converts to RGBA; grey and RGB keys from tRNS
// become alpha 0 (as libpng delivers them) so pages compare with libpng.
fbtest::Rgba DecodeToRgba(const Bytes& file, int32_t* status);

}  // namespace pngtest
