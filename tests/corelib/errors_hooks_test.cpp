// The error-text registry and the test hooks other tests rely on.
#include <gtest/gtest.h>

#include <cstring>

#include "host/errors.h"
#include "platform/corelib30/test_hooks.h"

namespace {

TEST(ErrorRegistry, RegisterLookUpReplaceAndRemove) {
  char text[] = "invalid handle";
  // An error value carries the code in its low 16 bits and the facility in the byte above:
  // 0x82650001 is facility 0x65, which is 101, with code 1. The entry with a null text is
  // accepted, but looking it up gives null, just like a code the table lacks.
  const DS_ECodeDescription table[] = {{0x0001, text}, {0x01F4, "cancelled"}, {0x0005, nullptr}};
  ASSERT_EQ(RegisterFacilityErrorInfo(101, table, 3, "FormatBase"), 0);
  text[0] = 'X';  // the registry keeps its own copy
  EXPECT_STREQ(LookupFacilityErrorText(0x82650001u), "invalid handle");
  EXPECT_STREQ(LookupFacilityErrorText(0x426501F4u), "cancelled") << "any severity, same code";
  EXPECT_EQ(LookupFacilityErrorText(0x42650005u), nullptr);
  EXPECT_EQ(LookupFacilityErrorText(0x82650002u), nullptr);
  EXPECT_EQ(LookupFacilityErrorText(0x82660001u), nullptr) << "another facility";
  EXPECT_STREQ(LookupFacilityName(101), "FormatBase");

  // Replacement is wholesale, not a merge: code 1 disappears because this table does not list it.
  const DS_ECodeDescription other[] = {{0x0002, "second"}};
  ASSERT_EQ(RegisterFacilityErrorInfo(101, other, 1, "Again"), 0);
  EXPECT_EQ(LookupFacilityErrorText(0x82650001u), nullptr) << "a new table replaces the old";
  EXPECT_STREQ(LookupFacilityErrorText(0x82650002u), "second");
  EXPECT_STREQ(LookupFacilityName(101), "Again");

  EXPECT_EQ(UnRegisterFacilityErrorInfo(101), 0);  // each registration counts
  EXPECT_EQ(UnRegisterFacilityErrorInfo(101), 0);
  EXPECT_EQ(LookupFacilityErrorText(0x82650002u), nullptr);
  EXPECT_EQ(LookupFacilityName(101), nullptr);
  // Two registrations were made and two removed, so a third removal has nothing to release and
  // must fail.
  EXPECT_LT(UnRegisterFacilityErrorInfo(101), 0);
  // A null table with a non-zero count is refused, and so is facility 0x100, the first number too
  // big for the facility byte.
  EXPECT_LT(RegisterFacilityErrorInfo(7, nullptr, 2, "x"), 0);
  EXPECT_LT(RegisterFacilityErrorInfo(0x100, table, 1, "x"), 0);
}

TEST(ErrorRegistry, RegistrationsAreCountedAndTextsCopied) {
  const DS_ECodeDescription table[] = {{0x0003, "a longer text than the buffer"}};
  ASSERT_EQ(RegisterFacilityErrorInfo(90, table, 1, "One"), 0);
  ASSERT_EQ(RegisterFacilityErrorInfo(90, table, 1, "Two"), 0);
  EXPECT_EQ(UnRegisterFacilityErrorInfo(90), 0);
  // Seven bytes hold six characters and the terminator, so the copy is cut to "a long" and still
  // succeeds, while length reports the full 29 characters without the terminator.
  char small[7];
  uint32_t length = 0;
  ASSERT_EQ(CopyFacilityErrorText(0x825A0003u, small, sizeof small, &length), 0)
      << "one of two registrants left: the texts stay";
  EXPECT_STREQ(small, "a long");
  EXPECT_EQ(length, 29u);
  EXPECT_STREQ(LookupFacilityName(90), "Two");
  EXPECT_EQ(UnRegisterFacilityErrorInfo(90), 0);
  EXPECT_LT(CopyFacilityErrorText(0x825A0003u, small, sizeof small, &length), 0);
  // A failed copy empties the buffer, so the "a long" from the earlier call cannot be mistaken for
  // a result.
  EXPECT_STREQ(small, "");
  EXPECT_LT(UnRegisterFacilityErrorInfo(90), 0);
}

TEST(TestHooks, FailingStreamStopsAtItsLimits) {
  // The limits are running totals in bytes: 10 for reads, 6 for writes.
  corelib_test::FailingStream s(10, 6);
  ASSERT_EQ(s.Assign("0123456789abcdef", 16), 0);
  uint8_t buf[16];
  EXPECT_EQ(IoStatus(s.Read(buf, 6)), 0);
  // 6 + 6 exceeds 10, so the whole read is refused: no bytes arrive, the position stays at 6 and
  // the total stays at 6. That leaves room for exactly the 4 bytes read next.
  IoResult r = s.Read(buf, 6);  // would pass 10 bytes read in total
  EXPECT_EQ(IoStatus(r), corelib::kIoError);
  EXPECT_EQ(IoCount(r), 0u);
  EXPECT_EQ(s.GetCurPos(), 6);
  EXPECT_EQ(IoStatus(s.RandomRead(buf, 4, kSeekBegin, 0)), 0);  // RandomRead counts once
  EXPECT_EQ(IoStatus(s.RandomRead(buf, 1, kSeekBegin, 0)), corelib::kIoError);
  EXPECT_EQ(IoStatus(s.Read(nullptr, 1)), corelib::kIoError) << "skips count as reads";

  EXPECT_EQ(IoStatus(s.Write("abcd", 4)), 0);
  // 4 + 3 would pass 6. The refused write uses up nothing, so the two bytes after it still fit.
  EXPECT_EQ(IoStatus(s.Write("efg", 3)), corelib::kIoError);
  EXPECT_EQ(IoStatus(s.Write("ef", 2)), 0);
  // The memory stream's direct access would go around both limits.
  EXPECT_EQ(s.GetReadBuffer(0, 1), nullptr);
  EXPECT_EQ(s.GetWriteBuffer(0, 1), nullptr);

  // -1 means no limit, so running off the end of the data gives the ordinary kShortTransfer, not
  // the injected kIoError.
  corelib_test::FailingStream unlimited(-1, -1);
  ASSERT_EQ(unlimited.Assign("abc", 3), 0);
  EXPECT_EQ(IoStatus(unlimited.Read(buf, 3)), 0);
  EXPECT_EQ(IoStatus(unlimited.Read(buf, 1)), corelib::kShortTransfer);
}

TEST(TestHooks, CheckedFrameBufferRecordsUnbalancedLocks) {
  corelib_test::CheckedFrameBuffer f;
  ASSERT_EQ(f.Create(4, 4, 8), 0);
  DBitsData a, b;
  int32_t status;
  ASSERT_NE(f.LockRow(0, kLockRead, &a, &status), nullptr);
  ASSERT_EQ(f.LockRect(0, 1, 4, 2, kLockReadWrite, &b), 0);
  EXPECT_EQ(f.held(), 2);
  f.UnlockRow(&a);
  f.UnlockRect(&b);
  EXPECT_EQ(f.held(), 0);
  EXPECT_EQ(f.misuse(), 0);

  EXPECT_EQ(f.LockRow(9, kLockRead, &a, &status), nullptr);  // a failed lock holds nothing
  EXPECT_EQ(f.held(), 0);
  f.UnlockRow(&a);  // unlock without a lock
  EXPECT_EQ(f.misuse(), 1);
  // Locking again with the same DBitsData overwrites the record needed to release row 1. That
  // counts as misuse, and both locks stay held. The four counted locks are the successful ones;
  // the failed try at row 9 is left out.
  f.LockRow(1, kLockRead, &a, &status);
  f.LockRow(2, kLockRead, &a, &status);  // the first lock is lost
  EXPECT_EQ(f.misuse(), 2);
  EXPECT_EQ(f.held(), 2);
  EXPECT_EQ(f.lock_count(), 4);
}

TEST(TestHooks, CancellingCallbackCancelsAtTheNthTick) {
  corelib_test::CancellingCallback cb(3);
  DCallback& base = cb;
  base.Start(10, 640, 480);
  EXPECT_EQ(base.Tick(1), 1);
  EXPECT_EQ(base.Tick(2), 1);
  // The limit counts calls, not the amounts passed: 1 + 2 had already reached 3 on the second
  // call, which still returned 1. Once cancelled it keeps returning 0, yet later ticks are still
  // recorded, giving 4 calls and a sum of 5.
  EXPECT_EQ(base.Tick(1), 0);
  EXPECT_EQ(base.Tick(1), 0);
  base.Finish();
  EXPECT_EQ(cb.starts, 1);
  EXPECT_EQ(cb.total, 10);
  EXPECT_EQ(cb.ticks, 4);
  EXPECT_EQ(cb.ticked, 5);
  EXPECT_EQ(cb.finishes, 1);
  corelib_test::CancellingCallback never;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(never.Tick(1), 1);
}

}  // namespace
