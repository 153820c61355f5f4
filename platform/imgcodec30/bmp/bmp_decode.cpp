// Device-independent bitmap rows into 32-bit frames.
//
// Stored rows are padded by the caller's stride (DIBs pad to 32 bits).
// Pixels of 1, 4 and 8 bits are palette indices, most significant bits
// first; 16-bit pixels are little-endian 5-5-5 (the top bit unused); 24-bit
// pixels are blue, green, red; 32-bit pixels blue, green, red and a fourth
// byte, kept as alpha.
#include "host/bmp_decode.h"

#include "host/callback.h"
#include "host/dsio.h"
#include "host/frame_buffer.h"
#include "host/memory.h"

namespace {

inline uint8_t Expand5(uint32_t v) {
  v &= 31u;
  return static_cast<uint8_t>((v << 3) | (v >> 2));
}

// Reads up to count bytes: all of them, or, at the end of the data, what is
// left (the stream then reports kShortTransfer with the count it has, and
// that count is read). *got tells how many arrived.
int32_t ReadRow(DSIO* stream, uint8_t* buffer, uint32_t count, uint32_t* got) {
  *got = 0;
  IoResult r = stream->Read(buffer, count);
  int32_t st = IoStatus(r);
  if (st >= 0) {
    *got = IoCount(r) < count ? IoCount(r) : count;
    return *got == count ? 0 : corelib::kShortTransfer;
  }
  const uint32_t left = IoCount(r);
  if (st == corelib::kShortTransfer && left != 0 && left < count) {
    r = stream->Read(buffer, left);
    if (IoStatus(r) < 0) return IoStatus(r);
    *got = IoCount(r) < left ? IoCount(r) : left;
  }
  return st;
}

// Converts the first n pixels of a stored row into blue, green, red, alpha.
void ConvertRow(uint32_t bits, const uint8_t* in, uint8_t* out, uint32_t n, uint8_t alpha,
                const uint8_t* palette) {
  switch (bits) {
    case 1:
    case 4:
    case 8: {
      const uint32_t per_byte = 8 / bits;
      const uint32_t mask = (1u << bits) - 1;
      for (uint32_t x = 0; x < n; ++x, out += 4) {
        const uint32_t shift = 8 - bits - (x % per_byte) * bits;
        const uint8_t* p = palette + 4 * ((in[x / per_byte] >> shift) & mask);
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[2];
        out[3] = alpha;
      }
      break;
    }
    case 16:
      for (uint32_t x = 0; x < n; ++x, out += 4, in += 2) {
        const uint32_t v = in[0] | (uint32_t{in[1]} << 8);
        out[0] = Expand5(v);
        out[1] = Expand5(v >> 5);
        out[2] = Expand5(v >> 10);
        out[3] = alpha;
      }
      break;
    case 24:
      for (uint32_t x = 0; x < n; ++x, out += 4, in += 3) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = alpha;
      }
      break;
    default:
      for (uint32_t x = 0; x < n; ++x, out += 4, in += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = in[3];
      }
      break;
  }
}

bool ValidBitCount(uint32_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

}  // namespace

int32_t BMPDecodeEx(uint32_t bit_count, int32_t width, int32_t height, DSIO* stream,
                    uint32_t stride, DFrameBuffer* frame, uint32_t compression,
                    const uint32_t* masks, DCallback* callback, uint32_t flags,
                    const uint8_t* palette) {
  if (stream == nullptr || frame == nullptr || width < 0 || height < 0) return kCodecInvalidArgument;
  if (!ValidBitCount(bit_count) || (bit_count <= 8 && palette == nullptr)) {
    return kCodecInvalidArgument;
  }
  if (compression != 0 || masks != nullptr) return kCodecUnsupported;
  const uint64_t row_bytes = (uint64_t{bit_count} * static_cast<uint32_t>(width) + 7) / 8;
  if (frame->GetBitCount() != 32 || stride < row_bytes) return kCodecInvalidArgument;
  if (width == 0 || height == 0) return kCodecSuccess;

  const uint32_t columns = static_cast<uint32_t>(
      frame->GetWidth() < width ? (frame->GetWidth() > 0 ? frame->GetWidth() : 0) : width);
  const int32_t frame_rows = frame->GetHeight();
  const uint8_t alpha = static_cast<uint8_t>(flags >> 24);
  uint8_t* row = static_cast<uint8_t*>(MKallocI(stride, 255));
  if (row == nullptr) return kCodecOutOfMemory;

  int32_t result = kCodecSuccess;
  for (int32_t i = 0; i < height; ++i) {
    uint32_t got = 0;
    const int32_t st = ReadRow(stream, row, stride, &got);
    const int32_t y = (flags & kBmpBottomUp) != 0 ? height - 1 - i : i;
    // A short row still gives the pixels that are whole.
    const uint64_t whole = uint64_t{got} * 8 / bit_count;
    const uint32_t n = whole < columns ? static_cast<uint32_t>(whole) : columns;
    if (y < frame_rows && n != 0) {
      DBitsData lock;
      int32_t lock_status = 0;
      uint8_t* out = frame->LockRow(y, kLockWrite, &lock, &lock_status);
      if (out == nullptr) {
        result = lock_status < 0 ? lock_status : kCodecInvalidArgument;
        break;
      }
      ConvertRow(bit_count, row, out, n, alpha, palette);
      frame->UnlockRow(&lock);
    }
    if (st != 0) {
      result = st;
      break;
    }
    if (callback != nullptr && callback->Tick(1) == 0) {
      result = kCodecCancelled;
      break;
    }
  }
  MKfree(row);
  return result;
}
