// JPEG 2000 encoding of 8-bit gray or blue-green-red rows, one tile, one
// quality layer.
#include <cmath>

#include "host/corelib_status.h"
#include "platform/imgcodec30/jpeg2000/j2k_session.h"

namespace j2k {
namespace {

// Quality to compression ratio (uncompressed bytes : coded bytes).
//   100      lossless: the reversible 5/3 wavelet, every bit kept.
//   1 .. 99  the irreversible 9/7 wavelet at ratio 4 x 50^((99 - q) / 98):
//            4:1 at 99, 4.7:1 at 95 (the default), 10:1 at 75, 28:1 at 50,
//            76:1 at 25 and 200:1 at 1. Each step down in quality raises the
//            ratio by the same factor (about 4 %), so the size falls steadily.
float CompressionRatio(uint32_t quality) {
  return static_cast<float>(4.0 * std::pow(50.0, (99.0 - quality) / 98.0));
}

// The library takes the ratio as a budget for the whole codestream: what it
// has written before the coded data (the JP2 boxes, the main header with its
// SIZ, COD, QCD of two bytes per subband and a comment, the tile-part
// header) is taken off the budget. On a small image that is most of it: a
// 32 x 32 gray image at 4.7:1 has 218 bytes, of which about 150 are headers,
// and it came out as a smear at every quality. The ratio is meant for the
// picture, so the headers are added on top: an estimate a little above what
// the library writes for one tile and one layer.
float RatioAfterHeaders(float ratio, int32_t format, uint64_t raw_bytes, uint32_t components, int resolutions) {
  const uint64_t subbands = 3 * static_cast<uint64_t>(resolutions - 1) + 1;
  const uint64_t main_header = 2 + (40 + 3 * components) + 14 + (5 + 2 * subbands) + 64 + 14 + 2;
  const uint64_t boxes = format == JPEG2000_JP2 ? 96 : 0;
  const double raw = static_cast<double>(raw_bytes);
  return static_cast<float>(raw / (raw / ratio + static_cast<double>(main_header + boxes)));
}

// Wavelet levels + 1: six by default, fewer for an image so small that the
// lowest resolution would have no samples.
int Resolutions(uint32_t width, uint32_t height) {
  const uint32_t side = width < height ? width : height;
  int n = 1;
  while (n < 6 && (uint64_t{1} << n) <= side) ++n;
  return n;
}

// The library's image: one 8-bit plane per component, red first.
opj_image_t* MakeImage(uint32_t width, uint32_t height, uint32_t components, const uint8_t* buffer) {
  opj_image_cmptparm_t parameters[3] = {};
  for (uint32_t c = 0; c < components; ++c) {
    parameters[c].dx = parameters[c].dy = 1;
    parameters[c].w = width;
    parameters[c].h = height;
    parameters[c].prec = 8;
    parameters[c].sgnd = 0;
  }
  opj_image_t* image = opj_image_create(components, parameters,
                                        components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  if (image == nullptr) return nullptr;
  image->x0 = image->y0 = 0;
  image->x1 = width;
  image->y1 = height;
  const size_t pixels = size_t{width} * height;
  for (uint32_t c = 0; c < components; ++c) {
    // Rows hold blue, green, red; the image's first component is red.
    const uint32_t source = components == 3 ? 2 - c : 0;
    OPJ_INT32* plane = image->comps[c].data;
    const uint8_t* in = buffer + source;
    for (size_t i = 0; i < pixels; ++i, in += components) plane[i] = *in;
  }
  return image;
}

}  // namespace
}  // namespace j2k

int32_t JPEG2000::Encode(int32_t format, uint32_t width, uint32_t height, uint32_t bits_per_pixel,
                         uint32_t components, const uint8_t* buffer, uint32_t quality) {
  message_[0] = 0;
  output_status_ = 0;
  if ((format != JPEG2000_JP2 && format != JPEG2000_JPC) || (components != 1 && components != 3) ||
      bits_per_pixel != 8 * components || width == 0 || height == 0 || buffer == nullptr)
    return kCodecInvalidArgument;
  if (uint64_t{width} * height * components > kJ2kMaxSamples) return kJ2kTooLarge;
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;

  j2k::Session session(this);
  session.image = j2k::MakeImage(width, height, components, buffer);
  if (session.image == nullptr || !session.CreateCodec(static_cast<JPEG2000_Fmt>(format), true) ||
      !session.CreateOutputStream())
    return kCodecOutOfMemory;

  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.tcp_numlayers = 1;
  parameters.cp_disto_alloc = 1;
  parameters.numresolution = j2k::Resolutions(width, height);
  parameters.tcp_rates[0] =
      quality == 100 ? 0.0f
                     : j2k::RatioAfterHeaders(j2k::CompressionRatio(quality), format,
                                              uint64_t{width} * height * components, components,
                                              parameters.numresolution);
  parameters.irreversible = quality == 100 ? 0 : 1;
  parameters.tcp_mct = components == 3 ? 1 : 0;
  if (!opj_setup_encoder(session.codec, &parameters, session.image)) return kJ2kEncodeFailed;
  session.UseThreads(uint64_t{width} * height * components);
  const bool done = opj_start_compress(session.codec, session.image, session.stream) &&
                    opj_encode(session.codec, session.stream) &&
                    opj_end_compress(session.codec, session.stream);
  if (output_status_ != 0) return output_status_;
  return done ? kCodecSuccess : kJ2kEncodeFailed;
}
