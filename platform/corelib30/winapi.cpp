// The handful of system calls of the original platform that the formats use.
#include "host/winapi.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
    // Only the start of a line matters; the rest of a long one (a long path)
    // must not be taken for another line.
    if (!std::strchr(line, '\n')) {
      int c;
      while ((c = std::fgetc(maps)) != EOF && c != '\n') {
      }
    }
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
    for (;;) {
      if (madvise(reinterpret_cast<void*>(first_page), end - first_page, advice) == 0) return 0;
      if (errno != EINTR && errno != EAGAIN) break;
    }
    // EFAULT: an access would raise SIGBUS (past the end of a mapped file).
    if (errno == EFAULT || errno == EHWPOISON) return 1;
    // ENOMEM and EINVAL also stand for "out of memory" and "a mapping that
    // cannot be prefaulted" (device memory); the mapping table decides.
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
  void Put(const char* text, int len) {
    for (int i = 0; i < len && n < kMaxOutput - 1; ++i) p[n++] = text[i];
  }
};

}  // namespace

// Each conversion is handed to the C library with its flags, width and
// precision, so the subset behaves exactly like printf; what wsprintfA adds is
// the output limit, the 32-bit arguments and "(null)" for a null string.
int wsprintfA(char* out_buffer, const char* format, ...) {
  if (!out_buffer) return 0;
  Out out{out_buffer};
  va_list args;
  va_start(args, format);
  const char* f = format ? format : "";
  while (*f) {
    if (*f != '%') {
      out.Put(f++, 1);
      continue;
    }
    const char* spec_start = f++;
    while (*f == '-' || *f == '0' || *f == '#') ++f;
    int width = 0;
    for (; *f >= '0' && *f <= '9'; ++f) width = width < kMaxOutput ? width * 10 + (*f - '0') : width;
    int precision = 0;
    if (*f == '.') {
      for (++f; *f >= '0' && *f <= '9'; ++f) {
        precision = precision < kMaxOutput ? precision * 10 + (*f - '0') : precision;
      }
    }
    const char* flags_end = f;
    // Arguments are 32 bits whatever the size prefix says.
    while (*f == 'l' || *f == 'h') ++f;
    const char conversion = *f;
    if (conversion == 0) break;  // a lone '%' at the end
    ++f;
    if (conversion == '%') {
      out.Put("%", 1);
      continue;
    }
    char spec[32];
    const int flags_len = static_cast<int>(flags_end - spec_start);
    if (width >= kMaxOutput || precision >= kMaxOutput || flags_len > 24 ||
        !std::strchr("diuxXcs", conversion)) {
      // Nothing that long fits; an unknown conversion is copied as it stands.
      if (!std::strchr("diuxXcs", conversion)) out.Put(spec_start, static_cast<int>(f - spec_start));
      if (std::strchr("diuxXc", conversion)) (void)va_arg(args, int);
      if (conversion == 's') (void)va_arg(args, const char*);
      continue;
    }
    std::snprintf(spec, sizeof spec, "%.*s%c", flags_len, spec_start, conversion);
    char piece[2 * kMaxOutput + 16];
    int len;
    switch (conversion) {
      case 'd':
      case 'i':
      case 'c':
        len = std::snprintf(piece, sizeof piece, spec, va_arg(args, int));
        break;
      case 's': {
        const char* text = va_arg(args, const char*);
        len = std::snprintf(piece, sizeof piece, spec, text ? text : "(null)");
        break;
      }
      default:
        len = std::snprintf(piece, sizeof piece, spec, va_arg(args, unsigned));
        break;
    }
    out.Put(piece, std::min(std::max(len, 0), static_cast<int>(sizeof piece) - 1));
  }
  va_end(args);
  out_buffer[out.n] = 0;
  return out.n;
}
