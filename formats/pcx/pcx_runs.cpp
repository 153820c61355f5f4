// PCX run-length decoding, a block of 16, 32 or 64 input bytes a step (see
// pcx_vector.h for the parity rule that finds the codes).
//
// Each input byte gives a number of output bytes: a literal 1, a code 0, a
// value the count of the code before it (0 to 63). Photographs are mostly
// literals, escapes of bright bytes (count 1) and runs of two or three; for
// a block whose counts are all small, every byte is repeated as often as the
// largest count allows and the copies not wanted are squeezed out with one
// left-pack (a byte shuffle from tables on SSSE3, a compress instruction on
// AVX-512). Blocks with a longer run write each literal stretch and each run
// whole, a vector store at a time. The code at a block's last byte takes its
// value from the next block: that is the carry between blocks.
#include "formats/pcx/pcx_vector.h"

#include <array>
#include <cstring>


namespace pcx {
namespace {

// ---- Portable: eight bytes a step ----------------------------------------

// How many of the eight bytes at p come before the first run code: 8 when
// there is none.
inline uint32_t LiteralsBeforeRunCode(const uint8_t* p) {
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t eight;
  std::memcpy(&eight, p, 8);
  // Byte j's mark at bit 8j + 6, and bit 63 as a mark past the eighth
  // byte, so that no branch is needed for "none": (8j + 6 + 1) / 8 is j and
  // (63 + 1) / 8 is 8.
  const uint64_t marks = ((eight & (eight << 1) & 0x8080808080808080u) >> 1) | (uint64_t{1} << 63);
  return (static_cast<uint32_t>(__builtin_ctzll(marks)) + 1) / 8;
#else
  uint32_t k = 0;
  while (k < 8 && p[k] < 0xC0) ++k;
  return k;
#endif
}

// Each step takes eight bytes: copies them whole as literals, moves on to
// the first run code among them, if any, and stores that run's value eight
// times over before its count is applied; the next step writes over what
// went beyond. No store goes beyond 8 + 64 bytes from the position, and a
// code and its value always lie within the 16 bytes a step may look at.
RunsDone DecodePortable(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size) {
  uint32_t i = 0, p = 0;
  while (out_size - i > 72 && in_size - p >= 16) {
    std::memcpy(out + i, in + p, 8);
    const uint32_t literals = LiteralsBeforeRunCode(in + p);
    i += literals;
    p += literals;
    const uint32_t run = literals < 8 ? 1 : 0;
    // A count of 0 still has its value byte; it stores nothing.
    const uint32_t count = (in[p] & 0x3Fu) * run;
    const uint64_t value = in[p + 1] * 0x0101010101010101u;
    std::memcpy(out + i, &value, 8);
    for (uint32_t k = 8; k < count; k += 8) std::memcpy(out + i + k, &value, 8);
    i += count;
    p += 2 * run;
  }
  return {p, i};
}

#if FB_PCX_VECTOR

// ---- Which bytes are codes ---------------------------------------------

// The codes among the bytes of a block (16 or 64) whose high bytes (0xC0
// and up) are `high`, byte 0 beginning a code. Adding a stretch's lowest
// bit ripples a carry through the stretch: the bits that change are the
// stretches that begin at an even position, whose codes then sit at even
// positions; the other stretches' codes sit at odd ones. A carry out of the
// top bit is lost with nothing to lose: those bits are masked by `high`.
template <class Mask>
inline Mask CodesOf(Mask high) {
  constexpr auto kEven = static_cast<Mask>(0x5555555555555555u);
  const Mask starts = high & ~static_cast<Mask>(high << 1);
  const Mask from_even = static_cast<Mask>((high + (starts & kEven)) ^ high) & high;
  return (from_even & kEven) | (high & ~from_even & ~kEven);
}

// The same when `carry` (0 or 1) says byte 0 is the value of a code that
// ended the previous block: byte 0 is then no code whatever it holds. Both
// answers are worked out beforehand so that only a select waits for the
// previous block.
template <class Mask>
inline Mask Codes(Mask high, Mask carry) {
  const Mask fresh = CodesOf(high), after_code = CodesOf(static_cast<Mask>(high & ~Mask{1}));
  return fresh ^ ((fresh ^ after_code) & (Mask{0} - carry));
}

// ---- Blocks with a long run ------------------------------------------------

// Literal stretches and runs of one block of kBytes (16 or 64), in order.
// p[-1] is the code of the block's first byte when carry is set; the code
// at the block's last byte, if any, is left to the next block. Each stretch
// is one copy of kBytes and each run one 64-byte fill, which the caller
// leaves room for on both sides.
template <uint32_t kBytes, class Mask>
inline uint8_t* LongRunBlock(const uint8_t* p, Mask codes, Mask carry, uint8_t* out) {
  constexpr Mask kLast = Mask{1} << (kBytes - 1);
  uint32_t at = 0;
  if (carry != 0) {
    std::memset(out, p[0], 64);
    out += p[-1] & 0x3Fu;
    at = 1;
  }
  for (Mask m = codes & ~kLast; m != 0; m &= m - 1) {
    const auto code = static_cast<uint32_t>(__builtin_ctzll(m));
    std::memcpy(out, p + at, kBytes);
    out += code - at;
    std::memset(out, p[code + 1], 64);
    out += p[code] & 0x3Fu;
    at = code + 2;
  }
  const uint32_t end = (codes & kLast) != 0 ? kBytes - 1 : kBytes;
  if (at < end) {
    std::memcpy(out, p + at, kBytes);
    out += end - at;
  }
  return out;
}

// Byte i of the result is all ones where bit i of the 16-bit mask is set.
inline __m128i BytesOfBits(uint32_t mask) {
  const uint64_t lo = (mask & 0xFFu) * 0x0101010101010101u, hi = ((mask >> 8) & 0xFFu) * 0x0101010101010101u;
  const __m128i bit = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201u));
  return _mm_cmpeq_epi8(_mm_and_si128(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)), bit), bit);
}

// Output bytes of a block with a long run: literals one each, values their
// code's count.
inline uint32_t LongRunBlockSize(__m128i counts, uint32_t codes, uint32_t values) {
  const __m128i of_values = _mm_and_si128(counts, BytesOfBits(values));
  const __m128i sums = _mm_sad_epu8(of_values, _mm_setzero_si128());
  const auto literals = static_cast<uint32_t>(__builtin_popcount(~(codes | values) & 0xFFFFu));
  return literals + static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<uint32_t>(_mm_extract_epi16(sums, 4));
}

// ---- SSSE3: runs of up to two by a table-driven left-pack --------------

// Entry m: the positions of mask m's set bits, in order, in the low bytes.
struct PackTables {
  std::array<uint64_t, 256> order{};
  std::array<uint8_t, 256> count{};
  constexpr PackTables() {
    for (uint32_t m = 0; m < 256; ++m) {
      uint32_t n = 0;
      for (uint32_t b = 0; b < 8; ++b)
        if ((m >> b) & 1u) order[m] |= uint64_t{b} << (8 * n++);
      count[m] = static_cast<uint8_t>(n);
    }
  }
};
constexpr PackTables kPack;

// Bits 0..15 of v to the even bits 0..30.
inline uint32_t SpreadBits(uint32_t v) {
  v = (v | (v << 8)) & 0x00FF00FFu;
  v = (v | (v << 4)) & 0x0F0F0F0Fu;
  v = (v | (v << 2)) & 0x33333333u;
  return (v | (v << 1)) & 0x55555555u;
}

// Sixteen bytes (two 8-byte halves) keeping the bytes of masks k0 and k1.
__attribute__((target("ssse3"))) inline uint8_t* PackSixteen(__m128i v, uint32_t k0, uint32_t k1,
                                                              uint8_t* out) {
  const __m128i order = _mm_set_epi64x(static_cast<long long>(kPack.order[k1] + 0x0808080808080808u),
                                       static_cast<long long>(kPack.order[k0]));
  const __m128i packed = _mm_shuffle_epi8(v, order);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
  out += kPack.count[k0];
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_srli_si128(packed, 8));
  return out + kPack.count[k1];
}

__attribute__((target("ssse3"))) RunsDone DecodeSsse3(const uint8_t* in, uint32_t in_size,
                                                     uint8_t* out, uint32_t out_size) {
  const uint8_t* p = in;
  const uint8_t* const last = in + in_size;  // blocks need 32 bytes to copy from
  uint8_t* o = out;
  uint8_t* const out_end = out + out_size;
  const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xC0)), c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i c3 = _mm_set1_epi8(static_cast<char>(0xC3)), low6 = _mm_set1_epi8(0x3F);
  __m128i previous = _mm_setzero_si128();
  uint32_t carry = 0;
  while (last - p >= 32 && out_end - o >= 64) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Byte i of `before` is byte i - 1 of the input: the code of a value.
    const __m128i before = _mm_alignr_epi8(x, previous, 15);
    const auto high = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, c0), x)));
    const uint32_t codes = Codes(high, carry);
    const uint32_t values = ((codes << 1) | carry) & 0xFFFFu;
    const auto at_least3 =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(before, c3), before)));
    if ((at_least3 & values) == 0) {
      const auto zero = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(before, c0)));
      const auto two = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(before, c2)));
      // Every byte twice; the first copy stays unless the byte is a code or
      // the value of a count of 0, the second where the count is 2.
      const uint32_t keep = SpreadBits(~(codes | (zero & values)) & 0xFFFFu) |
                            (SpreadBits(two & values) << 1);
      o = PackSixteen(_mm_unpacklo_epi8(x, x), keep & 0xFFu, (keep >> 8) & 0xFFu, o);
      o = PackSixteen(_mm_unpackhi_epi8(x, x), (keep >> 16) & 0xFFu, keep >> 24, o);
    } else {
      const uint32_t size = LongRunBlockSize(_mm_and_si128(before, low6), codes, values);
      if (static_cast<size_t>(out_end - o) < size + 64) break;
      o = LongRunBlock<16>(p, codes, carry, o);
    }
    carry = codes >> 15;
    previous = x;
    p += 16;
  }
  // A code left waiting for its value is given back.
  return {static_cast<uint32_t>(p - in) - carry, static_cast<uint32_t>(o - out)};
}

// ---- AVX2: the SSSE3 left-pack, the codes of 32 bytes at once -----------

// 32-byte blocks: one mask computation for two SSSE3-sized halves.
__attribute__((target("avx2"))) RunsDone Avx2Blocks32(const uint8_t* in, uint32_t in_size,
                                                     uint8_t* out, uint32_t out_size) {
  const uint8_t* p = in;
  const uint8_t* const last = in + in_size;  // long-run blocks copy 32 bytes from up to byte 31
  uint8_t* o = out;
  uint8_t* const out_end = out + out_size;
  const __m256i c0 = _mm256_set1_epi8(static_cast<char>(0xC0)), c2 = _mm256_set1_epi8(static_cast<char>(0xC2));
  const __m256i c3 = _mm256_set1_epi8(static_cast<char>(0xC3));
  __m256i previous = _mm256_setzero_si256();
  uint32_t carry = 0;
  while (last - p >= 64 && out_end - o >= 64) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // Byte i of `before` is input byte i - 1 (the shift crosses the lanes
    // through the middle register: previous' high lane, x's low lane).
    const __m256i before = _mm256_alignr_epi8(x, _mm256_permute2x128_si256(previous, x, 0x21), 15);
    const auto high = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(x, c0), x)));
    const uint32_t codes = Codes(high, carry);
    const uint32_t values = (codes << 1) | carry;
    const auto at_least3 =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(before, c3), before)));
    if ((at_least3 & values) == 0) {
      const auto zero = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(before, c0)));
      const auto two = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(before, c2)));
      const uint32_t first = ~(codes | (zero & values)), second = two & values;
      const uint32_t keep_lo = SpreadBits(first & 0xFFFFu) | (SpreadBits(second & 0xFFFFu) << 1);
      const uint32_t keep_hi = SpreadBits(first >> 16) | (SpreadBits(second >> 16) << 1);
      const __m128i a = _mm256_castsi256_si128(x), b = _mm256_extracti128_si256(x, 1);
      o = PackSixteen(_mm_unpacklo_epi8(a, a), keep_lo & 0xFFu, (keep_lo >> 8) & 0xFFu, o);
      o = PackSixteen(_mm_unpackhi_epi8(a, a), (keep_lo >> 16) & 0xFFu, keep_lo >> 24, o);
      o = PackSixteen(_mm_unpacklo_epi8(b, b), keep_hi & 0xFFu, (keep_hi >> 8) & 0xFFu, o);
      o = PackSixteen(_mm_unpackhi_epi8(b, b), (keep_hi >> 16) & 0xFFu, keep_hi >> 24, o);
    } else {
      // Literals one byte each, values their code's count (the code of
      // byte 0 is the previous block's last byte).
      uint32_t size = static_cast<uint32_t>(__builtin_popcount(~(codes | values)));
      for (uint32_t m = values; m != 0; m &= m - 1) size += p[__builtin_ctz(m) - 1] & 0x3Fu;
      if (static_cast<size_t>(out_end - o) < size + 64) break;
      o = LongRunBlock<32>(p, codes, carry, o);
    }
    carry = codes >> 31;
    previous = x;
    p += 32;
  }
  return {static_cast<uint32_t>(p - in) - carry, static_cast<uint32_t>(o - out)};
}

RunsDone DecodeAvx2(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size) {
  const RunsDone big = Avx2Blocks32(in, in_size, out, out_size);
  const RunsDone rest = DecodeSsse3(in + big.consumed, in_size - big.consumed, out + big.produced,
                                    out_size - big.produced);
  return {big.consumed + rest.consumed, big.produced + rest.produced};
}

// ---- AVX-512: runs of up to four by a compress ---------------------------

// Byte j of the fourfold block is input byte j / 4, copy j % 4; back_one
// moves 64 bytes up by one, taking the last byte of a second register.
struct FourfoldTables {
  alignas(64) uint8_t source[64]{};
  alignas(64) uint8_t copy[64]{};
  alignas(64) uint8_t back_one[64]{};
  constexpr FourfoldTables() {
    for (uint32_t j = 0; j < 64; ++j) {
      source[j] = static_cast<uint8_t>(j / 4);
      copy[j] = static_cast<uint8_t>(j % 4);
      back_one[j] = static_cast<uint8_t>(j == 0 ? 127 : j - 1);
    }
  }
};
constexpr FourfoldTables kFourfold;

// The masked form of the byte permute: GCC 12's plain one starts from an
// undefined register, which its own warnings then flag.
FB_PCX_AVX512 inline __m512i PermuteBytes(__m512i index, __m512i v) {
  return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, v);
}

// Blocks of 64 bytes: the codes and the sizes found once for all 64, the
// output made a quarter at a time (16 bytes, fourfold, compressed).
FB_PCX_AVX512 RunsDone Avx512Blocks64(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                         uint32_t out_size) {
  const uint8_t* p = in;
  const uint8_t* const last = in + in_size;  // long-run blocks copy 64 bytes from up to byte 63
  uint8_t* o = out;
  uint8_t* const out_end = out + out_size;
  const __m512i c0 = _mm512_set1_epi8(static_cast<char>(0xC0)), low6 = _mm512_set1_epi8(0x3F);
  const __m512i one = _mm512_set1_epi8(1), four = _mm512_set1_epi8(4);
  const __m512i by4 = _mm512_load_si512(kFourfold.source), copies = _mm512_load_si512(kFourfold.copy);
  const __m512i step = _mm512_set1_epi8(16);
  // Byte i of `before` is input byte i - 1: byte 63 of the previous block
  // (index 127, the second table) for i = 0.
  const __m512i back_one = _mm512_load_si512(kFourfold.back_one);
  __m512i previous = _mm512_setzero_si512();
  uint64_t carry = 0;
  while (last - p >= 128 && out_end - o >= 256) {
    const __m512i x = _mm512_loadu_si512(p);
    const __m512i before = _mm512_permutex2var_epi8(x, back_one, previous);
    const uint64_t high = _mm512_cmpge_epu8_mask(x, c0);
    const uint64_t codes = Codes(high, carry);
    const uint64_t values = (codes << 1) | carry;
    const __m512i sizes = _mm512_mask_mov_epi8(_mm512_maskz_mov_epi8(~codes, one), values,
                                               _mm512_and_si512(before, low6));
    if (_mm512_cmpgt_epu8_mask(sizes, four) == 0) {
      __m512i from = by4;
      for (int quarter = 0; quarter < 4; ++quarter, from = _mm512_add_epi8(from, step)) {
        const __mmask64 keep = _mm512_cmpgt_epu8_mask(PermuteBytes(from, sizes), copies);
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, PermuteBytes(from, x)));
        o += _mm_popcnt_u64(keep);
      }
    } else {
      alignas(64) uint64_t sums[8];
      _mm512_store_si512(sums, _mm512_sad_epu8(sizes, _mm512_setzero_si512()));
      uint64_t size = 0;
      for (const uint64_t sum : sums) size += sum;
      if (static_cast<uint64_t>(out_end - o) < size + 64) break;
      o = LongRunBlock<64>(p, codes, carry, o);
    }
    carry = codes >> 63;
    previous = x;
    p += 64;
  }
  return {static_cast<uint32_t>(p - in) - static_cast<uint32_t>(carry), static_cast<uint32_t>(o - out)};
}

// Blocks of 16 bytes, for what the larger blocks leave at a span's end.
FB_PCX_AVX512 RunsDone Avx512Blocks16(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                         uint32_t out_size) {
  const uint8_t* p = in;
  const uint8_t* const last = in + in_size;
  uint8_t* o = out;
  uint8_t* const out_end = out + out_size;
  const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xC0)), low6 = _mm_set1_epi8(0x3F);
  const __m128i one = _mm_set1_epi8(1), four = _mm_set1_epi8(4);
  const __m512i by4 = _mm512_load_si512(kFourfold.source), copies = _mm512_load_si512(kFourfold.copy);
  __m128i previous = _mm_setzero_si128();
  uint32_t carry = 0;
  while (last - p >= 32 && out_end - o >= 64) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i before = _mm_alignr_epi8(x, previous, 15);
    const uint32_t high = _mm_cmpge_epu8_mask(x, c0);
    const uint32_t codes = Codes(high, carry);
    const uint32_t values = ((codes << 1) | carry) & 0xFFFFu;
    // Output bytes per input byte: literals 1, codes 0, values their count.
    const __m128i sizes =
        _mm_mask_mov_epi8(_mm_maskz_mov_epi8(static_cast<__mmask16>(~codes), one),
                          static_cast<__mmask16>(values), _mm_and_si128(before, low6));
    if (_mm_cmpgt_epu8_mask(sizes, four) == 0) {
      const __m512i bytes = PermuteBytes(by4, _mm512_zextsi128_si512(x));
      const __m512i wanted = PermuteBytes(by4, _mm512_zextsi128_si512(sizes));
      const __mmask64 keep = _mm512_cmpgt_epu8_mask(wanted, copies);
      _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, bytes));
      o += _mm_popcnt_u64(keep);
    } else {
      const __m128i sums = _mm_sad_epu8(sizes, _mm_setzero_si128());
      const auto size = static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
      if (static_cast<size_t>(out_end - o) < size + 64) break;
      o = LongRunBlock<16>(p, codes, carry, o);
    }
    carry = codes >> 15;
    previous = x;
    p += 16;
  }
  return {static_cast<uint32_t>(p - in) - carry, static_cast<uint32_t>(o - out)};
}

RunsDone DecodeAvx512(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size) {
  const RunsDone big = Avx512Blocks64(in, in_size, out, out_size);
  const RunsDone rest = Avx512Blocks16(in + big.consumed, in_size - big.consumed,
                                       out + big.produced, out_size - big.produced);
  return {big.consumed + rest.consumed, big.produced + rest.produced};
}

#endif  // FB_PCX_VECTOR

}  // namespace

int VectorBestLevel() {
#if FB_PCX_VECTOR
  static const int level = __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx512bw") &&
                                   __builtin_cpu_supports("avx512vl")
                               ? kVectorAvx512
                           : __builtin_cpu_supports("avx2")  ? kVectorAvx2
                           : __builtin_cpu_supports("ssse3") ? kVectorSsse3
                                                             : kVectorPortable;
  return level;
#else
  return kVectorPortable;
#endif
}

RunsDone DecodeRunsAt(int level, const uint8_t* in, uint32_t in_size, uint8_t* out,
                      uint32_t out_size) {
#if FB_PCX_VECTOR
  if (level >= kVectorAvx512) return DecodeAvx512(in, in_size, out, out_size);
  if (level >= kVectorAvx2) return DecodeAvx2(in, in_size, out, out_size);
  if (level >= kVectorSsse3) return DecodeSsse3(in, in_size, out, out_size);
#else
  (void)level;
#endif
  return DecodePortable(in, in_size, out, out_size);
}

RunsDone DecodeRuns(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size) {
  return DecodeRunsAt(VectorBestLevel(), in, in_size, out, out_size);
}

}  // namespace pcx
