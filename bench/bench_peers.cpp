/*
 * Puts each peer codec behind a plain function over memory, so that all can be timed on the same
 * files. libpng and giflib pull their input through callbacks that share one cursor type, while
 * the others take the whole buffer at once. libpng and libjpeg report fatal errors by jumping, so
 * their functions set a return point first and release the library's state there before returning
 * failure. On success the pixels lie in the caller's buffer, at the caller's stride.
 */
#include "bench/bench_peers.h"

#include <gif_lib.h>
extern "C" {
#include <jbig.h>
}
#include <png.h>
#include <spng.h>
#include <stb/stb_image.h>
// jpeglib needs size_t and FILE first.
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

// A borrowed view of the file. Both callbacks keep pos at or below size, so size - pos cannot
// wrap.
struct MemoryReader {
  const uint8_t* data;
  size_t size, pos;
};

void PngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // libpng expects the full count or no return at all; png_error jumps to the setjmp in the
  // decoder.
  if (count > r->size - r->pos) png_error(png, "short");
  std::memcpy(out, r->data + r->pos, count);
  r->pos += count;
}

}  // namespace

// No C++ objects live here: longjmp may leave it.
bool LibpngDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out) {
  MemoryReader reader{file.data(), file.size(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Errors from the calls below, PngRead's included, arrive here as a second, non-zero return.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &reader, PngRead);
  png_read_info(png, info);
  // Transformations must be requested before png_read_update_info, which fixes the layout of the
  // rows.
  if (l.bgr) png_set_bgr(png);
  if (l.scale16) png_set_scale_16(png);
  const png_uint_32 height = png_get_image_height(png, info);
  // Gives 7 for an interlaced file and 1 otherwise. Each pass visits all rows of the same buffer,
  // since later passes only add pixels to what earlier ones left.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  for (int p = 0; p < passes; ++p)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, out + y * l.stride, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool SpngDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) return false;
  spng_ihdr ihdr{};
  int fmt = SPNG_FMT_PNG;
  bool ok = spng_set_png_buffer(ctx, file.data(), file.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0;
  // Other depths keep the file's own format; 16-bit files come out as 8-bit RGB, 3 bytes a pixel.
  if (ok && ihdr.bit_depth == 16) fmt = SPNG_FMT_RGB8;
  size_t size = 0;
  // libspng packs its rows, so the stride must match exactly: 100 RGB pixels need 300, and a
  // stride padded to 304 fails here.
  ok = ok && spng_decoded_image_size(ctx, fmt, &size) == 0 && size == l.stride * ihdr.height;
  ok = ok && spng_decode_image(ctx, out, size, fmt, 0) == 0;
  spng_ctx_free(ctx);
  return ok;
}

namespace {
int GifRead(GifFileType* gif, GifByteType* out, int count) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  // Unlike libpng's callback, this one may deliver less than asked; giflib sees the shortfall in
  // the returned count.
  const size_t n = std::min(static_cast<size_t>(count), r->size - r->pos);
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}
}  // namespace

bool GiflibDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out) {
  MemoryReader reader{file.data(), file.size(), 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, GifRead, &error);
  if (gif == nullptr) return false;
  bool ok = false;
  GifRecordType type;
  while (DGifGetRecordType(gif, &type) == GIF_OK && type != TERMINATE_RECORD_TYPE) {
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) != GIF_OK) break;
      // Only the first image is decoded. An interlaced one is refused, because its lines arrive
      // out of order and the loop below stores them in sequence.
      ok = !gif->Image.Interlace;
      for (int y = 0; ok && y < gif->Image.Height; ++y)
        ok = DGifGetLine(gif, out + y * l.stride, gif->Image.Width) == GIF_OK;
      break;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) != GIF_OK) break;
      // An extension's sub-blocks must be read up to the null block before the next record can be.
      while (block != nullptr)
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) break;
    }
  }
  DGifCloseFile(gif, &error);
  return ok;
}

namespace {
// mgr has to stay the first member: libjpeg hands back a pointer to it, which JpegFail casts to
// the whole struct to reach jump.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
void JpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
}  // namespace

bool LibjpegDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out) {
  jpeg_decompress_struct d{};
  JpegError err{};
  // The error manager is installed before jpeg_create_decompress, which may already report through
  // it.
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  if (d.num_components == 3)
    d.out_color_space = l.four ? (l.bgr ? JCS_EXT_BGRA : JCS_EXT_RGBA) : l.bgr ? JCS_EXT_BGR : JCS_RGB;
  jpeg_start_decompress(&d);
  JSAMPROW rows[16];
  while (d.output_scanline < d.output_height) {
    // The last batch is cut to the rows left: 20 rows go as 16 and 4. If libjpeg delivers fewer
    // than n, output_scanline shows it and the next turn resumes there.
    const unsigned n = std::min(16u, d.output_height - d.output_scanline);
    for (unsigned i = 0; i < n; ++i) rows[i] = out + (d.output_scanline + i) * l.stride;
    jpeg_read_scanlines(&d, rows, n);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

std::vector<uint8_t> LibjpegEncode(const uint8_t* bgr, uint32_t width, uint32_t height, size_t stride,
                                   int quality, int pixel_bytes) {
  jpeg_compress_struct c{};
  JpegError err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  // A null buffer and zero size make jpeg_mem_dest allocate and grow the output itself; the caller
  // then frees it.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = pixel_bytes;
  c.in_color_space = pixel_bytes == 4 ? JCS_EXT_BGRX : JCS_EXT_BGR;
  // The defaults depend on in_color_space, so that must be set first, and the quality is applied
  // after them.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  JSAMPROW rows[16];
  while (c.next_scanline < c.image_height) {
    const unsigned n = std::min(16u, c.image_height - c.next_scanline);
    for (unsigned i = 0; i < n; ++i) rows[i] = const_cast<uint8_t*>(bgr + (c.next_scanline + i) * stride);
    jpeg_write_scanlines(&c, rows, n);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // jpeg_finish_compress has by now flushed the data and set the final pointer and size.
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

bool JbigkitDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out) {
  jbg_dec_state s;
  jbg_dec_init(&s);
  size_t used = 0;
  const int result = jbg_dec_in(&s, const_cast<unsigned char*>(file.data()), file.size(), &used);
  const bool ok = result == JBG_EOK || result == JBG_EOK_INTR;
  // A null out leaves the copy away, so the decoding can be timed alone.
  if (ok && out != nullptr) {
    const unsigned long width = jbg_dec_getwidth(&s), height = jbg_dec_getheight(&s);
    const size_t row_bytes = (width + 7) / 8;
    // The plane belongs to the decoder state, so it must be copied before jbg_dec_free.
    const unsigned char* image = jbg_dec_getimage(&s, 0);
    for (unsigned long y = 0; y < height; ++y) std::memcpy(out + y * l.stride, image + y * row_bytes, row_bytes);
  }
  jbg_dec_free(&s);
  return ok;
}

bool StbDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out) {
  int w = 0, h = 0, n = 0;
  // The final 0 keeps the file's channel count, which n reports and the row copy uses.
  stbi_uc* pixels = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &n, 0);
  if (pixels == nullptr) return false;
  // The copy into the caller's layout is made only when asked (the check),
  // not while timing.
  if (out != nullptr)
    for (int y = 0; y < h; ++y)
      std::memcpy(out + y * l.stride, pixels + size_t(y) * w * n, size_t(w) * n);
  stbi_image_free(pixels);
  return true;
}

}  // namespace bench
