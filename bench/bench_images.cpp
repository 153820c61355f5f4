/*
 * Draws synthetic pictures into Image buffers and turns such buffers into complete image files
 * held in memory. The generators take their random choices from an Rng built on the caller's seed.
 * Where libpng, giflib or the JBIG encoder does the writing, it gets an append callback with the
 * output vector as context; the plain formats push header and rows straight into that vector.
 * Palette output rests on one agreement: Palettised numbers colours in the order in which PngFile
 * and GifFile fill their colour tables. The bilevel writers share PackedRows, which settles bit
 * order and polarity.
 */
#include "bench/bench_images.h"

#include <gif_lib.h>
extern "C" {
#include <jbig.h>
}
#include <png.h>
// jpeglib needs size_t and FILE first.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace bench {

namespace {
// 32-bit draws, so that arithmetic on them stays in uint32_t.
struct Rng {
  explicit Rng(uint32_t seed) : engine(seed) {}
  uint32_t operator()() { return static_cast<uint32_t>(engine()); }
  // Photo hands the engine itself to a standard distribution, which needs the min and max that Rng
  // does not offer.
  std::mt19937 engine;
};
}  // namespace

Image Photo(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
  Image im{width, height, channels, std::vector<uint8_t>(size_t{width} * height * channels)};
  Rng rng(seed);
  std::uniform_real_distribution<double> phase(0, 6.28);
  // Three phases for each channel, so that channels differ in pattern; four rows allow at most
  // four channels.
  double p[4][3];
  for (auto& c : p)
    for (double& v : c) v = phase(rng.engine);
  uint8_t* out = im.pixels.data();
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < channels; ++c) {
        const double fx = x / 180.0, fy = y / 230.0;
        double v = 128 + 60 * std::sin(fx + p[c][0]) * std::cos(fy + p[c][1]) +
                   40 * std::sin((fx + fy) * 2.3 + p[c][2]);
        // The remainder is made signed before 4 is taken off, since an unsigned 0 - 4 would wrap.
        // The waves stay within 28 to 228, so v with noise lies within 24 to 232.
        v += static_cast<int>(rng() % 9) - 4;  // sensor noise
        *out++ = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
  return im;
}

Image Screenshot(uint32_t width, uint32_t height, uint32_t seed) {
  Image im{width, height, 3, std::vector<uint8_t>(size_t{width} * height * 3, 0xF0)};
  Rng rng(seed);
  auto fill = [&](uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t rgb) {
    // Clips at the right and bottom edges, so callers may place windows and strokes partly outside
    // the image. Coordinates are unsigned, so no clipping is needed at the left and top.
    for (uint32_t y = y0; y < std::min(height, y0 + h); ++y)
      for (uint32_t x = x0; x < std::min(width, x0 + w); ++x) {
        uint8_t* px = &im.pixels[(size_t{y} * width + x) * 3];
        px[0] = static_cast<uint8_t>(rgb >> 16), px[1] = static_cast<uint8_t>(rgb >> 8),
        px[2] = static_cast<uint8_t>(rgb);
      }
  };
  // Windows with title bars, then lines of "text": short dark strokes.
  for (int w = 0; w < 40; ++w) {
    const uint32_t x = rng() % width, y = rng() % height, ww = 200 + rng() % 600, hh = 150 + rng() % 500;
    // At most 0x20201F is taken off, which leaves red at 0xDF or more. The title bar's mask below
    // holds red and green to 0x7F instead.
    fill(x, y, ww, hh, 0xFFFFFF - (rng() % 0x202020));
    fill(x, y, ww, 24, rng() & 0x7F7FFF);
    // Text starts 10 rows under the 24-row title bar. A stroke covers at most 13 rows from line
    // (offset 2, height 11), so this condition keeps it inside the window; a window 150 high gets
    // six lines.
    for (uint32_t line = y + 34; line + 12 < y + hh; line += 18)
      for (uint32_t cx = x + 8; cx + 8 < x + ww;) {
        const uint32_t word = 3 + rng() % 8;
        // The right edge is tested only between words, so a last word may run past its window;
        // fill cuts it at the image edge.
        for (uint32_t k = 0; k < word; ++k, cx += 7) {
          fill(cx, line + rng() % 3, 1 + rng() % 2, 8 + rng() % 4, 0x202020);
          if (rng() % 2) fill(cx + 2, line + 6, 3, 1, 0x202020);
        }
        cx += 6;
      }
  }
  return im;
}

// The 300-pixel margins are subtracted in unsigned arithmetic, so width and height must be at
// least 300. The first text line needs a height of 701 or more.
Image TextPage(uint32_t width, uint32_t height, uint32_t seed) {
  Image im{width, height, 1, std::vector<uint8_t>(size_t{width} * height, 1)};
  Rng rng(seed);
  // 600 dpi: 12-point text is about 100 pixels a line, glyphs 40 to 60 wide.
  for (uint32_t line = 300; line + 100 < height - 300; line += 100)
    for (uint32_t x = 300; x + 60 < width - 300;) {
      const uint32_t glyph = 30 + rng() % 30;
      if (rng() % 7 == 0) {
        x += glyph;  // a space
        continue;
      }
      for (int s = 0; s < 3; ++s) {
        // A stroke starts in the line's top 30 rows and is at most 59 long, so a vertical one ends
        // by row offset 87, clear of the next line. A horizontal one may cross into the next
        // glyph.
        const uint32_t sx = x + rng() % glyph, sy = line + rng() % 30;
        const bool vertical = rng() % 2;
        const uint32_t len = 20 + rng() % 40;
        for (uint32_t k = 0; k < len; ++k)
          for (uint32_t t = 0; t < 6; ++t) {
            const uint32_t px = vertical ? sx + t : sx + k, py = vertical ? sy + k : sy + t;
            if (px < width && py < height) im.pixels[size_t{py} * width + px] = 0;
          }
      }
      x += glyph + 8;
    }
  return im;
}

Image Palettised(const Image& rgb) {
  Image im{rgb.width, rgb.height, 1, std::vector<uint8_t>(size_t{rgb.width} * rgb.height)};
  for (size_t i = 0; i < im.pixels.size(); ++i) {
    const uint8_t* p = &rgb.pixels[i * 3];
    // Dividing by 43 gives levels 0 to 5, so the index never exceeds 215. For example (200, 100,
    // 50) gives levels 4, 2, 1 and index 144 + 12 + 1 = 157, whose cube colour is (204, 102, 51).
    im.pixels[i] = static_cast<uint8_t>((p[0] / 43) * 36 + (p[1] / 43) * 6 + p[2] / 43);
  }
  return im;
}

namespace {

uint8_t CubeLevel(int i) { return static_cast<uint8_t>(i * 51); }

void PngAppend(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// libpng replaces a null flush function with its stdio one, which would treat the vector as a
// FILE, so an empty function is passed.
void PngNoFlush(png_structp) {}

}  // namespace

std::vector<uint8_t> PngFile(const Image& im, uint32_t bits, bool interlaced, bool palette) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, so a failure in the calls below yields an empty
  // vector.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, PngAppend, PngNoFlush);
  const int type = palette ? PNG_COLOR_TYPE_PALETTE
                   : im.channels == 1 ? PNG_COLOR_TYPE_GRAY
                   : im.channels == 3 ? PNG_COLOR_TYPE_RGB
                                      : PNG_COLOR_TYPE_RGBA;
  png_set_IHDR(png, info, im.width, im.height, static_cast<int>(bits), type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color cube[216];
  for (int i = 0; i < 216; ++i)
    cube[i] = {CubeLevel(i / 36), CubeLevel(i / 6 % 6), CubeLevel(i % 6)};
  // The palette must be set before png_write_info, which writes the chunks that come ahead of the
  // image data.
  if (palette) png_set_PLTE(png, info, cube, 216);
  png_write_info(png, info);
  const size_t row_samples = size_t{im.width} * im.channels;
  std::vector<uint8_t> wide(row_samples * 2);
  Rng rng(3);
  std::vector<std::vector<uint8_t>> rows;
  std::vector<png_bytep> pointers;
  for (uint32_t y = 0; y < im.height; ++y) {
    const uint8_t* src = &im.pixels[y * row_samples];
    if (bits == 16) {
      // PNG stores 16-bit samples high byte first, so sample 0x80 becomes something from 0x8000 to
      // 0x80FF. The fixed seed makes repeated calls agree.
      for (size_t i = 0; i < row_samples; ++i) wide[2 * i] = src[i], wide[2 * i + 1] = static_cast<uint8_t>(rng());
      rows.emplace_back(wide);
    } else {
      rows.emplace_back(src, src + row_samples);
    }
  }
  // png_write_image wants pointers to all rows at once, because with Adam7 it goes over the image
  // in seven passes.
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

namespace {
int GifAppend(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  // giflib takes a count other than n as a failed write.
  return n;
}
}  // namespace

std::vector<uint8_t> GifFile(const Image& im) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, GifAppend, &error);
  if (gif == nullptr) return {};
  GifColorType colours[256] = {};
  for (int i = 0; i < 216; ++i) colours[i] = {CubeLevel(i / 36), CubeLevel(i / 6 % 6), CubeLevel(i % 6)};
  // giflib makes maps only in power-of-two sizes, so 40 black entries follow the 216 colours. The
  // screen descriptor keeps its own copy, which is why map is freed here.
  ColorMapObject* map = GifMakeMapObject(256, colours);
  bool ok = EGifPutScreenDesc(gif, static_cast<int>(im.width), static_cast<int>(im.height), 8, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, static_cast<int>(im.width), static_cast<int>(im.height), false, nullptr) == GIF_OK;
  for (uint32_t y = 0; ok && y < im.height; ++y)
    ok = EGifPutLine(gif, const_cast<GifPixelType*>(&im.pixels[size_t{y} * im.width]),
                     static_cast<int>(im.width)) == GIF_OK;
  GifFreeMapObject(map);
  // Closing writes the trailer through GifAppend, so out is not a complete file until this has
  // run.
  EGifCloseFile(gif, &error);
  return ok ? out : std::vector<uint8_t>{};
}

std::vector<uint8_t> TgaFile(const Image& im, bool run_length, bool top_down) {
  const uint32_t bpp = run_length ? 4 : 3;
  std::vector<uint8_t> out(18, 0);
  out[2] = run_length ? 10 : 2;
  out[12] = static_cast<uint8_t>(im.width), out[13] = static_cast<uint8_t>(im.width >> 8);
  out[14] = static_cast<uint8_t>(im.height), out[15] = static_cast<uint8_t>(im.height >> 8);
  out[16] = static_cast<uint8_t>(bpp * 8);
  // 0x20 declares the top row first and must agree with the row order chosen in the loop; the low
  // bits give the number of alpha bits.
  out[17] = static_cast<uint8_t>((top_down ? 0x20 : 0) | (bpp == 4 ? 8 : 0));
  for (uint32_t r = 0; r < im.height; ++r) {
    const uint32_t y = top_down ? r : im.height - 1 - r;
    // File pixels are blue, green, red (, alpha).
    std::vector<uint8_t> row(size_t{im.width} * bpp);
    for (uint32_t x = 0; x < im.width; ++x) {
      const uint8_t* p = &im.pixels[(size_t{y} * im.width + x) * im.channels];
      uint8_t* q = &row[size_t{x} * bpp];
      q[0] = p[2], q[1] = p[1], q[2] = p[0];
      if (bpp == 4) q[3] = im.channels == 4 ? p[3] : 255;
    }
    if (!run_length) {
      out.insert(out.end(), row.begin(), row.end());
      continue;
    }
    for (uint32_t x = 0; x < im.width;) {
      // Looks for a run first: up to 128 equal pixels, stored as a byte with the top bit set and n
      // - 1 below it, then one pixel. Packets never cross a row.
      uint32_t n = 1;
      while (x + n < im.width && n < 128 && !std::memcmp(&row[x * 4], &row[(x + n) * 4], 4)) ++n;
      if (n > 1) {
        out.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
        out.insert(out.end(), &row[x * 4], &row[x * 4] + 4);
      } else {
        // A literal packet grows until the next two pixels are equal, leaving those to a run.
        // Pixels A A A B C C become 0x82 A, 0x00 B, 0x81 C.
        while (x + n < im.width && n < 128 &&
               (x + n + 1 >= im.width || std::memcmp(&row[(x + n) * 4], &row[(x + n + 1) * 4], 4)))
          ++n;
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), &row[x * 4], &row[(x + n) * 4]);
      }
      x += n;
    }
  }
  return out;
}

std::vector<uint8_t> PnmFile(const Image& im) {
  const std::string head = std::string(im.channels == 3 ? "P6" : "P5") + "\n" + std::to_string(im.width) +
                           " " + std::to_string(im.height) + "\n255\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), im.pixels.begin(), im.pixels.end());
  return out;
}

namespace {
// Writes v in groups of seven bits, highest first, with the top bit set on all but the last byte:
// 2048 becomes 0x90 0x00. The do loop gives zero its single byte, and five groups hold 32 bits.
void PutMultiByte(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t bytes[5];
  int n = 0;
  do bytes[n++] = static_cast<uint8_t>(v & 0x7F), v >>= 7;
  while (v != 0);
  while (n-- > 0) out->push_back(static_cast<uint8_t>(bytes[n] | (n > 0 ? 0x80 : 0)));
}

// A bilevel page's rows packed eight pixels a byte, most significant bit
// first, each row starting on a byte; bit 1 is black or white as the format
// has it (text pages hold 0 for black).
std::vector<uint8_t> PackedRows(const Image& page, bool one_is_black) {
  const size_t row_bytes = (page.width + 7) / 8;
  // Starting from zero leaves the unused low bits of a row's last byte at 0 in either polarity; a
  // width of 10 uses two bytes with six such bits.
  std::vector<uint8_t> bits(row_bytes * page.height, 0);
  for (uint32_t y = 0; y < page.height; ++y)
    for (uint32_t x = 0; x < page.width; ++x)
      if ((page.pixels[size_t{y} * page.width + x] == 0) == one_is_black)
        bits[y * row_bytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  return bits;
}
}  // namespace

std::vector<uint8_t> WbmpFile(const Image& page) {
  std::vector<uint8_t> out = {0, 0};
  PutMultiByte(&out, page.width);
  PutMultiByte(&out, page.height);
  // In WBMP a 1 is white, the reverse of PBM and JBIG.
  const std::vector<uint8_t> bits = PackedRows(page, false);
  out.insert(out.end(), bits.begin(), bits.end());
  return out;
}

std::vector<uint8_t> PbmFile(const Image& page) {
  const std::string head = "P4\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  const std::vector<uint8_t> bits = PackedRows(page, true);
  out.insert(out.end(), bits.begin(), bits.end());
  return out;
}

namespace {
void JbigAppend(unsigned char* data, size_t n, void* out) {
  static_cast<std::vector<uint8_t>*>(out)->insert(static_cast<std::vector<uint8_t>*>(out)->end(), data, data + n);
}
}  // namespace

std::vector<uint8_t> JbigFile(const Image& page) {
  std::vector<uint8_t> bits = PackedRows(page, true), out;  // JBIG's 1 is black
  // The encoder reads the plane through this pointer, so bits must outlive the jbg_enc_out call.
  unsigned char* planes[1] = {bits.data()};
  jbg_enc_state s;
  jbg_enc_init(&s, page.width, page.height, 1, planes, JbigAppend, &out);
  jbg_enc_out(&s);
  jbg_enc_free(&s);
  return out;
}

std::vector<uint8_t> PcxFile(const Image& im) {
  // Each plane's line is padded to an even length: width 5 gives 6, with a zero sample at the end.
  const uint32_t line = (im.width + 1) & ~1u;
  std::vector<uint8_t> out(128, 0);
  out[0] = 10, out[1] = 5, out[2] = 1, out[3] = 8;
  // The header holds the last column and row, not the size, low byte first: width 2048 is stored
  // as 2047, bytes 0xFF 0x07.
  out[8] = static_cast<uint8_t>(im.width - 1), out[9] = static_cast<uint8_t>((im.width - 1) >> 8);
  out[10] = static_cast<uint8_t>(im.height - 1), out[11] = static_cast<uint8_t>((im.height - 1) >> 8);
  out[12] = out[14] = 72;
  out[65] = 3;
  out[66] = static_cast<uint8_t>(line), out[67] = static_cast<uint8_t>(line >> 8);
  out[68] = 1;
  std::vector<uint8_t> plane(line);
  for (uint32_t y = 0; y < im.height; ++y)
    for (uint32_t c = 0; c < 3; ++c) {
      for (uint32_t x = 0; x < line; ++x)
        plane[x] = x < im.width ? im.pixels[(size_t{y} * im.width + x) * 3 + c] : 0;
      for (uint32_t x = 0; x < line;) {
        uint32_t n = 1;
        while (x + n < line && n < 63 && plane[x + n] == plane[x]) ++n;
        // Bytes from 0xC0 up are counts, with the length in the low six bits, hence the cap of 63.
        // A lone sample that large needs a count of 1: 0x10 three times then 0xC8 becomes 0xC3
        // 0x10 0xC1 0xC8.
        if (n > 1 || plane[x] >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 | n));
        out.push_back(plane[x]);
        x += n;
      }
    }
  return out;
}

namespace {
// Low byte first, for at most four bytes.
void PutLe(std::vector<uint8_t>* out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

std::vector<uint8_t> DcxFile(const Image& im) {
  std::vector<uint8_t> out;
  PutLe(&out, 0x3ADE68B1u, 4);
  PutLe(&out, 12, 4);  // the one page starts right after the table
  PutLe(&out, 0, 4);
  const std::vector<uint8_t> page = PcxFile(im);
  out.insert(out.end(), page.begin(), page.end());
  return out;
}

std::vector<uint8_t> IcoFile(const Image& im) {
  const uint32_t mask_row = ((im.width + 31) / 32) * 4;
  // Header, colour rows and mask, whose rows have one bit a pixel padded to 32 bits. A 48 x 48
  // icon has 8-byte mask rows and 40 + 9216 + 384 = 9640 bytes.
  const uint32_t bitmap = 40 + im.width * im.height * 4 + mask_row * im.height;
  std::vector<uint8_t> out;
  PutLe(&out, 0, 2), PutLe(&out, 1, 2), PutLe(&out, 1, 2);  // icon directory, one image
  out.push_back(static_cast<uint8_t>(im.width)), out.push_back(static_cast<uint8_t>(im.height));  // 256 is 0
  PutLe(&out, 0, 2), PutLe(&out, 1, 2), PutLe(&out, 32, 2);
  PutLe(&out, bitmap, 4), PutLe(&out, 22, 4);
  PutLe(&out, 40, 4), PutLe(&out, im.width, 4), PutLe(&out, im.height * 2, 4);  // colour rows and mask
  PutLe(&out, 1, 2), PutLe(&out, 32, 2);
  for (int i = 0; i < 6; ++i) PutLe(&out, 0, 4);
  for (uint32_t y = im.height; y-- > 0;)
    for (uint32_t x = 0; x < im.width; ++x) {
      const uint8_t* p = &im.pixels[(size_t{y} * im.width + x) * 4];
      out.push_back(p[2]), out.push_back(p[1]), out.push_back(p[0]), out.push_back(p[3]);
    }
  // An all-zero mask masks nothing out, leaving transparency to the alpha bytes.
  out.resize(out.size() + size_t{mask_row} * im.height, 0);
  return out;
}

std::vector<uint8_t> JpegFile(const Image& im) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager must be in place before jpeg_create_compress, which may already report
  // through it. The standard one ends the process on a fatal error, so there is no failure return.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = im.width;
  c.image_height = im.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space set above, and they would overwrite a quality
  // set earlier.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&im.pixels[size_t{c.next_scanline} * im.width * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // buffer and size are final only after jpeg_finish_compress. The library leaves the buffer to
  // the caller, so it is copied and then freed.
  std::vector<uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return out;
}

}  // namespace bench
