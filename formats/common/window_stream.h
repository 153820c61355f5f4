// A read-only stream over a window of another stream: a file embedded in a
// container (a PNG-coded icon image, a page inside a multi-page file) read by
// a format reader that expects the file to start at offset 0 and end at the
// end of the data.
//
// Positions are the window's: 0 is `base` in the outer stream, and the data
// size is the window's length. The window has no position of its own; it
// moves the outer stream, so it is meant for use inside one entry point,
// where nothing else moves that stream. Transfers keep the runtime's rule:
// a read that asks for more than the window holds moves nothing and reports
// the count that is left with 0x820203EA.
#pragma once
#include <cstdint>

#include "host/dsio.h"

namespace fbio {

class WindowStream final : public DSIO {
 public:
  // The caller keeps [base, base + length) inside the outer data.
  WindowStream(DSIO* outer, int64_t base, int64_t length)
      : outer_(outer), base_(base), length_(length) {}

  int64_t GetCurPos() override {
    const int64_t at = outer_->GetCurPos();
    return at < 0 ? at : at - base_;
  }
  int64_t GetTotalSize() override { return length_; }
  int64_t GetDataSize() override { return length_; }
  uint32_t GetAccessFlags() override { return kAccessRead; }

  int64_t Seek(int origin, int64_t offset) override {
    int64_t from = 0;
    if (origin == kSeekCurrent) {
      from = GetCurPos();
      if (from < 0) return from;
    } else if (origin == kSeekEnd) {
      from = length_;
    } else if (origin != kSeekBegin) {
      return MakeSeekError(corelib::kInvalidArgument);
    }
    // Both terms lie within ±2^62 for any real stream, so the sum cannot wrap.
    if (offset > length_ - from || offset < -from) return MakeSeekError(corelib::kOutOfRange);
    const int64_t to = from + offset;
    const int64_t r = outer_->Seek(kSeekBegin, base_ + to);
    return r < 0 ? r : to;
  }

  IoResult Read(void* buffer, uint32_t count) override {
    const int64_t at = GetCurPos();
    if (at < 0) return MakeIoResult(SeekStatus(at), 0);
    const int64_t left = at < length_ ? length_ - at : 0;
    if (count > left) return MakeIoResult(corelib::kShortTransfer, static_cast<uint32_t>(left));
    return outer_->Read(buffer, count);
  }
  IoResult Write(const void*, uint32_t) override { return MakeIoResult(corelib::kAccessDenied, 0); }

  const uint8_t* GetReadBuffer(int64_t offset, uint32_t count) override {
    if (offset < 0 || offset > length_ || count > length_ - offset) return nullptr;
    return outer_->GetReadBuffer(base_ + offset, count);
  }
  int32_t SetNewSize(int64_t) override { return corelib::kAccessDenied; }
  uint32_t GetType() override { return outer_->GetType(); }

 private:
  DSIO* outer_;
  int64_t base_;
  int64_t length_;
};

}  // namespace fbio
