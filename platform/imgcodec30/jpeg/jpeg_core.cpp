// JPEG_Core: header parsing, decoding and encoding over the data callbacks.
// The library work runs in jpeg_library.cpp; this file chooses layouts,
// converts CMYK and YCCK to colour and moves rows between the library and
// the callbacks.
#include "host/jpeg_core.h"

#include <algorithm>
#include <cstring>

#include "host/memory.h"
#include "jpeg_library.h"
#include "platform/imgcodec30/jpeg12/jpeg12.h"

namespace {

// Thrown by AbortDecode inside PutImageData and caught in Decode8; it never
// passes through the library's frames (rows are handed over between calls).
struct DecodeAborted {};

// The frame marker's coding process. SOF0 is baseline; SOF1 extended
// sequential; SOF2 progressive; SOF9 and SOF10 their arithmetic forms
// (SOF3, 5-7, 11, 13-15 are lossless or hierarchical and not decoded).
uint32_t ProcessOf(int marker) {
  switch (marker) {
    case 0xC0: return kJpegBaseline;
    case 0xC2: return kJpegProgressive;
    case 0xC9: return kJpegArithmetic;
    case 0xCA: return kJpegArithmeticProgressive;
    default: return kJpegExtended;
  }
}

// JFIF densities: unit 1 dots per inch, unit 2 dots per centimetre, unit 0
// only an aspect ratio (no density at all).
uint16_t DotsPerInch(uint8_t unit, uint16_t value) {
  if (unit == 1) return value;
  if (unit == 2) {
    const uint32_t dpi = (static_cast<uint32_t>(value) * 254 + 50) / 100;
    return static_cast<uint16_t>(dpi > 0xFFFF ? 0xFFFF : dpi);
  }
  return 0;
}

// CMYK samples (YCCK arrives converted to CMYK) to blue, green, red, or to
// grey, in place: each output pixel is no longer than its input. Files with
// an Adobe marker store the inks inverted (0 = full ink), the others as
// plain ink amounts.
void ConvertInks(uint8_t* row, uint32_t width, bool inverted, bool to_colour) {
  const uint8_t* in = row;
  uint8_t* out = row;
  for (uint32_t x = 0; x < width; ++x, in += 4) {
    uint32_t c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    const auto r = static_cast<uint8_t>((c * k + 127) / 255);
    const auto g = static_cast<uint8_t>((m * k + 127) / 255);
    const auto b = static_cast<uint8_t>((y * k + 127) / 255);
    if (to_colour) {
      out[0] = b;
      out[1] = g;
      out[2] = r;
      out += 3;
    } else {
      *out++ = static_cast<uint8_t>((r * 299u + g * 587u + b * 114u + 500u) / 1000u);
    }
  }
}

// Our 12-bit coder's callbacks over the codec's data callbacks.
class RowsOut : public jpeg12::RowSink {
 public:
  RowsOut(JPEG_Core* core, uint32_t bytes) : core_(core), bytes_(bytes) {}
  bool PutRow(uint32_t, const uint8_t* samples) override {
    try {
      core_->PutImageData(samples, bytes_);
      return true;
    } catch (const DecodeAborted&) {
      aborted = true;
    } catch (...) {
    }
    return false;
  }
  bool aborted = false;

 private:
  JPEG_Core* core_;
  uint32_t bytes_;
};

class RowsIn : public jpeg12::RowSource {
 public:
  RowsIn(JPEG_Core* core, uint32_t bytes) : core_(core), bytes_(bytes) {}
  bool GetRow(uint32_t, uint8_t* samples) override {
    try {
      status = core_->GetImageData(samples, bytes_);
    } catch (...) {
      status = kCodecInvalidArgument;
    }
    return status >= 0;
  }
  int32_t status = 0;

 private:
  JPEG_Core* core_;
  uint32_t bytes_;
};

class BytesOut : public jpeg12::ByteSink {
 public:
  explicit BytesOut(JPEG_Core* core) : core_(core) {}
  bool Write(const uint8_t* bytes, size_t count) override {
    try {
      status = core_->PutCompressedData(bytes, static_cast<uint32_t>(count));
    } catch (...) {
      status = kCodecInvalidArgument;
    }
    return status >= 0;
  }
  int32_t status = 0;

 private:
  JPEG_Core* core_;
};

int32_t CodecStatus(int32_t jpeg12_status) {
  switch (jpeg12_status) {
    case 0: return kCodecSuccess;
    case jpeg12::kDataEnded: return kCodecWarnDamaged;
    case jpeg12::kOutOfMemory: return kCodecOutOfMemory;
    default: return kCodecUnsupported;
  }
}

}  // namespace

void* JPEG_Core::operator new(size_t size) noexcept { return MKallocI(size, 255); }
void JPEG_Core::operator delete(void* p) { MKfree(p); }

JPEG_Core::JPEG_Core(uint32_t argument) : creation_argument(argument) {}

JPEG_Core::~JPEG_Core() { EndDecoder(); }

void JPEG_Core::d_src_init_src() {}
void JPEG_Core::d_dst_init_dst() {}

void JPEG_Core::AbortDecode() { throw DecodeAborted(); }

void JPEG_Core::EndDecoder() {
  jpegcodec::DeleteState(state_);
  state_ = nullptr;
}

// Creates the decoder and reads the headers into the public fields. A file
// of 12-bit samples fails in the library once its frame header is known:
// the fields are filled and the state is kept without a decoder.
int32_t JPEG_Core::StartDecoder() {
  state_ = jpegcodec::NewState(this);
  if (state_ == nullptr) return kCodecOutOfMemory;
  state_->source.recording = true;
  const int32_t st = jpegcodec::RunStep(state_, jpegcodec::Step::kCreateDecoder, nullptr);
  state_->source.recording = false;
  const jpeg_decompress_struct& d = state_->decoder;
  const bool twelve_bit = st < 0 && state_->trap.pub.msg_code == JERR_BAD_PRECISION &&
                          d.data_precision == 12 && d.image_width != 0 && d.image_height != 0;
  if (st < 0 && !twelve_bit) return st;
  width = d.image_width;
  height = d.image_height;
  sample_precision = static_cast<uint32_t>(d.data_precision);
  jpeg_type = ProcessOf(state_->trap.frame_marker);
  colour = d.num_components == 1 ? 0 : 1;
  density_x = density_y = 0;
  if (d.saw_JFIF_marker) {
    density_x = DotsPerInch(d.density_unit, d.X_density);
    density_y = DotsPerInch(d.density_unit, d.Y_density);
  }
  // Grey, three-component colour, or inks (CMYK, YCCK) that become colour.
  const int n = d.num_components;
  if (n != 1 && n != 3 && !(n == 4 && (d.jpeg_color_space == JCS_CMYK ||
                                       d.jpeg_color_space == JCS_YCCK)))
    return kCodecUnsupported;
  if (twelve_bit) {
    jpeg_destroy_decompress(&state_->decoder);
    state_->decoder_ready = false;
  } else {
    jpegcodec::DropHistory(&state_->source);
  }
  return kCodecSuccess;
}

int32_t JPEG_Core::ReadPageInfo(uint32_t* out_width, uint32_t* out_height,
                                uint32_t* out_components) {
  // Each call starts over: the caller has put the data back at the start.
  EndDecoder();
  decoded_ = false;
  const int32_t st = StartDecoder();
  if (st < 0) {
    EndDecoder();
    return st;
  }
  if (out_width != nullptr) *out_width = width;
  if (out_height != nullptr) *out_height = height;
  if (out_components != nullptr) *out_components = colour != 0 ? 3 : 1;
  return kCodecSuccess;
}

int32_t JPEG_Core::Decode(int /*mode*/, uint32_t /*flags*/) {
  if (decoded_) return kCodecInvalidArgument;
  decoded_ = true;
  int32_t st = kCodecSuccess;
  if (state_ == nullptr) {
    // The caller chose the layout and may have said the frame's size.
    const uint32_t wanted_colour = colour, wanted_width = width, wanted_height = height;
    st = StartDecoder();
    if (st >= 0 && wanted_width != 0 && wanted_height != 0 &&
        (width != wanted_width || height != wanted_height))
      st = kCodecUnsupported;
    colour = wanted_colour;
  }
  if (st >= 0) {
    // Where a codec for another sample precision plugs in.
    switch (sample_precision) {
      case 8: st = Decode8(); break;
      case 12: st = Decode12(); break;
      default: st = kCodecUnsupported; break;
    }
  }
  EndDecoder();
  return st;
}

int32_t JPEG_Core::Decode8() {
  JpegCodecState* s = state_;
  jpeg_decompress_struct& d = s->decoder;
  const bool inks = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
  if (inks) {
    d.out_color_space = JCS_CMYK;
  } else {
    d.out_color_space = colour != 0 ? JCS_EXT_BGR : JCS_GRAYSCALE;
  }
  int32_t st = jpegcodec::RunStep(s, jpegcodec::Step::kStartDecoder, nullptr);
  if (st < 0) return st;
  const uint32_t samples = static_cast<uint32_t>(d.output_components);
  const uint32_t out_bytes = d.output_width * (colour != 0 ? 3 : 1);
  auto* row = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(d.output_width) * samples, 255));
  if (row == nullptr) return kCodecOutOfMemory;
  const bool inverted = d.saw_Adobe_marker != 0;
  bool whole = true;
  while (d.output_scanline < d.output_height) {
    st = jpegcodec::RunStep(s, jpegcodec::Step::kReadRow, row);
    if (st < 0) {
      whole = false;
      break;
    }
    if (inks) ConvertInks(row, d.output_width, inverted, colour != 0);
    try {
      PutImageData(row, out_bytes);
    } catch (const DecodeAborted&) {
      st = kCodecCancelled;
      whole = false;
      break;
    } catch (...) {
      st = kCodecUnsupported;
      whole = false;
      break;
    }
  }
  MKfree(row);
  if (!whole) return st;
  // The rows are all delivered; what follows them only tells about damage.
  if (jpegcodec::RunStep(s, jpegcodec::Step::kFinishDecoder, nullptr) < 0) ++s->trap.damage;
  return s->trap.damage != 0 ? kCodecWarnDamaged : kCodecSuccess;
}

int32_t JPEG_Core::Encode(uint32_t colour_flag, uint32_t image_width, uint32_t image_height,
                          uint8_t quality) {
  if (state_ != nullptr) return kCodecInvalidArgument;
  if (image_width == 0 || image_height == 0 || image_width > JPEG_MAX_DIMENSION ||
      image_height > JPEG_MAX_DIMENSION)
    return kCodecInvalidArgument;
  if (quality == 0) quality = 75;
  if (quality > 100) quality = 100;
  // Where a codec for another sample precision plugs in.
  switch (write_precision) {
    case 8: return Encode8(colour_flag, image_width, image_height, quality);
    case 12: return Encode12(colour_flag, image_width, image_height, quality);
    default: return kCodecUnsupported;
  }
}

int32_t JPEG_Core::Encode8(uint32_t colour_flag, uint32_t image_width, uint32_t image_height,
                           uint8_t quality) {
  JpegCodecState* s = jpegcodec::NewState(this);
  if (s == nullptr) return kCodecOutOfMemory;
  s->encode_width = image_width;
  s->encode_height = image_height;
  s->encode_components = colour_flag != 0 ? 3 : 1;
  s->encode_quality = quality;
  const uint32_t row_bytes = image_width * s->encode_components;
  // Rows are fetched one call each and handed to the library a batch at a
  // time, which saves a library call and its error trap per row.
  auto* rows = static_cast<uint8_t*>(MKallocI(size_t{row_bytes} * jpegcodec::kEncodeBatch, 255));
  int32_t st = rows != nullptr ? kCodecSuccess : kCodecOutOfMemory;
  if (st >= 0) st = jpegcodec::RunStep(s, jpegcodec::Step::kCreateEncoder, nullptr);
  for (uint32_t y = 0; st >= 0 && y < image_height; y += s->encode_batch) {
    s->encode_batch = std::min(jpegcodec::kEncodeBatch, image_height - y);
    for (uint32_t i = 0; st >= 0 && i < s->encode_batch; ++i) {
      try {
        st = GetImageData(rows + size_t{i} * row_bytes, row_bytes);
      } catch (...) {
        st = kCodecInvalidArgument;
      }
    }
    if (st >= 0) st = jpegcodec::RunStep(s, jpegcodec::Step::kWriteRows, rows);
  }
  if (st >= 0) st = jpegcodec::RunStep(s, jpegcodec::Step::kFinishEncoder, nullptr);
  MKfree(rows);
  jpegcodec::DeleteState(s);
  return st < 0 ? st : kCodecSuccess;
}

// 12-bit samples go through our own coder, which takes the whole file: the
// bytes the header pass recorded and the rest of the data.
int32_t JPEG_Core::Decode12() {
  jpegcodec::Source& source = state_->source;
  int32_t st = jpegcodec::PullRest(&source);
  if (st < 0) return st;
  RowsOut rows(this, width * (colour != 0 ? 3 : 1));
  st = jpeg12::Decode(source.history, source.history_size, colour != 0, &rows);
  jpegcodec::DropHistory(&source);
  if (st == jpeg12::kStopped) return rows.aborted ? kCodecCancelled : kCodecUnsupported;
  return CodecStatus(st);
}

// Colour is subsampled 4:2:0, as the 8-bit encoder's defaults do.
int32_t JPEG_Core::Encode12(uint32_t colour_flag, uint32_t image_width, uint32_t image_height,
                            uint8_t quality) {
  const bool is_colour = colour_flag != 0;
  RowsIn rows(this, image_width * (is_colour ? 3 : 1));
  BytesOut out(this);
  const int32_t st = jpeg12::Encode(image_width, image_height, is_colour, quality, is_colour, &rows, &out);
  if (rows.status < 0) return rows.status;
  if (out.status < 0) return out.status;
  return CodecStatus(st);
}
