// The decoder's inverse DCT: the scaled factorisation of Arai, Agui and
// Nakajima in single-precision floating point, four columns at a time.
//
// The factorisation leaves each output scaled by a constant per frequency;
// those constants are folded into the dequantisation table once per
// component (InverseDctScale), so a block costs 5 multiplications per
// one-dimensional pass besides the dequantisation. In single precision the
// result stays within a few hundredths of a sample of the exact transform,
// even for coefficients at the ends of the 12-bit range, well inside the
// rounding to whole samples.
//
// The vectors are the compiler's generic vector types: four floats, which
// become SSE registers on x86-64 and the matching registers elsewhere.
#include <cmath>

#include "platform/imgcodec30/jpeg12/jpeg12_internal.h"

namespace jpeg12 {
namespace {

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

// One-dimensional inverse transform of eight prescaled values (each a
// vector: four independent transforms at once).
inline void Idct8(F4* x) {
  const F4 r2 = F4{} + 1.414213562f, c2x2 = F4{} + 1.847759065f;
  const F4 c2m6 = F4{} + 1.082392200f, c2p6 = F4{} + 2.613125930f;
  // Even part.
  const F4 t10 = x[0] + x[4], t11 = x[0] - x[4];
  const F4 t13 = x[2] + x[6], t12 = (x[2] - x[6]) * r2 - t13;
  const F4 e0 = t10 + t13, e3 = t10 - t13, e1 = t11 + t12, e2 = t11 - t12;
  // Odd part.
  const F4 z13 = x[5] + x[3], z10 = x[5] - x[3], z11 = x[1] + x[7], z12 = x[1] - x[7];
  const F4 o7 = z11 + z13;
  const F4 o11 = (z11 - z13) * r2;
  const F4 z5 = (z10 + z12) * c2x2;
  const F4 o10 = z5 - z12 * c2m6;
  const F4 o12 = z5 - z10 * c2p6;
  const F4 o6 = o12 - o7, o5 = o11 - o6, o4 = o10 - o5;
  x[0] = e0 + o7;
  x[7] = e0 - o7;
  x[1] = e1 + o6;
  x[6] = e1 - o6;
  x[2] = e2 + o5;
  x[5] = e2 - o5;
  x[3] = e3 + o4;
  x[4] = e3 - o4;
}

inline void Transpose4(F4& a, F4& b, F4& c, F4& d) {
  const F4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const F4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const F4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const F4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

inline F4 Load(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Four coefficients as floats; they are cleared behind, so that the block
// is ready for the next one.
inline F4 TakeInt(int32_t* p) {
  I4 v;
  std::memcpy(&v, p, sizeof v);
  const I4 zero = {};
  std::memcpy(p, &zero, sizeof zero);
  return __builtin_convertvector(v, F4);
}

}  // namespace

void InverseDctScale(const uint16_t quant[64], float scale[64]) {
  const double pi = std::acos(-1.0);
  double aan[8];
  for (int k = 0; k < 8; ++k) aan[k] = k == 0 ? 1.0 : std::cos(k * pi / 16) * std::sqrt(2.0);
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) scale[u * 8 + v] = static_cast<float>(quant[v * 8 + u] * aan[u] * aan[v] / 8);
  }
}

void InverseDct(int32_t* coef, const float* scale, int32_t centre, int32_t top, uint16_t* dst,
                size_t stride) {
  // m[h][r] holds row r, columns 4h .. 4h + 3. The input rows are the
  // horizontal frequencies, so the first pass transforms rows.
  F4 m[2][8];
  for (int h = 0; h < 2; ++h) {
    for (int r = 0; r < 8; ++r) m[h][r] = TakeInt(coef + r * 8 + 4 * h) * Load(scale + r * 8 + 4 * h);
    Idct8(m[h]);
  }
  // Transposed, the rows become vertical frequencies and the second pass
  // transforms columns. Output columns are split by parity, t[0] the even
  // ones and t[1] the odd ones, so that a row's two halves pack into eight
  // 16-bit samples with a shift and an or.
  F4 t[2][8];
  for (int h = 0; h < 2; ++h) {
    for (int p = 0; p < 2; ++p) {
      F4 a = m[h][p], b = m[h][p + 2], c = m[h][p + 4], d = m[h][p + 6];
      Transpose4(a, b, c, d);
      t[p][4 * h] = a;
      t[p][4 * h + 1] = b;
      t[p][4 * h + 2] = c;
      t[p][4 * h + 3] = d;
    }
  }
  Idct8(t[0]);
  Idct8(t[1]);
  // Rounded by adding one half before the truncating conversion; values
  // below zero are clamped first, so truncation towards zero is harmless.
  const F4 bias = F4{} + (static_cast<float>(centre) + 0.5f);
  const F4 zero = F4{}, high = F4{} + static_cast<float>(top);
  auto sample = [&](F4 v) {
    v += bias;
    v = v > zero ? v : zero;
    v = v < high ? v : high;
    return __builtin_convertvector(v, I4);
  };
  constexpr int kEvenShift = kLittleEndian ? 0 : 16, kOddShift = 16 - kEvenShift;
  for (int y = 0; y < 8; ++y) {
    const I4 pairs = (sample(t[0][y]) << kEvenShift) | (sample(t[1][y]) << kOddShift);
    std::memcpy(dst + y * stride, &pairs, sizeof pairs);
  }
}

}  // namespace jpeg12
