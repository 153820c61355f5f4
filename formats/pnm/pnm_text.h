// The text side of PBM, PGM and PPM: a counted byte source over a stream,
// the ASCII number reader with its comment rule, and the collection of the
// header's comment lines.
#pragma once
#include <cstdint>
#include <cstring>

#include "formats/common/byte_reader.h"
#include "formats/pnm/pnm_format.h"
#include "host/memory.h"

namespace pnm {

// A read-ahead window that counts the bytes taken, so that a reader knows
// where in the stream it stands.
template <uint32_t Capacity>
class ByteSource {
 public:
  explicit ByteSource(DSIO* stream) : window_(stream) {}

  [[nodiscard]] bool Next(uint8_t* byte) {
    if (!window_.Next(byte)) return false;
    ++taken_;
    return true;
  }
  // Copies up to count bytes; returns how many there were.
  [[nodiscard]] uint64_t Take(uint8_t* out, uint64_t count) {
    uint64_t done = 0;
    while (done < count) {
      if (window_.Available() == 0 && !window_.Refill(1)) break;
      const uint64_t left = count - done;
      const uint32_t n =
          window_.Available() < left ? window_.Available() : static_cast<uint32_t>(left);
      std::memcpy(out + done, window_.Data(), n);
      window_.Consume(n);
      done += n;
    }
    taken_ += done;
    return done;
  }
  // The next two bytes, left unread; false when fewer remain.
  [[nodiscard]] bool Peek2(uint8_t* a, uint8_t* b) {
    if (window_.Available() < 2 && !window_.Refill(2)) return false;
    *a = window_.Data()[0];
    *b = window_.Data()[1];
    return true;
  }
  uint64_t taken() const { return taken_; }
  // Why the data ended: the stream's failure, or 0x820203EA for its end.
  int32_t EndStatus() const {
    const int32_t st = window_.status();
    return status::Failed(st) ? st : status::kShortRead;
  }

 private:
  fbio::ByteWindow<Capacity> window_;
  uint64_t taken_ = 0;
};

inline bool IsSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Comment lines gathered from the header: the text after "#" and one
// blank, lines joined by line feeds, at most kMaxCommentBytes in all.
struct CommentText {
  char* text = nullptr;  // host memory, handed on or released by the owner
  uint32_t length = 0;
  uint32_t capacity = 0;
  bool any = false;  // a line was started

  void Put(uint8_t c) {
    if (length >= kMaxCommentBytes) return;
    if (length == capacity) {
      uint32_t grown = capacity == 0 ? 256 : capacity * 2;
      if (grown > kMaxCommentBytes) grown = kMaxCommentBytes;
      void* bigger = MKreallocI(text, grown, 255);
      if (bigger == nullptr) return;  // the text is informative: keep what fits
      text = static_cast<char*>(bigger);
      capacity = grown;
    }
    text[length++] = static_cast<char>(c);
  }
  void StartLine() {
    if (any) Put('\n');
    any = true;
  }
};

// Skips a comment whose "#" was just read, up to and including the CR or LF
// that ends its line; *end receives that byte. False when the data ended
// inside the comment. With lines, the comment's text is kept.
template <class Source>
[[nodiscard]] bool SkipComment(Source& source, CommentText* lines, uint8_t* end) {
  if (lines != nullptr) lines->StartLine();
  bool first = true;
  uint8_t c = 0;
  while (source.Next(&c)) {
    if (c == '\n' || c == '\r') {
      *end = c;
      return true;
    }
    if (lines != nullptr && !(first && c == ' ')) lines->Put(c);
    first = false;
  }
  return false;
}

enum class Number { kGood, kBad, kEnded };

// One ASCII number: white space and comments before it are skipped, an
// optional sign, decimal digits, and one white space byte that ends it
// (consumed, in *terminator). The line end of a comment that follows the
// digits ends the number too, and so does the end of the data after at
// least one digit (*terminator 0): a file's last sample needs nothing after
// it. Values above 2^31 - 1 are refused rather than wrapped. A sign without
// digits reads as 0.
template <class Source>
[[nodiscard]] Number ReadNumber(Source& source, int32_t* value, uint8_t* terminator,
                                CommentText* lines = nullptr) {
  uint8_t c = 0;
  for (;;) {
    if (!source.Next(&c)) return Number::kEnded;
    if (c == '#') {
      if (!SkipComment(source, lines, &c)) return Number::kEnded;
    } else if (!IsSpace(c)) {
      break;
    }
  }
  bool negative = false;
  if (c == '-' || c == '+') {
    negative = c == '-';
    if (!source.Next(&c)) return Number::kEnded;
  }
  int64_t v = 0;
  bool digits = false;
  bool ended = false;
  while (c >= '0' && c <= '9') {
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return Number::kBad;
    digits = true;
    if (!source.Next(&c)) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    if (c == '#') {
      ended = !SkipComment(source, lines, &c);
    } else if (!IsSpace(c)) {
      return Number::kBad;
    }
  }
  if (ended) {
    if (!digits) return Number::kEnded;
    c = 0;
  }
  *value = static_cast<int32_t>(negative ? -v : v);
  *terminator = c;
  return Number::kGood;
}

}  // namespace pnm
