// The codec library's DIB rows, and the window stream that PNG-coded icon
// images are read through.
#include <gtest/gtest.h>

#include "formats/common/window_stream.h"
#include "host/bmp_decode.h"
#include "platform/corelib30/test_hooks.h"
#include "tests/support/harness.h"

namespace {

struct Frame {
  explicit Frame(int width, int height, int bits = 32) { EXPECT_EQ(frame.Create(width, height, bits), 0); }
  const uint8_t* Pixel(int x, int y) const { return frame.GetBits() + y * frame.GetLineByteWidth() + 4 * x; }
  corelib_test::CheckedFrameBuffer frame;
};

std::unique_ptr<DSizedMemoryBlock> Stream(const std::vector<uint8_t>& bytes) { return fbtest::MemoryStream(bytes); }

// Pixels of each depth become blue, green, red, alpha; the alpha of depths
// below 32 comes from the flags' top byte.
TEST(BmpDecode, EveryDepthIntoBlueGreenRedAlpha) {
  std::vector<uint8_t> palette(1024, 0);
  for (int i = 0; i < 256; ++i) {
    palette[4 * i] = static_cast<uint8_t>(i);
    palette[4 * i + 1] = static_cast<uint8_t>(255 - i);
    palette[4 * i + 2] = static_cast<uint8_t>(i / 2);
  }
  struct Case {
    uint32_t bits;
    std::vector<uint8_t> row;  // one stored row of 3 pixels, padded to 4 bytes
    uint8_t want[3][4];
  };
  const Case cases[] = {
      {1, {0xA0, 0, 0, 0}, {{1, 254, 0, 0x80}, {0, 255, 0, 0x80}, {1, 254, 0, 0x80}}},
      {4, {0x2F, 0x70, 0, 0}, {{2, 253, 1, 0x80}, {15, 240, 7, 0x80}, {7, 248, 3, 0x80}}},
      {8, {200, 0, 9, 0}, {{200, 55, 100, 0x80}, {0, 255, 0, 0x80}, {9, 246, 4, 0x80}}},
      // 5-5-5: 0x7C00 red, 0x03E0 green, 0x0421 one step of each.
      {16, {0x00, 0x7C, 0xE0, 0x03, 0x21, 0x04, 0, 0}, {{0, 0, 255, 0x80}, {0, 255, 0, 0x80}, {8, 8, 8, 0x80}}},
      {24, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}, {{1, 2, 3, 0x80}, {4, 5, 6, 0x80}, {7, 8, 9, 0x80}}},
      {32, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    Frame f(3, 1);
    auto s = Stream(c.row);
    ASSERT_EQ(BMPDecodeEx(c.bits, 3, 1, s.get(), static_cast<uint32_t>(c.row.size()), &f.frame, 0,
                          nullptr, nullptr, 0x80000001u, palette.data()),
              kCodecSuccess);
    for (int x = 0; x < 3; ++x)
      for (int k = 0; k < 4; ++k) EXPECT_EQ(f.Pixel(x, 0)[k], c.want[x][k]) << x << "/" << k;
    EXPECT_EQ(f.frame.held(), 0);
  }
}

// Bottom-up rows land from the last frame row up; a frame smaller than the
// image gets the part that fits and nothing beyond; data that end early
// leave the rows and whole pixels read.
TEST(BmpDecode, RowOrderClippingAndShortData) {
  // Three rows of two 24-bit pixels (stride 8): row r holds values 10r+1...
  std::vector<uint8_t> data;
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 6; ++i) data.push_back(static_cast<uint8_t>(10 * r + i + 1));
    data.push_back(0);
    data.push_back(0);
  }
  {
    Frame f(2, 3);
    auto s = Stream(data);
    ASSERT_EQ(BMPDecodeEx(24, 2, 3, s.get(), 8, &f.frame, 0, nullptr, nullptr, 0xFF000001u, nullptr), kCodecSuccess);
    EXPECT_EQ(f.Pixel(0, 2)[0], 1);   // first stored row at the bottom
    EXPECT_EQ(f.Pixel(1, 0)[2], 26);  // last stored row at the top
    Frame top_down(2, 3);
    auto again = Stream(data);
    ASSERT_EQ(BMPDecodeEx(24, 2, 3, again.get(), 8, &top_down.frame, 0, nullptr, nullptr, 0xFF000000u, nullptr),
              kCodecSuccess);
    EXPECT_EQ(top_down.Pixel(0, 0)[0], 1);
  }
  {
    Frame f(1, 2);  // one column, two rows of a 2 x 3 image
    auto s = Stream(data);
    ASSERT_EQ(BMPDecodeEx(24, 2, 3, s.get(), 8, &f.frame, 0, nullptr, nullptr, 0xFF000001u, nullptr), kCodecSuccess);
    EXPECT_EQ(f.Pixel(0, 1)[0], 11);  // stored row 1 is frame row 1; stored row 0 is beyond the frame
    EXPECT_EQ(f.Pixel(0, 0)[0], 21);
    EXPECT_EQ(s->GetCurPos(), 24);   // every stored row was read over
  }
  {
    Frame f(2, 3);
    auto s = Stream(std::vector<uint8_t>(data.begin(), data.begin() + 8 + 5));
    corelib_test::CancellingCallback progress;
    EXPECT_EQ(BMPDecodeEx(24, 2, 3, s.get(), 8, &f.frame, 0, nullptr, &progress, 0xFF000001u, nullptr),
              corelib::kShortTransfer);
    EXPECT_EQ(f.Pixel(0, 2)[0], 1);
    EXPECT_EQ(f.Pixel(0, 1)[0], 11);  // the whole first pixel of the cut row
    EXPECT_EQ(f.Pixel(1, 1)[3], 0);   // the cut pixel is not written
    EXPECT_EQ(progress.ticks, 1);
  }
}

TEST(BmpDecode, RefusesWhatItCannotDecode) {
  const std::vector<uint8_t> row(16, 0);
  const std::vector<uint8_t> palette(1024, 0);
  struct Case {
    const char* name;
    uint32_t bits, stride, compression;
    int frame_bits;
    bool palette;
    int32_t want;
  };
  const Case cases[] = {
      {"24-bit frame", 8, 4, 0, 24, true, kCodecInvalidArgument},
      {"stride shorter than a row", 24, 8, 0, 32, true, kCodecInvalidArgument},
      {"no palette", 8, 4, 0, 32, false, kCodecInvalidArgument},
      {"2 bits", 2, 4, 0, 32, true, kCodecInvalidArgument},
      {"bit fields", 32, 16, 3, 32, true, kCodecUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f(4, 1, c.frame_bits);
    auto s = Stream(row);
    EXPECT_EQ(BMPDecodeEx(c.bits, 4, 1, s.get(), c.stride, &f.frame, c.compression, nullptr, nullptr,
                          0xFF000001u, c.palette ? palette.data() : nullptr),
              c.want);
  }
}

// Positions, sizes and reads are the window's; nothing outside it is reached.
TEST(WindowStream, ServesOnlyItsWindow) {
  auto outer = Stream({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  fbio::WindowStream w(outer.get(), 3, 4);  // bytes 3..6
  EXPECT_EQ(w.GetDataSize(), 4);
  EXPECT_EQ(w.Seek(kSeekBegin, 0), 0);
  uint8_t b[8] = {};
  EXPECT_EQ(w.Read(b, 2), MakeIoResult(0, 2));
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(w.GetCurPos(), 2);
  EXPECT_EQ(w.Read(b, 3), MakeIoResult(corelib::kShortTransfer, 2));  // nothing moved
  EXPECT_EQ(w.GetCurPos(), 2);
  EXPECT_EQ(w.Seek(kSeekEnd, -1), 3);
  EXPECT_EQ(w.Read(b, 1), MakeIoResult(0, 1));
  EXPECT_EQ(b[0], 6);
  EXPECT_LT(w.Seek(kSeekCurrent, 1), 0);
  EXPECT_LT(w.Seek(kSeekBegin, -1), 0);
  EXPECT_EQ(w.Write(b, 1) >> 32, static_cast<uint32_t>(corelib::kAccessDenied));
  EXPECT_EQ(w.GetReadBuffer(1, 3)[0], 4);
  EXPECT_EQ(w.GetReadBuffer(1, 4), nullptr);
}

}  // namespace
