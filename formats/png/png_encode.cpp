// PNG image data, writing: converting a delivered row to the file's layout,
// choosing and applying the row filter, and deflating the rows into IDAT
// chunks of exactly 32768 bytes (the last holds the rest).
#include <cstring>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "formats/png/png_context.h"
#include "module/status_codes.h"

namespace png {

namespace {

inline uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

}  // namespace

bool ScoreRow(const uint8_t* p, uint64_t n, uint64_t best, uint64_t* out) {
  // The sum of the bytes read as signed values, in magnitude: rows whose
  // filtered bytes cluster around 0 deflate best. A row may hold 2^31 bytes
  // of up to 128 each, so the sum needs 64 bits. Blocks of 256 bytes are
  // summed before the running sum is held against the best so far.
  uint64_t s = 0, i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  while (i + 256 <= n) {
    __m128i sum = zero;
    for (const uint64_t end = i + 256; i < end; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // |signed byte| is min(b, 256 - b) read unsigned (128 stays 128).
      sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_min_epu8(x, _mm_sub_epi8(zero, x)), zero));
    }
    s += static_cast<uint64_t>(_mm_cvtsi128_si64(sum)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
    if (s > best) {  // cannot win any more
      *out = s;
      return false;
    }
  }
#endif
  for (; i < n; ++i) {
    const uint32_t b = p[i];
    s += b < 128 ? b : 256 - b;
    if (s > best) {
      *out = s;
      return false;
    }
  }
  *out = s;
  return true;
}

namespace {

#if defined(__SSE2__)
// Average and Paeth of 8 bytes at once: unlike decoding, every input of a
// prediction is known, so a row filters in vectors. Bytes in 16-bit lanes.
inline __m128i Load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

inline __m128i PaethPrediction(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
  const __m128i sum = _mm_add_epi16(bc, ac);
  const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
  const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
  const __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
  const __m128i not_a = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
  const __m128i use_c = _mm_cmpgt_epi16(pb, pc);
  const __m128i b_or_c = _mm_or_si128(_mm_and_si128(use_c, c), _mm_andnot_si128(use_c, b));
  return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
}

// o[i] = raw[i] - prediction for i in [from, n) in steps of 8; returns
// where the scalar code takes over.
template <int kFilter>
uint64_t FilterVector(const uint8_t* raw, const uint8_t* prior, uint8_t* o, uint64_t from,
                      uint64_t n, uint32_t bpp) {
  uint64_t i = from;
  for (; i + 8 <= n; i += 8) {
    const __m128i a = Load8(raw + i - bpp), b = Load8(prior + i);
    __m128i pred;
    if constexpr (kFilter == 3) {
      pred = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
    } else {
      pred = PaethPrediction(a, b, Load8(prior + i - bpp));
    }
    const __m128i d = _mm_sub_epi16(Load8(raw + i), pred);
    // The low byte of each lane is the wrapped difference.
    const __m128i bytes = _mm_packus_epi16(_mm_and_si128(d, _mm_set1_epi16(0xFF)), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + i), bytes);
  }
  return i;
}
#endif

}  // namespace

void FilterRow(int filter, const uint8_t* raw, const uint8_t* prior, uint8_t* out, uint64_t n,
               uint32_t bpp) {
  out[0] = static_cast<uint8_t>(filter);
  uint8_t* o = out + 1;
  const uint64_t lead = bpp < n ? bpp : n;
  uint64_t i = lead;
  // The predictors are computed exactly; only the difference wraps.
  switch (filter) {
    case 1:
      for (uint64_t k = 0; k < lead; ++k) o[k] = raw[k];
      for (; i < n; ++i) o[i] = static_cast<uint8_t>(raw[i] - raw[i - bpp]);
      break;
    case 2:
      for (uint64_t k = 0; k < n; ++k) o[k] = static_cast<uint8_t>(raw[k] - prior[k]);
      break;
    case 3:
      for (uint64_t k = 0; k < lead; ++k) o[k] = static_cast<uint8_t>(raw[k] - (prior[k] >> 1));
#if defined(__SSE2__)
      i = FilterVector<3>(raw, prior, o, i, n, bpp);
#endif
      for (; i < n; ++i) o[i] = static_cast<uint8_t>(raw[i] - ((raw[i - bpp] + prior[i]) >> 1));
      break;
    case 4:
      for (uint64_t k = 0; k < lead; ++k) o[k] = static_cast<uint8_t>(raw[k] - prior[k]);
#if defined(__SSE2__)
      i = FilterVector<4>(raw, prior, o, i, n, bpp);
#endif
      for (; i < n; ++i) o[i] = static_cast<uint8_t>(raw[i] - Paeth(raw[i - bpp], prior[i], prior[i - bpp]));
      break;
    default:
      std::memcpy(o, raw, n);
      break;
  }
}

int32_t BeginImageData(PngContext* c, int level) {
  if (c->zip->IsInitialised()) c->zip->End();
  c->zip->SetInBuffer(nullptr, 0);
  // Filtered rows are many small values with little repetition: deflate's
  // filtered strategy (more literals, fewer short matches) suits them and is
  // faster; memory level 8 is the common choice for image data.
  const int strategy = c->encoder.filter_set != kFilterNone ? 1 : 0;
  if (c->zip->InitCompress(level, 8, 15, 8, strategy) < 0) return status::kZipInitError;
  c->zip->SetOutBuffer(c->io_buffer, kIoBufferSize);
  return 0;
}

void ReleaseEncoderRows(PngContext* c) {
  MKfree(c->encoder.fetched);
  MKfree(c->encoder.row);
  MKfree(c->encoder.prev);
  for (uint8_t*& f : c->encoder.filtered) {
    MKfree(f);
    f = nullptr;
  }
  c->encoder.fetched = c->encoder.row = c->encoder.prev = nullptr;
  c->encoder.buffer_bytes = 0;
}

namespace {

int32_t AllocateEncoderRows(PngContext* c, uint64_t fetch_bytes) {
  ReleaseEncoderRows(c);
  const uint64_t work = (c->row_bytes > c->encoder.source_row_bytes ? c->row_bytes : c->encoder.source_row_bytes) + 1 + 8;
  if (work > 0xFFFFFFF0u || fetch_bytes > 0xFFFFFFF0u) return status::kOutOfMemory;
  c->encoder.buffer_bytes = work;
  c->encoder.fetched = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(fetch_bytes + 16), 255));
  c->encoder.row = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(work), 255));
  c->encoder.prev = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(work), 255));
  bool ok = c->encoder.fetched && c->encoder.row && c->encoder.prev;
  for (int k = 0; k < 4 && ok; ++k) {
    if (c->encoder.filter_set & (kFilterSub << k)) {
      c->encoder.filtered[k] = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(c->row_bytes + 9), 255));
      ok = c->encoder.filtered[k] != nullptr;
    }
  }
  if (!ok) {
    ReleaseEncoderRows(c);
    return status::kOutOfMemory;
  }
  return 0;
}

}  // namespace

int32_t PrepareEncoder(PngContext* c, uint32_t source_bits, uint32_t source_channels,
                       uint8_t filter_set, uint64_t min_fetch_bytes) {
  PngEncoder& e = c->encoder;
  const uint64_t source_row = (static_cast<uint64_t>(source_bits) * c->width + 7) / 8;
  if (source_row > 0xFFFFFFF0u) return status::kOutOfMemory;
  e.source_bits = source_bits;
  e.source_channels = source_channels;
  e.source_row_bytes = static_cast<uint32_t>(source_row);
  e.filter_set = filter_set;
  const uint64_t stride = (source_row + 3) & ~3ull;
  return AllocateEncoderRows(c, min_fetch_bytes > stride ? min_fetch_bytes : stride);
}

void BeginPass(PngContext* c) { std::memset(c->encoder.prev, 0, static_cast<size_t>(c->encoder.buffer_bytes)); }

namespace {

// Feeds bytes to the deflater, writing an IDAT each time the 32768-byte
// output buffer is full.
int32_t CompressBytes(PngContext* c, const uint8_t* data, uint32_t length) {
  DZip* z = c->zip;
  z->SetInBuffer(data, length);
  while (z->avail_in != 0) {
    if (z->Compress(DZip::kNoFlush) != DZip::kOk) return status::kZipCompressError;
    if (z->avail_out == 0) {
      const int32_t st = c->WriteWholeChunk(chunk::kIDAT, kIoBufferSize, c->io_buffer);
      if (st < 0) return st;
      z->SetOutBuffer(c->io_buffer, kIoBufferSize);
    }
  }
  return 0;
}

}  // namespace

int32_t FlushImageData(PngContext* c) {
  DZip* z = c->zip;
  z->SetInBuffer(nullptr, 0);
  for (;;) {
    const int r = z->Compress(DZip::kFinish);
    if (r == DZip::kOk) {
      if (z->avail_out == 0) {
        const int32_t st = c->WriteWholeChunk(chunk::kIDAT, kIoBufferSize, c->io_buffer);
        if (st < 0) return st;
        z->SetOutBuffer(c->io_buffer, kIoBufferSize);
      }
      continue;
    }
    if (r != DZip::kStreamEnd) return status::kZipCompressError;
    if (z->avail_out < kIoBufferSize) {
      const int32_t st = c->WriteWholeChunk(chunk::kIDAT, kIoBufferSize - z->avail_out, c->io_buffer);
      if (st < 0) return st;
    }
    break;
  }
  z->Reset();
  z->SetOutBuffer(c->io_buffer, kIoBufferSize);
  return 0;
}

int32_t EncodeRow(PngContext* c, const uint8_t* fetched, int pass) {
  const uint32_t w = pass < 0 ? c->width : PassWidth(c->width, pass);
  if (w == 0) return 0;  // an empty pass row holds no data, not even a filter byte
  uint8_t* raw = c->encoder.row + 1;
  const uint32_t sbits = c->encoder.source_bits;

  // The pixels of this row (of the pass), packed to the left.
  if (pass < 0 || kAdam7[pass].col_step == 1) {
    std::memcpy(raw, fetched, static_cast<size_t>((static_cast<uint64_t>(sbits) * w + 7) / 8));
  } else {
    const uint32_t start = kAdam7[pass].start_col, step = kAdam7[pass].col_step;
    if (sbits == 1) {
      std::memset(raw, 0, (w + 7) / 8);
      uint32_t x = start;
      for (uint32_t i = 0; i < w; ++i, x += step) {
        if ((fetched[x >> 3] >> (7 - (x & 7))) & 1) raw[i >> 3] = static_cast<uint8_t>(raw[i >> 3] | (0x80u >> (i & 7)));
      }
    } else {
      const uint32_t bytes = sbits / 8;
      uint64_t x = start;
      for (uint32_t i = 0; i < w; ++i, x += step) {
        std::memcpy(raw + static_cast<uint64_t>(i) * bytes, fetched + x * bytes, bytes);
      }
    }
  }

  // Delivered layout to file layout.
  const uint32_t depth = c->bit_depth;
  if ((c->colour_type == kColourRgb || c->colour_type == kColourRgba) && c->encoder.source_channels < 3) {
    // A grey source for a colour file: every grey becomes an equal red,
    // green and blue. From the last pixel back, so nothing is overwritten
    // before it is read.
    if (c->colour_type == kColourRgb) {
      for (uint32_t i = w; i-- > 0;) {
        const uint8_t g = raw[i];
        raw[3 * static_cast<uint64_t>(i)] = raw[3 * static_cast<uint64_t>(i) + 1] = raw[3 * static_cast<uint64_t>(i) + 2] = g;
      }
    } else {
      for (uint32_t i = w; i-- > 0;) {
        const uint8_t g = raw[2 * static_cast<uint64_t>(i)], a = raw[2 * static_cast<uint64_t>(i) + 1];
        uint8_t* o = raw + 4 * static_cast<uint64_t>(i);
        o[0] = o[1] = o[2] = g;
        o[3] = a;
      }
    }
  } else if (depth < 8 && sbits == 8) {
    // One sample per byte packed to 1, 2 or 4 bits, most significant first.
    const uint32_t per_byte = 8 / depth, mask = (1u << depth) - 1;
    for (uint32_t i = 0; i < w; i += per_byte) {
      uint32_t b = 0;
      for (uint32_t k = 0; k < per_byte; ++k) {
        const uint32_t v = i + k < w ? raw[i + k] & mask : 0;
        b |= v << (8 - depth * (k + 1));
      }
      raw[i / per_byte] = static_cast<uint8_t>(b);
    }
  }
  const uint64_t rb = (static_cast<uint64_t>(c->pixel_depth) * w + 7) / 8;
  if (depth == 16) {
    // Each 8-bit sample v becomes v × 257: the same value at 16 bits.
    for (uint64_t s = rb / 2; s-- > 0;) raw[2 * s] = raw[2 * s + 1] = raw[s];
  }

  // Filter choice.
  const uint8_t* prior = c->encoder.prev + 1;
  const uint32_t bpp = c->pixel_depth >= 8 ? c->pixel_depth / 8 : 1;
  const uint8_t set = c->encoder.filter_set;
  c->encoder.row[0] = 0;
  const uint8_t* chosen = c->encoder.row;
  if ((set & (set - 1)) == 0) {
    for (int k = 0; k < 4; ++k) {
      if (set == (kFilterSub << k)) {
        FilterRow(k + 1, raw, prior, c->encoder.filtered[k], rb, bpp);
        chosen = c->encoder.filtered[k];
      }
    }
  } else {
    uint64_t best = 0, score = 0;
    (void)ScoreRow(raw, rb, UINT64_MAX, &best);
    for (int k = 0; k < 4; ++k) {
      if ((set & (kFilterSub << k)) == 0) continue;
      FilterRow(k + 1, raw, prior, c->encoder.filtered[k], rb, bpp);
      // The filter type byte is not part of the row's score.
      if (ScoreRow(c->encoder.filtered[k] + 1, rb, best, &score) && score < best) {
        best = score;
        chosen = c->encoder.filtered[k];
      }
    }
  }
  const int32_t st = CompressBytes(c, chosen, static_cast<uint32_t>(rb + 1));
  // The unfiltered row is the next row's prior.
  uint8_t* t = c->encoder.prev;
  c->encoder.prev = c->encoder.row;
  c->encoder.row = t;
  return st;
}

}  // namespace png
