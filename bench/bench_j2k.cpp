/*
 * Runs OpenJPEG and jbig2dec on byte buffers in memory, converting between interleaved pixels and
 * the libraries' own image layouts. For JPEG 2000, a Memory on the caller's stack stands in for a
 * file, and MemoryStream ties it to the read, write, skip and seek callbacks. Both encoding entry
 * points fill the planes of a NewImage and pass it to Encode, which takes it over. The OpenJPEG
 * decoders share OpenjpegDecodeOn and differ only in the thread count. Failure shows as an empty
 * vector or false.
 */
#include "bench/bench_j2k.h"

#include <openjpeg.h>

#include <cstring>

#include "bench/bench_images.h"

namespace bench {
namespace {

struct Memory {
  std::vector<uint8_t>* out = nullptr;  // writing
  const uint8_t* data = nullptr;        // reading
  // pos is the one file position that reads, writes, skips and seeks all move; size matters for
  // reading only, as writing goes by the length of out.
  size_t size = 0, pos = 0;
};

OPJ_SIZE_T ReadMemory(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* m = static_cast<Memory*>(user);
  // OpenJPEG expects -1, not 0, at the end of the data.
  if (m->pos >= m->size) return static_cast<OPJ_SIZE_T>(-1);
  const size_t n = std::min(count, m->size - m->pos);
  std::memcpy(buffer, m->data + m->pos, n);
  m->pos += n;
  return n;
}

OPJ_SIZE_T WriteMemory(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* m = static_cast<Memory*>(user);
  // Grows the vector only when the write passes its end. After a seek back, as when the encoder
  // fills in a box length, existing bytes are overwritten and the rest is kept.
  if (m->out->size() < m->pos + count) m->out->resize(m->pos + count);
  std::memcpy(m->out->data() + m->pos, buffer, count);
  m->pos += count;
  return count;
}

OPJ_OFF_T SkipMemory(OPJ_OFF_T count, void* user) {
  auto* m = static_cast<Memory*>(user);
  // May move pos past the end: a later read then reports the end, and a later write fills the gap
  // with zeros.
  m->pos += static_cast<size_t>(count);
  return count;
}

OPJ_BOOL SeekMemory(OPJ_OFF_T at, void* user) {
  static_cast<Memory*>(user)->pos = static_cast<size_t>(at);
  return OPJ_TRUE;
}

opj_stream_t* MemoryStream(Memory* m, bool input) {
  opj_stream_t* s = opj_stream_create(1 << 20, input ? OPJ_TRUE : OPJ_FALSE);
  if (s == nullptr) return nullptr;
  // No free function is given, because the Memory belongs to the caller and must outlive the
  // stream.
  opj_stream_set_user_data(s, m, nullptr);
  if (input) {
    // Tells the library how many bytes there are, which it cannot learn from the callbacks.
    opj_stream_set_user_data_length(s, m->size);
    opj_stream_set_read_function(s, ReadMemory);
  } else {
    opj_stream_set_write_function(s, WriteMemory);
  }
  opj_stream_set_skip_function(s, SkipMemory);
  opj_stream_set_seek_function(s, SeekMemory);
  return s;
}

void Quiet(const char*, void*) {}

}  // namespace

namespace {

opj_image_t* NewImage(uint32_t width, uint32_t height) {
  opj_image_cmptparm_t parts[3];
  std::memset(parts, 0, sizeof parts);
  for (opj_image_cmptparm_t& p : parts) {
    // A step of 1 both ways means no component is subsampled, so each plane has width x height
    // samples.
    p.dx = p.dy = 1;
    p.w = width;
    p.h = height;
    p.prec = 8;
  }
  opj_image_t* image = opj_image_create(3, parts, OPJ_CLRSPC_SRGB);
  if (image != nullptr) {
    // opj_image_create does not set the image area from the component sizes, and the encoder works
    // from this area.
    image->x1 = width;
    image->y1 = height;
  }
  return image;
}

// One quality layer at the ratio (0: lossless, the reversible wavelet),
// the colour transform, six resolutions, on threads workers; takes the image.
std::vector<uint8_t> Encode(opj_image_t* image, float ratio, int threads = 0) {
  if (image == nullptr) return {};
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.tcp_numlayers = 1;
  // The rate is a compression ratio: 20 asks for a twentieth of the raw size.
  parameters.tcp_rates[0] = ratio;
  parameters.cp_disto_alloc = 1;
  parameters.irreversible = ratio != 0 ? 1 : 0;
  parameters.tcp_mct = 1;
  std::vector<uint8_t> out;
  Memory m;
  m.out = &out;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
  opj_set_warning_handler(codec, Quiet, nullptr);
  opj_set_info_handler(codec, Quiet, nullptr);
  opj_stream_t* stream = MemoryStream(&m, false);
  // Each step runs only if the one before succeeded. Threads must be set before compression
  // starts, and out is complete only once opj_end_compress has flushed the stream.
  const bool ok = stream != nullptr && opj_setup_encoder(codec, &parameters, image) &&
                  opj_codec_set_threads(codec, threads) && opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                  opj_end_compress(codec, stream);
  if (stream != nullptr) opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  // Reached on success and failure alike, so callers must not touch the image after the call.
  opj_image_destroy(image);
  return ok ? out : std::vector<uint8_t>{};
}

}  // namespace

std::vector<uint8_t> Jp2File(const Image& rgb, float ratio) {
  opj_image_t* image = NewImage(rgb.width, rgb.height);
  // Checked here as well as in Encode, since the planes are filled before Encode sees the image.
  if (image == nullptr) return {};
  const size_t n = size_t{rgb.width} * rgb.height;
  for (uint32_t c = 0; c < 3; ++c)
    for (size_t i = 0; i < n; ++i) image->comps[c].data[i] = rgb.pixels[i * 3 + c];
  return Encode(image, ratio);
}

std::vector<uint8_t> OpenjpegEncode(const uint8_t* bgr, uint32_t width, uint32_t height, size_t stride,
                                    float ratio, int threads) {
  opj_image_t* image = NewImage(width, height);
  if (image == nullptr) return {};
  for (uint32_t y = 0; y < height; ++y) {
    // stride counts bytes and may include row padding, while the planes are packed, hence the
    // separate index at.
    const uint8_t* row = bgr + y * stride;
    const size_t at = size_t{y} * width;
    for (uint32_t x = 0; x < width; ++x, row += 3) {
      image->comps[0].data[at + x] = row[2];
      image->comps[1].data[at + x] = row[1];
      image->comps[2].data[at + x] = row[0];
    }
  }
  return Encode(image, ratio, threads);
}

bool OpenjpegDecodeOn(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out, int threads) {
  Memory m;
  m.data = file.data();
  m.size = file.size();
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_JP2);
  opj_set_warning_handler(codec, Quiet, nullptr);
  opj_set_info_handler(codec, Quiet, nullptr);
  opj_codec_set_threads(codec, threads);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_stream_t* stream = MemoryStream(&m, true);
  opj_image_t* image = nullptr;
  // The component count is tested last, once image exists, so the copy below can rely on three
  // planes.
  bool ok = stream != nullptr && opj_setup_decoder(codec, &parameters) &&
            opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image) &&
            opj_end_decompress(codec, stream) && image->numcomps == 3;
  // With a null out the file is still fully decoded; only the conversion to BGR is skipped.
  if (ok && out != nullptr) {
    const OPJ_INT32* red = image->comps[0].data;
    const OPJ_INT32* green = image->comps[1].data;
    const OPJ_INT32* blue = image->comps[2].data;
    const uint32_t width = image->comps[0].w, height = image->comps[0].h;
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* row = out + y * l.stride;
      const size_t at = size_t{y} * width;
      for (uint32_t x = 0; x < width; ++x, row += 3) {
        row[0] = static_cast<uint8_t>(blue[at + x]);
        row[1] = static_cast<uint8_t>(green[at + x]);
        row[2] = static_cast<uint8_t>(red[at + x]);
      }
    }
  }
  // The header step may have made an image even if a later step failed, so it is released whatever
  // ok says.
  if (image != nullptr) opj_image_destroy(image);
  if (stream != nullptr) opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  return ok;
}
bool OpenjpegDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out) {
  return OpenjpegDecodeOn(file, l, out, 0);
}
bool OpenjpegDecode1(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out) {
  return OpenjpegDecodeOn(file, l, out, 1);
}
bool OpenjpegDecode2(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out) {
  return OpenjpegDecodeOn(file, l, out, 2);
}

}  // namespace bench

extern "C" {
#include <jbig2.h>
}

namespace bench {

bool Jbig2decDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out) {
  Jbig2Ctx* ctx = jbig2_ctx_new(nullptr, static_cast<Jbig2Options>(0), nullptr, nullptr, nullptr);
  if (ctx == nullptr) return false;
  bool ok = jbig2_data_in(ctx, file.data(), file.size()) >= 0;
  // Closes the page in case the stream has no end-of-page segment. The result is ignored because a
  // null from jbig2_page_out decides success.
  if (ok) (void)jbig2_complete_page(ctx);
  Jbig2Image* page = ok ? jbig2_page_out(ctx) : nullptr;
  ok = page != nullptr;
  if (ok && out != nullptr) {
    const size_t row_bytes = (page->width + 7) / 8;
    for (uint32_t y = 0; y < page->height; ++y)
      for (size_t i = 0; i < row_bytes; ++i)
        out[y * l.stride + i] = static_cast<uint8_t>(~page->data[size_t{y} * page->stride + i]);
  }
  // The page goes back to the context it came from, so this must precede jbig2_ctx_free.
  if (page != nullptr) jbig2_release_page(ctx, page);
  jbig2_ctx_free(ctx);
  return ok;
}

}  // namespace bench
