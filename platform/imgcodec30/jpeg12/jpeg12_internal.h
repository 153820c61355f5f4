// Pieces of the 12-bit coder: buffers from the host allocator, the zigzag
// order, the forward and inverse DCT, the quantisation tables, and the
// decoder's last stage, from component rows to the caller's rows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/memory.h"

namespace jpeg12 {

// Whether the machine stores the low byte of a word first: the vector code
// packs samples into wider lanes and back.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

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
// The decoder's inverse DCT. Coefficient blocks are kept by columns:
// coef[u * 8 + v] holds horizontal frequency u, vertical frequency v.
// InverseDctScale turns a quantisation table (natural order) into the
// factors InverseDct multiplies the coefficients by (the same layout), which
// also hold the transform's own scaling. The samples, level-shifted by
// centre and clamped to 0 .. top, go into 8 rows of 8 at dst. The
// coefficients are left zero.
void InverseDctScale(const uint16_t quant[64], float scale[64]);
void InverseDct(int32_t* coef, const float* scale, int32_t centre, int32_t top, uint16_t* dst,
                size_t stride);

// The example tables of the standard (luminance, chrominance), natural
// order, scaled for quality 1..100 as 8-bit encoders commonly scale them:
// below 50 by 5000 / q percent, from 50 by 200 − 2q percent.
void ScaledQuantTable(bool chroma, int quality, uint16_t table[64]);

// Component rows (samples of the file's precision) into the caller's 8-bit
// rows: chroma upsampled, YCbCr converted to blue, green, red, or one byte
// per pixel (grey files, or the luma of colour ones).
class RowOutput {
 public:
  struct Setup {
    uint32_t precision = 8;
    uint32_t width = 0;
    uint32_t components = 1;  // 1 or 3
    bool rgb = false;         // three components stored as RGB, not YCbCr
    bool colour_out = false;  // three bytes per pixel, else one
    // Per component: the ratio of the largest sampling factors to its own,
    // and the samples in its rows that hold image data.
    uint32_t fx[3] = {1, 1, 1}, fy[3] = {1, 1, 1};
    uint32_t component_width[3] = {};
  };
  [[nodiscard]] bool Init(const Setup& setup);
  // rows[i] is component i's row for this output row; others[i] its nearest
  // other row (the one above for even output rows, below for odd ones),
  // which the two-to-one vertical filter blends in. Rows of full-width
  // components may be read up to 7 samples past their width (strides of
  // whole blocks). The result stays valid until the next call.
  const uint8_t* Convert(const uint16_t* const rows[3], const uint16_t* const others[3]);

 private:
  const uint16_t* Upsample(uint32_t i, const uint16_t* row, const uint16_t* other);
  void Interpolate(uint16_t* s, uint32_t n, uint16_t a, uint16_t b, int shift, uint16_t* out) const;
  void ConvertYcc(const uint16_t* const r[3], uint8_t* o) const;

  typedef int16_t Factors __attribute__((vector_size(16)));
  // The YCbCr conversion's fixed point: fraction bits of an 8-bit level,
  // and what rounds to nearest (half a level, plus about what the products'
  // truncation loses).
  static constexpr int kFractionBits = 5;
  static constexpr int kRound = (1 << (kFractionBits - 1)) + 1;
  Factors factor_[5] = {};
  Setup setup_;
  int32_t top_ = 255, centre_ = 128;
  size_t room_ = 0;
  Buffer<uint16_t> rows_, sums_;
  Buffer<uint8_t> out_, eight_;
};

// Samples of precision p have the range 0 .. 2^p − 1 and are centred on
// 2^(p−1) for the DCT.
inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace jpeg12
