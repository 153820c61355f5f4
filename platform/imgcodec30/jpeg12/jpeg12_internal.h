// Pieces the 12-bit decoder and encoder share: buffers from the host
// allocator, the zigzag order, the DCT pair and the quantisation tables.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/memory.h"

namespace jpeg12 {

// A zero-filled array of T from the host allocator, released with its owner.
template <typename T>
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { Release(); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  [[nodiscard]] bool Allocate(size_t count) {
    Release();
    if (count == 0) count = 1;
    if (count > SIZE_MAX / sizeof(T)) return false;
    data_ = static_cast<T*>(MKallocI(count * sizeof(T), 255));
    if (data_ == nullptr) return false;
    size_ = count;
    return true;
  }
  void Release() {
    MKfree(data_);
    data_ = nullptr;
    size_ = 0;
  }
  T* get() { return data_; }
  const T* get() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  size_t size() const { return size_; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

// Position in the 8 × 8 block (row-major) of the k-th coefficient in
// zigzag order.
extern const uint8_t kZigzag[64];

// The two-dimensional DCT of the standard, F(u,v) = 1/4 C(u) C(v) Σ f(x,y)
// cos((2x+1)uπ/16) cos((2y+1)vπ/16), done as two passes of 8 × 8 matrix
// products. in and out are row-major 8 × 8.
void ForwardDct(const float* in, float* out);
// rows and columns are bit masks of the rows (v) and columns (u) of in that
// hold a nonzero coefficient; the rest are skipped, which is most of the
// work for typical blocks.
void InverseDct(const float* in, uint32_t rows, uint32_t columns, float* out);

// The example tables of the standard (luminance, chrominance), natural
// order, scaled for quality 1..100 as 8-bit encoders commonly scale them:
// below 50 by 5000 / q percent, from 50 by 200 − 2q percent.
void ScaledQuantTable(bool chroma, int quality, uint16_t table[64]);

// Samples of precision p have the range 0 .. 2^p − 1 and are centred on
// 2^(p−1) for the DCT.
inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace jpeg12
