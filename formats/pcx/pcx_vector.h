// PCX decoding in vector registers where the processor allows: run-length
// codes a span at a time, and the planes of 24-bit rows interleaved.
//
// A byte with both top bits set (0xC0 or more) is a run code: its low six
// bits count how often the next byte, whatever that byte is, repeats. Any
// other byte stands for itself. So in a stretch of consecutive high bytes
// that begins a code, the first, third, fifth ... are codes and the others
// their values, and after a stretch of odd length the next byte is a value
// too: which bytes are codes is a parity computation on the mask of high
// bytes, done for 16 bytes at a time with a few scalar operations.
#pragma once
#include <cstdint>

#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#define FB_PCX_VECTOR 1
// The AVX-512 level: byte permutes and compress (Ice Lake, Zen 4 and later).
#define FB_PCX_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt")))
#endif

namespace pcx {

// Instruction sets the decoders can use; tests hold each against the others.
enum VectorLevel : int { kVectorPortable = 0, kVectorSsse3 = 1, kVectorAvx2 = 2, kVectorAvx512 = 3 };

// The level this processor runs (kVectorPortable off x86-64).
int VectorBestLevel();

struct RunsDone {
  uint32_t consumed;  // bytes of input taken: whole codes only
  uint32_t produced;  // bytes of output they gave
};

// Decodes whole codes from in[0, in_size) into out[0, out_size) while a
// block of input and its output fit with room to spare, so it may stop well
// before either end (and take nothing from short spans); the caller decodes
// the rest a code at a time. A run is never split. Bytes of out between
// `produced` and out_size may be written over. Run at `level` or below: a
// level above what the processor has must not be asked for.
RunsDone DecodeRuns(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size);
RunsDone DecodeRunsAt(int level, const uint8_t* in, uint32_t in_size, uint8_t* out,
                      uint32_t out_size);

// Three 8-bit planes, red, green and blue lines `stride` bytes apart, into
// blue, green, red frame pixels. At `level` or below.
void InterleavePlanes(const uint8_t* lines, uint32_t stride, uint32_t pixels, uint8_t* row);
void InterleavePlanesAt(int level, const uint8_t* lines, uint32_t stride, uint32_t pixels,
                        uint8_t* row);

}  // namespace pcx
