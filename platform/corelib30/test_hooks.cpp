// Test hooks: fault-injecting streams, a frame buffer that audits its locks,
// a callback that cancels. The allocator hooks live beside the allocator
// (memory.cpp).
#include "platform/corelib30/test_hooks.h"

namespace corelib_test {

FailingStream::FailingStream(int64_t read_limit, int64_t write_limit)
    : read_limit_(read_limit), write_limit_(write_limit) {}

IoResult FailingStream::Read(void* buffer, uint32_t count) {
  if (read_limit_ >= 0 && read_ + count > read_limit_) return MakeIoResult(corelib::kIoError, 0);
  IoResult r = DSizedMemoryBlock::Read(buffer, count);
  if (IoStatus(r) >= 0) read_ += IoCount(r);
  return r;
}

IoResult FailingStream::RandomRead(void* buffer, uint32_t count, int origin, int64_t offset) {
  // Seek and read through this class's Read so the limit counts the bytes once.
  int64_t saved = GetCurPos();
  int64_t at = Seek(origin, offset);
  if (at < 0) return MakeIoResult(SeekStatus(at), 0);
  IoResult r = Read(buffer, count);
  Seek(kSeekBegin, saved);
  return r;
}

IoResult FailingStream::Write(const void* buffer, uint32_t count) {
  if (write_limit_ >= 0 && written_ + count > write_limit_) return MakeIoResult(corelib::kIoError, 0);
  IoResult r = DSizedMemoryBlock::Write(buffer, count);
  if (IoStatus(r) >= 0) written_ += IoCount(r);
  return r;
}

const uint8_t* FailingStream::GetReadBuffer(int64_t, uint32_t) { return nullptr; }
uint8_t* FailingStream::GetWriteBuffer(int64_t, uint32_t) { return nullptr; }

// A record holds a lock while its locked_mode is set (the base class sets and
// clears it).
int32_t CheckedFrameBuffer::LockRect(int32_t left, int32_t top, int32_t right, int32_t bottom,
                                     int mode, DBitsData* bits) {
  bool already = bits && bits->locked_mode != 0;
  int32_t st = DFrameBuffer::LockRect(left, top, right, bottom, mode, bits);
  if (st >= 0) {
    ++locks_;
    ++held_;
    if (already) ++misuse_;
  }
  return st;
}

int32_t CheckedFrameBuffer::UnlockRect(DBitsData* bits) {
  if (!bits || bits->locked_mode == 0) {
    ++misuse_;
  } else {
    --held_;
  }
  return DFrameBuffer::UnlockRect(bits);
}

uint8_t* CheckedFrameBuffer::LockRow(int32_t row, int mode, DBitsData* bits, int32_t* status) {
  bool already = bits && bits->locked_mode != 0;
  uint8_t* p = DFrameBuffer::LockRow(row, mode, bits, status);
  if (p) {
    ++locks_;
    ++held_;
    // A lock without a record can never be released.
    if (already || !bits) ++misuse_;
  }
  return p;
}

int32_t CheckedFrameBuffer::UnlockRow(DBitsData* bits) {
  if (!bits || bits->locked_mode == 0) {
    ++misuse_;
  } else {
    --held_;
  }
  return DFrameBuffer::UnlockRow(bits);
}

void CancellingCallback::Start(int64_t total_units, int64_t, int64_t) {
  ++starts;
  total = total_units;
}

int CancellingCallback::Tick(int64_t n) {
  ++ticks;
  ticked += n;
  return cancel_at_ > 0 && ticks >= cancel_at_ ? 0 : 1;
}

void CancellingCallback::Finish() { ++finishes; }

}  // namespace corelib_test
