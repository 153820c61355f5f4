// Hostile inputs: each a few bytes, built here field by field, aimed at a
// kind of fault that has hit image decoders (runs and codes past the row or
// frame, sizes whose products overflow, palettes too long or too short,
// lengths near 2^31, tables that loop, decompression bombs). Each is read
// through the fuzz driver (every page, a progress callback), which also
// checks leaks and row locks, within a time limit, with the outcome its row
// names. Sanitizer builds run the same table.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "fuzz/fuzz_driver.h"
#include "hostapp/lib/formatbase_host.h"
#include "host/corelib_status.h"
#include "module/status_codes.h"
#include "platform/corelib30/test_hooks.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Building files ------------------------------------------------------------

void Be16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}
void Be32(Bytes* b, uint32_t v) {
  Be16(b, v >> 16);
  Be16(b, v & 0xFFFF);
}
void Le16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(Bytes* b, uint32_t v) {
  Le16(b, v & 0xFFFF);
  Le16(b, v >> 16);
}
void Add(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Deflate(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// PNG: signature, then chunks with their CRCs (a declared length may differ
// from the data given, for the length rows).
const Bytes kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
void PngChunk(Bytes* b, const char* type, const Bytes& data, uint32_t declared = 0xFFFFFFFFu) {
  Be32(b, declared != 0xFFFFFFFFu ? declared : static_cast<uint32_t>(data.size()));
  Bytes body = Text(type);
  Add(&body, data);
  Add(b, body);
  Be32(b, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}
Bytes Ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour) {
  Bytes d;
  Be32(&d, w);
  Be32(&d, h);
  Add(&d, Bytes{depth, colour, 0, 0, 0});
  return d;
}
Bytes Png(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour, const Bytes& plte,
          const Bytes& raw_rows) {
  Bytes b = kPngSignature;
  PngChunk(&b, "IHDR", Ihdr(w, h, depth, colour));
  if (!plte.empty()) PngChunk(&b, "PLTE", plte);
  PngChunk(&b, "IDAT", Deflate(raw_rows));
  PngChunk(&b, "IEND", {});
  return b;
}

// GIF: header, logical screen (width, height, no global table), one image
// descriptor at (left, top) of w x h, a local table of two entries, the LZW
// minimum code size and the given sub-blocks, trailer.
Bytes Gif(uint16_t screen_w, uint16_t screen_h, uint16_t left, uint16_t top, uint16_t w,
          uint16_t h, uint8_t min_code, const Bytes& lzw) {
  Bytes b = Text("GIF89a");
  Le16(&b, screen_w);
  Le16(&b, screen_h);
  Add(&b, Bytes{0x00, 0, 0});  // no global colour table
  b.push_back(0x2C);           // image descriptor
  Le16(&b, left);
  Le16(&b, top);
  Le16(&b, w);
  Le16(&b, h);
  b.push_back(0x80);  // local colour table of 2 entries
  Add(&b, Bytes{0, 0, 0, 255, 255, 255});
  b.push_back(min_code);
  for (size_t i = 0; i < lzw.size(); i += 255) {
    const size_t n = std::min<size_t>(255, lzw.size() - i);
    b.push_back(static_cast<uint8_t>(n));
    b.insert(b.end(), lzw.begin() + static_cast<long>(i), lzw.begin() + static_cast<long>(i + n));
  }
  Add(&b, Bytes{0x00, 0x3B});
  return b;
}

// PCX: the 128-byte header (manufacturer 10, version 5, RLE, 8 bits, one
// plane), the window 0..xmax, 0..ymax, bytes per line; then the data.
Bytes Pcx(uint16_t xmax, uint16_t ymax, uint16_t bytes_per_line, const Bytes& data) {
  Bytes b = {0x0A, 5, 1, 8};
  Le16(&b, 0);
  Le16(&b, 0);
  Le16(&b, xmax);
  Le16(&b, ymax);
  Le16(&b, 72);
  Le16(&b, 72);
  b.resize(65, 0);  // 16-colour palette, reserved byte
  b.push_back(1);   // planes
  Le16(&b, bytes_per_line);
  Le16(&b, 1);  // palette information
  b.resize(128, 0);
  Add(&b, data);
  return b;
}

// DCX: magic 987654321 and a table of offsets, ended by 0.
Bytes Dcx(const std::vector<uint32_t>& offsets, const Bytes& after) {
  Bytes b;
  Le32(&b, 987654321u);
  for (uint32_t o : offsets) Le32(&b, o);
  Add(&b, after);
  return b;
}

// TGA: the 18-byte header (no id, colour map type, image type, map of
// `map_length` entries of `map_bits`), size, depth, descriptor 0x20 (top
// down), then the data.
Bytes Tga(uint8_t map_type, uint8_t image_type, uint16_t map_length, uint8_t map_bits, uint16_t w,
          uint16_t h, uint8_t depth, const Bytes& data) {
  Bytes b = {0, map_type, image_type};
  Le16(&b, 0);
  Le16(&b, map_length);
  b.push_back(map_bits);
  Le32(&b, 0);  // origin
  Le16(&b, w);
  Le16(&b, h);
  b.push_back(depth);
  b.push_back(0x20);
  Add(&b, data);
  return b;
}

// JPEG: SOI, a baseline SOF0 of the size given (one component sampled
// h x v), and what follows.
Bytes Jpeg(uint16_t w, uint16_t h, uint8_t sampling, const Bytes& rest) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xC0};
  Be16(&b, 11);
  b.push_back(8);
  Be16(&b, h);
  Be16(&b, w);
  Add(&b, Bytes{1, 1, sampling, 0});
  Add(&b, rest);
  return b;
}

// JNG: signature and a JHDR of the size given (colour 8 bits, no alpha).
Bytes Jng(uint32_t w, uint32_t h) {
  Bytes b = {0x8B, 'J', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes jhdr;
  Be32(&jhdr, w);
  Be32(&jhdr, h);
  Add(&jhdr, Bytes{10, 8, 8, 0, 0, 0, 0, 0});
  PngChunk(&b, "JHDR", jhdr);
  PngChunk(&b, "IEND", {});
  return b;
}

// JBIG: the 20-byte header of one plane, the size given, 128-row stripes.
Bytes Jbig(uint32_t w, uint32_t h) {
  Bytes b = {0, 0, 1, 0};
  Be32(&b, w);
  Be32(&b, h);
  Be32(&b, 128);
  Add(&b, Bytes{0, 0, 0x03, 0x08});
  Add(&b, Bytes{0xFF, 0x02});  // an SDNORM marker: a stripe without data
  return b;
}

// JBIG2: file header (sequential, one page), then a page information
// segment of the size given.
Bytes Jbig2Page(uint32_t w, uint32_t h) {
  Bytes b = {0x97, 'J', 'B', '2', 0x0D, 0x0A, 0x1A, 0x0A, 0x01};
  Be32(&b, 1);  // pages
  Be32(&b, 0);  // segment 0
  Add(&b, Bytes{48, 0});  // page information, no referred segments
  b.push_back(1);          // page 1
  Be32(&b, 19);
  Be32(&b, w);
  Be32(&b, h);
  Be32(&b, 0);
  Be32(&b, 0);
  b.push_back(0);
  Be16(&b, 0);
  return b;
}

Bytes Repeat(size_t n, uint8_t v) { return Bytes(n, v); }

// ICO: the directory of one image (its size bytes, bit count, the image's
// byte count and offset), then the image. Bih is a DIB header of the width,
// height (colour and mask rows together) and bit count given.
Bytes Ico(uint8_t w, uint8_t h, uint16_t bits, uint32_t bytes, uint32_t offset, const Bytes& image) {
  Bytes b;
  Le16(&b, 0);
  Le16(&b, 1);
  Le16(&b, 1);
  Add(&b, Bytes{w, h, 0, 0});
  Le16(&b, 1);
  Le16(&b, bits);
  Le32(&b, bytes);
  Le32(&b, offset);
  Add(&b, image);
  return b;
}
constexpr uint32_t kIcoImage = 22;  // the offset of the image after a one-entry directory
Bytes Bih(uint32_t w, uint32_t h, uint16_t bits) {
  Bytes b;
  Le32(&b, 40);
  Le32(&b, w);
  Le32(&b, h);
  Le16(&b, 1);
  Le16(&b, bits);
  b.resize(40, 0);  // no compression, sizes and colour counts 0
  return b;
}

// JPEG 2000 codestream: SOC, a SIZ of the image and tile grid given with
// `components` components sampled xr x yr, COD, QCD, then the first tile
// with every packet empty (a zero byte each: six resolutions, one layer),
// and EOC. With a sound SIZ it decodes to a flat gray image.
struct Siz {
  uint32_t width, height, x0, y0, tile_w, tile_h, tile_x0, tile_y0;
  uint16_t components;
  uint8_t xr, yr;
};
Bytes J2k(const Siz& z) {
  Bytes b = {0xFF, 0x4F, 0xFF, 0x51};
  Be16(&b, static_cast<uint32_t>(38 + 3 * z.components));
  Be16(&b, 0);  // capabilities
  for (uint32_t v : {z.width, z.height, z.x0, z.y0, z.tile_w, z.tile_h, z.tile_x0, z.tile_y0})
    Be32(&b, v);
  Be16(&b, z.components);
  for (uint16_t i = 0; i < z.components; ++i) Add(&b, Bytes{7, z.xr, z.yr});  // 8-bit samples
  // COD: LRCP, one layer, no transform, 5 levels, 64 x 64 code blocks, 5-3 wavelet.
  Add(&b, Bytes{0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 5, 4, 4, 0, 1});
  // QCD: no quantisation, guard bits 2, exponents for 16 sub-bands.
  Add(&b, Bytes{0xFF, 0x5C, 0, 19, 0x40});
  Add(&b, Repeat(16, 0x40));
  const uint32_t packets = 6u * z.components;
  Add(&b, Bytes{0xFF, 0x90, 0, 10, 0, 0});  // SOT of tile 0
  Be32(&b, 14 + packets);                   // the tile part's length from SOT
  Add(&b, Bytes{0, 1, 0xFF, 0x93});         // part 0 of 1, SOD
  Add(&b, Repeat(packets, 0));
  Add(&b, Bytes{0xFF, 0xD9});
  return b;
}

// ---- The table -----------------------------------------------------------------

enum class Expect {
  kRefused,          // an error status
  kRefusedOrWarned,  // an error, a warning, or no page at all
  kSafe,             // any status: only no fault and in time
  kReads,            // every page reads without an error or a warning (the builder's own check)
};

struct Case {
  const char* name;
  uint32_t index;  // registry index
  Bytes file;
  Expect expect;
};

constexpr uint32_t kPng = 0, kGif = 1, kIco = 2, kPbm = 3, kPgm = 4, kPpm = 5, kJbig = 6, kJbig2 = 7,
                   kJpeg2000 = 8, kJpeg = 9, kWbmp = 10, kJng = 11, kPcx = 12, kDcx = 13, kTga = 14;

std::vector<Case> Cases() {
  std::vector<Case> c;
  // PNG.
  c.push_back({"png_zero_width", kPng, Png(0, 4, 8, 0, {}, Bytes(5, 0)), Expect::kRefused});
  c.push_back({"png_size_overflows", kPng, Png(0x7FFFFFFF, 0x7FFFFFFF, 16, 6, {}, Bytes(9, 0)),
               Expect::kRefused});
  {
    Bytes b = kPngSignature;
    PngChunk(&b, "IHDR", Ihdr(4, 4, 8, 0));
    PngChunk(&b, "tEXt", Text("a"), 0x7FFFFFF0u);  // a length near 2^31, 1 byte given
    c.push_back({"png_chunk_length_near_2g", kPng, b, Expect::kRefusedOrWarned});
  }
  // 16 MiB of zero rows for a 1 x 1 image: the rest must not be inflated.
  c.push_back({"png_deflate_bomb", kPng, Png(1, 1, 8, 0, {}, Repeat(16u << 20, 0)), Expect::kSafe});
  // Entries past 256 are dropped: only memory safety is at stake.
  c.push_back({"png_palette_of_300", kPng, Png(2, 1, 8, 3, Repeat(900, 7), Bytes{0, 1, 2}),
               Expect::kSafe});
  c.push_back({"png_index_past_palette", kPng, Png(4, 1, 8, 3, Repeat(6, 9), Bytes{0, 200, 255, 1, 7}),
               Expect::kSafe});
  // GIF.
  c.push_back({"gif_min_code_size_0", kGif, Gif(4, 4, 0, 0, 4, 4, 0, Repeat(20, 0x55)), Expect::kSafe});
  c.push_back({"gif_min_code_size_12", kGif, Gif(4, 4, 0, 0, 4, 4, 12, Repeat(20, 0x55)),
               Expect::kRefusedOrWarned});
  c.push_back({"gif_image_outside_screen", kGif, Gif(4, 4, 60000, 60000, 4, 4, 2, Repeat(20, 0x55)),
               Expect::kSafe});
  c.push_back({"gif_codes_past_frame", kGif, Gif(2, 2, 0, 0, 2, 2, 2, Repeat(3000, 0x44)), Expect::kSafe});
  c.push_back({"gif_zero_sizes", kGif, Gif(0, 0, 0, 0, 0, 0, 2, Bytes{0x44, 0x01}), Expect::kSafe});
  c.push_back({"gif_huge_image", kGif, Gif(65535, 65535, 0, 0, 65535, 65535, 8, Repeat(100, 0)),
               Expect::kRefusedOrWarned});
  // PBM, PGM, PPM.
  c.push_back({"pgm_maxval_0", kPgm, Text("P5 2 2 0\n\x01\x02\x03\x04"), Expect::kRefused});
  c.push_back({"pgm_maxval_70000", kPgm, Text("P5 2 2 70000\n12345678"), Expect::kRefused});
  c.push_back({"ppm_size_overflows", kPpm, Text("P6 4294967295 4294967295 255\n\x01"), Expect::kRefused});
  c.push_back({"ppm_digits_without_end", kPpm, Text("P6 " + std::string(5000, '9')), Expect::kRefused});
  c.push_back({"pbm_pixels_cut", kPbm, Text("P4 64 64\n\xFF\x00"), Expect::kRefusedOrWarned});
  // WBMP: type 0, fixed header 0, then the width as a multi-byte integer.
  {
    Bytes b = {0, 0};
    Add(&b, Repeat(40, 0x81));
    Add(&b, Bytes{0x01, 0x01, 0xFF});
    c.push_back({"wbmp_integer_of_many_groups", kWbmp, b, Expect::kRefused});
  }
  c.push_back({"wbmp_zero_size", kWbmp, Bytes{0, 0, 0, 0}, Expect::kRefusedOrWarned});
  // PCX.
  c.push_back({"pcx_bytes_per_line_below_width", kPcx, Pcx(99, 1, 10, Repeat(300, 0xC1)), Expect::kSafe});
  c.push_back({"pcx_bytes_per_line_above_width", kPcx, Pcx(3, 1, 60000, Repeat(300, 0x07)), Expect::kSafe});
  c.push_back({"pcx_run_past_frame", kPcx, Pcx(3, 0, 4, Bytes{0xFF, 0x11, 0xFF, 0x22}), Expect::kSafe});
  c.push_back({"pcx_huge_window", kPcx, Pcx(65535, 65535, 65535, Repeat(64, 0)), Expect::kRefusedOrWarned});
  // DCX: the table's first page at the table itself, past the end, and a
  // table filling the file without its closing 0.
  c.push_back({"dcx_page_at_table", kDcx, Dcx({0, 0}, {}), Expect::kRefusedOrWarned});
  c.push_back({"dcx_page_past_end", kDcx, Dcx({0x7FFFFFF0u, 0}, {}), Expect::kRefusedOrWarned});
  c.push_back({"dcx_table_never_ends", kDcx, Dcx(std::vector<uint32_t>(1100, 8), {}),
               Expect::kRefusedOrWarned});
  // TGA.
  c.push_back({"tga_rle_past_frame", kTga, Tga(0, 10, 0, 0, 2, 2, 24, Bytes{0xFF, 1, 2, 3, 0xFF, 4, 5, 6}),
               Expect::kSafe});
  c.push_back({"tga_index_past_map", kTga, Tga(1, 1, 2, 24, 2, 2, 8, Bytes{1, 2, 3, 4, 5, 6, 200, 255, 0, 1}),
               Expect::kSafe});
  c.push_back({"tga_huge", kTga, Tga(0, 2, 0, 0, 65535, 65535, 32, Repeat(64, 0)), Expect::kRefusedOrWarned});
  // JPEG.
  c.push_back({"jpeg_zero_sampling", kJpeg, Jpeg(8, 8, 0x00, Bytes{0xFF, 0xD9}), Expect::kRefused});
  c.push_back({"jpeg_huge", kJpeg, Jpeg(65500, 65500, 0x11, Bytes{0xFF, 0xD9}), Expect::kRefused});
  c.push_back({"jpeg_zero_height", kJpeg, Jpeg(8, 0, 0x11, Bytes{0xFF, 0xD9}), Expect::kRefused});
  // JNG.
  c.push_back({"jng_zero_width", kJng, Jng(0, 8), Expect::kRefused});
  c.push_back({"jng_huge", kJng, Jng(0x7FFFFFFF, 0x7FFFFFFF), Expect::kRefused});
  // ICO. The bitmap header, not the directory, gives the page's size: a
  // directory of 1 x 1 over a 4 x 4 bitmap reads as 4 x 4.
  {
    Bytes image = Bih(4, 8, 32);
    Add(&image, Repeat(4 * 4 * 4 + 4 * 4, 0x80));  // colour rows, mask rows
    c.push_back({"ico_directory_smaller_than_bitmap", kIco,
                 Ico(1, 1, 32, static_cast<uint32_t>(image.size()), kIcoImage, image), Expect::kSafe});
  }
  {
    Bytes image = Bih(4, 8, 32);
    Add(&image, Repeat(4 * 4 * 4 + 4 * 4, 0x80));
    c.push_back({"ico_sound", kIco, Ico(4, 4, 32, static_cast<uint32_t>(image.size()), kIcoImage, image),
                 Expect::kReads});
  }
  c.push_back({"ico_bitmap_rows_past_file", kIco, Ico(16, 16, 24, 0, kIcoImage, Bih(4000, 8000, 24)),
               Expect::kRefused});
  c.push_back({"ico_bitmap_size_overflows", kIco,
               Ico(0, 0, 32, 0, kIcoImage, Bih(0x7FFFFFFF, 0x7FFFFFFE, 32)), Expect::kRefused});
  c.push_back({"ico_bitmap_zero_height", kIco, Ico(16, 16, 8, 0, kIcoImage, Bih(16, 1, 8)),
               Expect::kRefused});
  c.push_back({"ico_image_past_end", kIco, Ico(16, 16, 8, 40, 0xFFFFFFF0u, {}), Expect::kRefusedOrWarned});
  {
    Bytes b;  // a directory of 65535 images, one given
    Le16(&b, 0);
    Le16(&b, 1);
    Le16(&b, 0xFFFF);
    Add(&b, Repeat(16, 0));
    c.push_back({"ico_directory_cut", kIco, b, Expect::kRefused});
  }
  {
    // A PNG image cut inside its IDAT (the entry claims the whole file).
    Bytes png = Png(256, 256, 8, 6, {}, Repeat(257 * 1024, 0x33));
    png.resize(png.size() / 2);
    c.push_back({"ico_png_cut", kIco, Ico(0, 0, 32, 1u << 20, kIcoImage, png), Expect::kRefusedOrWarned});
    c.push_back({"ico_png_size_overflows", kIco,
                 Ico(0, 0, 32, 0, kIcoImage, Png(0x7FFFFFFF, 0x7FFFFFFF, 8, 6, {}, Bytes(5, 0))),
                 Expect::kRefused});
  }
  // JPEG 2000: the builder's sound file, then components sampled every 0 samples, a SIZ of 2^32 - 1
  // square, no components, tiles of 0 and a tile grid that starts past the
  // image.
  c.push_back({"j2k_sound", kJpeg2000, J2k({8, 8, 0, 0, 8, 8, 0, 0, 3, 1, 1}), Expect::kReads});
  c.push_back({"j2k_zero_sampling", kJpeg2000, J2k({8, 8, 0, 0, 8, 8, 0, 0, 1, 0, 0}), Expect::kRefused});
  c.push_back({"j2k_huge_siz", kJpeg2000,
               J2k({0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 3, 1, 1}),
               Expect::kRefused});
  c.push_back({"j2k_no_components", kJpeg2000, J2k({8, 8, 0, 0, 8, 8, 0, 0, 0, 1, 1}), Expect::kRefused});
  c.push_back({"j2k_zero_tiles", kJpeg2000, J2k({8, 8, 0, 0, 0, 0, 0, 0, 1, 1, 1}), Expect::kRefused});
  c.push_back({"j2k_tiles_past_image", kJpeg2000, J2k({64, 64, 32, 32, 16, 16, 48, 48, 1, 1, 1}),
               Expect::kRefused});
  c.push_back({"j2k_origin_past_size", kJpeg2000, J2k({16, 16, 100, 100, 16, 16, 0, 0, 1, 1, 1}),
               Expect::kRefused});
  c.push_back({"j2k_many_tiny_tiles", kJpeg2000, J2k({20000, 20000, 0, 0, 1, 1, 0, 0, 1, 1, 1}),
               Expect::kRefused});
  // JBIG and JBIG2.
  c.push_back({"jbig_huge", kJbig, Jbig(0xFFFFFFFFu, 0xFFFFFFFFu), Expect::kRefused});
  c.push_back({"jbig_zero_size", kJbig, Jbig(0, 0), Expect::kRefused});
  c.push_back({"jbig2_huge_page", kJbig2, Jbig2Page(0xFFFFFFFFu, 0xFFFFFFFEu), Expect::kRefusedOrWarned});
  {
    Bytes b = Jbig2Page(64, 64);
    b.resize(b.size() - 5);  // the page information cut inside its data
    c.push_back({"jbig2_segment_cut", kJbig2, b, Expect::kRefusedOrWarned});
  }
  return c;
}

bool IsWarning(int32_t st) { return (static_cast<uint32_t>(st) >> 24) == 0x42; }
bool Readable(const FormatRegistration& r) {
  return r.open != nullptr && (r.read_page != nullptr || r.read_all_pages != nullptr);
}

constexpr auto kTimeLimit = std::chrono::seconds(2);

class Hostile : public ::testing::TestWithParam<Case> {};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

TEST_P(Hostile, GivesItsOutcomeInTime) {
  const Case& c = GetParam();
  const FormatRegistration& format = *fbfuzz::FormatAt(c.index);
  if (!Readable(format)) GTEST_SKIP() << "format " << c.index << " has no reader in this tree";
  fbfuzz::Options o;
  o.flags = fbfuzz::kAllPages | fbfuzz::kCallback;
  const auto start = std::chrono::steady_clock::now();
  const fbfuzz::Outcome out = fbfuzz::Run(format, c.file.data(), c.file.size(), o);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.fault, "");
  EXPECT_LT(took, kTimeLimit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms";
  switch (c.expect) {
    case Expect::kRefused:
      EXPECT_LT(out.status, 0) << std::hex << out.status;
      break;
    case Expect::kRefusedOrWarned:
      EXPECT_TRUE(out.status < 0 || IsWarning(out.status) || out.pages_read == 0)
          << std::hex << out.status;
      break;
    case Expect::kSafe:
      break;
    case Expect::kReads:
      EXPECT_TRUE(out.status >= 0 && !IsWarning(out.status)) << std::hex << out.status;
      EXPECT_EQ(out.pages_read, out.page_count);
      EXPECT_NE(out.pages_read, 0u);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Hostile, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// A stream that cannot be read is not a file of an unknown format: opening
// it gives the stream's error, whether every read fails or reads fail past
// the first bytes (a file that shrank after it was opened).
TEST(UnreadableStream, OpeningGivesTheStreamsError) {
  const char* path = std::getenv("FORMATBASE_MODULE");
  ASSERT_NE(path, nullptr);
  std::string why;
  std::unique_ptr<fbhost::Module> module = fbhost::Module::Load(path, &why);
  ASSERT_TRUE(module) << why;
  const Bytes png = Png(2, 2, 8, 0, {}, Bytes(6, 0));
  for (int64_t limit : {0, 4}) {
    std::unique_ptr<corelib_test::FailingStream> stream(new corelib_test::FailingStream(limit, -1));
    ASSERT_GE(stream->Assign(png.data(), png.size()), 0);
    fbhost::Error error;
    EXPECT_FALSE(fbhost::Document::Open(*module, std::move(stream), "x.png", {}, &error));
    EXPECT_EQ(static_cast<uint32_t>(error.status), static_cast<uint32_t>(corelib::kIoError))
        << "reads fail after " << limit << ": " << error.message;
  }
  // A file that is merely of no known format still says so.
  std::unique_ptr<DSizedMemoryBlock> plain(new DSizedMemoryBlock());
  ASSERT_GE(plain->Assign("????????", 8), 0);
  fbhost::Error error;
  EXPECT_FALSE(fbhost::Document::Open(*module, std::move(plain), "x.bin", {}, &error));
  EXPECT_EQ(error.status, status::kNotThisFormat);
}

}  // namespace
