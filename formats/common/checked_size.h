// Sizes computed from file data: width × height × bytes, row strides,
// palette and chunk lengths. A file can claim any value its fields hold, so
// every such product goes through these helpers, in 64-bit arithmetic, and a
// result that overflows or passes the caller's limit is a failure rather
// than a small, wrapped buffer.
#pragma once
#include <cstdint>
#include <initializer_list>

namespace fbsize {

// No buffer sized from a file may reach this: it keeps every later
// addition of a few bytes (padding, a spare row) inside 64 bits.
constexpr uint64_t kNoLimit = UINT64_C(1) << 62;

// *out = a × b; false on overflow or when the product passes limit.
[[nodiscard]] inline bool Mul(uint64_t a, uint64_t b, uint64_t* out, uint64_t limit = kNoLimit) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r) || r > limit) return false;
  *out = r;
  return true;
}

// *out = a + b; false on overflow or when the sum passes limit.
[[nodiscard]] inline bool Add(uint64_t a, uint64_t b, uint64_t* out, uint64_t limit = kNoLimit) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r) || r > limit) return false;
  *out = r;
  return true;
}

// *out = the product of every factor; false on overflow or past limit.
[[nodiscard]] inline bool Product(std::initializer_list<uint64_t> factors, uint64_t* out,
                                  uint64_t limit = kNoLimit) {
  uint64_t r = 1;
  for (uint64_t f : factors) {
    if (!Mul(r, f, &r, limit)) return false;
  }
  *out = r;
  return true;
}

// Bytes of a row of width pixels of bits each, rounded up to whole bytes
// and then to a multiple of align bytes (1, 2, 4, ...).
[[nodiscard]] inline bool RowBytes(uint64_t width, uint64_t bits, uint64_t* out, uint64_t align = 1,
                                   uint64_t limit = kNoLimit) {
  uint64_t total_bits = 0;
  if (!Mul(width, bits, &total_bits) || !Add(total_bits, 7, &total_bits)) return false;
  uint64_t bytes = total_bits / 8;
  if (align > 1) {
    if (!Add(bytes, align - 1, &bytes)) return false;
    bytes -= bytes % align;
  }
  if (bytes > limit) return false;
  *out = bytes;
  return true;
}

// A 64-bit size that must also fit a 32-bit count (stream reads, frame
// lines).
[[nodiscard]] inline bool Fits32(uint64_t v, uint32_t* out) {
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace fbsize
