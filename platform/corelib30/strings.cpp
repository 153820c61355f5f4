// Wide (UTF-16) and 8-bit strings. The 8-bit side is Latin-1: every byte
// widens to the code unit of the same value, and narrowing keeps U+0000 to
// U+00FF and writes '?' for anything else (a surrogate pair is one
// character, so it becomes one '?').
#include "host/strings.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/memory.h"

namespace {

// Length of a text given as (pointer, length or -1): stops at the first zero
// either way, so a fixed-size field padded with zeros gives its real length.
template <typename Char>
int TextLength(const Char* text, int length) {
  if (!text) return 0;
  int n = 0;
  while ((length < 0 || n < length) && text[n] != 0) ++n;
  return n;
}

constexpr char16_t kEmptyWide[1] = {0};

}  // namespace

void* DStringW::operator new(size_t size) noexcept { return MKallocI(size, 255); }
void DStringW::operator delete(void* p) { MKfree(p); }

DStringW::DStringW() = default;
DStringW::~DStringW() { MKfree(text_); }

void DStringW::Empty() {
  length_ = 0;
  if (text_) text_[0] = 0;
}

bool DStringW::ExpandTo(int capacity, int keep) {
  if (capacity < 0) return false;
  if (!keep) Empty();
  if (capacity <= capacity_ && text_) return true;
  // Grow geometrically so that repeated appends stay linear.
  long long want = capacity;
  if (want < 2LL * capacity_) want = 2LL * capacity_;
  if (want < 15) want = 15;
  if (want > 0x3FFFFFFF) want = capacity;
  void* grown = MKreallocI(text_, static_cast<size_t>(want + 1) * sizeof(char16_t), 0);
  if (!grown) return false;
  text_ = static_cast<char16_t*>(grown);
  capacity_ = static_cast<int>(want);
  text_[length_] = 0;
  return true;
}

bool DStringW::Append(const char* text, int length) {
  int n = TextLength(text, length);
  if (n > 0x3FFFFFFF - length_) return false;
  if (!ExpandTo(length_ + n, 1)) return false;
  for (int i = 0; i < n; ++i) text_[length_ + i] = static_cast<unsigned char>(text[i]);
  length_ += n;
  text_[length_] = 0;
  return true;
}

bool DStringW::Append(const char16_t* text, int length) {
  int n = TextLength(text, length);
  if (n > 0x3FFFFFFF - length_) return false;
  // Appending a piece of ourselves: growing may move the text, so keep an
  // offset rather than the pointer.
  bool own = text_ && text >= text_ && text <= text_ + length_;
  ptrdiff_t offset = own ? text - text_ : 0;
  if (!ExpandTo(length_ + n, 1)) return false;
  if (own) text = text_ + offset;
  std::memmove(text_ + length_, text, static_cast<size_t>(n) * sizeof(char16_t));
  length_ += n;
  text_[length_] = 0;
  return true;
}

bool DStringW::Copy(const char16_t* text, int length) {
  int n = TextLength(text, length);
  // The source may be our own text: size first, then move.
  if (!ExpandTo(n, 1)) return false;
  if (n > 0) std::memmove(text_, text, static_cast<size_t>(n) * sizeof(char16_t));
  length_ = n;
  text_[length_] = 0;
  return true;
}

const char16_t* DStringW::c_str() const { return text_ ? text_ : kEmptyWide; }

// DString owns its bytes with the C allocator: its constructors cannot report
// a failure, so they must not draw on the allocator that tests make fail on
// purpose. On a real shortage the string is empty.
DString::DString() = default;

DString::DString(const DStringW& wide) {
  const char16_t* w = wide.c_str();
  int n = wide.GetLength();
  text_ = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!text_) return;
  int out = 0;
  for (int i = 0; i < n; ++i) {
    char16_t c = w[i];
    if (c <= 0xFF) {
      text_[out++] = static_cast<char>(c);
    } else {
      text_[out++] = '?';
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) ++i;
    }
  }
  text_[out] = 0;
  length_ = out;
}

DString::DString(const char* text, int length) {
  int n = TextLength(text, length);
  text_ = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!text_) return;
  if (n > 0) std::memcpy(text_, text, static_cast<size_t>(n));
  text_[n] = 0;
  length_ = n;
}

DString::~DString() { std::free(text_); }

const char* DString::c_str() const { return text_ ? text_ : ""; }
