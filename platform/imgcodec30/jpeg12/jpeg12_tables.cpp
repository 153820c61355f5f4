/*
 * Computes the forward DCT by plain matrix products and derives quantisation tables from two
 * constant base tables. ForwardDct takes its cosines from one matrix, built on first use and only
 * read afterwards. Its output and the quantisation tables both keep vertical frequency as the row,
 * so they match entry by entry, while InverseDct takes its blocks by columns.
 */
#include <cmath>

#include "platform/imgcodec30/jpeg12/jpeg12_internal.h"

namespace jpeg12 {

// For example, entry 2 is 8: row 1, column 0.
const uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

// basis[x][u] = C(u)/2 · cos((2x+1)uπ/16), C(0) = 1/√2, else 1.
struct Basis {
  float m[8][8];
  Basis() {
    const double pi = std::acos(-1.0);
    for (int x = 0; x < 8; ++x) {
      for (int u = 0; u < 8; ++u) {
        const double c = u == 0 ? std::sqrt(0.5) : 1.0;
        m[x][u] = static_cast<float>(c / 2 * std::cos((2 * x + 1) * u * pi / 16));
      }
    }
  }
};

// The function-local static is built once, even when several threads make the first call together.
const Basis& TheBasis() {
  static const Basis basis;
  return basis;
}

// The example tables of the recommendation, natural order.
const uint8_t kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                             24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

}  // namespace

void ForwardDct(const float* in, float* out) {
  const Basis& b = TheBasis();
  // The first pass reads all of in before out is written, so both may be the same array. A
  // constant block of value a gives 8a at out[0].
  float tmp[64];
  // Rows: tmp[y][u] = Σx f[y][x] basis[x][u].
  for (int y = 0; y < 8; ++y) {
    for (int u = 0; u < 8; ++u) {
      float s = 0;
      for (int x = 0; x < 8; ++x) s += in[y * 8 + x] * b.m[x][u];
      tmp[y * 8 + u] = s;
    }
  }
  // Columns: out[v][u] = Σy tmp[y][u] basis[y][v].
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      float s = 0;
      for (int y = 0; y < 8; ++y) s += tmp[y * 8 + u] * b.m[y][v];
      out[v * 8 + u] = s;
    }
  }
}

void ScaledQuantTable(bool chroma, int quality, uint16_t table[64]) {
  // Without this lower bound, quality 0 would divide by zero below.
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;
  // Quality 75 gives 50 percent, so a base of 16 becomes (800 + 50) / 100 = 8.
  const long scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  const uint8_t* base = chroma ? kChroma : kLuma;
  for (int i = 0; i < 64; ++i) {
    long v = (base[i] * scale + 50) / 100;
    // Quality 100 scales every entry to 0; the floor makes them 1.
    if (v < 1) v = 1;
    if (v > 32767) v = 32767;
    table[i] = static_cast<uint16_t>(v);
  }
}

}  // namespace jpeg12
