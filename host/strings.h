// Strings of the host runtime library. 8-bit text is Latin-1: widening is
// exact, narrowing maps characters above U+00FF to '?'.
#pragma once
#include <cstddef>
#include <cstdint>

class DStringW {
 public:
  // From the host allocator; null (and no object) when memory runs out.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);

  DStringW();
  ~DStringW();
  DStringW(const DStringW&) = delete;
  DStringW& operator=(const DStringW&) = delete;

  void Empty();
  // length -1: up to the terminating zero. Returns false when memory runs out.
  bool Append(const char* text, int length = -1);
  bool Append(const char16_t* text, int length = -1);
  bool Copy(const char16_t* text, int length = -1);
  // Makes room for capacity characters; keep != 0 keeps the contents.
  bool ExpandTo(int capacity, int keep);
  int GetLength() const { return length_; }
  const char16_t* c_str() const;
  operator const char16_t*() const { return c_str(); }

 private:
  char16_t* text_ = nullptr;
  int length_ = 0;
  int capacity_ = 0;
};

class DString {
 public:
  DString();
  explicit DString(const DStringW& wide);
  explicit DString(const char* text, int length = -1);
  ~DString();
  DString(const DString&) = delete;
  DString& operator=(const DString&) = delete;

  int GetLength() const { return length_; }
  const char* c_str() const;
  operator const char*() const { return c_str(); }

 private:
  char* text_ = nullptr;
  int length_ = 0;
};
