// The last stage of decoding: component rows (samples of the file's
// precision) become the caller's 8-bit rows. Chroma is upsampled, and grey
// or RGB samples are reduced to 8 bits by rounding, (v × 255 + (max / 2)) /
// max for the maximum sample value max; YCbCr is converted straight to
// 8 bits.
//
// The two common chroma layouts (4:2:0 and 4:2:2) and the YCbCr conversion
// run on the compiler's generic vectors (SSE registers on x86-64): eight
// 16-bit sums for the upsampling filter, four floats for the conversion.
#include "platform/imgcodec30/jpeg12/jpeg12_internal.h"

namespace jpeg12 {
namespace {

typedef uint16_t U8 __attribute__((vector_size(16)));
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

template <typename V, typename T>
inline V LoadV(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V, typename T>
inline void StoreV(T* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

template <typename To, typename From>
inline To Cast(From v) {
  static_assert(sizeof(To) == sizeof(From), "vectors of one size");
  To t;
  std::memcpy(&t, &v, sizeof t);
  return t;
}

// Eight 16-bit samples as two vectors of four floats: widened by
// interleaving with zeros (the zeros the high half of each 32-bit lane),
// which needs no more than SSE2.
inline void LoadSamples(const uint16_t* p, F4* low, F4* high) {
  const U8 v = LoadV<U8>(p), z = U8{};
  const U8 a = kLittleEndian ? v : z, b = kLittleEndian ? z : v;
  *low = __builtin_convertvector(Cast<I4>(__builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11)), F4);
  *high = __builtin_convertvector(Cast<I4>(__builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15)), F4);
}

}  // namespace

bool RowOutput::Init(const Setup& setup) {
  setup_ = setup;
  const int32_t top = (1 << setup.precision) - 1;
  top_ = top;
  centre_ = 1 << (setup.precision - 1);
  // Room for the filter's replicated edge samples and whole vectors of 8.
  room_ = size_t{setup.width} + 2 * 4 + 32;
  if (!rows_.Allocate(room_ * 3) || !sums_.Allocate(room_) || !out_.Allocate(size_t{setup.width} * 3 + 32) ||
      !eight_.Allocate(static_cast<size_t>(top) + 1)) {
    return false;
  }
  for (int32_t v = 0; v <= top; ++v) {
    eight_[static_cast<size_t>(v)] = static_cast<uint8_t>(top == 255 ? v : (v * 255 + top / 2) / top);
  }
  return true;
}

// Two-to-one horizontal interpolation with the 3:1 triangle filter that
// common decoders use (so our colours agree with theirs), on sums of
// 3 × this row + the nearest other row (vertical two-to-one as well) or on
// the row itself: out[2i] = (3 s[i] + s[i−1] + a) >> shift,
// out[2i+1] = (3 s[i] + s[i+1] + b) >> shift, with the edge sums
// replicated. s has room for one sample before and 16 after n; every value
// fits 16 bits (4 × (3 × 4095 + 4095) + 8).
void RowOutput::Interpolate(uint16_t* s, uint32_t n, uint16_t a, uint16_t b, int shift, uint16_t* out) const {
  s[-1] = s[0];
  s[n] = s[n - 1];
  const U8 va = U8{} + a, vb = U8{} + b;
  for (uint32_t i = 0; i < n; i += 8) {
    const U8 c = LoadV<U8>(s + i);
    const U8 c3 = c + c + c;
    const U8 even = (c3 + LoadV<U8>(s + i - 1) + va) >> shift;
    const U8 odd = (c3 + LoadV<U8>(s + i + 1) + vb) >> shift;
    StoreV(out + 2 * i, __builtin_shufflevector(even, odd, 0, 8, 1, 9, 2, 10, 3, 11));
    StoreV(out + 2 * i + 8, __builtin_shufflevector(even, odd, 4, 12, 5, 13, 6, 14, 7, 15));
  }
}

const uint16_t* RowOutput::Upsample(uint32_t i, const uint16_t* row, const uint16_t* other) {
  const uint32_t fx = setup_.fx[i], fy = setup_.fy[i], n = setup_.component_width[i];
  uint16_t* out = rows_.get() + i * room_;
  if (fx == 1) return row;  // vertical ratios alone repeat rows
  uint16_t* s = sums_.get() + 1;
  if (fx == 2 && fy == 1 && n >= 2) {
    std::memcpy(s, row, n * sizeof *s);
    Interpolate(s, n, 1, 2, 2, out);
    return out;
  }
  if (fx == 2 && fy == 2 && n >= 2) {
    // Output rows fall between chroma rows, at a quarter of the distance
    // from the nearer one: other is the row above for even rows, below for
    // odd ones.
    for (uint32_t k = 0; k < n; k += 8) {
      const U8 c = LoadV<U8>(row + k);
      StoreV(s + k, c + c + c + LoadV<U8>(other + k));
    }
    Interpolate(s, n, 8, 7, 4, out);
    return out;
  }
  for (uint32_t x = 0, k = 0; x < setup_.width; x += fx, ++k) {
    for (uint32_t j = 0; j < fx && x + j < setup_.width; ++j) out[x + j] = row[k];
  }
  return out;
}

const uint8_t* RowOutput::Convert(const uint16_t* const rows[3], const uint16_t* const others[3]) {
  const uint32_t width = setup_.width;
  const uint32_t used = setup_.colour_out && setup_.components == 3 ? 3 : 1;
  const uint16_t* r[3] = {};
  for (uint32_t i = 0; i < used; ++i) r[i] = Upsample(i, rows[i], others[i]);
  uint8_t* o = out_.get();
  const uint8_t* eight = eight_.get();
  if (!setup_.colour_out) {
    for (uint32_t x = 0; x < width; ++x) o[x] = eight[r[0][x]];  // the luma, or the one component
  } else if (setup_.components == 1) {
    for (uint32_t x = 0; x < width; ++x, o += 3) o[0] = o[1] = o[2] = eight[r[0][x]];
  } else if (setup_.rgb) {
    for (uint32_t x = 0; x < width; ++x, o += 3) {
      o[0] = eight[r[2][x]];
      o[1] = eight[r[1][x]];
      o[2] = eight[r[0][x]];
    }
  } else {
    ConvertYcc(r, o);
  }
  return out_.get();
}

// YCbCr to blue, green, red, eight pixels at a time. Each channel goes
// straight to 8 bits, round(clamp(c) × 255 / max): the conversion gives no
// whole sample of the file's precision to reduce, so none is made on the
// way (that would round twice). The scale to 8 bits and the chroma offset
// are folded into the conversion's factors.
void RowOutput::ConvertYcc(const uint16_t* const r[3], uint8_t* o) const {
  const float s = 255.0f / static_cast<float>(top_), c = static_cast<float>(centre_);
  const F4 scale = F4{} + s, zero = F4{}, top = F4{} + 255.0f;
  const F4 cr_red = F4{} + 1.402f * s, cb_blue = F4{} + 1.772f * s;
  const F4 cb_green = F4{} + 0.344136f * s, cr_green = F4{} + 0.714136f * s;
  const F4 red_offset = F4{} + (0.5f - c * 1.402f * s), blue_offset = F4{} + (0.5f - c * 1.772f * s);
  const F4 green_offset = F4{} + (0.5f + c * (0.344136f + 0.714136f) * s);
  auto eight = [&](F4 v) {
    v = v > zero ? v : zero;
    v = v < top ? v : top;
    return __builtin_convertvector(v, I4);
  };
  auto pixels = [&](F4 yv, F4 cb, F4 cr, uint8_t* p) {
    yv *= scale;
    const I4 red = eight(yv + cr * cr_red + red_offset);
    const I4 green = eight(yv - cb * cb_green - cr * cr_green + green_offset);
    const I4 blue = eight(yv + cb * cb_blue + blue_offset);
    // Blue, green, red in the first three bytes of each 32-bit lane.
    const I4 pixel = kLittleEndian ? blue | (green << 8) | (red << 16) : (blue << 24) | (green << 16) | (red << 8);
    // Four bytes per pixel, each store overlapping the next: the row
    // buffer has room for the last one's extra byte.
    for (int k = 0; k < 4; ++k) {
      const int32_t one = pixel[k];
      std::memcpy(p + 3 * k, &one, 4);
    }
  };
  for (uint32_t x = 0; x < setup_.width; x += 8) {
    F4 y0, y1, cb0, cb1, cr0, cr1;
    LoadSamples(r[0] + x, &y0, &y1);
    LoadSamples(r[1] + x, &cb0, &cb1);
    LoadSamples(r[2] + x, &cr0, &cr1);
    pixels(y0, cb0, cr0, o + 3 * x);
    pixels(y1, cb1, cr1, o + 3 * x + 12);
  }
}

}  // namespace jpeg12
