// In-memory page bitmaps with row and rectangle locks.
//
// Locks hand out addresses inside the bitmap (modes 1, 2, 3) or copy pixels
// into the caller's buffer (mode 5). Anything outside the frame fails with
// kOutOfRange and a null address, so a reader driven by a corrupt header can
// never be given memory beyond the last row.
#include "host/frame_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/corelib30/large_blocks.h"

using corelib::kInvalidArgument;
using corelib::kOutOfMemory;
using corelib::kOutOfRange;
using corelib::kTooLarge;

namespace {
std::atomic<int64_t> g_byte_limit{int64_t{4} << 30};

bool ValidMode(int mode) {
  return mode == kLockRead || mode == kLockWrite || mode == kLockReadWrite || mode == kLockCopyOut;
}

void MarkLocked(DBitsData* bits, int32_t top, int32_t rows, int mode) {
  bits->locked_top = top;
  bits->locked_rows = rows;
  bits->locked_mode = mode;
}

// Frames of a megabyte and more are kept for the next frame when freed.
void FreeBits(uint8_t* bits, int32_t stride, int32_t height) {
  corelib_large::Free(bits, static_cast<size_t>(static_cast<int64_t>(stride) * height));
}

void MarkUnlocked(DBitsData* bits) {
  bits->locked_top = -1;
  bits->locked_rows = 0;
  bits->locked_mode = 0;
}
}  // namespace

DFrameBuffer::DFrameBuffer() = default;
DFrameBuffer::~DFrameBuffer() { FreeBits(bits_, stride_, height_); }

void DFrameBuffer::SetByteLimit(int64_t bytes) { g_byte_limit.store(bytes < 0 ? 0 : bytes); }
int64_t DFrameBuffer::GetByteLimit() { return g_byte_limit.load(); }

int32_t DFrameBuffer::Create(int32_t width, int32_t height, int32_t bits) {
  if (width < 0 || height < 0) return kInvalidArgument;
  if (bits != 1 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return kInvalidArgument;
  // Rows are padded to whole 32-bit words. With width < 2^31 and bits <= 32
  // the stride fits in 64 bits; the byte count is checked before multiplying.
  int64_t stride = (static_cast<int64_t>(width) * bits + 31) / 32 * 4;
  if (stride > INT32_MAX) return kTooLarge;
  if (height != 0 && stride > INT64_MAX / height) return kTooLarge;
  int64_t bytes = stride * height;
  if (bytes > GetByteLimit() || static_cast<uint64_t>(bytes) > SIZE_MAX) return kTooLarge;
  // A file may describe an empty page (a width or height of 0). Such a frame
  // has its size but no bits: every row and rectangle lock fails with
  // kOutOfRange, so a reader that does lock a row stops cleanly.
  void* mem = nullptr;
  if (bytes != 0) {
    mem = corelib_large::Allocate(static_cast<size_t>(bytes));
    if (!mem) return kOutOfMemory;
  }
  Destroy();
  bits_ = static_cast<uint8_t*>(mem);
  width_ = width;
  height_ = height;
  bit_count_ = bits;
  stride_ = static_cast<int32_t>(stride);
  return 0;
}

int32_t DFrameBuffer::GetWidth() const { return width_; }
int32_t DFrameBuffer::GetHeight() const { return height_; }
int32_t DFrameBuffer::GetBitCount() const { return bit_count_; }
int32_t DFrameBuffer::GetLineByteWidth() const { return stride_; }
uint8_t* DFrameBuffer::GetBits() { return bits_; }
const uint8_t* DFrameBuffer::GetBits() const { return bits_; }
int64_t DFrameBuffer::GetByteCount() const { return static_cast<int64_t>(stride_) * height_; }

void DFrameBuffer::Destroy() {
  FreeBits(bits_, stride_, height_);
  bits_ = nullptr;
  width_ = height_ = bit_count_ = stride_ = 0;
}

uint8_t* DFrameBuffer::LockRow(int32_t row, int mode, DBitsData* bits, int32_t* status) {
  int32_t st = 0;
  uint8_t* result = nullptr;
  if (!ValidMode(mode) || (mode == kLockCopyOut && (!bits || !bits->bits || bits->stride <= 0))) {
    st = kInvalidArgument;
  } else if (!bits_ || row < 0 || row >= height_) {
    st = kOutOfRange;
  } else {
    uint8_t* address = bits_ + static_cast<int64_t>(row) * stride_;
    if (mode == kLockCopyOut) {
      // The record's stride is the size of the caller's buffer.
      std::memcpy(bits->bits, address, static_cast<size_t>(std::min(bits->stride, stride_)));
      result = bits->bits;
    } else {
      result = address;
      if (bits) {
        bits->width = width_;
        bits->height = 1;
        bits->stride = stride_;
        bits->bits = address;
      }
    }
    if (bits) MarkLocked(bits, row, 1, mode);
  }
  if (st < 0 && bits && mode != kLockCopyOut) bits->bits = nullptr;
  if (status) *status = st;
  return result;
}

int32_t DFrameBuffer::UnlockRow(DBitsData* bits) {
  if (!bits) return kInvalidArgument;
  MarkUnlocked(bits);
  return 0;
}

int32_t DFrameBuffer::LockRect(int32_t left, int32_t top, int32_t right, int32_t bottom, int mode,
                               DBitsData* bits) {
  if (!bits || !ValidMode(mode)) return kInvalidArgument;
  if (!bits_ || left < 0 || top < 0 || left >= right || top >= bottom || right > width_ ||
      bottom > height_) {
    if (mode != kLockCopyOut) bits->bits = nullptr;
    return kOutOfRange;
  }
  const int32_t rows = bottom - top;
  // The first locked pixel; for 1-bit frames the byte that holds it.
  const int64_t first_byte = static_cast<int64_t>(left) * bit_count_ / 8;
  const int64_t last_byte = (static_cast<int64_t>(right) * bit_count_ + 7) / 8;
  uint8_t* address = bits_ + static_cast<int64_t>(top) * stride_ + first_byte;
  if (mode == kLockCopyOut) {
    // Copies the rectangle into the caller's buffer, bits->stride bytes
    // apart, for at most bits->height rows.
    if (!bits->bits || bits->stride <= 0 || bits->height < rows) return kInvalidArgument;
    const size_t n = static_cast<size_t>(std::min<int64_t>(bits->stride, last_byte - first_byte));
    for (int32_t y = 0; y < rows; ++y) {
      std::memcpy(bits->bits + static_cast<int64_t>(y) * bits->stride,
                  address + static_cast<int64_t>(y) * stride_, n);
    }
  } else {
    bits->width = right - left;
    bits->height = rows;
    bits->stride = stride_;
    bits->bits = address;
  }
  MarkLocked(bits, top, rows, mode);
  return 0;
}

// Not through UnlockRow: a subclass that audits both would count twice.
int32_t DFrameBuffer::UnlockRect(DBitsData* bits) {
  if (!bits) return kInvalidArgument;
  MarkUnlocked(bits);
  return 0;
}
