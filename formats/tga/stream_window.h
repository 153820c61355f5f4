// Reading helpers over a DSIO that other run-length decoders can reuse.
//
// The runtime's streams answer a request they cannot satisfy in full with
// 0x820203EA, moving nothing and reporting how many bytes remain; issuing
// the same call once more for exactly that count fetches them. Every helper
// here applies that rule, so a file that ends early yields the bytes it has
// and then a failure, never a loop that waits for data that will not come.
#pragma once
#include <cstdint>
#include <cstring>

#include "host/dsio.h"
#include "module/status_codes.h"

namespace fbio {

// Reads exactly count bytes at (origin, offset) with RandomRead. 0 when all
// of them arrived, else the failing status (0x820203EA when the
// stream holds fewer).
inline int32_t RandomReadExact(DSIO* stream, void* buffer, uint32_t count, int origin,
                               int64_t offset) {
  IoResult r = stream->RandomRead(buffer, count, origin, offset);
  int32_t st = IoStatus(r);
  if (!status::Failed(st)) return IoCount(r) == count ? 0 : status::kShortRead;
  // A short read: the bytes that are there do not make a whole record, so
  // there is nothing to fetch again.
  return st;
}

// Reads exactly count bytes at the current position (the same rule).
inline int32_t ReadExact(DSIO* stream, void* buffer, uint32_t count) {
  IoResult r = stream->Read(buffer, count);
  int32_t st = IoStatus(r);
  if (!status::Failed(st)) return IoCount(r) == count ? 0 : status::kShortRead;
  if (st == status::kShortRead && IoCount(r) != 0 && IoCount(r) < count) {
    // Consume what is there so the position reflects the data read.
    (void)stream->Read(buffer, IoCount(r));
    return status::kShortRead;
  }
  return st;
}

// Seeks; 0 or the failing status.
inline int32_t SeekTo(DSIO* stream, int origin, int64_t offset) {
  int64_t r = stream->Seek(origin, offset);
  if (r < 0) {
    int32_t st = SeekStatus(r);
    return status::Failed(st) ? st : status::kShortRead;
  }
  return 0;
}

// A read-ahead window of Capacity bytes over a stream, for decoders that
// take a few bytes at a time (packet headers, single pixels). The caller
// consumes from Data() and asks Refill(need) when fewer than need bytes are
// left; the unread tail moves to the front and the rest is read after it.
template <uint32_t Capacity>
class ByteWindow {
 public:
  explicit ByteWindow(DSIO* stream) : stream_(stream) {}
  ByteWindow(const ByteWindow&) = delete;
  ByteWindow& operator=(const ByteWindow&) = delete;

  uint32_t Available() const { return fill_ - pos_; }
  const uint8_t* Data() const { return buffer_ + pos_; }
  void Consume(uint32_t n) { pos_ += n <= Available() ? n : Available(); }
  // The status of the last read that failed (0 while none did).
  int32_t status() const { return status_; }

  // True when at least need (<= Capacity) bytes are available afterwards.
  bool Refill(uint32_t need) {
    const uint32_t unread = Available();
    if (unread != 0 && pos_ != 0) std::memmove(buffer_, buffer_ + pos_, unread);
    pos_ = 0;
    fill_ = unread;
    const uint32_t room = Capacity - fill_;
    if (room != 0) {
      IoResult r = stream_->Read(buffer_ + fill_, room);
      int32_t st = IoStatus(r);
      if (!status::Failed(st)) {
        fill_ += IoCount(r) <= room ? IoCount(r) : room;
      } else {
        status_ = st;
        const uint32_t left = IoCount(r);
        if (st == status::kShortRead && left != 0 && left <= room) {
          IoResult again = stream_->Read(buffer_ + fill_, left);
          if (status::Failed(IoStatus(again))) {
            status_ = IoStatus(again);
          } else {
            fill_ += IoCount(again) <= left ? IoCount(again) : left;
          }
        }
      }
    }
    return fill_ >= need;
  }

 private:
  DSIO* stream_;
  uint8_t buffer_[Capacity];
  uint32_t fill_ = 0;
  uint32_t pos_ = 0;
  int32_t status_ = 0;
};

}  // namespace fbio
