// JBIG2 writing: our files, General and Symbols, sequential and random
// access, decode with jbig2dec to exactly the pages given; the parameters
// that steer the writer.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/jbig/jbig_format.h"
#include "module/status_codes.h"
#include "tests/jbig2/jbig2_fixture.h"

namespace jbig2test {

void SetIfGiven(FormatValueList* values, uint32_t id, int value) {
  if (value >= 0) {
    EXPECT_NE(ValueList_SetInteger(values, id, static_cast<uint32_t>(value)), 0);
  }
}

std::vector<uint8_t> WriteJbig2(const std::vector<Bilevel>& images, const Options& options) {
  std::vector<std::unique_ptr<fbtest::Page>> pages;
  std::vector<fbtest::Page*> raw;
  for (const Bilevel& image : images) {
    pages.push_back(std::make_unique<fbtest::Page>());
    fbtest::Page& p = *pages.back();
    EXPECT_NE(ValueList_SetInteger(&p.values, param::kITYP, 1), 0);
    SetIfGiven(&p.values, param::kENC, options.encoding);
    SetIfGiven(&p.values, param::kACC, options.organisation);
    SetIfGiven(&p.values, param::kCOMP, options.compression);
    // The layout prepare write asks for: index 0 black.
    p.info.palette[0] = PaletteEntry{0, 0, 0, 0};
    p.info.palette[1] = PaletteEntry{255, 255, 255, 0};
    bileveltest::ToPage(image, &p);
    raw.push_back(&p);
  }
  const fbtest::WriteResult r = fbtest::Encode(kJbig2Registration, raw);
  EXPECT_EQ(r.prepare_status, 0);
  EXPECT_EQ(r.status, 0) << std::hex << r.status;
  return r.status == 0 ? r.bytes : std::vector<uint8_t>();
}

std::vector<Bilevel> PeerDecode(const std::vector<uint8_t>& file) {
  const std::string dir = fbtest::TempDir();
  fbtest::WriteFileBytes(dir + "/in.jb2", file);
  std::string out;
  EXPECT_EQ(fbtest::RunCommand("jbig2dec -q -t pbm -o - " + dir + "/in.jb2", &out), 0);
  return bileveltest::ParsePbmPages(std::vector<uint8_t>(out.begin(), out.end()));
}

std::vector<Bilevel> OurDecode(const std::vector<uint8_t>& file) {
  const fbtest::Decoded d = fbtest::Decode(kJbig2Registration, file);
  EXPECT_EQ(d.status, 0) << std::hex << d.status;
  std::vector<Bilevel> pages;
  for (const auto& p : d.pages) {
    EXPECT_TRUE(p->LocksBalanced());
    pages.push_back(bileveltest::FromPage(*p));
  }
  return pages;
}

}  // namespace jbig2test

namespace {

// Builds without jbig2dec decode no JBIG2 page: the tests that decode with
// our reader skip there.
class Jbig2Write : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DJbig2Codec::DecoderAvailable()) GTEST_SKIP() << "built without jbig2dec";
  }
};

using jbig2test::Bilevel;
using jbig2test::Options;

std::vector<Bilevel> SamplePages() {
  // A text-like page, a noisy one with repeated rows, a page 13 pixels
  // wide (2 bytes in a frame row, 4 in a codec row), one of a single
  // pixel and an empty (white) one.
  Bilevel dot;
  dot.width = dot.height = 1;
  dot.black = {1};
  Bilevel white = bileveltest::NoisePage(40, 7, 1);
  std::fill(white.black.begin(), white.black.end(), 0);
  return {bileveltest::TextPage(250, 120, 3), bileveltest::NoisePage(61, 33, 4),
          bileveltest::NoisePage(13, 9, 5), dot, white};
}

TEST_F(Jbig2Write, PeerDecodesExactlyThePagesGiven) {
  const std::vector<Bilevel> all = SamplePages();
  for (int encoding : {0, 2}) {
    for (int organisation : {-1, 0, 1}) {
      for (size_t count : {size_t{1}, all.size()}) {
        SCOPED_TRACE("ENC " + std::to_string(encoding) + " ACC " + std::to_string(organisation) +
                     ", " + std::to_string(count) + " pages");
        const std::vector<Bilevel> pages(all.begin(), all.begin() + static_cast<long>(count));
        Options o;
        o.encoding = encoding;
        o.organisation = organisation;
        const std::vector<uint8_t> file = jbig2test::WriteJbig2(pages, o);
        ASSERT_GT(file.size(), 13u);
        // The file header: sequential only when asked for, then the page count.
        EXPECT_EQ(file[8] & 1, organisation == 0 ? 1 : 0);
        EXPECT_EQ(file[12], count);
        EXPECT_TRUE(jbig2test::PeerDecode(file) == pages);
        EXPECT_TRUE(jbig2test::OurDecode(file) == pages);
      }
    }
  }
}

// Sequential files show the region segment that follows the first page's
// information: a generic region, or the symbol dictionary.
TEST_F(Jbig2Write, EncodingChoosesTheRegions) {
  const std::vector<Bilevel> page = {bileveltest::TextPage(300, 200, 7)};
  Options o;
  o.organisation = 0;
  o.encoding = 0;
  const std::vector<uint8_t> general = jbig2test::WriteJbig2(page, o);
  o.encoding = 2;
  const std::vector<uint8_t> symbols = jbig2test::WriteJbig2(page, o);
  // File header 13 bytes, page information header 11 and data 19.
  ASSERT_GT(general.size(), 48u);
  ASSERT_GT(symbols.size(), 48u);
  EXPECT_EQ(general[47] & 0x3F, 39);  // immediate lossless generic region
  EXPECT_EQ(symbols[47] & 0x3F, 0);   // symbol dictionary
  // Text of few distinct glyphs is much smaller as symbols.
  EXPECT_LT(symbols.size() * 10, general.size() * 8) << symbols.size() << " vs " << general.size();
  // A noisy page has hardly a repeated component: Symbols must still be
  // exact, whatever it costs.
  const std::vector<Bilevel> noise = {bileveltest::NoisePage(200, 150, 8)};
  EXPECT_TRUE(jbig2test::PeerDecode(jbig2test::WriteJbig2(noise, o)) == noise);
}

// Past 256 segments the referred-to numbers take two bytes, past page 255
// the page associations four.
TEST_F(Jbig2Write, ManyPagesTakeLongSegmentFields) {
  std::vector<Bilevel> pages;
  for (uint32_t i = 0; i < 260; ++i) pages.push_back(bileveltest::TextPage(24, 16, i));
  Options o;
  o.encoding = 2;
  for (int organisation : {0, 1}) {
    o.organisation = organisation;
    const std::vector<uint8_t> file = jbig2test::WriteJbig2(pages, o);
    EXPECT_TRUE(jbig2test::PeerDecode(file) == pages) << organisation;
    EXPECT_TRUE(jbig2test::OurDecode(file) == pages) << organisation;
  }
}

TEST_F(Jbig2Write, MmrCompressionIsAcceptedAndChangesNothing) {
  const std::vector<Bilevel> page = {bileveltest::TextPage(90, 40, 2)};
  Options o;
  o.compression = 9;
  const std::vector<uint8_t> arithmetic = jbig2test::WriteJbig2(page, o);
  o.compression = 4;
  EXPECT_EQ(jbig2test::WriteJbig2(page, o), arithmetic);
}

TEST_F(Jbig2Write, PrepareWriteChecksTypeCompressionAndEncoding) {
  struct Case {
    int type, compression, encoding, dither;  // -1: absent
    int32_t result;
  };
  const Case cases[] = {
      {1, -1, -1, -1, 0},     {1, 9, 0, 0, 0},  {1, 4, 2, 1, 0},
      {-1, 9, 0, 0, status::kTypeNotWritable}, {9, 9, 0, 0, status::kTypeNotWritable},
      {1, 1, 0, 0, status::kTypeNotWritable},  {1, 9, 1, 0, status::kTypeNotWritable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.compression) + " " +
                 std::to_string(c.encoding) + " " + std::to_string(c.dither));
    fbtest::Page page;
    const std::pair<uint32_t, int> values[] = {
        {param::kITYP, c.type}, {param::kCOMP, c.compression}, {param::kENC, c.encoding}, {param::kDITH, c.dither}};
    for (const auto& v : values) jbig2test::SetIfGiven(&page.values, v.first, v.second);
    FormatPageInfo* info = &page.info;
    FormatRequestList* requests = &page.requests;
    int32_t page_status = 0;
    EXPECT_EQ(kJbig2Registration.prepare_write(1, nullptr, &info, &requests, &page_status), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(page.info.colour_class, kClassBilevel);
    EXPECT_EQ(page.info.header.biBitCount, 1);
    EXPECT_EQ(page.info.header.biClrUsed, 2u);
    EXPECT_EQ(page.info.palette[0].red, 0);
    EXPECT_EQ(page.info.palette[1].red, 255);
    const std::vector<FormatRequest> r = page.Requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].op, kRequestPalette);
    EXPECT_EQ(r[0].param.integer, 0u);
    EXPECT_EQ(r[1].op, kRequestReduce);
    EXPECT_EQ(r[1].param.integer, c.dither > 0 ? 1u : 0u);
  }
  EXPECT_EQ(kJbig2Registration.prepare_write(0, nullptr, nullptr, nullptr, nullptr), status::kOutOfRange);
}

// A provider's failure ends the write with its status.
TEST_F(Jbig2Write, ProviderFailurePassesThrough) {
  fbtest::Page page;
  EXPECT_NE(ValueList_SetInteger(&page.values, param::kITYP, 1), 0);
  ASSERT_EQ(page.CreateFrame(20, 10, 1), 0);
  void* handle = nullptr;
  ASSERT_EQ(kJbig2Registration.create(0, &handle), 0);
  DSizedMemoryBlock out;
  FormatPageInfo* info = &page.info;
  int calls = 0;
  RowProviderFn provider = [](uint8_t*, void* context) -> int32_t {
    return ++*static_cast<int*>(context) == 4 ? static_cast<int32_t>(0x82020005u) : 0;
  };
  void* context = &calls;
  EXPECT_EQ(kJbig2Registration.write_pages(handle, &out, &info, &provider, &context, 1, nullptr),
            static_cast<int32_t>(0x82020005u));
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(kJbig2Registration.free(handle), 0);
}

}  // namespace

namespace {

// An allocation that fails while writing gives a failure (the page
// bitmap's: 0xC20303E8) or a whole file, never a damaged file reported as
// written, and leaks nothing.
TEST_F(Jbig2Write, AllocationFailures) {
  const std::vector<Bilevel> pages = {bileveltest::TextPage(40, 30, 2), bileveltest::NoisePage(9, 4, 3)};
  bool bitmap_failure = false;
  for (int encoding : {0, 2}) {
    Options o;
    o.encoding = encoding;
    // The symbol coder falls back to a generic region when its own memory
    // runs out, so a success does not yet mean every allocation was passed.
    for (long n = 1; n <= 120; ++n) {
      const long before = corelib_test::OutstandingAllocations();
      std::vector<std::unique_ptr<fbtest::Page>> owned;
      std::vector<fbtest::Page*> raw;
      for (const Bilevel& image : pages) {
        owned.push_back(std::make_unique<fbtest::Page>());
        EXPECT_NE(ValueList_SetInteger(&owned.back()->values, param::kITYP, 1), 0);
        jbig2test::SetIfGiven(&owned.back()->values, param::kENC, encoding);
        owned.back()->info.palette[1] = PaletteEntry{255, 255, 255, 0};
        bileveltest::ToPage(image, owned.back().get());
        raw.push_back(owned.back().get());
      }
      corelib_test::FailAllocationAt(n);
      const fbtest::WriteResult r = fbtest::Encode(kJbig2Registration, raw);
      corelib_test::FailAllocationAt(0);
      owned.clear();
      EXPECT_EQ(corelib_test::OutstandingAllocations(), before) << n;
      if (r.status == 0) {
        EXPECT_TRUE(jbig2test::OurDecode(r.bytes) == pages) << n;
        continue;
      }
      EXPECT_LT(r.status, 0) << n;
      if (r.status == status::kJbig2Raised) bitmap_failure = true;
    }
  }
  EXPECT_TRUE(bitmap_failure);
}

TEST_F(Jbig2Write, CreateWithoutMemory) {
  void* handle = reinterpret_cast<void*>(1);
  corelib_test::FailAllocationAt(1);
  EXPECT_EQ(kJbig2Registration.create(0, &handle), status::kOutOfMemory);
  corelib_test::FailAllocationAt(0);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
