// The three 8-bit planes of a 24-bit PCX row (red, green, blue lines) into
// blue, green, red pixels: byte j of the row comes from plane 2 - j % 3 at
// pixel j / 3, a fixed pattern that byte shuffles produce 16 or 64 pixels
// at a time.
#include <array>
#include <cstring>

#include "formats/pcx/pcx_vector.h"

namespace pcx {
namespace {

void InterleavePortable(const uint8_t* red, const uint8_t* green, const uint8_t* blue,
                        uint32_t from, uint32_t pixels, uint8_t* row) {
  for (uint32_t i = from; i < pixels; ++i) {
    row[3 * i] = blue[i];
    row[3 * i + 1] = green[i];
    row[3 * i + 2] = red[i];
  }
}

#if FB_PCX_VECTOR

// For output register k of a group of kPixels pixels (3 registers of
// kPixels bytes), byte j: the pixel it takes and its channel (0 blue,
// 1 green, 2 red).
template <uint32_t kPixels>
struct Pattern {
  std::array<std::array<uint8_t, kPixels>, 3> pixel{}, channel{};
  constexpr Pattern() {
    for (uint32_t k = 0; k < 3; ++k)
      for (uint32_t j = 0; j < kPixels; ++j) {
        pixel[k][j] = static_cast<uint8_t>((kPixels * k + j) / 3);
        channel[k][j] = static_cast<uint8_t>((kPixels * k + j) % 3);
      }
  }
};

// pshufb masks: the pixel where byte j comes from that plane, else 0x80
// (a zero byte), for 16 pixels.
struct SsseMasks {
  alignas(16) uint8_t from[3][3][16]{};  // [output register][channel][byte]
  constexpr SsseMasks() {
    constexpr Pattern<16> p;
    for (uint32_t k = 0; k < 3; ++k)
      for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t j = 0; j < 16; ++j) from[k][c][j] = p.channel[k][j] == c ? p.pixel[k][j] : 0x80;
  }
};
constexpr SsseMasks kSsse;

__attribute__((target("ssse3"))) uint32_t InterleaveSsse3(const uint8_t* red, const uint8_t* green,
                                                         const uint8_t* blue, uint32_t pixels,
                                                         uint8_t* row) {
  uint32_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    const __m128i planes[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + i)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + i)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + i))};
    for (uint32_t k = 0; k < 3; ++k) {
      __m128i out = _mm_setzero_si128();
      for (uint32_t c = 0; c < 3; ++c)
        out = _mm_or_si128(out, _mm_shuffle_epi8(planes[c], _mm_load_si128(reinterpret_cast<const __m128i*>(kSsse.from[k][c]))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 3 * i + 16 * k), out);
    }
  }
  return i;
}

// vpermt2b indices taking blue (0..63) or green (64..127) bytes, and for
// each output register the mask of its red bytes, for 64 pixels.
struct Avx512Tables {
  alignas(64) uint8_t blue_green[3][64]{};
  alignas(64) uint8_t red[3][64]{};
  uint64_t red_bytes[3]{};
  constexpr Avx512Tables() {
    constexpr Pattern<64> p;
    for (uint32_t k = 0; k < 3; ++k)
      for (uint32_t j = 0; j < 64; ++j) {
        const uint8_t c = p.channel[k][j], at = p.pixel[k][j];
        blue_green[k][j] = c == 1 ? static_cast<uint8_t>(64 + at) : at;
        red[k][j] = at;
        if (c == 2) red_bytes[k] |= uint64_t{1} << j;
      }
  }
};
constexpr Avx512Tables kAvx512;

FB_PCX_AVX512 uint32_t InterleaveAvx512(const uint8_t* red, const uint8_t* green, const uint8_t* blue,
                                        uint32_t pixels, uint8_t* row) {
  uint32_t i = 0;
  for (; i + 64 <= pixels; i += 64) {
    const __m512i b = _mm512_loadu_si512(blue + i), g = _mm512_loadu_si512(green + i);
    const __m512i r = _mm512_loadu_si512(red + i);
    for (uint32_t k = 0; k < 3; ++k) {
      const __m512i blue_green = _mm512_permutex2var_epi8(b, _mm512_load_si512(kAvx512.blue_green[k]), g);
      const __m512i out =
          _mm512_mask_permutexvar_epi8(blue_green, kAvx512.red_bytes[k], _mm512_load_si512(kAvx512.red[k]), r);
      _mm512_storeu_si512(row + 3 * i + 64 * k, out);
    }
  }
  return i;
}

#endif  // FB_PCX_VECTOR

}  // namespace

void InterleavePlanesAt(int level, const uint8_t* lines, uint32_t stride, uint32_t pixels,
                        uint8_t* row) {
  const uint8_t* red = lines;
  const uint8_t* green = lines + stride;
  const uint8_t* blue = lines + 2 * size_t{stride};
  uint32_t done = 0;
#if FB_PCX_VECTOR
  if (level >= kVectorAvx512) done = InterleaveAvx512(red, green, blue, pixels, row);
  if (level >= kVectorSsse3)
    done += InterleaveSsse3(red + done, green + done, blue + done, pixels - done, row + 3 * size_t{done});
#else
  (void)level;
#endif
  InterleavePortable(red, green, blue, done, pixels, row);
}

void InterleavePlanes(const uint8_t* lines, uint32_t stride, uint32_t pixels, uint8_t* row) {
  InterleavePlanesAt(VectorBestLevel(), lines, stride, pixels, row);
}

}  // namespace pcx
