// Undoing PNG row filters.
//
// A filtered byte is predicted from the byte one pixel to the left (a), the
// byte above (b) and the byte above-left (c), where a "pixel" is the whole
// number of bytes of one pixel, at least one byte for depths below 8. Bytes
// left of the row and the row above the first one count as zero. All sums are
// modulo 256; Average takes floor((a + b) / 2) of the 9-bit sum and Paeth
// picks whichever of a, b, c is closest to a + b - c, ties going a, b, c.
//
// This is the inner loop of PNG decoding, so the common pixel sizes get
// code specialised for them: each row has a dependency chain from left to
// right one pixel wide, so the work is done a pixel at a time, the bytes of
// one pixel side by side in vector lanes. The instruction set is chosen once
// at run time: SSE4.1 or AVX2 forms where the processor has them (see
// png_unfilter_vector.inc), else SSE2, else portable code.
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "host/codec.h"
#include "platform/imgcodec30/png_unfilter_levels.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

inline uint8_t PaethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  return static_cast<uint8_t>((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

// The rows never overlap; saying so lets the compiler add 16 or 32 bytes a
// step instead of one.
void UnfilterUp(uint8_t* __restrict row, const uint8_t* __restrict prev, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
}

// Scalar forms; bpp is a constant for the specialised sizes and 0 for "use
// the run-time value".
template <uint32_t kBpp>
void UnfilterSub(uint8_t* row, uint32_t n, uint32_t bpp_rt) {
  const uint32_t bpp = kBpp != 0 ? kBpp : bpp_rt;
  for (uint32_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
}

template <uint32_t kBpp>
void UnfilterAverage(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t bpp_rt) {
  const uint32_t bpp = kBpp != 0 ? kBpp : bpp_rt;
  const uint32_t head = bpp < n ? bpp : n;
  if (prev == nullptr) {
    for (uint32_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + (row[i - bpp] >> 1));
    return;
  }
  for (uint32_t i = 0; i < head; ++i) row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
  for (uint32_t i = bpp; i < n; ++i)
    row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + prev[i]) >> 1));
}

template <uint32_t kBpp>
void UnfilterPaeth(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t bpp_rt) {
  const uint32_t bpp = kBpp != 0 ? kBpp : bpp_rt;
  const uint32_t head = bpp < n ? bpp : n;
  for (uint32_t i = 0; i < head; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
  for (uint32_t i = bpp; i < n; ++i)
    row[i] = static_cast<uint8_t>(row[i] + PaethPredictor(row[i - bpp], prev[i], prev[i - bpp]));
}

#if defined(__SSE2__) && defined(__x86_64__)
// One pixel of kBpp (3..8) bytes in the low bytes of a register. Odd sizes
// move in pieces of fixed width, which compile to plain loads and stores.
template <uint32_t kBpp>
inline uint64_t LoadBytes(const uint8_t* p) {
  uint64_t v = 0;
  if constexpr (kBpp == 3) {
    uint16_t lo;
    std::memcpy(&lo, p, 2);
    v = lo | static_cast<uint64_t>(p[2]) << 16;
  } else if constexpr (kBpp == 6) {
    uint32_t lo;
    uint16_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 2);
    v = lo | static_cast<uint64_t>(hi) << 32;
  } else {
    std::memcpy(&v, p, kBpp);
  }
  return v;
}
template <uint32_t kBpp>
inline void StoreBytes(uint8_t* p, uint64_t v) {
  if constexpr (kBpp == 3) {
    const auto lo = static_cast<uint16_t>(v);
    std::memcpy(p, &lo, 2);
    p[2] = static_cast<uint8_t>(v >> 16);
  } else if constexpr (kBpp == 6) {
    const auto lo = static_cast<uint32_t>(v);
    const auto hi = static_cast<uint16_t>(v >> 32);
    std::memcpy(p, &lo, 4);
    std::memcpy(p + 4, &hi, 2);
  } else {
    std::memcpy(p, &v, kBpp);
  }
}
template <uint32_t kBpp>
inline __m128i LoadPixel(const uint8_t* p) {
  return _mm_cvtsi64_si128(static_cast<long long>(LoadBytes<kBpp>(p)));
}
template <uint32_t kBpp>
inline void StorePixel(uint8_t* p, __m128i x) {
  StoreBytes<kBpp>(p, static_cast<uint64_t>(_mm_cvtsi128_si64(x)));
}

template <uint32_t kBpp>
void UnfilterAverageSse2(uint8_t* row, const uint8_t* prev, uint32_t n) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  uint32_t i = 0;
  for (; i + kBpp <= n; i += kBpp) {
    const __m128i b = LoadPixel<kBpp>(prev + i);
    // floor((a + b) / 2): the rounding-up average less the carried low bit.
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(LoadPixel<kBpp>(row + i), avg);
    StorePixel<kBpp>(row + i, a);
  }
  // A row of whole pixels never leaves a tail; a caller's odd length might.
  for (; i < n; ++i) {
    const int left = i >= kBpp ? row[i - kBpp] : 0;
    row[i] = static_cast<uint8_t>(row[i] + ((left + prev[i]) >> 1));
  }
}

template <uint32_t kBpp>
void UnfilterPaethSse2(uint8_t* row, const uint8_t* prev, uint32_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero;  // 16-bit lanes
  __m128i c = zero;
  uint32_t i = 0;
  for (; i + kBpp <= n; i += kBpp) {
    const __m128i b = _mm_unpacklo_epi8(LoadPixel<kBpp>(prev + i), zero);
    const __m128i x = _mm_unpacklo_epi8(LoadPixel<kBpp>(row + i), zero);
    // pa = |b - c|, pb = |a - c|, pc = |(b - c) + (a - c)|
    const __m128i bc = _mm_sub_epi16(b, c);
    const __m128i ac = _mm_sub_epi16(a, c);
    const __m128i sum = _mm_add_epi16(bc, ac);
    const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
    const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
    const __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
    const __m128i smallest = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
    const __m128i use_a = _mm_cmpeq_epi16(smallest, pa);
    const __m128i use_b = _mm_cmpeq_epi16(smallest, pb);
    __m128i pred = _mm_or_si128(_mm_and_si128(use_b, b), _mm_andnot_si128(use_b, c));
    pred = _mm_or_si128(_mm_and_si128(use_a, a), _mm_andnot_si128(use_a, pred));
    // Bytes wrap modulo 256: keep the low byte of each lane.
    a = _mm_and_si128(_mm_add_epi16(x, pred), _mm_set1_epi16(0xFF));
    StorePixel<kBpp>(row + i, _mm_packus_epi16(a, zero));
    c = b;
  }
  for (; i < n; ++i) {
    const int left = i >= kBpp ? row[i - kBpp] : 0;
    const int upleft = i >= kBpp ? prev[i - kBpp] : 0;
    row[i] = static_cast<uint8_t>(row[i] + PaethPredictor(left, prev[i], upleft));
  }
}
#endif

#if defined(__SSE2__) && defined(__x86_64__)
namespace sse41 {
#define FB_VECTOR_TARGET __attribute__((target("sse4.1")))
#include "platform/imgcodec30/png_unfilter_vector.inc"
#undef FB_VECTOR_TARGET
}  // namespace sse41

namespace avx2 {
#define FB_VECTOR_TARGET __attribute__((target("avx2")))
#include "platform/imgcodec30/png_unfilter_vector.inc"
#undef FB_VECTOR_TARGET
}  // namespace avx2

// Up is a plain add of two rows: with AVX2 the compiler does 32 bytes a step.
__attribute__((target("avx2"))) void UnfilterUpAvx2(uint8_t* __restrict row,
                                                    const uint8_t* __restrict prev, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
}
#endif

// The instruction sets in use: chosen once from what the processor has.
int BestLevel() {
#if defined(__SSE2__) && defined(__x86_64__)
  static const int level = __builtin_cpu_supports("avx2")     ? kUnfilterAvx2
                           : __builtin_cpu_supports("sse4.1") ? kUnfilterSse41
                                                              : kUnfilterSse2;
  return level;
#else
  return kUnfilterPortable;
#endif
}

template <uint32_t kBpp>
void UnfilterAverageFast(uint8_t* row, const uint8_t* prev, uint32_t n, int level) {
#if defined(__SSE2__) && defined(__x86_64__)
  if constexpr (kBpp >= 3) {
    if (level >= kUnfilterAvx2) return avx2::Filter<kBpp, avx2::AverageStep>(row, prev, n);
    if (level >= kUnfilterSse41) return sse41::Filter<kBpp, sse41::AverageStep>(row, prev, n);
    if (level >= kUnfilterSse2) return UnfilterAverageSse2<kBpp>(row, prev, n);
  }
#endif
  (void)level;
  UnfilterAverage<kBpp>(row, prev, n, kBpp);
}

template <uint32_t kBpp>
void UnfilterPaethFast(uint8_t* row, const uint8_t* prev, uint32_t n, int level) {
#if defined(__SSE2__) && defined(__x86_64__)
  if constexpr (kBpp >= 3) {
    if (level >= kUnfilterAvx2) return avx2::Filter<kBpp, avx2::PaethStep>(row, prev, n);
    if (level >= kUnfilterSse41) return sse41::Filter<kBpp, sse41::PaethStep>(row, prev, n);
    if (level >= kUnfilterSse2) return UnfilterPaethSse2<kBpp>(row, prev, n);
  }
#endif
  (void)level;
  UnfilterPaeth<kBpp>(row, prev, n, kBpp);
}

// Sub has no use for the row above: the row itself stands in for it, so
// that the shared forms read only bytes that exist.
template <uint32_t kBpp>
void UnfilterSubFast(uint8_t* row, uint32_t n, int level) {
#if defined(__SSE2__) && defined(__x86_64__)
  if constexpr (kBpp >= 3) {
    if (level >= kUnfilterAvx2) return avx2::Filter<kBpp, avx2::SubStep>(row, row, n);
    if (level >= kUnfilterSse41) return sse41::Filter<kBpp, sse41::SubStep>(row, row, n);
  }
#endif
  (void)level;
  UnfilterSub<kBpp>(row, n, kBpp);
}

template <uint32_t kBpp>
void Unfilter(uint32_t filter, uint8_t* row, const uint8_t* prev, uint32_t n, int level) {
  switch (filter) {
    case 1:
      UnfilterSubFast<kBpp>(row, n, level);
      break;
    case 3:
      UnfilterAverageFast<kBpp>(row, prev, n, level);
      break;
    case 4:
      UnfilterPaethFast<kBpp>(row, prev, n, level);
      break;
    default:
      break;
  }
}

}  // namespace

int32_t UnPredictPngRowAt(int level, uint32_t row_bytes, uint32_t pixel_bits, uint8_t* row,
                          const uint8_t* previous, uint32_t filter) {
  if (filter > 4) return kCodecUnsupported;
  if (pixel_bits == 0 || pixel_bits > 64) return kCodecInvalidArgument;
  if (row_bytes == 0 || filter == 0) return 0;
  if (row == nullptr) return kCodecInvalidArgument;
  const uint32_t bpp = (pixel_bits + 7) / 8;

  if (previous == nullptr) {
    // The row above the first is all zero: Up changes nothing, Paeth
    // predicts from the left alone (as Sub), Average from half the left.
    if (filter == 2) return 0;
    if (filter == 4) filter = 1;
    if (filter == 3) {
      UnfilterAverage<0>(row, nullptr, row_bytes, bpp);
      return 0;
    }
  }
  if (filter == 2) {
#if defined(__SSE2__) && defined(__x86_64__)
    if (level >= kUnfilterAvx2) {
      UnfilterUpAvx2(row, previous, row_bytes);
      return 0;
    }
#endif
    UnfilterUp(row, previous, row_bytes);
    return 0;
  }
  switch (bpp) {
    case 1: Unfilter<1>(filter, row, previous, row_bytes, level); break;
    case 2: Unfilter<2>(filter, row, previous, row_bytes, level); break;
    case 3: Unfilter<3>(filter, row, previous, row_bytes, level); break;
    case 4: Unfilter<4>(filter, row, previous, row_bytes, level); break;
    case 6: Unfilter<6>(filter, row, previous, row_bytes, level); break;
    case 8: Unfilter<8>(filter, row, previous, row_bytes, level); break;
    default:
      if (filter == 1) UnfilterSub<0>(row, row_bytes, bpp);
      else if (filter == 3) UnfilterAverage<0>(row, previous, row_bytes, bpp);
      else UnfilterPaeth<0>(row, previous, row_bytes, bpp);
      break;
  }
  return 0;
}

int UnfilterBestLevel() { return BestLevel(); }

int32_t UnPredict_PNG_row(uint32_t row_bytes, uint32_t pixel_bits, uint8_t* row,
                          const uint8_t* previous, uint32_t filter) {
  return UnPredictPngRowAt(BestLevel(), row_bytes, pixel_bits, row, previous, filter);
}
