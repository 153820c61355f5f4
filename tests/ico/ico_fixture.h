// Hand-made icon files and the comparisons the icon tests share.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace icotest {

extern const FormatRegistration& kIco;

inline void Le16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void Le32(std::vector<uint8_t>& v, uint32_t x) {
  Le16(v, x);
  Le16(v, x >> 16);
}
inline void Append(std::vector<uint8_t>& v, const std::vector<uint8_t>& tail) {
  v.insert(v.end(), tail.begin(), tail.end());
}

// A DIB as icons store it: BITMAPINFOHEADER, palette, colour rows, mask rows.
struct Dib {
  uint32_t bits = 4;
  int32_t width = 0;
  int32_t height = 0;  // of the header: colour and mask rows together
  uint32_t colours_used = 0;
  std::vector<uint8_t> palette;  // blue, green, red, reserved per entry
  std::vector<uint8_t> colour;   // rows bottom first, padded to 4 bytes
  std::vector<uint8_t> mask;
  uint32_t header_size = 40;
  uint32_t compression = 0;
  std::vector<uint8_t> Bytes() const;
};

struct Entry {
  uint8_t width = 0, height = 0, colours = 0;
  uint16_t bits = 0;
  std::vector<uint8_t> data;
  int64_t size_field = -1;  // the entry's byte count; -1: the data's size
};

// Directory (type 1 icon, 2 cursor) and the images in order.
std::vector<uint8_t> Icon(const std::vector<Entry>& entries, uint16_t type = 1);

// A 4-bit image of width × height: pixel (x, y) (y = 0 the top row) has
// index index(x, y); the mask bit is set where masked(x, y).
template <typename Index, typename Masked>
Dib FourBit(int width, int height, Index index, Masked masked) {
  Dib d;
  d.width = width;
  d.height = 2 * height;
  const int colour_stride = (width * 4 + 31) / 32 * 4, mask_stride = (width + 31) / 32 * 4;
  for (int y = height - 1; y >= 0; --y) {
    std::vector<uint8_t> row(colour_stride), bits(mask_stride);
    for (int x = 0; x < width; ++x) {
      row[x / 2] |= static_cast<uint8_t>((index(x, y) & 15) << (x % 2 == 0 ? 4 : 0));
      if (masked(x, y)) bits[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    Append(d.colour, row);
    Append(d.mask, bits);
  }
  return d;
}

// Colour i of the test palettes: every entry distinct.
inline uint8_t PaletteByte(int i, int channel) { return static_cast<uint8_t>(i * 16 + channel * 5 + 3); }
inline std::vector<uint8_t> TestPalette(int entries) {
  std::vector<uint8_t> p;
  for (int i = 0; i < entries; ++i) {
    for (int c = 0; c < 3; ++c) p.push_back(PaletteByte(i, c));
    p.push_back(0);
  }
  return p;
}

// Colour channels of fully transparent pixels carry no picture: zeroed.
fbtest::Rgba Visible(fbtest::Rgba image);

// Our decode of an icon: every page as RGBA, and the status.
struct OurIcon {
  fbtest::Decoded decoded;
  std::vector<fbtest::Rgba> pages;
};
OurIcon DecodeIcon(const std::vector<uint8_t>& bytes, DCallback* callback = nullptr);

// Image index of a multi-image file decoded by ImageMagick, 8 bits per sample.
fbtest::Rgba ImageMagickFrame(const std::string& path, int index);

}  // namespace icotest
