// Test images for the comparison benchmark, made from a seeded generator so
// that every run and every machine times the same bytes, and the files the
// peers' own writers (or small writers here, for the formats whose layout is
// plain) make from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Pixels in file order: channels bytes per pixel (1 grey, 3 RGB, 4 RGBA),
// 8 bits each, rows top first with no padding.
struct Image {
  uint32_t width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;
};

// Smooth gradients with fine noise, like a photograph.
Image Photo(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed);
// Flat areas, sharp edges and text-like strokes, like a screenshot.
Image Screenshot(uint32_t width, uint32_t height, uint32_t seed);
// A bilevel page of text lines: one byte a pixel, 0 black, 1 white.
Image TextPage(uint32_t width, uint32_t height, uint32_t seed);
// The photo's colours reduced to 216 palette entries (a 6 x 6 x 6 cube):
// one index byte a pixel; the palette is the cube.
Image Palettised(const Image& rgb);

// libpng at its defaults. bits 8 or 16 (16 widens each sample v to
// v * 257 plus a seeded low byte); palette images take the cube.
std::vector<uint8_t> PngFile(const Image& image, uint32_t bits, bool interlaced, bool palette);
// giflib, 256-entry colour table (the cube, padded), LZW as giflib writes it.
std::vector<uint8_t> GifFile(const Image& indexed);
// Uncompressed 24-bit (top_down picks the origin) or run-length 32-bit TGA.
std::vector<uint8_t> TgaFile(const Image& image, bool run_length, bool top_down);
// Binary PPM (3 channels) or PGM (1 channel).
std::vector<uint8_t> PnmFile(const Image& image);
// WBMP type 0 of a bilevel page.
std::vector<uint8_t> WbmpFile(const Image& page);
// Binary PBM (P4) of a bilevel page.
std::vector<uint8_t> PbmFile(const Image& page);
// 24-bit PCX: three planes, run-length coded.
std::vector<uint8_t> PcxFile(const Image& rgb);
// One PCX page behind a DCX page table.
std::vector<uint8_t> DcxFile(const Image& rgb);
// An icon holding one 32-bit bitmap image (BGRA rows bottom-up, then the
// AND mask); width and height at most 256.
std::vector<uint8_t> IcoFile(const Image& rgba);
// jbigkit's encoder at its defaults (one plane, sequential, black = 1).
std::vector<uint8_t> JbigFile(const Image& page);
// libjpeg-turbo at quality 90, 4:2:0.
std::vector<uint8_t> JpegFile(const Image& rgb);

}  // namespace bench
