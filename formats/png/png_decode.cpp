// PNG image data, reading: the context, the IHDR rules, the streaming
// inflate of the IDAT chunks and the row pipeline (unfilter, expand, store)
// straight into the host's frame, one row at a time.
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "formats/common/checked_size.h"
#include "formats/png/png_context.h"
#include "module/status_codes.h"

namespace png {

const Adam7Pass kAdam7[7] = {
    {0, 8, 0, 8}, {0, 8, 4, 8}, {4, 8, 0, 4}, {0, 4, 2, 4}, {2, 4, 0, 2}, {0, 2, 1, 2}, {1, 2, 0, 1},
};

PngContext::PngContext(uint32_t flags) : ChunkContext(flags) {
  std::memset(decoder.transparency, 255, sizeof(decoder.transparency));
}

PngContext::~PngContext() {
  if (zip != nullptr && zip->IsInitialised()) zip->End();
  DestroyZip(zip);
  zip = nullptr;
  ReleaseEncoderRows(this);
}

PngContext* CreatePngContext(uint32_t flags) {
  void* memory = MKallocI(sizeof(PngContext), 255);
  if (memory == nullptr) return nullptr;
  PngContext* c = ::new (memory) PngContext(flags);
  c->zip = CreateZip();
  if (!c->Initialised() || c->zip == nullptr) {
    DestroyPngContext(c);
    return nullptr;
  }
  return c;
}

PngContext* CreateAlphaPlaneContext(uint32_t flags, DSIO* stream, DCallback* progress) {
  PngContext* c = CreatePngContext(flags);
  if (c == nullptr) return nullptr;
  c->stream = stream;
  c->progress = progress;
  c->alpha_plane = 1;
  return c;
}

void DestroyPngContext(PngContext* c) {
  if (c == nullptr) return;
  c->~PngContext();
  MKfree(c);
}

bool PngContext::HasTransparency() const {
  if ((seen & kSeenTransparency) == 0) return false;
  if (colour_type == kColourPalette) return decoder.transparency_count > 0;
  return colour_type == kColourGrey || colour_type == kColourRgb;
}

uint8_t PngContext::DeliveredSample(uint32_t raw) const {
  switch (bit_depth) {
    case 1: return static_cast<uint8_t>((raw & 1) * 255);
    case 2: return static_cast<uint8_t>((raw & 3) * 0x55);
    case 4: return static_cast<uint8_t>((raw & 15) * 0x11);
    case 8: return static_cast<uint8_t>(raw);
    default: {
      const uint32_t v = (raw & 0xFFFF) + 128;
      return static_cast<uint8_t>((v - (v >> 8)) >> 8);
    }
  }
}

int32_t SetImageHeader(PngContext* c, uint32_t width, uint32_t height, uint8_t bit_depth,
                       uint8_t colour_type, uint8_t compression, uint8_t filter,
                       uint8_t interlace) {
  // The combinations PNG allows; anything else is refused before a size is
  // derived from it.
  bool depth_ok = false;
  switch (colour_type) {
    case kColourGrey:
      depth_ok = bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8 ||
                 bit_depth == 16;
      break;
    case kColourPalette:
      depth_ok = bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8;
      break;
    case kColourRgb:
    case kColourGreyAlpha:
    case kColourRgba:
      depth_ok = bit_depth == 8 || bit_depth == 16;
      break;
    default:
      break;
  }
  if (!depth_ok || compression != 0 || filter != 0 || interlace > 1 || width == 0 ||
      height == 0 || width > kMaxChunkLength || height > kMaxChunkLength) {
    return status::kInvalidContent;
  }
  c->width = width;
  c->height = height;
  c->bit_depth = bit_depth;
  c->colour_type = colour_type;
  c->compression_method = compression;
  c->filter_method = filter;
  c->interlace_method = interlace;
  switch (colour_type) {
    case kColourRgb: c->channels = 3; c->host_bits = 24; break;
    case kColourGreyAlpha: c->channels = 2; c->host_bits = 16; break;
    case kColourRgba: c->channels = 4; c->host_bits = 32; break;
    default: c->channels = 1; c->host_bits = bit_depth == 1 ? 1 : 8; break;
  }
  c->pixel_depth = bit_depth * c->channels;
  // Width and depth are bounded above, so the row always fits.
  if (!fbsize::RowBytes(width, c->pixel_depth, &c->row_bytes)) return status::kInvalidContent;
  c->palette_count = 0;
  if (colour_type == kColourGrey || colour_type == kColourGreyAlpha) {
    // Grey pages index a grey ramp; 1-bit grey pages stay 1-bit, black and white.
    if (c->host_bits == 1) {
      c->palette[0] = PaletteEntry{0, 0, 0, 0};
      c->palette[1] = PaletteEntry{255, 255, 255, 255};
      c->palette_count = 2;
    } else {
      for (uint32_t i = 0; i < 256; ++i) {
        const uint8_t v = static_cast<uint8_t>(i);
        c->palette[i] = PaletteEntry{v, v, v, 255};
      }
      c->palette_count = 256;
    }
  }
  c->seen |= kSeenHeader;
  return 0;
}

// ---- Image data input -------------------------------------------------------

namespace {

// Ends the current chunk after n more data bytes; a wrong CRC on image data
// marks the image damaged (its rows are still decoded).
void EndImageChunk(PngContext* c, uint32_t n) {
  const bool image_chunk = c->chunk_type == chunk::kIDAT;
  c->FinishChunk(n);
  if (image_chunk && c->crc_mismatch) c->image_crc_failed = true;
}

// Loads the next piece of compressed data into the inflater, walking to the
// next IDAT when the current one is used up. strict: any chunk other than
// IDAT fails, even in alpha-plane mode (the data must be contiguous once the
// image is complete). Returns 0 with *loaded > 0, or a failure status.
int32_t FillImageInput(PngContext* c, bool strict, uint32_t* loaded) {
  *loaded = 0;
  if (c->decoder.idat_remaining == 0) {
    // A walk that failed midway leaves the guard set: the stream position is
    // then somewhere inside a chunk and nothing more can be read.
    if (c->decoder.stage == DecodeStage::kBetweenChunks) return status::kDamaged;
    c->decoder.stage = DecodeStage::kBetweenChunks;
    do {
      EndImageChunk(c, 0);  // the CRC of the chunk just consumed
      const int32_t st = c->ReadChunkHeader();
      if (st < 0) return st;
      if (c->chunk_type != chunk::kIDAT) {
        if (strict || c->alpha_plane == 0) return status::kDamaged;
        // A JNG interleaves its colour data with the alpha's IDAT chunks.
        if (!c->SkipForward(c->chunk_remaining)) return c->FailureStatus(status::kDamaged);
        c->chunk_remaining = 0;
        continue;
      }
      c->decoder.idat_remaining = c->chunk_remaining;
    } while (c->decoder.idat_remaining == 0);  // empty IDAT chunks are passed over
    c->decoder.stage = DecodeStage::kImageData;
  }
  const uint32_t want = c->decoder.idat_remaining < c->io_buffer_size ? c->decoder.idat_remaining : c->io_buffer_size;
  const uint32_t got = c->ReadBytes(c->io_buffer, want);
  if (got == 0) return c->FailureStatus(status::kDamaged);
  // A short piece is still inflated; the next fill then finds the end of
  // the stream and fails.
  c->zip->SetInBuffer(c->io_buffer, got);
  c->decoder.idat_remaining -= got;
  c->chunk_remaining = c->decoder.idat_remaining;
  *loaded = got;
  return 0;
}

void MarkStreamEnded(PngContext* c) {
  c->decoder.stage = DecodeStage::kImageEnded;
  EndImageChunk(c, c->decoder.idat_remaining);
  c->decoder.idat_remaining = 0;
  c->chunk_remaining = 0;
}

// Inflates one pass row (filter byte included). Returns the bytes produced:
// `length` for a complete row. An incomplete row sets the warning flag.
uint32_t InflateRow(PngContext* c, uint8_t* row, uint32_t length) {
  DZip* z = c->zip;
  z->SetOutBuffer(row, length);
  while (z->avail_out != 0) {
    if (c->decoder.stage == DecodeStage::kImageEnded) break;  // the stream ended before the image did
    const int r = z->Decompress(3);
    if (r == DZip::kOk) continue;
    if (r == DZip::kStreamEnd) {
      MarkStreamEnded(c);
      continue;
    }
    if (r == DZip::kStreamError || r == DZip::kBufferError) {
      uint32_t loaded = 0;
      if (FillImageInput(c, false, &loaded) < 0 || loaded == 0) break;
      continue;
    }
    break;  // damaged data
  }
  const uint32_t produced = length - z->avail_out;
  if (produced != length) c->decoder.data_ended_early = true;
  return produced;
}

// After the last row: reads the rest of the compressed stream (its end and
// checksum), within a small allowance so that trailing data cannot keep the
// decoder busy.
int32_t FinishImageData(PngContext* c) {
  if (c->decoder.stage == DecodeStage::kBetweenChunks) return status::kDamaged;
  if (c->decoder.stage != DecodeStage::kImageEnded) {
    uint8_t scratch[256];
    DZip* z = c->zip;
    for (int allowance = 1024;; --allowance) {
      if (allowance == 0) return status::kDamaged;
      if (z->avail_in == 0) {
        uint32_t loaded = 0;
        if (FillImageInput(c, true, &loaded) < 0) return status::kDamaged;
      }
      z->SetOutBuffer(scratch, sizeof(scratch));
      const int r = z->Decompress(1);
      if (r == DZip::kStreamEnd) {
        MarkStreamEnded(c);
        break;
      }
      if (r != DZip::kOk) return status::kDamaged;
    }
  }
  c->zip->Reset();
  c->decoder.stage = DecodeStage::kImageEnded;
  return 0;
}

}  // namespace

// ---- Row expansion ------------------------------------------------------------

#if defined(__SSE2__)
// Eight big-endian 16-bit samples to 8 bits in 16-bit lanes, rounded as the
// scalar form: (v * 255 + 32895) >> 16, which equals it for every v. The
// product is split into its high half and the carry out of its low half
// plus 32895 (the top bit of avg(lo, 32894 = 0x807E) = (lo + 32895) >> 1).
inline __m128i Reduce16To8(__m128i big_endian) {
  const __m128i v = _mm_or_si128(_mm_slli_epi16(big_endian, 8), _mm_srli_epi16(big_endian, 8));
  const __m128i k255 = _mm_set1_epi16(255);
  const __m128i carry =
      _mm_srli_epi16(_mm_avg_epu16(_mm_mullo_epi16(v, k255), _mm_set1_epi16(static_cast<short>(0x807E))), 15);
  return _mm_add_epi16(_mm_mulhi_epu16(v, k255), carry);
}
#endif

void ExpandRow(Expand kind, const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t bit_depth,
               uint32_t channels, const uint32_t* bgra) {
  switch (kind) {
    case Expand::kCopy: {
      const uint64_t bits = static_cast<uint64_t>(width) * bit_depth * channels;
      std::memcpy(dst, src, (bits + 7) / 8);
      return;
    }
    case Expand::kGrey1To8: {
      uint32_t x = 0;
      for (; x + 8 <= width; x += 8) {
        const uint32_t b = *src++;
        for (int k = 0; k < 8; ++k) dst[x + k] = (b >> (7 - k)) & 1 ? 255 : 0;
      }
      if (x < width) {
        const uint32_t b = *src;
        for (int k = 0; x < width; ++k, ++x) dst[x] = (b >> (7 - k)) & 1 ? 255 : 0;
      }
      return;
    }
    case Expand::kGrey2To8:
    case Expand::kUnpack2: {
      const uint32_t scale = kind == Expand::kGrey2To8 ? 0x55 : 1;
      uint32_t x = 0;
      for (; x + 4 <= width; x += 4) {
        const uint32_t b = *src++;
        dst[x] = static_cast<uint8_t>((b >> 6) * scale);
        dst[x + 1] = static_cast<uint8_t>(((b >> 4) & 3) * scale);
        dst[x + 2] = static_cast<uint8_t>(((b >> 2) & 3) * scale);
        dst[x + 3] = static_cast<uint8_t>((b & 3) * scale);
      }
      if (x < width) {
        const uint32_t b = *src;
        for (int shift = 6; x < width; shift -= 2, ++x) {
          dst[x] = static_cast<uint8_t>(((b >> shift) & 3) * scale);
        }
      }
      return;
    }
    case Expand::kGrey4To8:
    case Expand::kUnpack4: {
      const uint32_t scale = kind == Expand::kGrey4To8 ? 0x11 : 1;
      uint32_t x = 0;
      for (; x + 2 <= width; x += 2) {
        const uint32_t b = *src++;
        dst[x] = static_cast<uint8_t>((b >> 4) * scale);
        dst[x + 1] = static_cast<uint8_t>((b & 15) * scale);
      }
      if (x < width) dst[x] = static_cast<uint8_t>((*src >> 4) * scale);
      return;
    }
    case Expand::kPaletteBgra: {
      if (bit_depth == 8) {
        for (uint32_t x = 0; x < width; ++x) std::memcpy(dst + 4 * x, &bgra[src[x]], 4);
        return;
      }
      // Indices packed most significant first, whole bytes at a time.
      const uint32_t per_byte = 8 / bit_depth;
      const uint32_t mask = (1u << bit_depth) - 1;
      uint32_t x = 0;
      for (; x + per_byte <= width; ++src) {
        const uint32_t b = *src;
        for (int shift = 8 - static_cast<int>(bit_depth); shift >= 0; shift -= static_cast<int>(bit_depth), ++x) {
          std::memcpy(dst + 4 * static_cast<uint64_t>(x), &bgra[(b >> shift) & mask], 4);
        }
      }
      if (x < width) {
        const uint32_t b = *src;
        for (int shift = 8 - static_cast<int>(bit_depth); x < width; shift -= static_cast<int>(bit_depth), ++x) {
          std::memcpy(dst + 4 * static_cast<uint64_t>(x), &bgra[(b >> shift) & mask], 4);
        }
      }
      return;
    }
    case Expand::kReduce16: {
      // The nearest 8-bit value: v / 257, rounded.
      const uint64_t samples = static_cast<uint64_t>(width) * channels;
      uint64_t i = 0;
#if defined(__SSE2__)
      for (; i + 16 <= samples; i += 16) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_packus_epi16(Reduce16To8(lo), Reduce16To8(hi)));
      }
#endif
      for (; i < samples; ++i) {
        const uint32_t v = ((static_cast<uint32_t>(src[2 * i]) << 8) | src[2 * i + 1]) + 128;
        dst[i] = static_cast<uint8_t>((v - (v >> 8)) >> 8);
      }
      return;
    }
  }
}

// ---- Decoding -----------------------------------------------------------------

namespace {

struct RowPlan {
  Expand kind = Expand::kCopy;
  uint32_t out_bits = 8;   // bits of one expanded pixel
  uint32_t alpha_step = 0; // alpha planes: bytes per frame pixel (2 or 4)
  uint32_t bgra[256];
};

void PlanRows(const PngContext* c, RowPlan* plan) {
  const uint32_t depth = c->bit_depth;
  if (c->alpha_plane != 0) {
    plan->out_bits = 8;
    plan->kind = depth == 1    ? Expand::kGrey1To8
                 : depth == 2  ? Expand::kGrey2To8
                 : depth == 4  ? Expand::kGrey4To8
                 : depth == 16 ? Expand::kReduce16
                               : Expand::kCopy;
    return;
  }
  plan->out_bits = c->host_bits;
  switch (c->colour_type) {
    case kColourGrey:
      plan->kind = depth == 2    ? Expand::kGrey2To8
                   : depth == 4  ? Expand::kGrey4To8
                   : depth == 16 ? Expand::kReduce16
                                 : Expand::kCopy;
      break;
    case kColourPalette:
      if (c->HasTransparency()) {
        plan->kind = Expand::kPaletteBgra;
        plan->out_bits = 32;
        for (uint32_t i = 0; i < 256; ++i) {
          const PaletteEntry& p = c->palette[i];
          const uint8_t px[4] = {p.blue, p.green, p.red, c->decoder.transparency[i]};
          std::memcpy(&plan->bgra[i], px, 4);
        }
      } else {
        plan->kind = depth == 2 ? Expand::kUnpack2 : depth == 4 ? Expand::kUnpack4 : Expand::kCopy;
      }
      break;
    default:
      plan->kind = depth == 16 ? Expand::kReduce16 : Expand::kCopy;
      break;
  }
}

// Places n expanded pixels at columns start, start + step, ... of a frame
// row; the other columns keep what earlier passes stored there.
void ScatterPixels(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t start, uint32_t step,
                   uint32_t bits) {
  uint32_t x = start;
  switch (bits) {
    case 1:
      for (uint32_t i = 0; i < n; ++i, x += step) {
        const uint8_t bit = static_cast<uint8_t>(0x80u >> (x & 7));
        if ((src[i >> 3] >> (7 - (i & 7))) & 1) {
          dst[x >> 3] = static_cast<uint8_t>(dst[x >> 3] | bit);
        } else {
          dst[x >> 3] = static_cast<uint8_t>(dst[x >> 3] & ~bit);
        }
      }
      break;
    case 8:
      for (uint32_t i = 0; i < n; ++i, x += step) dst[x] = src[i];
      break;
    case 16:
      for (uint32_t i = 0; i < n; ++i, x += step) std::memcpy(dst + 2 * static_cast<uint64_t>(x), src + 2 * i, 2);
      break;
    case 24:
      for (uint32_t i = 0; i < n; ++i, x += step) std::memcpy(dst + 3 * static_cast<uint64_t>(x), src + 3 * static_cast<uint64_t>(i), 3);
      break;
    default:
      for (uint32_t i = 0; i < n; ++i, x += step) std::memcpy(dst + 4 * static_cast<uint64_t>(x), src + 4 * static_cast<uint64_t>(i), 4);
      break;
  }
}

struct RowBuffers {
  uint8_t* current = nullptr;   // inflated row, filter byte first
  uint8_t* previous = nullptr;  // the previous unfiltered row of the pass
  uint8_t* expanded = nullptr;
};

void FreeRowBuffers(RowBuffers* b) {
  MKfree(b->current);
  MKfree(b->previous);
  MKfree(b->expanded);
  *b = RowBuffers{};
}

// Decodes one row of pass `pass` (-1: not interlaced) into frame row dst
// (line bytes long). Returns false when the row could not be read in full
// (its missing part is zero) and decoding must stop.
bool DecodeRow(PngContext* c, RowBuffers* b, const RowPlan& plan, int pass, uint8_t* dst,
               uint32_t line) {
  const uint32_t w = pass < 0 ? c->width : PassWidth(c->width, pass);
  const uint32_t rb = static_cast<uint32_t>((static_cast<uint64_t>(c->pixel_depth) * w + 7) / 8);
  uint8_t* row = b->current;
  const uint32_t produced = InflateRow(c, row, rb + 1);
  bool complete = produced == rb + 1;
  if (produced == 0 || row[0] > 4) {
    // An unknown filter leaves nothing of the row that can be trusted.
    std::memset(row, 0, rb + 1);
    if (produced != 0) {
      c->decoder.data_ended_early = true;
      complete = false;
    }
  } else if (row[0] != 0) {
    UnPredict_PNG_row(rb, c->pixel_depth, row + 1, b->previous + 1, row[0]);
  }
  if (!complete && produced != 0) std::memset(row + produced, 0, rb + 1 - produced);
  b->current = b->previous;
  b->previous = row;
  const uint8_t* pixels = row + 1;

  const uint32_t start = pass < 0 ? 0 : kAdam7[pass].start_col;
  const uint32_t step = pass < 0 ? 1 : kAdam7[pass].col_step;
  if (c->alpha_plane != 0) {
    if (plan.kind != Expand::kCopy) {
      ExpandRow(plan.kind, pixels, b->expanded, w, c->bit_depth, 1, plan.bgra);
      pixels = b->expanded;
    }
    const uint64_t k = plan.alpha_step;
    uint64_t x = start;
    for (uint32_t i = 0; i < w; ++i, x += step) {
      const uint64_t at = x * k + (k - 1);
      if (at >= line) break;
      dst[at] = pixels[i];
    }
    return complete;
  }
  // The frame's rows hold the whole width at out_bits (checked before
  // decoding), so every column written below lies within GetLineByteWidth().
  if (step == 1) {
    // A whole row (not interlaced, or the last pass): expand straight into the frame.
    ExpandRow(plan.kind, pixels, dst, w, c->bit_depth, c->channels, plan.bgra);
    return complete;
  }
  if (plan.kind != Expand::kCopy) {
    ExpandRow(plan.kind, pixels, b->expanded, w, c->bit_depth, c->channels, plan.bgra);
    pixels = b->expanded;
  }
  ScatterPixels(pixels, dst, w, start, step, plan.out_bits);
  return complete;
}

}  // namespace

void SetImageDataStart(PngContext* c, int64_t position, uint32_t length) {
  c->seen |= kSeenFirstIdat;
  c->decoder.first_idat_position = position;
  c->decoder.first_idat_length = length;
  c->decoder.idat_remaining = length;
}

namespace {

// The frame must be the page this image describes. Interlaced rows place
// pixel columns by index, so a row must hold the whole image width at the
// page's bit count: a frame whose rows are shorter is refused rather than
// written past GetLineByteWidth().
bool FrameFits(const PngContext* c, DFrameBuffer* frame, RowPlan* plan) {
  const int32_t bits = frame->GetBitCount();
  if (frame->GetWidth() < 0 || static_cast<uint32_t>(frame->GetWidth()) < c->width ||
      frame->GetLineByteWidth() <= 0 || bits <= 0) {
    return false;
  }
  if (static_cast<uint64_t>(frame->GetLineByteWidth()) <
      (static_cast<uint64_t>(bits) * c->width + 7) / 8) {
    return false;
  }
  if (c->alpha_plane != 0) {
    plan->alpha_step = bits == 16 ? 2 : 4;
    return c->colour_type == kColourGrey && (bits == 16 || bits == 32);
  }
  return static_cast<uint32_t>(bits) == plan->out_bits;
}

// Rewinds to the first IDAT and starts the inflater, whatever an earlier
// decode left behind.
int32_t RestartImageData(PngContext* c) {
  if (c->zip->IsInitialised()) c->zip->End();
  c->decoder.stage = DecodeStage::kImageData;
  c->decoder.data_ended_early = false;
  c->decoder.idat_remaining = c->decoder.first_idat_length;
  c->chunk_remaining = c->decoder.first_idat_length;
  c->chunk_type = chunk::kIDAT;
  c->image_crc_failed = false;
  // The header pass read the first IDAT's length and type: its CRC starts
  // with the type.
  uint8_t type[4];
  StoreBe32(type, chunk::kIDAT);
  c->running_crc = DS_crc32(DS_crc32(0, nullptr, 0), type, 4);
  const int64_t sought = c->stream->Seek(kSeekBegin, c->decoder.first_idat_position);
  if (sought < 0) return SeekStatus(sought);
  c->zip->SetInBuffer(nullptr, 0);
  if (c->zip->InitDecompress(15) < 0) return status::kZipInitError;
  return 0;
}

// Every row of every pass, each straight into its locked frame row. Returns
// 0, kCancelled or a lock's failure; *complete tells whether all rows were read.
int32_t DecodePasses(PngContext* c, DFrameBuffer* frame, RowBuffers* b, const RowPlan& plan,
                     uint64_t row_alloc, bool* complete) {
  const bool interlaced = c->interlace_method != 0;
  const int passes = interlaced ? 7 : 1;
  const uint32_t line = static_cast<uint32_t>(frame->GetLineByteWidth());
  // Interlaced rows and alpha planes keep what the frame row already holds.
  const int lock_mode = interlaced || c->alpha_plane ? kLockReadWrite : kLockWrite;
  DCallback* progress = c->progress;
  *complete = false;
  for (int p = 0; p < passes; ++p) {
    const int pass = interlaced ? p : -1;
    std::memset(b->previous, 0, static_cast<size_t>(row_alloc));
    for (uint32_t y = 0; y < c->height; ++y) {
      if (progress != nullptr && progress->Tick(1) == 0) return status::kCancelled;
      if (interlaced && !RowInPass(y, c->width, p)) continue;
      int32_t lock_status = 0;
      uint8_t* dst = frame->LockRow(static_cast<int32_t>(y), lock_mode, &c->row_lock, &lock_status);
      if (dst == nullptr) return lock_status < 0 ? lock_status : status::kBadArgument;
      const bool whole = DecodeRow(c, b, plan, pass, dst, line);
      frame->UnlockRow(&c->row_lock);
      if (!whole) return 0;  // the data ran out or was damaged: the warning flag tells
    }
  }
  *complete = true;
  return 0;
}

}  // namespace

int32_t DecodeImage(PngContext* c, DFrameBuffer* frame) {
  if (frame == nullptr) return status::kBadArgument;
  if ((c->seen & kSeenHeader) == 0 || (c->seen & kSeenFirstIdat) == 0 || c->decoder.first_idat_length == 0) {
    return status::kDamaged;
  }
  // A row with its filter byte and a little slack; the inflater counts in
  // 32 bits. The expanded row holds the widest pixels any page takes (4
  // bytes: palette entries with their alpha).
  uint64_t row_alloc = 0, expanded_alloc = 0;
  if (!fbsize::Add(c->row_bytes, 1 + 8, &row_alloc, 0xFFFFFFF0u) ||
      !fbsize::RowBytes(c->width, 32, &expanded_alloc) || !fbsize::Add(expanded_alloc, 16, &expanded_alloc)) {
    return status::kOutOfMemory;
  }
  RowPlan* plan = static_cast<RowPlan*>(MKallocI(sizeof(RowPlan), 255));
  if (plan == nullptr) return status::kOutOfMemory;
  ::new (plan) RowPlan();
  PlanRows(c, plan);
  int32_t st = FrameFits(c, frame, plan) ? RestartImageData(c) : status::kBadArgument;
  RowBuffers b;
  if (st >= 0) {
    b.current = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(row_alloc), 255));
    b.previous = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(row_alloc), 255));
    b.expanded = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(expanded_alloc), 255));
    if (b.current == nullptr || b.previous == nullptr || b.expanded == nullptr) st = status::kOutOfMemory;
  }
  if (st < 0) {
    if (c->zip->IsInitialised()) c->zip->End();
    FreeRowBuffers(&b);
    MKfree(plan);
    return st;
  }

  DCallback* progress = c->progress;
  if (progress != nullptr) {
    const bool interlaced = c->interlace_method != 0;
    int64_t total = static_cast<int64_t>(c->height) * (interlaced ? 7 : 1);
    if (c->colour_type == kColourRgb || c->colour_type == kColourRgba) total += c->height;
    progress->Start(total, interlaced ? c->height : 1);
  }
  bool complete = false;
  st = DecodePasses(c, frame, &b, *plan, row_alloc, &complete);
  if (complete) FinishImageData(c);  // the image is whole whatever its tail holds
  c->zip->End();
  FreeRowBuffers(&b);
  MKfree(plan);
  // An alpha plane is part of a page whose decoder finishes the progress.
  if (progress != nullptr && c->alpha_plane == 0) progress->Finish();
  if (st < 0) return st;
  if (c->decoder.data_ended_early) return status::kWarnTruncated;
  return c->image_crc_failed ? status::kWarnDamaged : 0;
}

}  // namespace png
