// Page bitmaps of the host runtime library.
//
// Rows are stored top row first with a stride of GetLineByteWidth() bytes,
// 4-byte aligned. 24-bit pixels are blue, green, red; 32-bit pixels blue,
// green, red, alpha; 8-bit pixels index the page palette.
#pragma once
#include <cstddef>
#include <cstdint>

#include "corelib_status.h"

// Access modes of LockRow and LockRect.
enum : int {
  kLockRead = 1,
  kLockWrite = 2,
  kLockReadWrite = 3,
  kLockCopyOut = 5,  // copy the row into DBitsData::bits (at most DBitsData::stride bytes)
};

// A lock record. The caller prepares width, height, stride and bits for a
// copy-out lock; after any successful lock bits addresses the first locked
// pixel and stride is the distance between rows.
struct DBitsData {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  uint8_t* bits = nullptr;
  uint32_t flags = 0;
  // Host bookkeeping of the lock held through this record.
  int32_t locked_top = -1;
  int32_t locked_rows = 0;
  int32_t locked_mode = 0;
};

class DFrameBuffer {
 public:
  DFrameBuffer();
  virtual ~DFrameBuffer();

  // Allocates a zeroed bitmap. bits is 1, 8, 16, 24 or 32. Fails with a
  // status, keeping the bitmap it had, when a size is negative or the bit
  // count unknown (kInvalidArgument), or the stride or byte count overflows
  // or exceeds the byte limit (kTooLarge). A width or height of 0 makes an
  // empty frame: it reports its size, GetBits() is null and every row or
  // rectangle lock fails with kOutOfRange.
  virtual int32_t Create(int32_t width, int32_t height, int32_t bits);
  virtual int32_t GetWidth() const;
  virtual int32_t GetHeight() const;
  virtual int32_t GetBitCount() const;
  virtual int32_t GetLineByteWidth() const;
  virtual uint8_t* GetBits();  // the top row; rows follow at GetLineByteWidth()
  virtual const uint8_t* GetBits() const;

  // The lock operations keep the host's slot numbers: LockRect, UnlockRect
  // and LockRow are slots 8, 9 and 10, counting the destructor as slot 0 as
  // the stream's listing does. (The Itanium C++ ABI gives a virtual
  // destructor two vtable entries, so they are entries 9, 10 and 11 here.)
  // Keep exactly seven virtual functions above this point.
  // Rectangle [left, right) x [top, bottom); it must be non-empty and inside
  // the frame, else kOutOfRange and bits->bits null. For kLockCopyOut the
  // rectangle's rows are copied to bits->bits, bits->stride bytes apart (at
  // most that many bytes each), and bits->height must hold them all.
  virtual int32_t LockRect(int32_t left, int32_t top, int32_t right, int32_t bottom, int mode,
                           DBitsData* bits);
  virtual int32_t UnlockRect(DBitsData* bits);
  // Returns the row address (or bits->bits for kLockCopyOut), null on failure
  // with *status set (status may be null): kOutOfRange for a row outside the
  // frame, kInvalidArgument for an unknown mode or a copy-out without a
  // buffer. A lock through a record is held until UnlockRow/UnlockRect.
  virtual uint8_t* LockRow(int32_t row, int mode, DBitsData* bits, int32_t* status);
  virtual int32_t UnlockRow(DBitsData* bits);

  virtual int64_t GetByteCount() const;
  // Releases the bitmap.
  virtual void Destroy();

  // Upper bound of a frame's byte count (default 4 GiB), for all frame
  // buffers created from now on.
  static void SetByteLimit(int64_t bytes);
  static int64_t GetByteLimit();

 protected:
  DFrameBuffer(const DFrameBuffer&) = delete;
  DFrameBuffer& operator=(const DFrameBuffer&) = delete;

 private:
  uint8_t* bits_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t bit_count_ = 0;
  int32_t stride_ = 0;
};
