// Frame-buffer geometry, size refusal and the row and rectangle locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "host/frame_buffer.h"

namespace {

// A row takes width times bits, rounded up to a multiple of 32 bits, and the stride is that in
// bytes. A 33-pixel row at 1 bit needs 33 bits, becomes 64, and so has stride 8; 3 pixels at 24
// bits need 72, become 96, and give 12.
TEST(FrameBuffer, StrideIsRowBitsRoundedToWholeWords) {
  struct Case {
    int32_t width, height, bits, stride;
  };
  const Case cases[] = {{1, 1, 1, 4},  {32, 2, 1, 4},  {33, 1, 1, 8}, {5, 2, 8, 8},
                        {3, 3, 16, 8}, {3, 1, 24, 12}, {1, 4, 24, 4}, {2, 1, 32, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bits);
    DFrameBuffer f;
    ASSERT_EQ(f.Create(c.width, c.height, c.bits), 0);
    EXPECT_EQ(f.GetLineByteWidth(), c.stride);
    // The stride is widened before the multiplication, so the expected size is computed in 64 bits
    // like GetByteCount's result.
    EXPECT_EQ(f.GetByteCount(), int64_t{c.stride} * c.height);
    EXPECT_EQ(f.GetWidth(), c.width);
    EXPECT_EQ(f.GetHeight(), c.height);
    EXPECT_EQ(f.GetBitCount(), c.bits);
    // The comparison covers the whole allocation, so the padding at the end of each row must be
    // zero as well as the pixels.
    std::vector<uint8_t> zeros(static_cast<size_t>(f.GetByteCount()), 0);
    EXPECT_EQ(std::memcmp(f.GetBits(), zeros.data(), zeros.size()), 0);
  }
}

TEST(FrameBuffer, RefusesBadOrOversizedFrames) {
  struct Case {
    int32_t width, height, bits, status;
  };
  // The first row has a negative width and a zero height: the negative side decides, and the frame
  // is refused rather than treated as empty. INT32_MAX pixels at 32 bits make a single row of
  // almost 8 GiB, so that case exceeds the limit by its stride alone.
  const Case cases[] = {
      {-1, 0, 8, corelib::kInvalidArgument},      {-1, 1, 8, corelib::kInvalidArgument},
      {1, -5, 8, corelib::kInvalidArgument},      {1, 1, 4, corelib::kInvalidArgument},
      {1, 1, 0, corelib::kInvalidArgument},       {INT32_MAX, 1, 32, corelib::kTooLarge},
      {INT32_MAX, INT32_MAX, 32, corelib::kTooLarge},  // byte count beyond 2^63
      {65536, 65536, 32, corelib::kTooLarge},     // 16 GiB, over the 4 GiB default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bits);
    DFrameBuffer f;
    EXPECT_EQ(f.Create(c.width, c.height, c.bits), c.status);
    EXPECT_EQ(f.GetBits(), nullptr);
  }
}

// A file may describe a page of 0 x N or N x 0 pixels. The host can still
// make its frame and run read page on it: the frame has no bits, and every
// lock fails cleanly instead of handing out an address.
TEST(FrameBuffer, EmptyFramesHaveTheirSizeButNoRows) {
  struct Case {
    int32_t width, height, bits, stride;
  };
  // The stride follows the width even when there are no rows: 7 pixels at 8 bits are 56 bits,
  // rounded to 64, so 8 bytes. INT32_MAX 1-bit pixels round up to 2^31 bits, which is 0x10000000
  // bytes; adding the rounding term in signed 32-bit arithmetic would overflow.
  const Case cases[] = {
      {0, 5, 24, 0}, {0, 1, 1, 0}, {7, 0, 8, 8}, {0, 0, 32, 0}, {INT32_MAX, 0, 1, 0x10000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bits);
    DFrameBuffer f;
    ASSERT_EQ(f.Create(3, 2, 8), 0);  // an earlier bitmap is released
    ASSERT_EQ(f.Create(c.width, c.height, c.bits), 0);
    EXPECT_EQ(f.GetWidth(), c.width);
    EXPECT_EQ(f.GetHeight(), c.height);
    EXPECT_EQ(f.GetBitCount(), c.bits);
    EXPECT_EQ(f.GetLineByteWidth(), c.stride);
    EXPECT_EQ(f.GetByteCount(), 0);
    EXPECT_EQ(f.GetBits(), nullptr);
    // For the 0 x 5 frame, rows 0, 1 and 4 are below the height and must still fail, because there
    // are no bits to address. With height 0, c.height - 1 asks for row -1.
    for (int32_t row : {0, 1, c.height - 1, c.height}) {
      for (int mode : {kLockRead, kLockWrite, kLockReadWrite, kLockCopyOut}) {
        uint8_t buffer[16];
        DBitsData d;
        // The caller's buffer is valid, so a failing copy-out lock can only be due to the frame
        // and not to a missing destination.
        d.bits = buffer;
        d.stride = sizeof buffer;
        d.height = 1;
        int32_t status = 0;
        EXPECT_EQ(f.LockRow(row, mode, &d, &status), nullptr) << "row " << row << " mode " << mode;
        EXPECT_EQ(status, corelib::kOutOfRange);
      }
    }
    DBitsData d;
    // The rectangle covers exactly the whole frame, and it is refused because at least one of its
    // sides is zero.
    EXPECT_EQ(f.LockRect(0, 0, c.width, c.height, kLockReadWrite, &d), corelib::kOutOfRange);
    EXPECT_EQ(d.bits, nullptr);
  }
}

TEST(FrameBuffer, ByteLimitIsConfigurableAndARefusalKeepsTheOldFrame) {
  // The limit is static and so shared by every frame in the process. It is saved here and put back
  // below, otherwise later tests would run with 1000 bytes.
  const int64_t saved = DFrameBuffer::GetByteLimit();
  EXPECT_EQ(saved, int64_t{4} << 30);
  DFrameBuffer::SetByteLimit(1000);
  DFrameBuffer f;
  // 15 pixels at 32 bits give a stride of 60, times 16 rows. One more pixel per row gives 64 times
  // 16, just over the limit.
  ASSERT_EQ(f.Create(15, 16, 32), 0);  // 960 bytes
  // A marker byte: if the refused Create had released or replaced the bits, it would not survive.
  f.GetBits()[0] = 7;
  EXPECT_EQ(f.Create(16, 16, 32), corelib::kTooLarge);  // 1024 bytes
  EXPECT_EQ(f.GetWidth(), 15);
  EXPECT_EQ(f.GetBits()[0], 7);
  DFrameBuffer::SetByteLimit(saved);
  // The same request that was refused succeeds once the limit is back, so the limit is read at
  // each Create.
  EXPECT_EQ(f.Create(16, 16, 32), 0);
}

class Locks : public ::testing::Test {
 protected:
  void SetUp() override {
    // 5 pixels at 24 bits are 120 bits, rounded to 128: 15 pixel bytes and 1 padding byte per row.
    // The frame has 64 bytes, each set to its own offset, so all differ and a copy from a wrong
    // place shows up. Row 2, for example, starts with 32.
    ASSERT_EQ(frame.Create(5, 4, 24), 0);  // stride 16
    for (int64_t i = 0; i < frame.GetByteCount(); ++i) frame.GetBits()[i] = static_cast<uint8_t>(i);
  }
  // Works out the row address from the base and the stride, without a lock, so that the locks can
  // be checked against it.
  uint8_t* Row(int r) { return frame.GetBits() + r * frame.GetLineByteWidth(); }
  DFrameBuffer frame;
};

TEST_F(Locks, RowModesAddressTheRow) {
  for (int mode : {kLockRead, kLockWrite, kLockReadWrite}) {
    SCOPED_TRACE(mode);
    DBitsData d;
    int32_t status = -1;
    uint8_t* p = frame.LockRow(2, mode, &d, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(p, Row(2));
    EXPECT_EQ(d.bits, Row(2));
    EXPECT_EQ(d.stride, 16);
    EXPECT_EQ(d.width, 5);
    EXPECT_EQ(frame.UnlockRow(&d), 0);
  }
  DBitsData d;
  // Byte 14 is the last pixel byte of the last row: pixel 4 covers bytes 12 to 14. The write goes
  // through the returned pointer and must land in the frame itself, where offset 62 held 62
  // before.
  frame.LockRow(3, kLockWrite, &d, nullptr)[14] = 0xAB;  // a null status is allowed
  frame.UnlockRow(&d);
  EXPECT_EQ(Row(3)[14], 0xAB);
}

TEST_F(Locks, CopyOutModeFillsOnlyTheCallersBuffer) {
  // The caller's buffer is smaller than the frame row: the copy stops at its
  // stride, the guard bytes behind it stay.
  uint8_t buffer[12];
  std::memset(buffer, 0xEE, sizeof buffer);
  DBitsData d;
  d.width = 5;
  d.height = 1;
  d.stride = 10;
  d.bits = buffer;
  int32_t status = -1;
  uint8_t* p = frame.LockRow(1, kLockCopyOut, &d, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(p, buffer);
  // The frame row has 16 bytes and the buffer's stride is 10, so the copy holds the values 16 to
  // 25.
  EXPECT_EQ(std::memcmp(buffer, Row(1), 10), 0);
  EXPECT_EQ(buffer[10], 0xEE);
  EXPECT_EQ(d.bits, buffer);
  EXPECT_EQ(frame.UnlockRow(&d), 0);

  // Only the stride is set: a copy-out lock needs a destination from the caller and has none here.
  DBitsData no_buffer;
  no_buffer.stride = 16;
  EXPECT_EQ(frame.LockRow(0, kLockCopyOut, &no_buffer, &status), nullptr);
  EXPECT_EQ(status, corelib::kInvalidArgument);
}

TEST_F(Locks, RowsOutsideTheFrameFail) {
  // Row 4 is the first one past the end. The two extremes, multiplied by the stride of 16, would
  // overflow 32 bits, so the range has to be checked before an address is computed.
  for (int32_t row : {-1, 4, 5, INT32_MIN, INT32_MAX}) {
    for (int mode : {kLockRead, kLockReadWrite}) {
      SCOPED_TRACE(testing::Message() << "row " << row << " mode " << mode);
      DBitsData d;
      // Starts out non-null so that the null expected below proves the failed lock cleared it.
      d.bits = Row(0);
      int32_t status = 0;
      EXPECT_EQ(frame.LockRow(row, mode, &d, &status), nullptr);
      EXPECT_EQ(status, corelib::kOutOfRange);
      EXPECT_EQ(d.bits, nullptr);
    }
    // A copy-out lock of a row that does not exist copies nothing.
    uint8_t buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    DBitsData d;
    d.bits = buffer;
    d.stride = sizeof buffer;
    d.height = 1;
    int32_t status = 0;
    EXPECT_EQ(frame.LockRow(row, kLockCopyOut, &d, &status), nullptr) << "row " << row;
    EXPECT_EQ(status, corelib::kOutOfRange);
    // Here the pointer belongs to the caller, so a failed copy-out lock leaves it alone, unlike
    // the addressing modes above.
    EXPECT_EQ(d.bits, buffer);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(buffer[15], 0xEE);
  }
  int32_t status = 0;
  DBitsData d;
  // Row 0 exists, so the refusal comes from the mode: 4 is not a lock mode.
  EXPECT_EQ(frame.LockRow(0, 4, &d, &status), nullptr);
  EXPECT_EQ(status, corelib::kInvalidArgument);
  // A frame on which Create was not called has no rows, so even row 0 is out of range.
  DFrameBuffer empty;
  EXPECT_EQ(empty.LockRow(0, kLockRead, &d, &status), nullptr);
  EXPECT_EQ(status, corelib::kOutOfRange);
}

TEST_F(Locks, RectangleAddressesItsFirstPixel) {
  DBitsData d;
  // Right and bottom are exclusive: 4 - 1 gives 3 pixels and 4 - 2 gives 2 rows. The left edge is
  // 1 pixel of 3 bytes into the row.
  ASSERT_EQ(frame.LockRect(1, 2, 4, 4, kLockReadWrite, &d), 0);
  EXPECT_EQ(d.bits, Row(2) + 3);
  EXPECT_EQ(d.stride, 16);
  EXPECT_EQ(d.width, 3);
  EXPECT_EQ(d.height, 2);
  EXPECT_EQ(frame.UnlockRect(&d), 0);

  // Mode 5 copies the rectangle, row by row, at the caller's stride.
  uint8_t copy[2][9];
  DBitsData out;
  out.bits = &copy[0][0];
  // 3 pixels of 3 bytes: the copied rows lie back to back, without the frame's padding.
  out.stride = 9;
  out.height = 2;
  ASSERT_EQ(frame.LockRect(1, 2, 4, 4, kLockCopyOut, &out), 0);
  EXPECT_EQ(std::memcmp(copy[0], Row(2) + 3, 9), 0);
  EXPECT_EQ(std::memcmp(copy[1], Row(3) + 3, 9), 0);
  frame.UnlockRect(&out);

  DFrameBuffer mono;
  ASSERT_EQ(mono.Create(20, 2, 1), 0);
  // 20 one-bit pixels have a stride of 4, so row 1 starts at byte 4, and pixel 9 is in byte 9 / 8
  // = 1 of it.
  ASSERT_EQ(mono.LockRect(9, 1, 20, 2, kLockReadWrite, &d), 0);
  EXPECT_EQ(d.bits, mono.GetBits() + 4 + 1);  // the byte holding pixel 9
}

TEST_F(Locks, RectanglesOutsideTheFrameFail) {
  struct Rect {
    int32_t left, top, right, bottom;
  };
  // The first four cross one edge each of the 5 x 4 frame. The next three are empty or reversed.
  // In the last, right minus left does not fit in 32 bits, so the edges must be checked before the
  // width is computed.
  const Rect rects[] = {{-1, 0, 1, 1}, {0, -1, 1, 1}, {0, 0, 6, 1}, {0, 3, 1, 5},
                        {2, 0, 2, 1},  {3, 0, 2, 1},  {0, 2, 1, 2}, {INT32_MIN, 0, INT32_MAX, 1}};
  for (const Rect& r : rects) {
    SCOPED_TRACE(testing::Message() << r.left << "," << r.top << "," << r.right << "," << r.bottom);
    DBitsData d;
    d.bits = Row(0);
    int32_t status = frame.LockRect(r.left, r.top, r.right, r.bottom, kLockReadWrite, &d);
    // Only the form of the status is fixed, not the exact code: bit 31 set and bit 30 clear.
    EXPECT_EQ(static_cast<uint32_t>(status) & 0xC0000000u, 0x80000000u);
    EXPECT_EQ(d.bits, nullptr);

    uint8_t buffer[64];
    std::memset(buffer, 0xEE, sizeof buffer);
    DBitsData copy;
    copy.bits = buffer;
    copy.stride = 16;
    copy.height = 4;
    status = frame.LockRect(r.left, r.top, r.right, r.bottom, kLockCopyOut, &copy);
    EXPECT_EQ(static_cast<uint32_t>(status) & 0xC0000000u, 0x80000000u);
    EXPECT_EQ(std::count(buffer, buffer + sizeof buffer, 0xEE), 64) << "copied from outside the frame";
  }
  EXPECT_EQ(frame.LockRect(0, 0, 1, 1, kLockRead, nullptr), corelib::kInvalidArgument);
}

}  // namespace
