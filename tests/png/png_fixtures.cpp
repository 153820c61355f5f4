/*
 * Builds PNG byte streams in memory and takes finished ones apart again. The builder methods all
 * go through Chunk, which appends one framed chunk to bytes and returns the builder, so the order
 * of calls is the order in the file and nothing checks it. In the other direction, ParseChunks
 * splits a file, ImageData joins its compressed pixels, and DecodeToRgba runs the decoder under
 * test and converts its first page for comparison. A zlib failure is recorded as a test failure
 * and does not stop the caller.
 */
#include "tests/png/png_fixtures.h"

#include <zlib.h>

#include <cstring>

namespace pngtest {

void PutBe32(Bytes& b, uint32_t v) {
  // The shift count is signed so that the loop can end below zero; 0x01020304 is appended as 01 02
  // 03 04.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void PutBe16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

Bytes Deflate(const Bytes& raw, int level) {
  // The bound is the worst case for this input; compress2 then replaces size with the length
  // really used, hence the resize below.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK) {
    ADD_FAILURE() << "compress2 failed";
    return {};
  }
  out.resize(size);
  return out;
}

Bytes Inflate(const Bytes& compressed) {
  z_stream z{};
  inflateInit(&z);
  Bytes out;
  uint8_t buffer[65536];
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  int r = Z_OK;
  // All input is supplied up front and only the output is drained, 64 KiB a turn. Truncated input
  // ends the loop too, since inflate returns an error once it can make no progress; what was
  // decoded by then is still returned.
  while (r == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof(buffer);
    r = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof(buffer) - z.avail_out));
  }
  inflateEnd(&z);
  if (r != Z_STREAM_END) ADD_FAILURE() << "inflate ended with " << r;
  return out;
}

PngBuilder::PngBuilder() : bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A} {}

PngBuilder& PngBuilder::Chunk(const std::string& type, const Bytes& data) {
  PutBe32(bytes, static_cast<uint32_t>(data.size()));
  // Taken after the length field because the CRC covers the type and data only.
  const size_t start = bytes.size();
  bytes.insert(bytes.end(), type.begin(), type.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  PutBe32(bytes, static_cast<uint32_t>(crc32(0, bytes.data() + start, static_cast<uInt>(bytes.size() - start))));
  return *this;
}

PngBuilder& PngBuilder::BadCrcChunk(const std::string& type, const Bytes& data) {
  Chunk(type, data);
  bytes.back() ^= 0x5A;
  return *this;
}

PngBuilder& PngBuilder::Header(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour_type,
                               uint8_t interlace) {
  Bytes h;
  PutBe32(h, width);
  PutBe32(h, height);
  // The zeros are the compression and filter methods, completing the 13 bytes. Depth and colour
  // type go in unchecked, so invalid headers can be built.
  h.insert(h.end(), {depth, colour_type, 0, 0, interlace});
  return Chunk("IHDR", h);
}

PngBuilder& PngBuilder::Text(const std::string& keyword, const std::string& text) {
  Bytes d(keyword.begin(), keyword.end());
  d.push_back(0);
  d.insert(d.end(), text.begin(), text.end());
  return Chunk("tEXt", d);
}

PngBuilder& PngBuilder::CompressedText(const std::string& keyword, const std::string& text) {
  Bytes d(keyword.begin(), keyword.end());
  d.push_back(0);
  d.push_back(0);  // deflate
  const Bytes z = Deflate(Bytes(text.begin(), text.end()));
  d.insert(d.end(), z.begin(), z.end());
  return Chunk("zTXt", d);
}

PngBuilder& PngBuilder::InternationalText(const std::string& keyword, const std::string& utf8,
                                          bool compressed, const std::string& language,
                                          const std::string& translated) {
  Bytes d(keyword.begin(), keyword.end());
  d.push_back(0);
  d.push_back(compressed ? 1 : 0);
  d.push_back(0);  // deflate
  d.insert(d.end(), language.begin(), language.end());
  d.push_back(0);
  d.insert(d.end(), translated.begin(), translated.end());
  d.push_back(0);
  const Bytes text(utf8.begin(), utf8.end());
  const Bytes body = compressed ? Deflate(text) : text;
  d.insert(d.end(), body.begin(), body.end());
  return Chunk("iTXt", d);
}

Bytes UnfilteredRows(const std::vector<Bytes>& rows) {
  Bytes out;
  for (const Bytes& r : rows) {
    out.push_back(0);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

std::vector<ParsedChunk> ParseChunks(const Bytes& file) {
  std::vector<ParsedChunk> chunks;
  size_t at = 8;
  while (at + 12 <= file.size()) {
    const uint32_t length = (uint32_t{file[at]} << 24) | (uint32_t{file[at + 1]} << 16) |
                            (uint32_t{file[at + 2]} << 8) | file[at + 3];
    // A chunk claiming more bytes than remain ends the walk, keeping those before it.
    if (at + 12 + length > file.size()) break;
    ParsedChunk c;
    c.type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
    c.data.assign(file.begin() + static_cast<long>(at + 8), file.begin() + static_cast<long>(at + 8 + length));
    chunks.push_back(std::move(c));
    at += 12 + length;
  }
  return chunks;
}

Bytes ImageData(const Bytes& file) {
  Bytes out;
  for (const ParsedChunk& c : ParseChunks(file)) {
    if (c.type == "IDAT") out.insert(out.end(), c.data.begin(), c.data.end());
  }
  return out;
}

fbtest::Rgba DecodeToRgba(const Bytes& file, int32_t* status) {
  fbtest::Decoded d = fbtest::Decode(kPngRegistration, file);
  // Set before the empty check so that a decode without pages still reports why.
  if (status != nullptr) *status = d.status;
  if (d.pages.empty()) return {};
  const fbtest::Page& page = *d.pages[0];
  EXPECT_TRUE(page.LocksBalanced());
  fbtest::Rgba img = fbtest::PageToRgba(page);
  const uint32_t key = page.info.transparent;
  const uint32_t klass = page.info.colour_class;
  if (key != kNoColour && klass != kClassIndexed && klass != kClassTrueColourAlpha) {
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
      // Red is the low byte, as in the key: pixel 16, 32, 48 matches 0x302010.
      const uint32_t c = img.pixels[i] | (img.pixels[i + 1] << 8) | (uint32_t{img.pixels[i + 2]} << 16);
      if (c == key) img.pixels[i + 3] = 0;
    }
  }
  return img;
}

}  // namespace pngtest
