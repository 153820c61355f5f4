// Hand-made JNG files: chunks framed by the PNG test builder (zlib's CRC and
// deflate), JPEG streams made by cjpeg from the test picture.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "module/format_registration.h"
#include "tests/jpeg/jpeg_peers.h"
#include "tests/png/png_fixtures.h"

namespace jngtest {

using Bytes = std::vector<uint8_t>;

// A JNG file assembled chunk by chunk.
struct JngBuilder {
  pngtest::PngBuilder png;
  JngBuilder() {
    const uint8_t signature[8] = {0x8B, 'J', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::copy(signature, signature + 8, png.bytes.begin());
  }
  JngBuilder& Chunk(const std::string& type, const Bytes& data) {
    png.Chunk(type, data);
    return *this;
  }
  Bytes End() {
    png.End();
    return png.bytes;
  }
};

// JHDR data: 8-bit samples, JPEG, sequential.
inline Bytes Jhdr(uint32_t width, uint32_t height, uint8_t colour_type, uint8_t alpha_depth,
                  uint8_t alpha_compression) {
  Bytes b;
  pngtest::PutBe32(b, width);
  pngtest::PutBe32(b, height);
  b.insert(b.end(), {colour_type, 8, 8, 0, alpha_depth, alpha_compression, 0, 0});
  return b;
}

// cjpeg's files of the test picture: colour, grey, and its alpha plane as
// a grey image.
inline std::string MadeJpeg(const char* name, const char* options, bool alpha_plane) {
  const std::string dir = fbtest::TempDir();
  const std::string in = dir + "/" + name + ".pnm", out = dir + "/" + name + ".jpg";
  fbtest::Rgba p = jpegtest::Picture();
  if (alpha_plane)
    for (size_t i = 0; i < p.pixels.size(); i += 4)
      p.pixels[i] = p.pixels[i + 1] = p.pixels[i + 2] = p.pixels[i + 3];
  jpegtest::WritePnm(p, in, false);
  jpegtest::Made(std::string("cjpeg ") + options + " -outfile " + fbtest::ShellQuote(out) + " " +
                     fbtest::ShellQuote(in),
                 out);
  return out;
}
inline std::string ColourJpegPath() {
  static const std::string path = MadeJpeg("colour", "", false);
  return path;
}
inline std::string AlphaJpegPath() {
  static const std::string path = MadeJpeg("alpha", "-grayscale", true);
  return path;
}
inline Bytes ColourJpeg() { return fbtest::ReadFileBytes(ColourJpegPath()); }
inline Bytes AlphaJpeg() { return fbtest::ReadFileBytes(AlphaJpegPath()); }
inline Bytes GreyJpeg() {
  static const std::string path = MadeJpeg("grey", "-grayscale", false);
  return fbtest::ReadFileBytes(path);
}

// The picture's alpha as PNG grey image data of the given depth (8 or
// less): filter byte 0 and packed samples on every row, deflated.
inline Bytes AlphaIdat(const fbtest::Rgba& p, int depth) {
  std::vector<Bytes> rows;
  for (int y = 0; y < p.height; ++y) {
    Bytes row((static_cast<size_t>(p.width) * depth + 7) / 8);
    for (int x = 0; x < p.width; ++x) {
      const int v = p.At(x, y)[3] >> (8 - depth);
      const int bit = x * depth;
      row[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(v << (8 - depth - bit % 8));
    }
    rows.push_back(row);
  }
  return pngtest::Deflate(pngtest::UnfilteredRows(rows));
}

}  // namespace jngtest

extern const FormatRegistration kJngRegistration;
