// Frames of a megabyte and more are kept when freed and handed to the next
// large request: a reused block must read as zero like a fresh one, the
// memory account must not see kept blocks, and kept blocks must give way to
// the account's limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/frame_buffer.h"
#include "host/memory_account.h"
#include "platform/corelib30/large_blocks.h"

namespace {

using corelib_large::CachedBytes;

// Each test starts with nothing kept and no limit, and leaves it so.
class LargeBlocks : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    corelib::SetMemoryLimit(0);
    corelib_large::ReleaseCached();
  }
};

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Frames of every size (below the large-block size, at it, and well above)
// are zero when made again after a frame of the same or another size was
// filled and freed.
TEST_F(LargeBlocks, FramesMadeAfterFreedOnesReadAsZero) {
  struct Case {
    int32_t width, height, bits;
  } const cases[] = {
      {300, 200, 24},     // 180 KB: the system allocator's
      {512, 512, 32},     // exactly 1 MiB
      {2048, 1536, 24},   // 9 MiB
      {2048, 1536, 32},   // 12 MiB, takes the 9 MiB block's place or a new one
      {1500, 1536, 32},   // smaller than the block just freed
      {4096, 4096, 1},    // 2 MiB of 1-bit rows
  };
  DFrameBuffer frame;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " + std::to_string(c.bits));
    ASSERT_EQ(frame.Create(c.width, c.height, c.bits), 0);
    const size_t bytes = static_cast<size_t>(frame.GetByteCount());
    EXPECT_TRUE(AllZero(frame.GetBits(), bytes));
    std::memset(frame.GetBits(), 0xA5, bytes);
    // Made again over itself: the new bits may be a block freed just before,
    // filled by the last case.
    ASSERT_EQ(frame.Create(c.width, c.height, c.bits), 0);
    EXPECT_TRUE(AllZero(frame.GetBits(), bytes));
    std::memset(frame.GetBits(), 0x5A, bytes);
  }
}

TEST_F(LargeBlocks, AFreedBlockIsKeptAndReusedWithoutCharging) {
  const size_t bytes = size_t{9} << 20;
  const uint64_t in_use = corelib::MemoryInUse();
  void* a = corelib_large::Allocate(bytes);
  ASSERT_NE(a, nullptr);
  std::memset(a, 0xFF, bytes);
  corelib_large::Free(a, bytes);
  EXPECT_GE(CachedBytes(), bytes);
  EXPECT_EQ(corelib::MemoryInUse(), in_use);  // the account never sees blocks kept or taken
  void* b = corelib_large::Allocate(bytes - 4096);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, a);
  EXPECT_EQ(CachedBytes(), 0u);
  EXPECT_TRUE(AllZero(static_cast<uint8_t*>(b), bytes - 4096));
  EXPECT_EQ(corelib::MemoryInUse(), in_use);
  // A request of less than half the kept block maps its own.
  corelib_large::Free(b, bytes - 4096);
  void* small = corelib_large::Allocate(size_t{2} << 20);
  ASSERT_NE(small, nullptr);
  EXPECT_NE(small, b);
  corelib_large::Free(small, size_t{2} << 20);
}

TEST_F(LargeBlocks, KeptBytesAreBounded) {
  // More freed at once than may be kept: the oldest go back to the system.
  std::vector<void*> blocks;
  const size_t bytes = size_t{40} << 20;
  for (int i = 0; i < 10; ++i) {
    blocks.push_back(corelib_large::Allocate(bytes));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (void* p : blocks) corelib_large::Free(p, bytes);
  EXPECT_LE(CachedBytes(), corelib_large::kMaxCachedBytes);
  EXPECT_GE(CachedBytes(), corelib_large::kMaxCachedBytes - bytes);
  corelib_large::ReleaseCached();
  EXPECT_EQ(CachedBytes(), 0u);
}

// Kept blocks and the bytes in use stay under the limit together, whether
// the limit comes after the blocks were kept, a charge comes, or a block is
// freed close to the limit; and what the limit allows is unchanged by them.
TEST_F(LargeBlocks, KeptBlocksGiveWayToTheLimit) {
  const size_t bytes = size_t{8} << 20;
  void* blocks[4];
  for (void*& p : blocks) ASSERT_NE(p = corelib_large::Allocate(bytes), nullptr);
  for (void* p : blocks) corelib_large::Free(p, bytes);
  ASSERT_GE(CachedBytes(), 4 * bytes);

  const uint64_t in_use = corelib::MemoryInUse();
  corelib::SetMemoryLimit(in_use + 3 * bytes);
  EXPECT_LE(CachedBytes(), 3 * bytes);
  // The whole room can still be charged; the kept blocks make way.
  ASSERT_TRUE(corelib::ChargeMemory(2 * bytes));
  EXPECT_LE(corelib::MemoryInUse() + CachedBytes(), in_use + 3 * bytes);
  EXPECT_FALSE(corelib::ChargeMemory(bytes + 1));
  ASSERT_TRUE(corelib::ChargeMemory(bytes));
  EXPECT_EQ(CachedBytes(), 0u);
  // No room left: a block freed now goes back to the system.
  void* p = corelib_large::Allocate(bytes);
  ASSERT_NE(p, nullptr);
  corelib_large::Free(p, bytes);
  EXPECT_EQ(CachedBytes(), 0u);
  corelib::CreditMemory(3 * bytes);
  EXPECT_EQ(corelib::MemoryInUse(), in_use);
}

#if defined(__SANITIZE_ADDRESS__)
// Large blocks do not come from malloc; the address sanitizer must still see
// a frame overrun and a use of a frame after it was freed (and kept).
TEST_F(LargeBlocks, SanitizerSeesOverrunsAndLateUses) {
  const size_t bytes = (size_t{1} << 20) + 100;
  auto* p = static_cast<volatile uint8_t*>(corelib_large::Allocate(bytes));
  ASSERT_NE(p, nullptr);
  p[bytes - 1] = 1;
  EXPECT_DEATH(p[bytes] = 1, "AddressSanitizer");
  EXPECT_DEATH(p[-1] = 1, "AddressSanitizer");
  corelib_large::Free(const_cast<uint8_t*>(p), bytes);
  EXPECT_DEATH(p[0] = 1, "AddressSanitizer");
}
#endif

}  // namespace
