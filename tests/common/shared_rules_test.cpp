// The rules every format keeps at its entry points, checked for each format
// through its registration: single-page writers mark every further page,
// a refused page carries the refusal in its own status, a request or a value
// that cannot be stored fails the call instead of vanishing.
#include <gtest/gtest.h>

#include <vector>

#include "module/format_registration.h"
#include "module/status_codes.h"
#include "platform/corelib30/test_hooks.h"
#include "tests/support/harness.h"

namespace {

struct Writer {
  const char* name;
  const FormatRegistration* format;
  bool single_page;
  // Values that make a page the format accepts; the first is ITYP.
  std::vector<std::pair<uint32_t, uint32_t>> accepted;
  uint32_t unwritable_type;
  int32_t refusal;       // prepare write's result for unwritable_type
  int32_t page_refusal;  // and page 0's status
  uint32_t type_with_requests;  // an ITYP for which prepare write appends requests
};

const std::vector<Writer>& Writers() {
  static const std::vector<Writer> writers = {
      {"TGA", &kTgaRegistration, true, {{param::kITYP, 16}, {param::kCOMP, 1}}, 12,
       status::kTypeNotWritable, status::kUnusableValue, 9},
      {"PNG", &kPngRegistration, true, {{param::kITYP, 16}}, 11, status::kTypeNotWritable,
       status::kTypeNotWritable, 16},
      {"GIF", &kGifRegistration, false, {{param::kITYP, 9}}, 16, status::kTypeNotWritable,
       status::kTypeNotWritable, 1},
  };
  return writers;
}

void SetValues(fbtest::Page& page, const std::vector<std::pair<uint32_t, uint32_t>>& values) {
  for (const auto& v : values) ASSERT_TRUE(ValueList_SetInteger(&page.values, v.first, v.second));
}

struct Prepared {
  int32_t result;
  std::vector<int32_t> statuses;
};

Prepared Prepare(const FormatRegistration& format, std::vector<fbtest::Page>& pages) {
  std::vector<FormatPageInfo*> infos;
  std::vector<FormatRequestList*> requests;
  for (fbtest::Page& p : pages) {
    infos.push_back(&p.info);
    requests.push_back(&p.requests);
  }
  Prepared out{0, std::vector<int32_t>(pages.size(), -1)};
  std::vector<uint64_t> per_page(pages.size(), 0);
  out.result = format.prepare_write(static_cast<uint32_t>(pages.size()), per_page.data(),
                                    infos.data(), requests.data(), out.statuses.data());
  return out;
}

TEST(SharedRules, PrepareWrite) {
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    {
      // Three pages offered to a single-page format: the second and the third
      // are both not written.
      std::vector<fbtest::Page> pages(3);
      for (fbtest::Page& p : pages) SetValues(p, w.accepted);
      const Prepared r = Prepare(*w.format, pages);
      EXPECT_EQ(r.result, 0);
      EXPECT_GE(r.statuses[0], 0);
      for (size_t i = 1; i < 3; ++i) {
        const int32_t expected = w.single_page ? status::kPageNotWritten : 0;
        EXPECT_EQ(r.statuses[i], expected) << "page " << i;
      }
    }
    {
      // A refused page says so in its own status.
      std::vector<fbtest::Page> pages(1);
      SetValues(pages[0], w.accepted);
      ASSERT_TRUE(ValueList_SetInteger(&pages[0].values, param::kITYP, w.unwritable_type));
      const Prepared r = Prepare(*w.format, pages);
      EXPECT_EQ(r.result, w.refusal);
      EXPECT_EQ(r.statuses[0], w.page_refusal);
    }
    {
      // A request that cannot be appended fails the call and the page. (The
      // list's first append is its first allocation; later ones fall back
      // from a failed reallocation to a fresh block, so one failure cannot
      // reach them.)
      std::vector<fbtest::Page> pages(1);
      SetValues(pages[0], w.accepted);
      ASSERT_TRUE(ValueList_SetInteger(&pages[0].values, param::kITYP, w.type_with_requests));
      corelib_test::FailAllocationAt(1);
      const Prepared r = Prepare(*w.format, pages);
      corelib_test::FailAllocationAt(0);
      EXPECT_EQ(r.result, status::kOutOfMemory);
      EXPECT_EQ(r.statuses[0], status::kOutOfMemory);
    }
  }
}

// A file of each format, written by the module itself: the reading rules do
// not depend on who wrote it.
std::vector<uint8_t> SmallFile(const Writer& w) {
  std::vector<fbtest::Page> pages(1);
  SetValues(pages[0], w.accepted);
  if (Prepare(*w.format, pages).result != 0) return {};
  fbtest::Page& p = pages[0];
  if (p.CreateFrame(5, 3, p.info.header.biBitCount) != 0) return {};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < p.frame->GetLineByteWidth(); ++x) p.Row(y)[x] = static_cast<uint8_t>(x * 7 + y);
  const fbtest::WriteResult r = fbtest::Encode(*w.format, {&p});
  return r.status == 0 ? r.bytes : std::vector<uint8_t>{};
}

TEST(SharedRules, ValuesAndRequestsThatCannotBeStoredFailTheRead) {
  // Whichever allocation fails, a read that reports success has described
  // its page completely: the type is in the value list, and an RGB PNG page
  // carries its red-blue swap.
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    const std::vector<uint8_t> file = SmallFile(w);
    ASSERT_FALSE(file.empty());
    bool some_failed = false;
    for (long n = 1; n <= 60; ++n) {
      corelib_test::FailAllocationAt(n);
      const fbtest::Decoded d = fbtest::Decode(*w.format, file);
      corelib_test::FailAllocationAt(0);
      if (d.status < 0) {
        some_failed = true;
        continue;
      }
      ASSERT_EQ(d.pages.size(), 1u) << "allocation " << n;
      const fbtest::Page& page = *d.pages[0];
      EXPECT_NE(page.Integer(param::kITYP), 0xFFFFFFFFu) << "allocation " << n;
      EXPECT_NE(page.Integer(param::kFMT), 0xFFFFFFFFu) << "allocation " << n;
      if (w.format == &kPngRegistration) {
        const std::vector<FormatRequest> requests = page.Requests();
        ASSERT_FALSE(requests.empty()) << "allocation " << n;
        EXPECT_EQ(requests[0].op, kRequestSwapRedBlue) << "allocation " << n;
      }
    }
    EXPECT_TRUE(some_failed);
  }
}

}  // namespace
