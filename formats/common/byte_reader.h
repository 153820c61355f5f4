// The one way formats read bytes from a DSIO.
//
// The runtime's streams answer a request they cannot satisfy in full with
// 0x820203EA, moving nothing and reporting how many bytes remain; issuing
// the same call once more for exactly that count fetches them (the
// short-read rule). Every helper here applies that rule, so a file that ends
// early yields the bytes it has and then a failure, never a loop that waits
// for data that will not come.
//
// Statuses: 0 when everything asked for arrived; otherwise the stream's
// failing status, or 0x820203EA when the data ended first. Every call that
// can fail is [[nodiscard]].
#pragma once
#include <cstdint>
#include <cstring>

#include "host/dsio.h"
#include "module/status_codes.h"

namespace fbio {

// Integers in file byte order, from bytes already in memory.
inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void StoreLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  StoreLe16(p, v);
  StoreLe16(p + 2, v >> 16);
}
inline void StoreBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  StoreBe16(p, v >> 16);
  StoreBe16(p + 2, v);
}

// Reads up to count bytes at the current position; *got receives how many
// arrived (never more than count) and *last the result of the last stream
// call, for callers that report the stream's own status later. Returns 0
// when all count arrived, else the status that ended the read (0x820203EA:
// the data ended after *got bytes, which were consumed).
[[nodiscard]] inline int32_t ReadUpTo(DSIO* stream, void* buffer, uint32_t count, uint32_t* got,
                                      IoResult* last) {
  *got = 0;
  *last = MakeIoResult(0, 0);
  if (count == 0) return 0;
  IoResult r = stream->Read(buffer, count);
  *last = r;
  int32_t st = IoStatus(r);
  if (!status::Failed(st)) {
    *got = IoCount(r) <= count ? IoCount(r) : count;
    return *got == count ? 0 : status::kShortRead;
  }
  const uint32_t left = IoCount(r);
  if (st == status::kShortRead && left != 0 && left < count) {
    IoResult again = stream->Read(buffer, left);
    *last = again;
    if (status::Failed(IoStatus(again))) return IoStatus(again);
    *got = IoCount(again) <= left ? IoCount(again) : left;
    return status::kShortRead;
  }
  return st;
}
[[nodiscard]] inline int32_t ReadUpTo(DSIO* stream, void* buffer, uint32_t count, uint32_t* got) {
  IoResult last = 0;
  return ReadUpTo(stream, buffer, count, got, &last);
}

// Writes all count bytes at the current position: 0, the stream's failing
// status, or 0x820203EA when it took fewer bytes than given.
[[nodiscard]] inline int32_t WriteAll(DSIO* stream, const void* buffer, uint32_t count) {
  if (count == 0) return 0;
  const IoResult r = stream->Write(buffer, count);
  if (status::Failed(IoStatus(r))) return IoStatus(r);
  return IoCount(r) == count ? 0 : status::kShortWrite;
}

// Reads exactly count bytes at the current position. The bytes that are
// there are consumed even when they fall short, so the position reflects
// the data read.
[[nodiscard]] inline int32_t ReadExact(DSIO* stream, void* buffer, uint32_t count) {
  uint32_t got = 0;
  return ReadUpTo(stream, buffer, count, &got);
}

// Reads exactly count bytes at (origin, offset) with RandomRead; the
// current position is left unchanged.
[[nodiscard]] inline int32_t RandomReadExact(DSIO* stream, void* buffer, uint32_t count,
                                             int origin, int64_t offset) {
  IoResult r = stream->RandomRead(buffer, count, origin, offset);
  int32_t st = IoStatus(r);
  if (!status::Failed(st)) return IoCount(r) == count ? 0 : status::kShortRead;
  // A short read: the bytes that are there do not make a whole record, so
  // there is nothing to fetch again.
  return st;
}

// Little- and big-endian integers at the current position.
[[nodiscard]] inline int32_t ReadLe16(DSIO* stream, uint16_t* value) {
  uint8_t b[2];
  const int32_t st = ReadExact(stream, b, 2);
  if (st == 0) *value = LoadLe16(b);
  return st;
}
[[nodiscard]] inline int32_t ReadLe32(DSIO* stream, uint32_t* value) {
  uint8_t b[4];
  const int32_t st = ReadExact(stream, b, 4);
  if (st == 0) *value = LoadLe32(b);
  return st;
}
[[nodiscard]] inline int32_t ReadBe16(DSIO* stream, uint16_t* value) {
  uint8_t b[2];
  const int32_t st = ReadExact(stream, b, 2);
  if (st == 0) *value = LoadBe16(b);
  return st;
}
[[nodiscard]] inline int32_t ReadBe32(DSIO* stream, uint32_t* value) {
  uint8_t b[4];
  const int32_t st = ReadExact(stream, b, 4);
  if (st == 0) *value = LoadBe32(b);
  return st;
}

// Seeks; 0 or the failing status.
[[nodiscard]] inline int32_t SeekTo(DSIO* stream, int origin, int64_t offset) {
  int64_t r = stream->Seek(origin, offset);
  if (r < 0) {
    int32_t st = SeekStatus(r);
    return status::Failed(st) ? st : status::kShortRead;
  }
  return 0;
}

// Skips count bytes forward. A skip past the end of the data is refused
// with 0x820203EA and leaves the position where it was.
[[nodiscard]] inline int32_t Skip(DSIO* stream, uint64_t count) {
  if (count == 0) return 0;
  const int64_t from = stream->GetCurPos();
  if (from < 0) return status::Failed(SeekStatus(from)) ? SeekStatus(from) : status::kShortRead;
  const int64_t size = stream->GetDataSize();
  if (size >= 0 && count > static_cast<uint64_t>(size) - static_cast<uint64_t>(from < size ? from : size)) {
    return status::kShortRead;
  }
  if (count > static_cast<uint64_t>(INT64_MAX)) return status::kShortRead;
  return SeekTo(stream, kSeekCurrent, static_cast<int64_t>(count));
}

// The current position and the data size; negative on failure.
inline int64_t Position(DSIO* stream) { return stream->GetCurPos(); }
inline int64_t DataSize(DSIO* stream) { return stream->GetDataSize(); }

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

  // Takes one byte; false when the data ended (see status()).
  [[nodiscard]] bool Next(uint8_t* byte) {
    if (Available() == 0 && !Refill(1)) return false;
    *byte = buffer_[pos_++];
    return true;
  }

  // True when at least need (<= Capacity) bytes are available afterwards.
  [[nodiscard]] bool Refill(uint32_t need) {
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
        // Only a failing read sets the status: a stream may legitimately
        // hand over fewer bytes than asked.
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
