// ISA-L's AVX-512 routines (the folding CRC, inflate) return with the upper
// halves of the vector registers still in use. Until they are cleared, the
// legacy SSE code that runs next (zlib's deflate between two chunks, the row
// pipeline between two inflate calls) runs slower: writing a JNG's alpha
// took 6 % longer, decoding a 16-bit PNG 4 %. Clearing them costs a cycle; it is done
// wherever the processor has AVX, the only place the instruction exists.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace imgcodec {

#if defined(__x86_64__)
__attribute__((target("avx"))) inline void ZeroUpperHalves() { _mm256_zeroupper(); }
#endif

inline void ClearUpperVectorState() {
#if defined(__x86_64__)
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) ZeroUpperHalves();
#endif
}

}  // namespace imgcodec
