// The shared byte reader and the checked size arithmetic, directly.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "formats/common/byte_reader.h"
#include "formats/common/checked_size.h"
#include "module/status_codes.h"
#include "tests/support/harness.h"

namespace {

TEST(CheckedSize, ProductsPast32BitsAreExactOrRefused) {
  // Sizes that wrap in 32 bits (a 65536 x 65536 x 4 frame, a 2^31-pixel row
  // of 32-bit pixels) come out exact; only 64-bit overflow and the limit
  // refuse.
  struct Case {
    uint64_t a, b, c;
    bool ok;
    uint64_t product;
  } cases[] = {
      {65536, 65536, 4, true, UINT64_C(1) << 34},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 4, false, 0},  // fits 64 bits, but not the limit
      {0xFFFFFFFFu, 3, 5, true, UINT64_C(0xEFFFFFFF1)},
      {UINT64_C(1) << 32, UINT64_C(1) << 32, 1, false, 0},  // 2^64 wraps
      {UINT64_C(1) << 31, UINT64_C(1) << 31, 1, true, UINT64_C(1) << 62},  // at the limit
      {UINT64_C(1) << 31, UINT64_C(1) << 31, 2, false, 0},                 // past it
  };
  for (const Case& c : cases) {
    uint64_t out = 7;
    EXPECT_EQ(fbsize::Product({c.a, c.b, c.c}, &out), c.ok) << c.a << " " << c.b << " " << c.c;
    if (c.ok) EXPECT_EQ(out, c.product);
    else EXPECT_EQ(out, 7u) << "a refused product leaves the output alone";
  }
  uint64_t sum = 0;
  EXPECT_FALSE(fbsize::Add(UINT64_MAX, 1, &sum));
  EXPECT_FALSE(fbsize::Mul(1000, 1000, &sum, 999999));

  // Rows: 32-bit pixels, a width past 2^29 (the bit count wraps 32 bits),
  // rounded to 4 bytes.
  uint64_t row = 0;
  ASSERT_TRUE(fbsize::RowBytes(UINT64_C(0x40000001), 32, &row, 4));
  EXPECT_EQ(row, UINT64_C(0x100000004));
  ASSERT_TRUE(fbsize::RowBytes(3, 1, &row));
  EXPECT_EQ(row, 1u);
  ASSERT_TRUE(fbsize::RowBytes(5, 24, &row, 4));
  EXPECT_EQ(row, 16u);
  EXPECT_FALSE(fbsize::RowBytes(UINT64_MAX / 4, 32, &row));
  uint32_t narrow = 0;
  EXPECT_FALSE(fbsize::Fits32(UINT64_C(1) << 32, &narrow));
  EXPECT_TRUE(fbsize::Fits32(0xFFFFFFFFu, &narrow));
  EXPECT_EQ(narrow, 0xFFFFFFFFu);
}

// A stream that hands over fewer bytes than asked with a success status
// ("quiet" short reads) and takes fewer bytes than given when writing.
class QuietStream : public DSizedMemoryBlock {
 public:
  IoResult Read(void* buffer, uint32_t count) override {
    IoResult r = DSizedMemoryBlock::Read(buffer, count > 3 ? 3 : count);
    return MakeIoResult(0, IoCount(r));
  }
  IoResult Write(const void* buffer, uint32_t count) override {
    IoResult r = DSizedMemoryBlock::Write(buffer, count > 3 ? 3 : count);
    return MakeIoResult(0, IoCount(r));
  }
};

TEST(ByteReader, ShortReadsAndWrites) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  {
    // The runtime's stream refuses a read past the end and names what is
    // left; the reader fetches exactly that and reports the shortfall.
    auto stream = fbtest::MemoryStream(bytes);
    ASSERT_EQ(stream->Seek(kSeekBegin, 7), 7);
    uint8_t buffer[8] = {};
    uint32_t got = 0;
    IoResult last = 0;
    EXPECT_EQ(fbio::ReadUpTo(stream.get(), buffer, 8, &got, &last), status::kShortRead);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::memcmp(buffer, bytes.data() + 7, 3), 0);
    EXPECT_GE(IoStatus(last), 0) << "the retry succeeded";
    EXPECT_EQ(fbio::ReadUpTo(stream.get(), buffer, 8, &got, &last), status::kShortRead);
    EXPECT_EQ(got, 0u);
    // A skip past the end is refused and moves nothing.
    ASSERT_EQ(stream->Seek(kSeekBegin, 4), 4);
    EXPECT_EQ(fbio::Skip(stream.get(), 7), status::kShortRead);
    EXPECT_EQ(fbio::Position(stream.get()), 4);
    EXPECT_EQ(fbio::Skip(stream.get(), 6), 0);
    EXPECT_EQ(fbio::Position(stream.get()), 10);
  }
  {
    QuietStream quiet;
    ASSERT_EQ(fbio::WriteAll(&quiet, bytes.data(), 3), 0);
    EXPECT_EQ(fbio::WriteAll(&quiet, bytes.data(), 10), status::kShortWrite);
    ASSERT_EQ(quiet.Seek(kSeekBegin, 0), 0);
    uint8_t buffer[8] = {};
    uint32_t got = 0;
    EXPECT_EQ(fbio::ReadUpTo(&quiet, buffer, 8, &got), status::kShortRead);
    EXPECT_EQ(got, 3u);
  }
}

}  // namespace
