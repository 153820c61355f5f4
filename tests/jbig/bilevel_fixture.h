// Helpers of the JBIG and JBIG2 tests: bilevel and gray images as plain
// pixel arrays, PBM/PGM bytes for the peer tools, and pages that look like
// text (a few glyphs repeated on lines) or like a scan (noise).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace bileveltest {

// One byte per pixel, 1 = black.
struct Bilevel {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> black;
  uint8_t At(int x, int y) const { return black[static_cast<size_t>(y) * width + x]; }
  bool operator==(const Bilevel& o) const {
    return width == o.width && height == o.height && black == o.black;
  }
};

// Every P4 image of a stream of concatenated PBM files.
std::vector<Bilevel> ParsePbmPages(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> PbmBytes(const Bilevel& image);

// A P5 file's samples as they are stored (maxval up to 65535).
struct Gray {
  int width = 0;
  int height = 0;
  uint32_t maxval = 0;
  std::vector<uint32_t> samples;
};
Gray ParsePgm(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> PgmBytes(const Gray& image);

// Lines of glyphs (a handful of small shapes repeated), with a frame line.
Bilevel TextPage(int width, int height, uint32_t seed);
// Random pixels (about one in three black), and blocks of equal rows.
Bilevel NoisePage(int width, int height, uint32_t seed);

// The bilevel page of a decoded record: black where the palette entry of
// the pixel's index is black.
Bilevel FromPage(const fbtest::Page& page);
// Fills a 1-bit frame from the image, index 0 black or white as the
// record's palette says.
void ToPage(const Bilevel& image, fbtest::Page* page);

// Runs a shell command; the test fails when it does not exit with 0.
void Run(const std::string& command);

}  // namespace bileveltest
