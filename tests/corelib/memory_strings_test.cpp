// The allocator (zero fill, failure injection, the outstanding count) and
// the Latin-1 strings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "host/memory.h"
#include "host/strings.h"
#include "platform/corelib30/test_hooks.h"

namespace {

using corelib_test::FailAllocationAt;
using corelib_test::OutstandingAllocations;

bool AllZero(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

TEST(Allocator, BlocksAndGrowthAreZeroFilled) {
  // Reuse of a dirtied block must still hand out zeros.
  for (int round = 0; round < 3; ++round) {
    // From the second round on, the allocator may return the block just filled with 0xA5, which
    // must be cleared before it is handed out.
    uint8_t* p = static_cast<uint8_t*>(MKallocI(4096, 255));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZero(p, 4096));
    std::memset(p, 0xA5, 4096);
    MKfree(p);
  }
  uint8_t* p = static_cast<uint8_t*>(MKallocI(10, 255));
  std::memset(p, 0x5A, 10);
  // Growth keeps the 10 old bytes and must clear everything behind them, whether or not the block
  // moves.
  p = static_cast<uint8_t*>(MKreallocI(p, 100000, 0));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0x5A);
  EXPECT_TRUE(AllZero(p + 10, 100000 - 10));
  // Bytes 4 to 7 held 0x5A before the shrink. Growing to 8 must clear them, even if the block
  // stayed in place and the old bytes are still there.
  p = static_cast<uint8_t*>(MKreallocI(p, 4, 0));  // shrink, then grow again
  p = static_cast<uint8_t*>(MKreallocI(p, 8, 0));
  EXPECT_EQ(p[3], 0x5A);
  EXPECT_TRUE(AllZero(p + 4, 4));
  MKfree(p);
}

TEST(Allocator, EdgeSizes) {
  void* empty = MKallocI(0, 255);
  EXPECT_NE(empty, nullptr) << "null means failure, so a 0-byte block is a real block";
  MKfree(empty);
  // With sizes this close to SIZE_MAX, adding a few bytes of overhead or rounding would wrap to a
  // small number, so the size must be refused before such a sum is used.
  EXPECT_EQ(MKallocI(SIZE_MAX, 255), nullptr);
  EXPECT_EQ(MKallocI(SIZE_MAX - 8, 255), nullptr);
  void* p = MKreallocI(nullptr, 16, 0);  // null block: a fresh allocation
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(AllZero(p, 16));
  EXPECT_EQ(MKreallocI(p, SIZE_MAX, 0), nullptr);
  // The refused realloc did not release p, so it is still ours to free.
  MKfree(p);
  MKfree(nullptr);
}

TEST(Allocator, InjectedFailureHitsExactlyTheNthAllocation) {
  // The count covers the whole process, so the test compares against this starting value and not
  // against zero.
  const long before = OutstandingAllocations();
  // The countdown includes reallocs: a is the first, b0 the second.
  FailAllocationAt(3);
  void* a = MKallocI(8, 255);
  void* b0 = MKallocI(8, 255);
  void* b = MKreallocI(b0, 64, 0);  // the third allocation is this realloc
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  void* c = MKallocI(8, 255);
  EXPECT_NE(c, nullptr) << "only one allocation fails";
  // The failed realloc left its block allocated: three blocks are out.
  EXPECT_EQ(OutstandingAllocations(), before + 3);
  MKfree(a);
  MKfree(b0);
  MKfree(c);
  EXPECT_EQ(OutstandingAllocations(), before);

  // A failed realloc leaves the old block and its bytes untouched.
  uint8_t* d = static_cast<uint8_t*>(MKallocI(4, 255));
  // Copies the terminating zero too, so the block can be compared as a string.
  std::memcpy(d, "abc", 4);
  FailAllocationAt(1);
  EXPECT_EQ(MKreallocI(d, 1 << 20, 0), nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(d), "abc");
  MKfree(d);

  FailAllocationAt(2);
  // Zero cancels the pending failure; otherwise the allocation of f would be the second one and
  // fail.
  FailAllocationAt(0);  // disarmed
  void* e = MKallocI(1, 255);
  void* f = MKallocI(1, 255);
  EXPECT_TRUE(e && f);
  MKfree(e);
  MKfree(f);
  EXPECT_EQ(OutstandingAllocations(), before);
}

TEST(Strings, LatinOneWidensExactly) {
  DStringW w;
  // The bytes above 0x7F are negative where char is signed. Widening must go through an unsigned
  // value, or 0xE9 would become U+FFE9.
  const char bytes[] = "A\xE9\xFF\x80";
  ASSERT_TRUE(w.Append(bytes));
  ASSERT_EQ(w.GetLength(), 4);
  EXPECT_EQ(std::u16string(w.c_str()), u"A\u00E9\u00FF\u0080");
  DString back(w);
  EXPECT_STREQ(back.c_str(), bytes);
}

TEST(Strings, NarrowingMapsAboveLatinOneToQuestionMarks) {
  DStringW w;
  // U+0100, U+20AC, a lone high surrogate, and U+1F600 as a surrogate pair.
  ASSERT_TRUE(w.Copy(u"a\u0100\u20ACb\xD800\U0001F600c"));
  // The text has 8 UTF-16 units but narrows to 7 characters: the lone surrogate gives one question
  // mark, and the pair gives one for both its units.
  DString n(w);
  EXPECT_STREQ(n.c_str(), "a??b??c");
  EXPECT_EQ(n.GetLength(), 7);
  // Braces are needed here: with parentheses this would declare a function.
  DString empty{DStringW()};
  EXPECT_STREQ(empty.c_str(), "");
}

TEST(Strings, LengthsAppendsAndExpansion) {
  DStringW w;
  EXPECT_STREQ(DString(w).c_str(), "");
  ASSERT_TRUE(w.Append("abcdef", 3));
  // A fixed field padded with zeros ends at its first zero.
  ASSERT_TRUE(w.Append("de\0\0\0", 5));
  EXPECT_EQ(std::u16string(w.c_str()), u"abcde");
  ASSERT_TRUE(w.Append(u"XYZ", 2));
  EXPECT_EQ(std::u16string(w.c_str()), u"abcdeXY");
  // Each pass doubles the text, 7 characters to 448 after six. The argument points into the
  // string's own buffer, so growth must not release that buffer before the text is copied.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(w.Append(w.c_str()));  // our own text, while it grows
  EXPECT_EQ(w.GetLength(), 7 * 64);
  EXPECT_EQ(std::u16string(w.c_str()).substr(0, 14), u"abcdeXYabcdeXY");
  // The source again lies inside the string, and overlaps the place it is copied to.
  ASSERT_TRUE(w.Copy(w.c_str() + 2, 3));
  EXPECT_EQ(std::u16string(w.c_str()), u"cde");
  // A second argument of 1 keeps the text while making room; 0, used below, drops it.
  ASSERT_TRUE(w.ExpandTo(100, 1));
  EXPECT_EQ(std::u16string(w.c_str()), u"cde");
  ASSERT_TRUE(w.ExpandTo(10, 0));
  EXPECT_EQ(w.GetLength(), 0);
  w.Empty();
  EXPECT_EQ(w.c_str()[0], 0);
  // Appending null counts as appending nothing and succeeds.
  EXPECT_TRUE(w.Append(static_cast<const char*>(nullptr)));
  // The given length is only an upper bound: the zero at index 3 ends the text.
  EXPECT_STREQ(DString("xyz\0w", 5).c_str(), "xyz");
}

TEST(Strings, TextObjectsComeFromTheCountedAllocator) {
  const long before = OutstandingAllocations();
  FailAllocationAt(1);
  // The new expression yields null instead of throwing, and the constructor is then not run.
  DStringW* none = new DStringW;
  EXPECT_EQ(none, nullptr) << "a failed allocation yields no object";
  DStringW* s = new DStringW;
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Append("keep"));
  // Armed only after "keep" is stored, so the failure hits the allocation for the longer text.
  FailAllocationAt(1);
  EXPECT_FALSE(s->Append("a much longer text that needs a bigger block"));
  EXPECT_EQ(std::u16string(s->c_str()), u"keep") << "a failed append leaves the text";
  EXPECT_GT(OutstandingAllocations(), before);
  // Must release both the object and its text, or the count would not return to its start.
  delete s;
  EXPECT_EQ(OutstandingAllocations(), before);
}

}  // namespace
