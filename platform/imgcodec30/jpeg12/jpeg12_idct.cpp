// The decoder's inverse DCT: the scaled factorisation of Arai, Agui and
// Nakajima in single-precision floating point, four columns at a time.
//
// The factorisation leaves each output scaled by a constant per frequency;
// those constants are folded into the dequantisation table once per
// component (InverseDctScale), so a block costs 5 multiplications per
// one-dimensional pass besides the dequantisation. In floating point the
// result stays within about 0.002 of the exact transform for any 12-bit
// coefficients, far inside the rounding to whole samples.
//
// The vectors are GCC's generic vector types: four floats, which become
// SSE registers on x86-64 and the matching registers elsewhere.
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
  // m[r][h] holds row r, columns 4h .. 4h + 3. The input rows are the
  // horizontal frequencies, so the first pass transforms rows; after the
  // transposition the second transforms columns and leaves output rows.
  F4 m[2][8];
  for (int h = 0; h < 2; ++h) {
    for (int r = 0; r < 8; ++r) m[h][r] = TakeInt(coef + r * 8 + 4 * h) * Load(scale + r * 8 + 4 * h);
    Idct8(m[h]);
  }
  Transpose4(m[0][0], m[0][1], m[0][2], m[0][3]);
  Transpose4(m[0][4], m[0][5], m[0][6], m[0][7]);
  Transpose4(m[1][0], m[1][1], m[1][2], m[1][3]);
  Transpose4(m[1][4], m[1][5], m[1][6], m[1][7]);
  for (int r = 0; r < 4; ++r) {
    const F4 t = m[0][r + 4];
    m[0][r + 4] = m[1][r];
    m[1][r] = t;
  }
  // Rounded by adding one half before the truncating conversion; values
  // below zero are clamped first, so truncation towards zero is harmless.
  const F4 bias = F4{} + (static_cast<float>(centre) + 0.5f);
  const F4 zero = F4{}, high = F4{} + static_cast<float>(top);
  for (int h = 0; h < 2; ++h) {
    Idct8(m[h]);
    for (int y = 0; y < 8; ++y) {
      F4 v = m[h][y] + bias;
      v = v > zero ? v : zero;
      v = v < high ? v : high;
      const I4 s = __builtin_convertvector(v, I4);
      uint16_t* out = dst + y * stride + 4 * h;
      for (int i = 0; i < 4; ++i) out[i] = static_cast<uint16_t>(s[i]);
    }
  }
}

}  // namespace jpeg12
