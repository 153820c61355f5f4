// Test hooks of our runtime library: fault injection and bookkeeping that
// tests of every format use. Not part of the module's interface.
//
// They are compiled into libcorelib30 itself (the allocator hooks need the
// allocator's counters), so a test only links corelib30. Streams and frame
// buffers are host objects: they do not come from MKallocI, so neither the
// failure injection nor the outstanding count sees them. Text objects
// (DStringW) and their characters are module memory and are counted.
#pragma once
#include <cstdint>

#include "host/callback.h"
#include "host/dsio.h"
#include "host/frame_buffer.h"

namespace corelib_test {

// The n-th allocation from now (1 = the next) fails; 0 disables. MKallocI
// and MKreallocI both count; a failed MKreallocI leaves its block as it was.
void FailAllocationAt(long n);
// As FailAllocationAt, but the n-th allocation and every one after it fail
// (until the next FailAllocationAt or FailAllocationsFrom).
void FailAllocationsFrom(long n);
// Whether the allocation asked to fail by the last of those two was reached.
bool AllocationFailureReached();
// Blocks handed out by MKallocI / MKreallocI and not yet freed.
long OutstandingAllocations();

// A memory stream whose reads fail (status kIoError, nothing moved) once
// read_limit bytes have been read in total, and whose writes fail once
// write_limit bytes have been written. -1: no limit.
class FailingStream : public DSizedMemoryBlock {
 public:
  FailingStream(int64_t read_limit, int64_t write_limit);
  IoResult Read(void* buffer, uint32_t count) override;
  IoResult RandomRead(void* buffer, uint32_t count, int origin, int64_t offset) override;
  IoResult Write(const void* buffer, uint32_t count) override;
  // No direct access to the bytes: it would go around the limits.
  const uint8_t* GetReadBuffer(int64_t offset, uint32_t count) override;
  uint8_t* GetWriteBuffer(int64_t offset, uint32_t count) override;

 private:
  int64_t read_limit_, write_limit_, read_ = 0, written_ = 0;
};

// A frame buffer that counts locks and unlocks and records misuse (an unlock
// without a lock, a second lock through the same record).
class CheckedFrameBuffer : public DFrameBuffer {
 public:
  int32_t LockRect(int32_t left, int32_t top, int32_t right, int32_t bottom, int mode,
                   DBitsData* bits) override;
  int32_t UnlockRect(DBitsData* bits) override;
  uint8_t* LockRow(int32_t row, int mode, DBitsData* bits, int32_t* status) override;
  int32_t UnlockRow(DBitsData* bits) override;
  int held() const { return held_; }  // locks not released
  int misuse() const { return misuse_; }
  int lock_count() const { return locks_; }

 private:
  int held_ = 0, misuse_ = 0, locks_ = 0;
};

// A callback that returns 0 from the n-th Tick on (0: never cancels), and
// records the calls.
class CancellingCallback : public DCallback {
 public:
  explicit CancellingCallback(long cancel_at = 0) : cancel_at_(cancel_at) {}
  void Start(int64_t total, int64_t a, int64_t b = 0) override;
  int Tick(int64_t n) override;
  void Finish() override;
  long starts = 0, ticks = 0, finishes = 0;
  int64_t total = 0, ticked = 0;

 private:
  long cancel_at_;
};

}  // namespace corelib_test
