/*
 * Converts bilevel and gray images between plain pixel arrays, PBM or PGM bytes and decoded pages,
 * and draws test images from a seed. The PBM reader and writer share one layout, rows padded to
 * whole bytes with the leftmost pixel in the top bit, so a written image parses back equal. A
 * raster that is cut short records a test failure and the parser returns what it has so far, so
 * callers still check the result. The drawn pages depend only on their size and seed.
 */
#include "tests/jbig/bilevel_fixture.h"

#include <cctype>

namespace bileveltest {
namespace {

// A number of a PNM header at pos, after whitespace and comments.
bool Number(const std::vector<uint8_t>& b, size_t* pos, uint32_t* out) {
  // Whitespace and comments can alternate, so the scan starts over after a comment and ends at the
  // first byte that is neither.
  for (;;) {
    while (*pos < b.size() && std::isspace(b[*pos])) ++*pos;
    if (*pos < b.size() && b[*pos] == '#') {
      while (*pos < b.size() && b[*pos] != '\n') ++*pos;
      continue;
    }
    break;
  }
  uint64_t v = 0;
  const size_t start = *pos;
  while (*pos < b.size() && std::isdigit(b[*pos]) && v < 0xFFFFFFFFu) v = v * 10 + (b[(*pos)++] - '0');
  *out = static_cast<uint32_t>(v);
  // False when no digit was found, which also covers reaching the end of the data.
  return *pos > start;
}

// Linear congruential generator modulo 2^32. The low eight bits are dropped because they repeat
// after short periods, which would show in the small remainders the callers take.
uint32_t Next(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

}  // namespace

std::vector<Bilevel> ParsePbmPages(const std::vector<uint8_t>& bytes) {
  std::vector<Bilevel> pages;
  size_t pos = 0;
  while (pos + 2 < bytes.size() && bytes[pos] == 'P' && bytes[pos + 1] == '4') {
    pos += 2;
    uint32_t w = 0, h = 0;
    if (!Number(bytes, &pos, &w) || !Number(bytes, &pos, &h)) break;
    // No more than one byte may be skipped: a raster byte such as 0x20 looks like whitespace but
    // belongs to the image.
    ++pos;  // one whitespace byte
    // A width of 203 takes (203 + 7) / 8 = 26 bytes, with 5 padding bits in the last one.
    const size_t row = (w + 7) / 8;
    if (pos + row * h > bytes.size()) {
      ADD_FAILURE() << "PBM data cut short";
      break;
    }
    Bilevel b;
    b.width = static_cast<int>(w);
    b.height = static_cast<int>(h);
    b.black.resize(static_cast<size_t>(w) * h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        b.black[static_cast<size_t>(y) * w + x] = (bytes[pos + y * row + x / 8] >> (7 - x % 8)) & 1;
    pos += row * h;
    pages.push_back(std::move(b));
  }
  return pages;
}

std::vector<uint8_t> PbmBytes(const Bilevel& image) {
  const std::string head = "P4\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  const size_t row = (image.width + 7) / 8;
  const size_t start = out.size();
  // The added bytes are zero, so the loop sets black pixels only and the padding bits stay 0.
  out.resize(start + row * image.height);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (image.At(x, y)) out[start + y * row + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  return out;
}

Gray ParsePgm(const std::vector<uint8_t>& bytes) {
  Gray g;
  size_t pos = 2;
  uint32_t w = 0, h = 0, maxval = 0;
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '5' || !Number(bytes, &pos, &w) ||
      !Number(bytes, &pos, &h) || !Number(bytes, &pos, &maxval) || maxval == 0) {
    ADD_FAILURE() << "not a P5 file";
    return g;
  }
  ++pos;
  // A maxval above 255 makes each sample two bytes, the high byte first, as PgmBytes writes them.
  const size_t sample = maxval > 255 ? 2 : 1;
  if (pos + sample * w * h > bytes.size()) {
    ADD_FAILURE() << "PGM data cut short";
    return g;
  }
  g.width = static_cast<int>(w);
  g.height = static_cast<int>(h);
  g.maxval = maxval;
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
    g.samples.push_back(sample == 2 ? (bytes[pos + 2 * i] << 8) | bytes[pos + 2 * i + 1] : bytes[pos + i]);
  return g;
}

std::vector<uint8_t> PgmBytes(const Gray& image) {
  const std::string head = "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) +
                           "\n" + std::to_string(image.maxval) + "\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  for (uint32_t s : image.samples) {
    if (image.maxval > 255) out.push_back(static_cast<uint8_t>(s >> 8));
    out.push_back(static_cast<uint8_t>(s));
  }
  return out;
}

Bilevel TextPage(int width, int height, uint32_t seed) {
  Bilevel b;
  b.width = width;
  b.height = height;
  b.black.assign(static_cast<size_t>(width) * height, 0);
  // Eight glyphs of 7 x 9 pixels drawn from the seed, each one component
  // as a letter is: a stem in column 3 and a stroke from it on every row.
  uint32_t state = seed;
  std::vector<std::vector<uint8_t>> glyphs(8, std::vector<uint8_t>(63));
  for (auto& g : glyphs)
    for (int gy = 0; gy < 9; ++gy) {
      // The stroke starts in columns 0 to 3 and ends in 3 to 6, so column 3 is set on every row
      // and holds the glyph together.
      const int from = static_cast<int>(Next(&state) % 4), to = 3 + static_cast<int>(Next(&state) % 4);
      for (int gx = from; gx <= to; ++gx) g[gy * 7 + gx] = 1;
    }
  // Cells are 9 x 13 pixels. The bounds keep glyphs off the last row: at height 77 the lines start
  // at rows 2, 15, 28, 41 and 54.
  for (int y = 2; y + 12 < height; y += 13)
    for (int x = 3; x + 8 < width; x += 9) {
      // The glyph is drawn before the test for a space, so a cell uses two random numbers either
      // way.
      const auto& g = glyphs[Next(&state) % glyphs.size()];
      if (Next(&state) % 7 == 0) continue;  // a space
      for (int gy = 0; gy < 9; ++gy)
        for (int gx = 0; gx < 7; ++gx)
          if (g[gy * 7 + gx]) b.black[static_cast<size_t>(y + gy) * width + x + gx] = 1;
    }
  for (int x = 0; x < width; ++x) b.black[static_cast<size_t>(height - 1) * width + x] = 1;
  return b;
}

Bilevel NoisePage(int width, int height, uint32_t seed) {
  Bilevel b;
  b.width = width;
  b.height = height;
  b.black.resize(static_cast<size_t>(width) * height);
  uint32_t state = seed;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Rows 8 to 15 repeat row 7: rows that typical prediction skips.
      const int source = y >= 8 && y < 16 ? 7 : y;
      // Row 7 is complete before row 8 reads it, and the copied rows use up no random numbers.
      b.black[static_cast<size_t>(y) * width + x] =
          source == y ? (Next(&state) % 3 == 0) : b.At(x, source);
    }
  return b;
}

Bilevel FromPage(const fbtest::Page& page) {
  Bilevel b;
  b.width = page.info.header.biWidth;
  b.height = page.info.header.biHeight;
  b.black.resize(static_cast<size_t>(b.width) * b.height);
  for (int y = 0; y < b.height; ++y) {
    const uint8_t* row = page.Row(y);
    for (int x = 0; x < b.width; ++x) {
      const int index = (row[x / 8] >> (7 - x % 8)) & 1;
      b.black[static_cast<size_t>(y) * b.width + x] = page.info.palette[index].red == 0;
    }
  }
  return b;
}

void ToPage(const Bilevel& image, fbtest::Page* page) {
  ASSERT_EQ(page->CreateFrame(image.width, image.height, 1), 0);
  // With black at index 0 the white pixels are the ones that need a set bit. Bits are never
  // cleared below, so the new frame has to start as zeros.
  const int black_index = page->info.palette[0].red == 0 ? 0 : 1;
  for (int y = 0; y < image.height; ++y) {
    uint8_t* row = page->Row(y);
    for (int x = 0; x < image.width; ++x)
      if ((image.At(x, y) != 0) == (black_index == 1)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  }
}

void Run(const std::string& command) {
  std::string out;
  // A failed ASSERT returns from this function only; the calling test goes on unless it checks for
  // the failure itself.
  ASSERT_EQ(fbtest::RunCommand(command + " 2>&1", &out), 0) << command << "\n" << out;
}

}  // namespace bileveltest
