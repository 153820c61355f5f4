// Value lists and request lists: ordering, retyping, ownership of texts and
// blocks, the growth rules and behaviour when memory runs out.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host/memory.h"
#include "host/strings.h"
#include "params/format_params.h"
#include "platform/corelib30/test_hooks.h"

namespace {

using corelib_test::FailAllocationAt;
using corelib_test::OutstandingAllocations;

// A list released at the end of the test, whatever it holds.
struct List {
  // The tests choose the growth rule here: a positive number rounds the capacity up to a multiple
  // of it, while a negative one grows the list in proportion to its use. ReserveGrowthRules shows
  // the numbers.
  explicit List(int32_t growth = -4) { ValueList_Init(&list, growth); }
  ~List() { ValueList_Clear(&list); }
  FormatValueList list;
  FormatValueList* operator->() { return &list; }
  FormatValueList* get() { return &list; }
  // In entries, not bytes. It is 0 for a list that has no block yet, since both pointers are then
  // equal.
  uint64_t capacity() const { return static_cast<uint64_t>(list.end_allocated - list.first); }
  // Walks the entries up to end_used and does not use count, so a test that checks both notices
  // when the two disagree.
  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> out;
    for (const FormatValue* e = list.first; e != list.end_used; ++e) out.push_back(e->id);
    return out;
  }
};

// The marker tells a missing entry, or one of another type, from an entry whose text is empty.
std::u16string TextOf(const FormatValueList* list, uint32_t id) {
  const DStringW* t = ValueList_GetText(list, id);
  return t == nullptr ? std::u16string(u"<absent>") : std::u16string(t->c_str(), t->GetLength());
}

class ValueListTest : public ::testing::Test {
 protected:
  // Tests that check for leaks compare with this number after their lists are released, which is
  // why they keep the lists in an inner block or clear them first.
  void SetUp() override { baseline_ = OutstandingAllocations(); }
  void TearDown() override {
    // Disarms a failure that the test armed but did not use up, so it cannot strike an allocation
    // of the next test.
    FailAllocationAt(0);
  }
  long baseline_ = 0;
};

TEST_F(ValueListTest, KeepsEntriesSortedByUnsignedIdentifier) {
  List l;
  ASSERT_EQ(ValueList_SetInteger(l.get(), param::kITYP, 9), 1);
  // COMP sorts before ITYP, so this second entry has to go in front of the first and not at the
  // end.
  ASSERT_EQ(ValueList_SetInteger(l.get(), param::kCOMP, 1), 1);
  EXPECT_EQ(l.ids(), (std::vector<uint32_t>{param::kCOMP, param::kITYP}));
  EXPECT_EQ(l->count, 2u);
  EXPECT_EQ(l->end_used - l->first, 2);

  // Identifiers with the top bit set sort after all others (unsigned order),
  // and one smaller than a single entry goes in front of it.
  List one;
  // Compared as signed numbers, 0x80000000 would be negative and would wrongly stay in front of
  // 0x7FFFFFFF.
  EXPECT_TRUE(ValueList_SetInteger(one.get(), 0x80000000u, 1));
  EXPECT_TRUE(ValueList_SetInteger(one.get(), 0x7FFFFFFFu, 2));
  EXPECT_EQ(one.ids(), (std::vector<uint32_t>{0x7FFFFFFFu, 0x80000000u}));
}

// Random insertion orders against std::map: every insertion point, list
// lengths 0 to 200, finds of present and absent identifiers.
TEST_F(ValueListTest, MatchesAnOrderedMapForRandomInsertions) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    // Even rounds grow by the proportional rule and odd ones by multiples of 3, so insertions meet
    // both kinds of reallocation.
    List l(round % 2 == 0 ? -1 : 3);
    std::map<uint32_t, uint32_t> model;
    const int n = static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      // The identifiers are even numbers from 0 to 126, and after the first round some also have
      // the top bit set. With so few values many repeat, so replacing an entry is tested along
      // with inserting one.
      const uint32_t id = static_cast<uint32_t>(rng() % 64 * 2 + (round == 0 ? 0 : (rng() & 0x80000000u)));
      const uint32_t v = static_cast<uint32_t>(rng());
      ASSERT_EQ(ValueList_SetInteger(l.get(), id, v), 1);
      model[id] = v;
      // Checked after every step: setting an identifier that is already present must not add an
      // entry.
      ASSERT_EQ(l->count, model.size());
    }
    // std::map visits its unsigned keys in ascending order, which is exactly the order the list
    // must keep.
    std::vector<uint32_t> keys;
    for (const auto& kv : model) keys.push_back(kv.first);
    ASSERT_EQ(l.ids(), keys);
    for (const auto& kv : model) {
      const FormatValue* e = ValueList_Find(l.get(), kv.first);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->value.integer, kv.second);
    }
    // Odd identifiers were never set.
    for (uint32_t id = 1; id < 130; id += 2) ASSERT_EQ(ValueList_Find(l.get(), id), nullptr);
  }
}

TEST_F(ValueListTest, FindOnSmallLists) {
  List l;
  EXPECT_EQ(ValueList_Find(l.get(), param::kITYP), nullptr);
  // A null list counts as an empty one.
  EXPECT_EQ(ValueList_Find(static_cast<FormatValueList*>(nullptr), param::kITYP), nullptr);
  EXPECT_TRUE(ValueList_SetInteger(l.get(), param::kITYP, 4));
  // With a single entry the search must still compare identifiers and not just return the only one
  // there is.
  EXPECT_EQ(ValueList_Find(l.get(), param::kCOMP), nullptr);
  EXPECT_EQ(ValueList_Find(l.get(), param::kTX00), nullptr);
  ASSERT_NE(ValueList_Find(l.get(), param::kITYP), nullptr);
  EXPECT_EQ(ValueList_Find(l.get(), param::kITYP)->value.integer, 4u);
}

TEST_F(ValueListTest, SettingTwiceReplacesTheValue) {
  List l;
  EXPECT_TRUE(ValueList_SetInteger(l.get(), param::kITYP, 9));
  EXPECT_TRUE(ValueList_SetInteger(l.get(), param::kITYP, 16));
  EXPECT_EQ(l->count, 1u);
  uint32_t v = 0;
  EXPECT_TRUE(ValueList_GetInteger(l.get(), param::kITYP, &v));
  EXPECT_EQ(v, 16u);

  EXPECT_TRUE(ValueList_SetReal(l.get(), param::kGAMM, 0.45));
  EXPECT_TRUE(ValueList_SetReal(l.get(), param::kGAMM, 2.2));
  double g = 0;
  EXPECT_TRUE(ValueList_GetReal(l.get(), param::kGAMM, &g));
  EXPECT_EQ(g, 2.2);

  EXPECT_TRUE(ValueList_SetText(l.get(), param::TX(9), "first", -1));
  // Remembered to show that the second call puts the new text into the existing object and does
  // not make another.
  const DStringW* object = ValueList_GetText(l.get(), param::TX(9));
  EXPECT_TRUE(ValueList_SetText(l.get(), param::TX(9), "second", -1));
  EXPECT_EQ(ValueList_GetText(l.get(), param::TX(9)), object);  // the entry keeps its object
  EXPECT_EQ(TextOf(l.get(), param::TX(9)), u"second");
  // Six calls on three identifiers leave three entries.
  EXPECT_EQ(l->count, 3u);
}

TEST_F(ValueListTest, RetypingReleasesWhatTheEntryOwned) {
  {
    List l;
    EXPECT_TRUE(ValueList_SetText(l.get(), param::kTX00, "title", -1));
    // Taken while the entry owns its text, so the drop after the next call can only come from
    // releasing it.
    const long with_text = OutstandingAllocations();
    EXPECT_TRUE(ValueList_SetInteger(l.get(), param::kTX00, 7));
    EXPECT_LT(OutstandingAllocations(), with_text);  // the text object is gone
    EXPECT_EQ(l->first[0].type, kValueInteger);
    EXPECT_EQ(ValueList_GetText(l.get(), param::kTX00), nullptr);

    EXPECT_TRUE(ValueList_SetText(l.get(), param::kTX00, "again", -1));
    EXPECT_EQ(l->first[0].type, kValueText);
    EXPECT_EQ(TextOf(l.get(), param::kTX00), u"again");

    // The list takes over the block, and the test does not free it. If the retyping below did not
    // release it, the count at the end would be above the baseline.
    void* block = MKallocI(32, 255);
    ASSERT_EQ(ValueList_SetBlock(l.get(), param::kCOMP, block, 32), 1);
    EXPECT_TRUE(ValueList_SetReal(l.get(), param::kCOMP, 1.5));  // block released
    // COMP sorts before TX00, so this entry is now first[0] and the text entry has moved behind
    // it.
    EXPECT_EQ(l->first[0].type, kValueReal);
    EXPECT_EQ(l->first[0].value.memory.block, nullptr);  // value cleared before the real
  }
  // Compared only after the inner block has destroyed the list, which must release the text that
  // was still in it.
  EXPECT_EQ(OutstandingAllocations(), baseline_);
}

TEST_F(ValueListTest, EntriesOfAnotherTypeCountAsAbsent) {
  List l;
  EXPECT_TRUE(ValueList_SetText(l.get(), param::kITYP, "9", -1));
  EXPECT_TRUE(ValueList_SetInteger(l.get(), param::TX(9), 5));
  EXPECT_TRUE(ValueList_SetReal(l.get(), param::kCOMP, 1.0));
  // A value no entry holds: it must survive the failed calls, because a getter that returns false
  // does not write its result.
  uint32_t v = 123;
  EXPECT_FALSE(ValueList_GetInteger(l.get(), param::kITYP, &v));
  EXPECT_FALSE(ValueList_GetInteger(l.get(), param::kCOMP, &v));
  EXPECT_EQ(v, 123u);
  EXPECT_EQ(ValueList_GetText(l.get(), param::TX(9)), nullptr);
  double d = 0;
  EXPECT_FALSE(ValueList_GetReal(l.get(), param::TX(9), &d));
  // A null list gives false, as if the entry were absent.
  EXPECT_FALSE(ValueList_GetInteger(nullptr, param::kITYP, &v));
}

TEST_F(ValueListTest, TextLengthsAndLatin1) {
  List l;
  // A length of -1 takes the text up to its terminating zero, and any other length cuts it there:
  // "abcdef" with 3 gives "abc". A null text or a length of 0 still makes an entry, holding an
  // empty text. Each byte becomes the character with the same number, so 0xE9 turns into U+00E9.
  struct Case {
    const char* text;
    int length;
    std::u16string expected;
  } cases[] = {
      {"abc", -1, u"abc"},
      {"abcdef", 3, u"abc"},
      {nullptr, -1, u""},
      {"ignored", 0, u""},
      {"caf\xE9 \xFF", -1, u"caf\u00E9 \u00FF"},
  };
  // Each case gets an identifier of its own, so no result can come from the text of the case
  // before.
  uint32_t id = param::kTX00;
  for (const Case& c : cases) {
    ASSERT_EQ(ValueList_SetText(l.get(), id, c.text, c.length), 1);
    ASSERT_NE(ValueList_GetText(l.get(), id), nullptr);
    EXPECT_EQ(TextOf(l.get(), id), c.expected) << (c.text ? c.text : "(null)");
    ++id;
  }
  // U+20AC does not fit into one Latin-1 byte, so only the wide setter can store it.
  ASSERT_EQ(ValueList_SetTextW(l.get(), param::kTXFF, u"\u20ACwide", -1), 1);
  EXPECT_EQ(TextOf(l.get(), param::kTXFF), u"\u20ACwide");
}

// The capacity a reservation gives, for both growth rules.
TEST_F(ValueListTest, ReserveGrowthRules) {
  // For a positive growth g the needed count is rounded up to a multiple of g: 9 with g = 8 gives
  // 16. For growth -g, a list with fewer than 4g entries goes to 4g and a longer one to used +
  // used / g. If that is still less than needed, the needed count is rounded up to a multiple of
  // 4.
  struct Case {
    int32_t growth;
    int used;        // entries present before the reservation
    uint64_t needed;
    uint64_t capacity;
  } cases[] = {
      {-1, 5, 6, 10},   // used >= 4g: used + used / g
      {8, 0, 9, 16},    // multiple of g
      {8, 0, 16, 16},
      {-4, 3, 5, 16},   // used < 4g: 4g
      {-4, 16, 17, 20}, // 16 + 16 / 4
      {-2, 0, 9, 12},   // 4g = 8 < 9: needed rounded up to 4
      {-3, 12, 40, 40}, // 12 + 4 = 16 < 40: 40 is already a multiple of 4
      {5, 0, 1, 5},
  };
  for (const Case& c : cases) {
    // Growth 1 rounds to multiples of 1, so the first reservation gives exactly the wanted
    // capacity. The rule under test is put in only afterwards, when the list is exactly full.
    List l(1);
    ASSERT_EQ(ValueList_Reserve(l.get(), static_cast<uint64_t>(c.used)), 1);
    for (int i = 0; i < c.used; ++i) EXPECT_TRUE(ValueList_SetInteger(l.get(), static_cast<uint32_t>(i), 0));
    ASSERT_EQ(l.capacity(), static_cast<uint64_t>(c.used));
    l->growth = c.growth;
    ASSERT_EQ(ValueList_Reserve(l.get(), c.needed), 1);
    EXPECT_EQ(l.capacity(), c.capacity) << "growth " << c.growth << " used " << c.used
                                        << " needed " << c.needed;
    EXPECT_EQ(l->end_used - l->first, c.used);
    // The entries must survive the move to the larger block, in order.
    for (int i = 0; i < c.used; ++i) EXPECT_EQ(l->first[i].id, static_cast<uint32_t>(i));
  }
  // Reserving no more than is allocated changes nothing.
  List l(8);
  // Rounded up to 8 entries by the growth of 8, so the next request for 8 already fits and must
  // not move the block.
  EXPECT_TRUE(ValueList_Reserve(l.get(), 3));
  FormatValue* first = l->first;
  ASSERT_EQ(ValueList_Reserve(l.get(), 8), 1);
  EXPECT_EQ(l->first, first);
  EXPECT_EQ(l.capacity(), 8u);
}

// A failing MKreallocI falls back to a fresh block and a copy; with no
// memory at all the list stays as it was.
TEST_F(ValueListTest, ReserveFallsBackToAFreshBlock) {
  // Growth 2 gives room for two entries. The list is then full, and the third one must allocate.
  List l(2);
  EXPECT_TRUE(ValueList_SetInteger(l.get(), 10, 100));
  EXPECT_TRUE(ValueList_SetInteger(l.get(), 20, 200));
  ASSERT_EQ(l.capacity(), 2u);
  // Counts from here: 1 makes the very next allocation fail and lets later ones succeed, so the
  // fallback gets its block.
  FailAllocationAt(1);  // the MKreallocI
  ASSERT_EQ(ValueList_SetInteger(l.get(), 15, 150), 1);
  EXPECT_EQ(l.ids(), (std::vector<uint32_t>{10, 15, 20}));
  // Three entries rounded up to a multiple of 2. The fallback has to give the same capacity as the
  // ordinary way.
  EXPECT_EQ(l.capacity(), 4u);
  EXPECT_EQ(ValueList_Find(l.get(), 20)->value.integer, 200u);

  List empty(4);
  FailAllocationAt(1);  // no block yet: MKallocI is the only attempt
  // With nothing to fall back on, the setter returns 0 and the list still has no block at all.
  EXPECT_EQ(ValueList_SetInteger(empty.get(), 1, 1), 0);
  EXPECT_EQ(empty->count, 0u);
  EXPECT_EQ(empty->first, nullptr);
  EXPECT_EQ(empty.capacity(), 0u);
}

// Failing each allocation of a set-text in turn: either the call succeeds
// completely, or it returns 0 with the list exactly as before and nothing
// leaked. No entry is ever left without its text.
TEST_F(ValueListTest, SetTextFailureLeavesTheListUnchanged) {
  // The state of the entry before the call: not there, holding an integer that must be given up,
  // or holding a text that is to be replaced.
  enum Start { kAbsent, kInteger, kText };
  for (Start start : {kAbsent, kInteger, kText}) {
    int failures = 0;
    // Each pass makes a later allocation fail. Once n is beyond the number the call makes, nothing
    // fails and the call must succeed.
    for (long n = 1; n <= 6; ++n) {
      // Growth 1 leaves no spare room, so adding a new entry has to enlarge the block as well as
      // make the text.
      List l(1);
      EXPECT_TRUE(ValueList_SetInteger(l.get(), param::kCOMP, 1));
      if (start == kInteger) { EXPECT_TRUE(ValueList_SetInteger(l.get(), param::TX(9), 42)); }
      if (start == kText) { EXPECT_TRUE(ValueList_SetText(l.get(), param::TX(9), "old", -1)); }
      const uint64_t count = l->count;
      // Counted just before the failure is armed, so the comparison below covers this one call
      // alone.
      const long before = OutstandingAllocations();
      FailAllocationAt(n);
      const int r = ValueList_SetText(l.get(), param::TX(9), "a longer new comment", -1);
      // Disarmed before the checks, so that a failure which was not used up cannot hit an
      // allocation made later in the test.
      FailAllocationAt(0);
      SCOPED_TRACE(testing::Message() << "start " << start << " failing allocation " << n);
      // A success must be complete. The checks below are for the failed call only.
      if (r == 1) {
        EXPECT_EQ(TextOf(l.get(), param::TX(9)), u"a longer new comment");
        continue;
      }
      EXPECT_EQ(r, 0);
      ++failures;
      EXPECT_EQ(l->count, count);
      // Equality works both ways: nothing new was leaked, and what the entry owned before was not
      // released.
      EXPECT_EQ(OutstandingAllocations(), before);
      for (const FormatValue* e = l->first; e != l->end_used; ++e)
        if (e->type == kValueText) {
          EXPECT_NE(e->value.text, nullptr);
        }
      if (start == kAbsent) {
        EXPECT_EQ(ValueList_Find(l.get(), param::TX(9)), nullptr);
      }
      if (start == kInteger) {
        uint32_t v = 0;
        EXPECT_TRUE(ValueList_GetInteger(l.get(), param::TX(9), &v));
        EXPECT_EQ(v, 42u);
      }
      if (start == kText) {
        EXPECT_EQ(TextOf(l.get(), param::TX(9)), u"old");
      }
    }
    // Guards the test itself. If no allocation had failed, the checks above would not have run and
    // the loop would prove nothing.
    EXPECT_GT(failures, 0) << "no allocation of set-text failed for start " << start;
  }
  EXPECT_EQ(OutstandingAllocations(), baseline_);
}

TEST_F(ValueListTest, RemoveAndCopy) {
  {
    List src;
    EXPECT_TRUE(ValueList_SetInteger(src.get(), param::kITYP, 9));
    EXPECT_TRUE(ValueList_SetText(src.get(), param::TX(9), "comment", -1));
    void* block = MKallocI(4, 255);
    // Marks the last of the four bytes, so the check on the copy shows that the whole block was
    // carried over.
    static_cast<uint8_t*>(block)[3] = 0xAB;
    EXPECT_TRUE(ValueList_SetBlock(src.get(), param::kFMT, block, 4));

    List dest;
    // Copying replaces the destination's content and does not merge into it, so COMP must be gone
    // afterwards.
    EXPECT_TRUE(ValueList_SetInteger(dest.get(), param::kCOMP, 1));  // replaced by the copy
    ASSERT_EQ(ValueList_Copy(dest.get(), src.get()), 1);
    // The source is emptied before the copy is read. Were a text or block shared between the
    // lists, the checks below would read released memory.
    ValueList_Clear(src.get());
    EXPECT_EQ(dest.ids(), (std::vector<uint32_t>{param::kFMT, param::kITYP, param::TX(9)}));
    EXPECT_EQ(TextOf(dest.get(), param::TX(9)), u"comment");
    const FormatValue* b = ValueList_Find(dest.get(), param::kFMT);
    ASSERT_NE(b->value.memory.block, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(b->value.memory.block)[3], 0xAB);

    EXPECT_EQ(ValueList_Remove(dest.get(), param::kITYP), 1);
    // Removing an identifier that is not there returns 0 and changes nothing.
    EXPECT_EQ(ValueList_Remove(dest.get(), param::kITYP), 0);
    EXPECT_EQ(dest.ids(), (std::vector<uint32_t>{param::kFMT, param::TX(9)}));
    // This entry owns a text object. If removal did not release it, the count after the block
    // would differ from the baseline.
    EXPECT_EQ(ValueList_Remove(dest.get(), param::TX(9)), 1);
    EXPECT_EQ(dest->count, 1u);
  }
  EXPECT_EQ(OutstandingAllocations(), baseline_);
}

TEST_F(ValueListTest, RequestListKeepsAppendOrderAndReportsFailure) {
  FormatRequestList r;
  RequestList_Init(&r, -1);
  // Nine requests with the same op: unlike a value list, a request list keeps repeats and does not
  // sort.
  for (uint32_t i = 0; i < 9; ++i) ASSERT_EQ(RequestList_Append(&r, 14, i), 1);
  ASSERT_EQ(RequestList_AppendReal(&r, kRequestGamma, 0.45455), 1);
  ASSERT_EQ(r.count, 10u);
  EXPECT_EQ(r.end_used - r.first, 10);
  for (uint32_t i = 0; i < 9; ++i) {
    EXPECT_EQ(r.first[i].op, 14u);
    EXPECT_EQ(r.first[i].param.integer, i);  // upper half 0
  }
  EXPECT_EQ(r.first[9].param.real, 0.45455);
  // growth -1: 4, then used + used for each later step
  EXPECT_EQ(r.end_allocated - r.first, 16);

  FormatRequestList full;
  RequestList_Init(&full, 2);
  // Growth 2 makes room for these two requests, so the third must enlarge a full block.
  EXPECT_TRUE(RequestList_Append(&full, 7, 0));
  EXPECT_TRUE(RequestList_Append(&full, 8, 0));
  FailAllocationAt(1);
  EXPECT_EQ(RequestList_Append(&full, 9, 0), 1);  // fresh-block fallback
  FailAllocationAt(0);
  EXPECT_EQ(full.count, 3u);
  EXPECT_EQ(full.first[2].op, 9u);
  RequestList_Clear(&full);

  FormatRequestList none;
  RequestList_Init(&none, 4);
  FailAllocationAt(1);
  // There is no block yet to copy from, so a single failed allocation is final: 0 is returned and
  // the list stays empty.
  EXPECT_EQ(RequestList_Append(&none, 2, 0), 0);
  FailAllocationAt(0);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.first, nullptr);
  RequestList_Clear(&r);
  // Request lists have no wrapper that releases them, so r and full are cleared by hand before
  // this check. The list none has nothing to release.
  EXPECT_EQ(OutstandingAllocations(), baseline_);
}

}  // namespace
