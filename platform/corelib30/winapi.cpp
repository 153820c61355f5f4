// The handful of system calls of the original platform that the formats use.
#include "host/winapi.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Pointer checks ------------------------------------------------------------
//
// The kernel knows each page's protection; we ask it without touching the
// memory ourselves, so a bad pointer never faults and the sanitizers see no
// access. MADV_POPULATE_READ / _WRITE (Linux 5.14) fault the pages in as a read
// or write would and fail with ENOMEM on unmapped and EINVAL on inaccessible
// or (for writing) read-only pages, without reading or changing a byte. On
// older kernels, and for ranges too large to fault in cheaply, the mappings in
// /proc/self/maps are consulted instead.

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

// Above this, prefaulting the whole range would cost more than reading the
// mapping table.
constexpr size_t kPopulateLimit = size_t{1} << 20;

uintptr_t PageSize() {
  static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// 1 supported, 0 not, -1 not yet known.
std::atomic<int> g_populate_supported{-1};

bool PopulateSupported() {
  int known = g_populate_supported.load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  // A page of our own writable data answers whether the kernel knows the advice.
  static char probe[1];
  uintptr_t page = reinterpret_cast<uintptr_t>(probe) & ~(PageSize() - 1);
  bool ok = madvise(reinterpret_cast<void*>(page), PageSize(), MADV_POPULATE_WRITE) == 0;
  g_populate_supported.store(ok ? 1 : 0, std::memory_order_relaxed);
  return ok;
}

// Walks /proc/self/maps: true when every byte of [begin, end) lies in
// mappings that are readable (and writable when write is set).
bool MappedWithAccess(uintptr_t begin, uintptr_t end, bool write) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return false;
  char line[512];
  uintptr_t covered = begin;
  bool ok = false;
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {0};
    if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
    if (hi <= covered) continue;
    if (lo > covered) break;  // a hole: the lines come in address order
    if (perms[0] != 'r' || (write && perms[1] != 'w')) break;
    covered = hi;
    if (covered >= end) {
      ok = true;
      break;
    }
  }
  std::fclose(maps);
  return ok;
}

int IsBadRange(const void* p, size_t size, bool write) {
  if (size == 0) return 0;
  if (!p) return 1;
  uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  if (begin > UINTPTR_MAX - size) return 1;
  uintptr_t end = begin + size;
  uintptr_t first_page = begin & ~(PageSize() - 1);
  if (size <= kPopulateLimit && PopulateSupported()) {
    int advice = write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ;
    return madvise(reinterpret_cast<void*>(first_page), end - first_page, advice) == 0 ? 0 : 1;
  }
  return MappedWithAccess(first_page, end, write) ? 0 : 1;
}

}  // namespace

int IsBadReadPtr(const void* p, size_t size) { return IsBadRange(p, size, false); }
int IsBadWritePtr(void* p, size_t size) { return IsBadRange(p, size, true); }

// Text ----------------------------------------------------------------------

char* lstrcpynA(char* dest, const char* src, int max) {
  if (!dest || max <= 0) return dest;
  int i = 0;
  if (src) {
    for (; i < max - 1 && src[i]; ++i) dest[i] = src[i];
  }
  dest[i] = 0;
  return dest;
}

char* lstrcpyA(char* dest, const char* src) {
  if (!dest) return dest;
  if (!src) {
    dest[0] = 0;
    return dest;
  }
  return std::strcpy(dest, src);
}

int lstrlenA(const char* s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

namespace {
// Case folding for ASCII and the Latin-1 letters, the characters keywords and
// the 8-bit texts can hold.
char16_t FoldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  return c;
}
}  // namespace

int lstrcmpiW(const char16_t* a, const char16_t* b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  for (;; ++a, ++b) {
    char16_t x = FoldCase(*a), y = FoldCase(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

// wsprintfA -------------------------------------------------------------------

namespace {

constexpr int kMaxOutput = 1024;  // bytes, the terminating zero included

struct Out {
  char* p;
  int n = 0;
  void Put(char c) {
    if (n < kMaxOutput - 1) p[n++] = c;
  }
};

void PutPadded(Out& out, const char* text, int len, int width, bool left, char pad) {
  int fill = width > len ? width - len : 0;
  // Zero padding goes after a sign.
  if (!left && pad == '0' && len > 0 && text[0] == '-') {
    out.Put('-');
    ++text;
    --len;
  }
  if (!left) for (int i = 0; i < fill; ++i) out.Put(pad);
  for (int i = 0; i < len; ++i) out.Put(text[i]);
  if (left) for (int i = 0; i < fill; ++i) out.Put(' ');
}

}  // namespace

int wsprintfA(char* out_buffer, const char* format, ...) {
  if (!out_buffer) return 0;
  Out out{out_buffer};
  va_list args;
  va_start(args, format);
  for (const char* f = format ? format : ""; *f; ++f) {
    if (*f != '%') {
      out.Put(*f);
      continue;
    }
    ++f;
    bool left = false;
    char pad = ' ';
    for (; *f == '-' || *f == '0'; ++f) {
      if (*f == '-') left = true;
      else pad = '0';
    }
    int width = 0;
    for (; *f >= '0' && *f <= '9'; ++f) width = width * 10 + (*f - '0');
    int precision = -1;
    if (*f == '.') {
      precision = 0;
      for (++f; *f >= '0' && *f <= '9'; ++f) precision = precision * 10 + (*f - '0');
    }
    // Integer arguments are 32 bits; the size prefixes change nothing.
    while (*f == 'l' || *f == 'h') ++f;
    if (left) pad = ' ';
    char num[40];
    switch (*f) {
      case 'd':
      case 'i': {
        int len = std::snprintf(num, sizeof num, "%d", va_arg(args, int));
        PutPadded(out, num, len, width, left, pad);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        const char* spec = *f == 'u' ? "%u" : (*f == 'x' ? "%x" : "%X");
        int len = std::snprintf(num, sizeof num, spec, va_arg(args, unsigned));
        PutPadded(out, num, len, width, left, pad);
        break;
      }
      case 'c': {
        char c = static_cast<char>(va_arg(args, int));
        PutPadded(out, &c, 1, width, left, ' ');
        break;
      }
      case 's': {
        const char* s = va_arg(args, const char*);
        if (!s) s = "(null)";
        int len = 0;
        while (s[len] && (precision < 0 || len < precision)) ++len;
        PutPadded(out, s, len, width, left, ' ');
        break;
      }
      case '%':
        out.Put('%');
        break;
      case 0:
        --f;  // a lone '%' at the end
        break;
      default:
        out.Put(*f);
        break;
    }
  }
  va_end(args);
  out_buffer[out.n] = 0;
  return out.n;
}
