#include "gif_draw.h"

#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#define FB_GIF_X86 1
#endif

namespace gif {
void DrawIndexRow(uint8_t* out, const uint8_t* below, const uint8_t* indices, uint32_t count,
                  int32_t transparent) {
  if (transparent < 0) {
    std::memcpy(out, indices, count);
    return;
  }
  // A select, not a branch: the compiler turns it into vector compares.
  const uint8_t t = static_cast<uint8_t>(transparent);
  for (uint32_t i = 0; i < count; ++i) out[i] = indices[i] == t ? below[i] : indices[i];
}

void DrawColourRow(uint8_t* out, const uint8_t* below, const uint8_t* indices, uint32_t count,
                   const uint32_t* colours, int32_t transparent) {
  if (transparent < 0) {
    for (uint32_t i = 0; i < count; ++i) std::memcpy(out + 4 * i, &colours[indices[i]], 4);
    return;
  }
  // Branch-free: transparent pixels come in runs as long as the image's
  // holes, which a branch would mispredict at every edge. Gathering eight
  // table entries at a time (AVX2, AVX-512) measured no faster than this.
  const uint8_t t = static_cast<uint8_t>(transparent);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t under;
    std::memcpy(&under, below + 4 * i, 4);
    const uint32_t pixel = indices[i] == t ? under : colours[indices[i]];
    std::memcpy(out + 4 * i, &pixel, 4);
  }
}

void CopyStreaming(uint8_t* out, const uint8_t* in, size_t bytes) {
#if FB_GIF_X86
  if (bytes >= 256) {
    const size_t head = (16 - (reinterpret_cast<uintptr_t>(out) & 15)) & 15;
    std::memcpy(out, in, head);
    out += head;
    in += head;
    bytes -= head;
    for (; bytes >= 64; bytes -= 64, out += 64, in += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(out), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + 48), d);
    }
  }
#endif
  std::memcpy(out, in, bytes);
}

void EndStreaming() {
#if FB_GIF_X86
  _mm_sfence();
#endif
}

}  // namespace gif
