// JPEG 2000 decoding: the library decodes the whole image into 32-bit
// planes, one per component, each at its own subsampling; the rows are
// then built here in the frame's byte layout and written out.
#include <cstring>

#include "host/corelib_status.h"
#include "host/memory.h"
#include "platform/imgcodec30/jpeg2000/j2k_session.h"

namespace j2k {
namespace {

// One component as a source of 8-bit samples for the image grid.
struct Channel {
  const OPJ_INT32* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t dy = 1;
  uint32_t y0 = 0;         // first row of the component, in its own grid
  int64_t offset = 0;      // brings signed samples to 0 .. max
  int64_t max = 255;
  bool eight_bits = true;  // unsigned 8-bit: no scaling
  bool plain = false;      // unsigned 8-bit at full width: sample x is column x
  uint32_t* columns = nullptr;  // component column of each image column

  // The component row that covers image row y (nearest sample upwards).
  const OPJ_INT32* Row(uint32_t image_y0, uint32_t y) const {
    int64_t r = (int64_t{image_y0} + y) / dy - y0;
    if (r < 0) r = 0;
    if (r >= height) r = height - 1;
    return data + static_cast<size_t>(r) * width;
  }
  int64_t Raw(const OPJ_INT32* row, uint32_t x) const {
    int64_t v = int64_t{row[columns[x]]} + offset;
    return v < 0 ? 0 : v > max ? max : v;
  }
  uint8_t Scale(int64_t v) const {
    if (eight_bits) return static_cast<uint8_t>(v);
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
  }
  uint8_t At(const OPJ_INT32* row, uint32_t x) const { return Scale(Raw(row, x)); }
};

// Sets up a channel over component c; false when the library left the
// component without samples.
bool SetUpChannel(const opj_image_t& image, uint32_t c, uint32_t* columns, Channel* ch) {
  const opj_image_comp_t& comp = image.comps[c];
  if (comp.data == nullptr || comp.w == 0 || comp.h == 0 || comp.dx == 0 || comp.dy == 0)
    return false;
  const uint32_t precision = comp.prec < 1 ? 1 : comp.prec > 31 ? 31 : comp.prec;
  ch->data = comp.data;
  ch->width = comp.w;
  ch->height = comp.h;
  ch->dy = comp.dy;
  ch->y0 = comp.y0;
  ch->max = (int64_t{1} << precision) - 1;
  ch->offset = comp.sgnd != 0 ? int64_t{1} << (precision - 1) : 0;
  ch->eight_bits = precision == 8;
  ch->columns = columns;
  const uint32_t width = image.x1 - image.x0;
  bool identity = true;
  for (uint32_t x = 0; x < width; ++x) {
    int64_t col = (int64_t{image.x0} + x) / comp.dx - comp.x0;
    if (col < 0) col = 0;
    if (col >= comp.w) col = comp.w - 1;
    columns[x] = static_cast<uint32_t>(col);
    identity = identity && col == x;
  }
  ch->plain = identity && ch->eight_bits && ch->offset == 0;
  return true;
}

// The components that hold colour: all but those the file marks as
// opacity, in order. The first ones serve the page; a single one is
// repeated for a colour page.
bool ChooseComponents(const opj_image_t& image, uint32_t needed, uint32_t chosen[3]) {
  uint32_t n = 0;
  for (uint32_t c = 0; c < image.numcomps && n < 3; ++c)
    if (image.comps[c].alpha == 0) chosen[n++] = c;
  if (n == 0) return false;
  if (needed == 3 && n < 3) {
    if (n != 1) return false;
    chosen[1] = chosen[2] = chosen[0];
  }
  return true;
}

// sYCC to RGB (full-range ITU-R BT.601), at the channels' own precision.
void YccPixel(const Channel ch[3], const OPJ_INT32* const rows[3], uint32_t x, uint8_t* bgr) {
  const int64_t half = (ch[1].max + 1) / 2;
  const int64_t y = ch[0].Raw(rows[0], x);
  const auto cb = static_cast<float>(ch[1].Raw(rows[1], x) - half);
  const auto cr = static_cast<float>(ch[2].Raw(rows[2], x) - half);
  const int64_t r = y + static_cast<int64_t>(1.402f * cr);
  const int64_t g = y - static_cast<int64_t>(0.344f * cb + 0.714f * cr);
  const int64_t b = y + static_cast<int64_t>(1.772f * cb);
  const int64_t max = ch[0].max;
  bgr[0] = ch[0].Scale(b < 0 ? 0 : b > max ? max : b);
  bgr[1] = ch[0].Scale(g < 0 ? 0 : g > max ? max : g);
  bgr[2] = ch[0].Scale(r < 0 ? 0 : r > max ? max : r);
}

// A decoded sample of an unsigned 8-bit channel; lossy decoding can
// overshoot the range by a little, and is clamped like every other sample.
inline uint8_t Clamp8(OPJ_INT32 v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Gray or blue-green-red rows from plain channels: the common case of
// 8-bit files without subsampling, one pass the compiler vectorises.
void BuildPlainRow(uint32_t out_channels, const OPJ_INT32* const rows[3], uint32_t width,
                   uint8_t* out) {
  if (out_channels == 1) {
    for (uint32_t x = 0; x < width; ++x) out[x] = Clamp8(rows[0][x]);
    return;
  }
  const OPJ_INT32 *red = rows[0], *green = rows[1], *blue = rows[2];
  for (uint32_t x = 0; x < width; ++x, out += 3) {
    out[0] = Clamp8(blue[x]);
    out[1] = Clamp8(green[x]);
    out[2] = Clamp8(red[x]);
  }
}

void BuildRow(const Layout& layout, const Channel ch[3], const OPJ_INT32* const rows[3],
              uint32_t width, uint8_t* out) {
  const bool plain = ch[0].plain && (layout.out_channels == 1 || (ch[1].plain && ch[2].plain));
  if (plain && !layout.bilevel && !layout.ycc) {
    BuildPlainRow(layout.out_channels, rows, width, out);
  } else if (layout.bilevel) {
    std::memset(out, 0, (width + 7) / 8);
    for (uint32_t x = 0; x < width; ++x)
      if (ch[0].At(rows[0], x) >= 128) out[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
  } else if (layout.out_channels == 1) {
    for (uint32_t x = 0; x < width; ++x) out[x] = ch[0].At(rows[0], x);
  } else if (layout.ycc) {
    for (uint32_t x = 0; x < width; ++x) YccPixel(ch, rows, x, out + 3 * size_t{x});
  } else {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = out + 3 * size_t{x};
      p[0] = ch[2].At(rows[2], x);
      p[1] = ch[1].At(rows[1], x);
      p[2] = ch[0].At(rows[0], x);
    }
  }
}

int32_t WriteRows(JPEG2000* codec, const opj_image_t& image, const Layout& layout) {
  uint32_t chosen[3] = {0, 0, 0};
  if (!ChooseComponents(image, layout.out_channels, chosen)) return kCodecUnsupported;
  const uint32_t width = image.x1 - image.x0;
  const uint32_t height = image.y1 - image.y0;
  const uint64_t row_bytes = layout.bilevel ? (uint64_t{width} + 7) / 8
                                            : uint64_t{width} * layout.out_channels;
  if (row_bytes > UINT32_MAX) return kJ2kTooLarge;
  const uint32_t used = layout.out_channels;
  auto* columns = static_cast<uint32_t*>(MKallocI(sizeof(uint32_t) * size_t{width} * used, 255));
  auto* row = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(row_bytes), 255));
  int32_t result = kCodecSuccess;
  Channel ch[3];
  if (columns == nullptr || row == nullptr) {
    result = kCodecOutOfMemory;
  } else {
    for (uint32_t k = 0; k < 3; ++k) {
      const uint32_t slot = k < used ? k : 0;
      if (!SetUpChannel(image, chosen[k], columns + size_t{width} * slot, &ch[k])) result = kJ2kDamaged;
    }
  }
  for (uint32_t y = 0; y < height && result == kCodecSuccess; ++y) {
    const OPJ_INT32* rows[3] = {ch[0].Row(image.y0, y), ch[1].Row(image.y0, y),
                                ch[2].Row(image.y0, y)};
    BuildRow(layout, ch, rows, width, row);
    const uint64_t r = codec->WriteOutput(row, static_cast<uint32_t>(row_bytes));
    const auto st = static_cast<int32_t>(r >> 32);
    if (st < 0) result = st;
    else if (static_cast<uint32_t>(r) != row_bytes) result = corelib::kIoError;
  }
  MKfree(columns);
  MKfree(row);
  return result;
}

}  // namespace
}  // namespace j2k

int32_t JPEG2000::Decode() {
  message_[0] = 0;
  j2k::Session session(this);
  j2k::Header header;
  // The file's size stands for the work: most of it is decoding the coded
  // bits. A stream of unknown length gets every thread allowed.
  const int64_t size = InputSize();
  const uint64_t work = size >= 0 ? static_cast<uint64_t>(size) : UINT64_MAX;
  const int32_t st = j2k::OpenForDecoding(this, &session, &header, work);
  if (st != kCodecSuccess) return st;
  if (header.layout.out_channels == 0) return kCodecUnsupported;
  if (!opj_decode(session.codec, session.stream, session.image)) return kJ2kDamaged;
  // What follows the codestream (boxes after it, the end marker) does not
  // change the pixels: a file damaged only there still reads.
  (void)opj_end_decompress(session.codec, session.stream);
  return j2k::WriteRows(this, *session.image, header.layout);
}
