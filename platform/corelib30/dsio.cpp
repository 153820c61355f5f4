// The stream base class and the memory stream.
//
// Every transfer is all or nothing: a read that asks for more than the data
// holds moves no byte and leaves the position alone, and reports the count
// that is available with kShortTransfer. Callers then ask again for exactly
// that count. This keeps a reader's position in step with what it consumed,
// which an "as much as there is" read would not.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/dsio.h"

using corelib::kAccessDenied;
using corelib::kInvalidArgument;
using corelib::kNotSupported;
using corelib::kOutOfMemory;
using corelib::kOutOfRange;
using corelib::kShortTransfer;

namespace {
// Fits a 64-bit byte count into the 32-bit count of an IoResult. A position past the end gives a
// negative remainder, such as 10 - 15 = -5, which is reported as 0.
uint32_t ClampCount(int64_t n) {
  if (n <= 0) return 0;
  return n > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}
}  // namespace

// Being noexcept, this makes a new-expression yield null when malloc fails instead of running the
// constructor, so callers test the pointer rather than catch an exception.
void* DSIO::operator new(size_t size) noexcept { return std::malloc(size); }
void DSIO::operator delete(void* p) { std::free(p); }

DSIO::~DSIO() = default;

const uint8_t* DSIO::GetReadBuffer(int64_t, uint32_t) { return nullptr; }
uint8_t* DSIO::GetWriteBuffer(int64_t, uint32_t) { return nullptr; }

// Reads at another place and then seeks back to the saved position, whether or not the read
// succeeded. The result is that of the read, not of the seek back.
IoResult DSIO::RandomRead(void* buffer, uint32_t count, int origin, int64_t offset) {
  int64_t saved = GetCurPos();
  int64_t at = Seek(origin, offset);
  if (at < 0) return MakeIoResult(SeekStatus(at), 0);
  IoResult r = Read(buffer, count);
  Seek(kSeekBegin, saved);
  return r;
}

IoResult DSIO::CopyFrom(DSIO* source, uint32_t count) {
  if (!source) return MakeIoResult(kInvalidArgument, 0);
  if (!(GetAccessFlags() & kAccessWrite)) return MakeIoResult(kAccessDenied, 0);
  int64_t available = source->GetDataSize() - source->GetCurPos();
  // The shortfall is found before any byte moves, so a request beyond the source's data leaves
  // both streams untouched and reports what is available.
  if (available < static_cast<int64_t>(count)) return MakeIoResult(kShortTransfer, ClampCount(available));
  uint8_t chunk[16384];
  uint32_t done = 0;
  // Copies through the stack buffer: 40000 bytes go as 16384, 16384 and 7232. An error midway
  // reports only the chunks fully written; when Write is what failed, the source has already been
  // read one chunk further.
  while (done < count) {
    uint32_t n = std::min<uint32_t>(count - done, sizeof chunk);
    IoResult r = source->Read(chunk, n);
    if (IoStatus(r) < 0) return MakeIoResult(IoStatus(r), done);
    IoResult w = Write(chunk, n);
    if (IoStatus(w) < 0) return MakeIoResult(IoStatus(w), done);
    done += n;
  }
  return MakeIoResult(0, done);
}

int32_t DSIO::Collapse() { return 0; }
int32_t DSIO::FreeTempBuffers() { return 0; }
int32_t DSIO::SetAvaibleSize(int64_t) { return kNotSupported; }
int64_t DSIO::GetAvaibleSize() { return std::max<int64_t>(0, GetDataSize() - GetCurPos()); }
int32_t DSIO::Close() { return 0; }
DSIO* DSIO::GetClonedIO() { return nullptr; }

// ---------------------------------------------------------------------------

DSizedMemoryBlock::DSizedMemoryBlock() = default;
DSizedMemoryBlock::~DSizedMemoryBlock() { std::free(data_); }

// Bytes of the memory stream are host memory (C allocator), not module
// memory: a test counting the module's blocks must not see the output grow.
int32_t DSizedMemoryBlock::Reserve(int64_t size) {
  if (size < 0) return kInvalidArgument;
  if (size <= capacity_) return 0;
  // Capacity at least doubles, with a floor of 4096, so many small writes cause few reallocations.
  // From 4096, a need of 5000 gives 8192, while a need of 10000 gives exactly 10000.
  int64_t want = std::max<int64_t>(size, 4096);
  if (capacity_ <= INT64_MAX / 2) want = std::max(want, capacity_ * 2);
  if (static_cast<uint64_t>(want) > SIZE_MAX / 2) return kOutOfMemory;
  void* grown = std::realloc(data_, static_cast<size_t>(want));
  // If the generous size cannot be had, the exact need is tried. A failed realloc keeps the old
  // block, so data_ and capacity_ still match on the error return.
  if (!grown && want > size) {
    want = size;
    grown = std::realloc(data_, static_cast<size_t>(want));
  }
  if (!grown) return kOutOfMemory;
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = want;
  return 0;
}

// Drops the old contents and reserves capacity only: the data size stays 0 until something is
// written. If the reservation fails, the stream is left empty.
int32_t DSizedMemoryBlock::Create(int64_t size, uint32_t /*flags*/) {
  if (size < 0) return kInvalidArgument;
  std::free(data_);
  data_ = nullptr;
  capacity_ = size_ = pos_ = 0;
  return Reserve(size);
}

// Replaces the contents and leaves the position at 0, without consulting access_, so a read-only
// stream can be filled this way. data must not point into this stream's own buffer, which Create
// frees before the copy.
int32_t DSizedMemoryBlock::Assign(const void* data, size_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX) || (!data && size)) return kInvalidArgument;
  int32_t st = Create(static_cast<int64_t>(size), 0);
  if (st < 0) return st;
  if (size) std::memcpy(data_, data, size);
  size_ = static_cast<int64_t>(size);
  return 0;
}

int64_t DSizedMemoryBlock::GetCurPos() { return pos_; }
// The total is the allocated capacity, which is often larger than the bytes stored.
int64_t DSizedMemoryBlock::GetTotalSize() { return capacity_; }
int64_t DSizedMemoryBlock::GetDataSize() { return size_; }
uint32_t DSizedMemoryBlock::GetAccessFlags() { return access_; }
uint32_t DSizedMemoryBlock::GetType() { return kStreamTypeMemory; }

int64_t DSizedMemoryBlock::Seek(int origin, int64_t offset) {
  int64_t base;
  switch (origin) {
    case kSeekBegin: base = 0; break;
    case kSeekCurrent: base = pos_; break;
    case kSeekEnd: base = size_; break;
    default: return MakeSeekError(kInvalidArgument);
  }
  // base is not negative, so only a positive offset can overflow; that is tested first, before the
  // sum is formed.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return MakeSeekError(kOutOfRange);
  int64_t to = base + offset;
  // Only a writable stream may be positioned past its end; the gap gets its zeros at the next
  // write, not here.
  if (to > size_ && !(access_ & kAccessWrite)) return MakeSeekError(kOutOfRange);
  pos_ = to;
  return pos_;
}

IoResult DSizedMemoryBlock::Read(void* buffer, uint32_t count) {
  if (!(access_ & kAccessRead)) return MakeIoResult(kAccessDenied, 0);
  if (count == 0) return MakeIoResult(0, 0);
  // This is negative after a seek past the end, so any nonzero read then fails as short with a
  // count of 0.
  int64_t available = size_ - pos_;
  if (static_cast<int64_t>(count) > available) return MakeIoResult(kShortTransfer, ClampCount(available));
  // A null buffer skips the copy but still advances the position.
  if (buffer && count) std::memcpy(buffer, data_ + pos_, count);
  pos_ += count;
  return MakeIoResult(0, count);
}

IoResult DSizedMemoryBlock::Write(const void* buffer, uint32_t count) {
  if (!(access_ & kAccessWrite)) return MakeIoResult(kAccessDenied, 0);
  if (count == 0) return MakeIoResult(0, 0);
  if (!buffer) return MakeIoResult(kInvalidArgument, 0);
  if (pos_ > INT64_MAX - count) return MakeIoResult(kOutOfRange, 0);
  int64_t end = pos_ + count;
  // Growing comes before any change to position or size, so running out of memory leaves the
  // stream as it was.
  int32_t st = Reserve(end);
  if (st < 0) return MakeIoResult(st, 0);
  // A write after a seek past the end leaves zeros in the gap.
  if (pos_ > size_) std::memset(data_ + size_, 0, static_cast<size_t>(pos_ - size_));
  std::memcpy(data_ + pos_, buffer, count);
  pos_ = end;
  // Overwriting in the middle must not shorten the data: with 100 bytes stored, writing 10 at
  // position 20 keeps the size at 100.
  size_ = std::max(size_, end);
  return MakeIoResult(0, count);
}

const uint8_t* DSizedMemoryBlock::GetReadBuffer(int64_t offset, uint32_t count) {
  // Comparing against size_ - offset avoids an overflow that offset + count could cause. The
  // pointer handed out lasts only until the buffer is reallocated or freed, and the position is
  // not moved.
  if (offset < 0 || offset > size_ || static_cast<int64_t>(count) > size_ - offset) return nullptr;
  return data_ + offset;
}

uint8_t* DSizedMemoryBlock::GetWriteBuffer(int64_t offset, uint32_t count) {
  if (!(access_ & kAccessWrite) || offset < 0 || offset > INT64_MAX - count) return nullptr;
  int64_t end = offset + count;
  // The range counts as data from here on, before the caller fills it; newly added bytes read as
  // zero until then.
  if (end > size_ && SetNewSize(end) < 0) return nullptr;
  return data_ + offset;
}

int32_t DSizedMemoryBlock::SetNewSize(int64_t size) {
  if (size < 0) return kInvalidArgument;
  if (!(access_ & kAccessWrite)) return kAccessDenied;
  if (size > size_) {
    int32_t st = Reserve(size);
    if (st < 0) return st;
    // Spare capacity may hold bytes left from before a shrink or never initialised, so they are
    // cleared before becoming data. Shrinking keeps both capacity and position, which can leave
    // the position past the end.
    std::memset(data_ + size_, 0, static_cast<size_t>(size - size_));
  }
  size_ = size;
  return 0;
}
