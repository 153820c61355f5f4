// DCX editing in place, with the stream refusing writes from every byte
// offset on: insert, delete and move each report the stream's failure (or
// complete) and leak nothing; whenever a failure leaves the old bytes
// intact, nothing of the edit remains (an insert cuts off what it appended).
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/corelib_status.h"
#include "module/status_codes.h"
#include "platform/corelib30/test_hooks.h"
#include "tests/pcx/pcx_fixture.h"
#include "tests/support/harness.h"

namespace {

// A three-page file and a fourth page to insert.
struct Book : pcxtest::DcxBook {
  Book() : DcxBook({{9, 30, 7}, {16, 21, 9}, {1, 40, 5}}, {{5, 17, 6}}) {}
};

// Runs an edit on a copy of the book whose writes fail past `limit` bytes;
// returns the edit's status and leaves the stream's bytes in *after.
template <typename Edit>
int32_t EditFailingAt(const Book& book, int64_t limit, Edit edit, std::vector<uint8_t>* after) {
  corelib_test::FailingStream stream(-1, limit);
  EXPECT_EQ(stream.Assign(book.bytes.data(), book.bytes.size()), 0);
  const int32_t st = edit(&stream);
  *after = fbtest::StreamBytes(stream);
  return st;
}

TEST(DcxEditSweep, EveryWriteFailing) {
  const Book book;
  const long before = corelib_test::OutstandingAllocations();
  const struct {
    const char* what;
    bool insert;
    std::function<int32_t(DSIO*)> edit;
  } kEdits[] = {
      {"insert at 0", true,
       [&](DSIO* s) {
         pcxtest::Providers p({&book.pages[3]->page});
         return kDcxRegistration.insert_pages(nullptr, 0, s, p.infos.data(), p.functions.data(),
                                              p.contexts.data(), 1, nullptr);
       }},
      {"insert at the end", true,
       [&](DSIO* s) {
         pcxtest::Providers p({&book.pages[3]->page});
         return kDcxRegistration.insert_pages(nullptr, -1, s, p.infos.data(), p.functions.data(),
                                              p.contexts.data(), 1, nullptr);
       }},
      {"delete page 0", false, [](DSIO* s) { return kDcxRegistration.delete_pages(nullptr, 0, 1, s, nullptr); }},
      {"move page 0 to the end", false, [](DSIO* s) { return kDcxRegistration.move_pages(nullptr, 0, 1, 3, s); }},
  };
  for (const auto& e : kEdits) {
    int completed_at = -1;
    int damaged = 0;
    for (int64_t limit = 0; limit < 4 * static_cast<int64_t>(book.bytes.size()); ++limit) {
      std::vector<uint8_t> after;
      const int32_t st = EditFailingAt(book, limit, e.edit, &after);
      if (st >= 0) {
        completed_at = static_cast<int>(limit);
        break;
      }
      ASSERT_EQ(static_cast<uint32_t>(st), static_cast<uint32_t>(corelib::kIoError))
          << e.what << ", writes fail after " << limit;
      // The old bytes intact means nothing of the edit may remain.
      const bool intact = after.size() >= book.bytes.size() &&
                          std::equal(book.bytes.begin(), book.bytes.end(), after.begin());
      if (intact) {
        EXPECT_EQ(after.size(), book.bytes.size()) << e.what << ", writes fail after " << limit;
      }
      if (e.insert && !intact) ++damaged;
    }
    EXPECT_GE(completed_at, 0) << e.what << " never completed";
    // Only a failure while the new table is written can damage an insert.
    if (e.insert) {
      EXPECT_LE(damaged, 20) << e.what;
    }
  }
  EXPECT_EQ(corelib_test::OutstandingAllocations(), before);
}

}  // namespace
