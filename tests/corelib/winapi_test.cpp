// The system shim: pointer checks against real mappings, and the text calls
// (wsprintfA against the C library's printf).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/winapi.h"

namespace {

// Checks the pointer probes and the text calls of the system shim by their results alone. Pages
// supplies neighbouring memory of known protection, which a table of cases then probes for reading
// and writing. A larger mapping is changed step by step and probed again after each change. The
// text tests compare with snprintf where the two agree, and with fixed strings where the shim has
// its own rules.
const char kConstant[] = "read-only data";

// Three pages: writable, read-only, inaccessible; and an unmapped page.
struct Pages {
  Pages() {
    size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base = static_cast<uint8_t*>(
        mmap(nullptr, 3 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Protections are changed inside one mapping, so the three pages stay adjacent and a range can
    // straddle two of them.
    mprotect(base + size, size, PROT_READ);
    mprotect(base + 2 * size, size, PROT_NONE);
    // Mapping a page and giving it straight back yields a page-aligned address with nothing behind
    // it.
    unmapped = static_cast<uint8_t*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    munmap(unmapped, size);
  }
  ~Pages() { munmap(base, 3 * size); }
  size_t size;
  uint8_t* base;
  uint8_t* unmapped;
};

TEST(PointerChecks, DetectNullUnmappedInaccessibleAndReadOnly) {
  Pages pages;
  const size_t page = pages.size;
  uint8_t* rw = pages.base;
  uint8_t* ro = pages.base + page;
  uint8_t* none = pages.base + 2 * page;
  int local = 0;
  auto heap = std::make_unique<char[]>(100);
  struct Case {
    const char* what;
    void* p;
    size_t size;
    // 1 means the probe must report the range as bad. The results are compared as zero or nonzero.
    int bad_read, bad_write;
  };
  // An empty range touches no byte, so even null passes. With 4096-byte pages, the 8 bytes from rw
  // + 4092 end 4 bytes into the read-only page, so only the write probe fails. Adding SIZE_MAX to
  // rw overflows the address.
  const Case cases[] = {
      {"null", nullptr, 4, 1, 1},
      {"null, empty range", nullptr, 0, 0, 0},
      {"stack", &local, sizeof local, 0, 0},
      {"heap", heap.get(), 100, 0, 0},
      {"constant", const_cast<char*>(kConstant), sizeof kConstant, 0, 1},
      {"code", reinterpret_cast<void*>(&IsBadReadPtr), 16, 0, 1},
      {"writable page", rw, page, 0, 0},
      {"into the read-only page", rw + page - 4, 8, 0, 1},
      {"read-only page", ro, 16, 0, 1},
      {"into the inaccessible page", ro + page - 4, 8, 1, 1},
      {"inaccessible page", none, 1, 1, 1},
      {"unmapped", pages.unmapped, 1, 1, 1},
      {"wraps around", rw, SIZE_MAX, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsBadReadPtr(c.p, c.size) != 0, c.bad_read != 0);
    EXPECT_EQ(IsBadWritePtr(c.p, c.size) != 0, c.bad_write != 0);
  }
  // Anonymous memory starts zeroed, so a probe that stored a test value would show here.
  EXPECT_EQ(rw[0], 0) << "the checks do not write";
  EXPECT_EQ(ro[0], 0);
}

TEST(PointerChecks, LargeRanges) {
  // Several megabytes: checked against the mapping table, not faulted in.
  const size_t size = 8u << 20;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  uint8_t* big = static_cast<uint8_t*>(
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(big, MAP_FAILED);
  EXPECT_EQ(IsBadReadPtr(big, size), 0);
  EXPECT_EQ(IsBadWritePtr(big, size), 0);
  // Only the last page loses write access, so the write probe must look as far as the end of the
  // range.
  mprotect(big + size - page, page, PROT_READ);
  EXPECT_EQ(IsBadReadPtr(big, size), 0);
  EXPECT_NE(IsBadWritePtr(big, size), 0);
  munmap(big + size / 2, page);
  EXPECT_NE(IsBadReadPtr(big, size), 0);
  // The hole starts exactly at size / 2, so this range ends just before it: the end is exclusive.
  EXPECT_EQ(IsBadReadPtr(big, size / 2), 0);
  munmap(big, size);
}

TEST(Text, WsprintfMatchesPrintfOnItsSubset) {
  struct Case {
    const char* format;
    int i;
    unsigned u;
    const char* s;
  };
  // Each format takes an int, an unsigned and a string, in that order.
  const Case cases[] = {
      {"P%d\n%u %s\n", 5, 640u, "# comment"},
      {"%5d|%-5d|%05d|%i", -42, 0u, ""},
      {"%x %X %08X", 255, 0xDEADBEEFu, ""},
      {"%d %u%s%%", INT32_MIN, 4294967295u, "!"},
      {"%3d %4x %-6s|%.2s", 7, 171u, "abc"},
      {"%c%c", 'A', 'B', ""},
      {"%.3d %#-8.4x|%8.2s|%s", 5, 171u, "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    char ours[1024], theirs[1024];
    // The string is passed twice because some formats hold two string conversions; arguments a
    // format leaves over are ignored.
    int n = wsprintfA(ours, c.format, c.i, c.u, c.s, c.s);
    int m = std::snprintf(theirs, sizeof theirs, c.format, c.i, c.u, c.s, c.s);
    EXPECT_STREQ(ours, theirs);
    EXPECT_EQ(n, m);
  }
  // Size prefixes are accepted and change nothing: arguments are 32 bits.
  char out[64];
  wsprintfA(out, "%ld %lu %lx %hd", -7, 8u, 171u, 3);
  EXPECT_STREQ(out, "-7 8 ab 3");
  // An unknown conversion is copied and takes no argument; a null string prints.
  wsprintfA(out, "%q%d%s", 7, static_cast<const char*>(nullptr));
  // %q takes nothing, so 7 is still there for %d.
  EXPECT_STREQ(out, "%q7(null)");
  // Conversions too wide for the output are dropped with their argument.
  wsprintfA(out, "[%2000d|%00000000000000000000000000001d]%d", 1, 2, 3);
  // The dropped conversions use up 1 and 2, leaving 3 for the last %d. The second one goes
  // although its digits amount to a width of only 1.
  EXPECT_STREQ(out, "[|]3");
}

TEST(Text, WsprintfStopsAt1024Bytes) {
  std::string long_text(3000, 'x');
  char out[1100];
  // The filler makes a write past the limit visible: 1023 characters and the terminator fill
  // out[0] to out[1023].
  std::memset(out, 0x7F, sizeof out);
  EXPECT_EQ(wsprintfA(out, "%s%s", long_text.c_str(), "tail"), 1023);
  EXPECT_EQ(out[1023], 0);
  EXPECT_EQ(out[1024], 0x7F);
}

TEST(Text, CopiesLengthsAndComparisons) {
  char buf[8];
  std::memset(buf, 'z', sizeof buf);
  // The count includes the terminator: 5 gives four characters and a zero in buf[4], leaving
  // buf[5] alone.
  EXPECT_STREQ(lstrcpynA(buf, "abcdefghij", 5), "abcd");
  EXPECT_EQ(buf[5], 'z');
  EXPECT_STREQ(lstrcpynA(buf, "ab", 8), "ab");
  EXPECT_STREQ(lstrcpynA(buf, "ab", 1), "");
  EXPECT_STREQ(lstrcpyA(buf, "hello"), "hello");
  EXPECT_EQ(lstrlenA("hello"), 5);
  EXPECT_EQ(lstrlenA(nullptr), 0);

  struct Case {
    const char16_t *a, *b;
    int sign;
  };
  // U+00D7 and U+00F7 differ by 0x20, just as the accented letter pairs do, so folding by that bit
  // alone would wrongly make them equal. Null sorts before text and equals null.
  const Case cases[] = {
      {u"Title", u"tITLE", 0},  {u"Author", u"Authors", -1}, {u"b", u"A", 1},
      {u"\u00C9t\u00E9", u"\u00E9T\u00C9", 0},  // Latin-1 letters fold too
      {u"\u00D7", u"\u00F7", -1},                // times and divide are not a case pair
      {u"", u"", 0},           {nullptr, u"a", -1},          {nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    int r = lstrcmpiW(c.a, c.b);
    // Reduces the result to -1, 0 or 1, since only its sign is checked.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    // Swapping the arguments must flip the sign, which also covers null on the right.
    int back = lstrcmpiW(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

}  // namespace
