// The last stage of decoding: component rows (samples of the file's
// precision) become the caller's 8-bit rows. Chroma is upsampled, and grey
// or RGB samples are reduced to 8 bits by rounding, (v × 255 + (max / 2)) /
// max for the maximum sample value max; YCbCr is converted straight to
// 8 bits.
//
// The two common chroma layouts (4:2:0 and 4:2:2) and the YCbCr conversion
// run on the compiler's generic vectors (SSE registers on x86-64): eight
// 16-bit lanes for both.
#include "platform/imgcodec30/jpeg12/jpeg12_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jpeg12 {
namespace {

typedef uint16_t U8 __attribute__((vector_size(16)));
typedef int16_t S8 __attribute__((vector_size(16)));
typedef uint8_t B16 __attribute__((vector_size(16)));
typedef uint8_t B8 __attribute__((vector_size(8)));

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

// The high halves of the 32-bit products of 16-bit lanes, and two vectors
// of 16-bit values packed to bytes with unsigned saturation: single
// instructions on x86-64, spelled out elsewhere.
#if defined(__SSE2__)
inline S8 MulHi(S8 a, S8 b) { return Cast<S8>(_mm_mulhi_epi16(Cast<__m128i>(a), Cast<__m128i>(b))); }
inline B16 PackBytes(S8 a, S8 b) { return Cast<B16>(_mm_packus_epi16(Cast<__m128i>(a), Cast<__m128i>(b))); }
#else
typedef int32_t I8 __attribute__((vector_size(32)));
inline S8 MulHi(S8 a, S8 b) {
  return __builtin_convertvector((__builtin_convertvector(a, I8) * __builtin_convertvector(b, I8)) >> 16, S8);
}
inline B16 PackBytes(S8 a, S8 b) {
  const S8 zero = S8{}, top = S8{} + 255;
  a = a > zero ? (a < top ? a : top) : zero;
  b = b > zero ? (b < top ? b : top) : zero;
  return __builtin_shufflevector(__builtin_convertvector(a, B8), __builtin_convertvector(b, B8), 0, 1, 2, 3, 4, 5, 6,
                                 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
#endif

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
  // The conversion's factors (Y, Cr to red, Cb and Cr to green, Cb to
  // blue) for samples shifted up to 15 bits: f × 255 / top × 2^(fraction
  // bits + 1 + precision), each below 2^15 at 8 and 12 bits per sample.
  const double factors[5] = {1.0, 1.402, 0.344136, 0.714136, 1.772};
  for (int i = 0; i < 5; ++i) {
    const double f = factors[i] * 255.0 / top * (1 << (kFractionBits + 1 + setup.precision));
    factor_[i] = S8{} + static_cast<int16_t>(f + 0.5);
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

// YCbCr to blue, green, red, eight pixels at a time, in 16-bit fixed point
// straight to 8 bits: each channel is round(clamp(c) × 255 / max), the scale
// to 8 bits folded into the conversion's factors (no whole sample of the
// file's precision is made on the way, which would round twice). Samples are
// shifted up to fill 16 bits and multiplied keeping the high half, which
// gives terms in 1/32 of an 8-bit level; the sums fit 16 bits with room
// (at most 255 × 32 + 1.772 × 128 × 32). Packing to bytes with unsigned
// saturation does the clamp. The byte shuffle that interleaves the channels
// is one instruction with SSSE3, so the function is built for it as well.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("ssse3", "default")))
#endif
void RowOutput::ConvertYcc(const uint16_t* const r[3], uint8_t* o) const {
  const int up = 15 - static_cast<int>(setup_.precision);
  const S8 centre = S8{} + static_cast<int16_t>(centre_), round = S8{} + static_cast<int16_t>(kRound);
  for (uint32_t x = 0; x < setup_.width; x += 8) {
    const S8 y = MulHi(LoadV<S8>(r[0] + x) << up, factor_[0]) + round;
    const S8 cb = (LoadV<S8>(r[1] + x) - centre) << up;
    const S8 cr = (LoadV<S8>(r[2] + x) - centre) << up;
    const S8 red = (y + MulHi(cr, factor_[1])) >> kFractionBits;
    const S8 green = (y - MulHi(cb, factor_[2]) - MulHi(cr, factor_[3])) >> kFractionBits;
    const S8 blue = (y + MulHi(cb, factor_[4])) >> kFractionBits;
    const B16 bg = PackBytes(blue, green), rr = PackBytes(red, red);
    const B16 first = __builtin_shufflevector(bg, rr, 0, 8, 16, 1, 9, 17, 2, 10, 18, 3, 11, 19, 4, 12, 20, 5);
    const B8 rest = __builtin_shufflevector(bg, rr, 13, 21, 6, 14, 22, 7, 15, 23);
    StoreV(o + 3 * x, first);
    StoreV(o + 3 * x + 16, rest);
  }
}

}  // namespace jpeg12
