// The virtual slots of the host classes that a module calls through. Hosts
// and modules built apart meet only through these tables, so the order of
// the virtual functions is part of the interface, not a detail of the
// headers: a reordered declaration would compile everywhere and call the
// wrong operation.
//
// Slot numbers count the destructor as slot 0. The Itanium C++ ABI (the one
// g++ uses) gives a virtual destructor two vtable entries, complete and
// deleting, so slot n is vtable entry n + 1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "host/dsio.h"
#include "host/frame_buffer.h"

namespace {

// A pointer to a virtual member function holds 1 + the byte offset of its
// vtable entry (Itanium ABI); -1 for anything else.
template <typename Member>
long SlotOf(Member member) {
  static_assert(sizeof(Member) == 2 * sizeof(uintptr_t), "Itanium member function pointer");
  uintptr_t words[2];
  std::memcpy(words, &member, sizeof words);
  if ((words[0] & 1) == 0) return -1;
  return static_cast<long>((words[0] - 1) / sizeof(void*)) - 1;
}

TEST(SlotOrder, StreamOperationsInTheListedOrder) {
  const long slots[] = {
      SlotOf(&DSIO::GetCurPos),       SlotOf(&DSIO::GetTotalSize),   SlotOf(&DSIO::GetDataSize),
      SlotOf(&DSIO::GetAccessFlags),  SlotOf(&DSIO::Seek),           SlotOf(&DSIO::Read),
      SlotOf(&DSIO::Write),           SlotOf(&DSIO::GetReadBuffer),  SlotOf(&DSIO::GetWriteBuffer),
      SlotOf(&DSIO::RandomRead),      SlotOf(&DSIO::CopyFrom),       SlotOf(&DSIO::SetNewSize),
      SlotOf(&DSIO::Collapse),        SlotOf(&DSIO::FreeTempBuffers), SlotOf(&DSIO::SetAvaibleSize),
      SlotOf(&DSIO::GetAvaibleSize),  SlotOf(&DSIO::Close),          SlotOf(&DSIO::GetType),
      SlotOf(&DSIO::GetClonedIO),
  };
  for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i)
    EXPECT_EQ(slots[i], static_cast<long>(i + 1)) << "operation " << i + 1 << " of the list";
}

TEST(SlotOrder, FrameBufferLocks) {
  EXPECT_EQ(SlotOf(&DFrameBuffer::LockRect), 8);
  EXPECT_EQ(SlotOf(&DFrameBuffer::UnlockRect), 9);
  EXPECT_EQ(SlotOf(&DFrameBuffer::LockRow), 10);
}

}  // namespace
