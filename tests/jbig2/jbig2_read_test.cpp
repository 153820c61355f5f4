// JBIG2 reading: the corpus and our own files against jbig2dec, page
// counts and descriptions from the segment headers, and files made to fail
// in one page or to leave a page's height open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "formats/common/byte_reader.h"
#include "formats/jbig/jbig_format.h"
#include "module/status_codes.h"
#include "tests/support/corpus.h"
#include "tests/jbig2/jbig2_fixture.h"

namespace {

// Builds without jbig2dec decode no JBIG2 page: the tests that decode with
// our reader skip there.
class Jbig2Read : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DJbig2Codec::DecoderAvailable()) GTEST_SKIP() << "built without jbig2dec";
  }
};

using jbig2test::Bilevel;
using jbig2test::Options;


// Every page of every sample with the file header equals jbig2dec's; the
// bare embedded streams are refused by the probe and by open.
TEST_F(Jbig2Read, CorpusPagesEqualThePeers) {
  FB_REQUIRE_CORPUS();
  const std::vector<std::string> files = fbtest::CorpusFiles("jbig2", ".jb2");
  ASSERT_FALSE(files.empty());
  int compared = 0;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = fbtest::ReadFileBytes(fbtest::CorpusPath("jbig2/" + name));
    const bool has_header = bytes.size() >= 8 && std::memcmp(bytes.data(), jbig2::kFileId, 8) == 0;
    const fbtest::Decoded d = fbtest::Decode(kJbig2Registration, bytes);
    if (!has_header) {
      EXPECT_EQ(d.probe, jbig::kProbeNot);
      EXPECT_EQ(d.status, status::kInvalidContent);
      continue;
    }
    EXPECT_EQ(d.probe, jbig::kProbeCertain);
    ASSERT_EQ(d.status, 0) << std::hex << d.status;
    const std::vector<Bilevel> peer = jbig2test::PeerDecode(bytes);
    ASSERT_EQ(d.pages.size(), peer.size());
    for (size_t i = 0; i < peer.size(); ++i) {
      EXPECT_TRUE(bileveltest::FromPage(*d.pages[i]) == peer[i]) << "page " << i;
      ++compared;
    }
  }
  EXPECT_GT(compared, 10);
}

TEST_F(Jbig2Read, ProbeLooksAtTheFileHeaderOnly) {
  std::vector<uint8_t> file = jbig2test::WriteJbig2({bileveltest::TextPage(30, 20, 1)}, Options());
  ASSERT_GT(file.size(), 9u);
  for (int flags : {0x00, 0x01, 0x03, 0xFF}) {
    file[8] = static_cast<uint8_t>(flags);
    auto stream = fbtest::MemoryStream(file);
    EXPECT_EQ(kJbig2Registration.probe(stream.get()), jbig::kProbeCertain) << flags;
  }
  const std::vector<uint8_t> eight(file.begin(), file.begin() + 8);
  auto stream = fbtest::MemoryStream(eight);
  EXPECT_EQ(kJbig2Registration.probe(stream.get()), jbig::kProbeNot);
  std::vector<uint8_t> other = file;
  other[3] = '3';
  stream = fbtest::MemoryStream(other);
  EXPECT_EQ(kJbig2Registration.probe(stream.get()), jbig::kProbeNot);
}

TEST(Jbig2Build, OpensOnlyWithTheDecoder) {
  // A file header of no pages: any build reads it as far as its header.
  const std::vector<uint8_t> file = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 1, 0, 0, 0, 0};
  void* handle = nullptr;
  ASSERT_EQ(kJbig2Registration.create(0, &handle), 0);
  auto stream = fbtest::MemoryStream(file);
  EXPECT_EQ(kJbig2Registration.probe(stream.get()), jbig::kProbeCertain);
  uint32_t pages = 7;
  EXPECT_EQ(kJbig2Registration.open(handle, stream.get(), &pages),
            DJbig2Codec::DecoderAvailable() ? status::kOk : status::kCodecUnsupported);
  EXPECT_EQ(pages, 0u);
  EXPECT_EQ(kJbig2Registration.free(handle), 0);
}

struct Opened {
  void* handle = nullptr;
  std::unique_ptr<DSizedMemoryBlock> stream;
  uint32_t pages = 0;
  int32_t status = 0;
  explicit Opened(const std::vector<uint8_t>& bytes) : stream(fbtest::MemoryStream(bytes)) {
    EXPECT_EQ(kJbig2Registration.create(0, &handle), 0);
    status = kJbig2Registration.open(handle, stream.get(), &pages);
  }
  ~Opened() { EXPECT_EQ(kJbig2Registration.free(handle), 0); }
};

TEST_F(Jbig2Read, PagesCountedAndDescribed) {
  const std::vector<Bilevel> pages = {bileveltest::TextPage(30, 20, 1), bileveltest::NoisePage(13, 5, 2),
                                      bileveltest::TextPage(70, 31, 3)};
  for (int organisation : {0, 1}) {
    Options o;
    o.organisation = organisation;
    Opened f(jbig2test::WriteJbig2(pages, o));
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.pages, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      fbtest::Page page;
      ASSERT_EQ(kJbig2Registration.page_info(f.handle, i, f.stream.get(), &page.info), 0);
      EXPECT_EQ(page.info.header.biWidth, pages[i].width);
      EXPECT_EQ(page.info.header.biHeight, pages[i].height);
      EXPECT_EQ(page.info.colour_class, kClassBilevel);
      EXPECT_EQ(page.Integer(param::kFMT), FourCC("JBG2"));
      EXPECT_EQ(page.Integer(param::kDPIX), 0u);
    }
    fbtest::Page page;
    EXPECT_EQ(kJbig2Registration.page_info(f.handle, 3, f.stream.get(), &page.info), status::kOutOfRange);
    // A host that gives fewer records than pages gets those decoded, and no
    // record is read past the array.
    fbtest::Page first;
    ASSERT_EQ(kJbig2Registration.page_info(f.handle, 0, f.stream.get(), &first.info), 0);
    ASSERT_EQ(first.CreateFrame(pages[0].width, pages[0].height, 1), 0);
    std::vector<FormatPageInfo*> one = {&first.info};
    EXPECT_EQ(kJbig2Registration.read_all_pages(f.handle, 1, f.stream.get(), one.data(), nullptr, nullptr), 0);
    EXPECT_TRUE(bileveltest::FromPage(first) == pages[0]);
    // Opening again frees the first decoder (the sanitizer pass sees a leak
    // otherwise) and finds the same pages.
    uint32_t again = 0;
    ASSERT_EQ(f.stream->Seek(kSeekBegin, 0), 0);
    EXPECT_EQ(kJbig2Registration.open(f.handle, f.stream.get(), &again), 0);
    EXPECT_EQ(again, 3u);
  }
}

// The page information segment of page `page` in a sequential file that
// our encoder wrote: every segment of ours has an 11-byte header.
size_t PageInfoData(const std::vector<uint8_t>& file, int page) {
  size_t pos = 13;
  for (int seen = 0; pos + 11 <= file.size();) {
    const uint32_t length = fbio::LoadBe32(&file[pos + 7]);
    if ((file[pos + 4] & 0x3F) == 48 && seen++ == page) return pos + 11;
    pos += 11 + length;
  }
  ADD_FAILURE() << "no page " << page;
  return 0;
}

// A page too large to decode fails alone: the others are read, and the
// call succeeds.
TEST_F(Jbig2Read, OneFailingPageLeavesTheOthers) {
  const std::vector<Bilevel> pages = {bileveltest::TextPage(30, 20, 1), bileveltest::NoisePage(13, 5, 2),
                                      bileveltest::TextPage(40, 11, 3)};
  Options o;
  o.organisation = 0;
  std::vector<uint8_t> file = jbig2test::WriteJbig2(pages, o);
  const size_t info = PageInfoData(file, 1);
  fbio::StoreBe32(&file[info], 0x40000000u);
  fbio::StoreBe32(&file[info + 4], 0x40000000u);
  Opened f(file);
  ASSERT_EQ(f.status, 0);
  ASSERT_EQ(f.pages, 3u);
  fbtest::Page records[3];
  FormatPageInfo* infos[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(kJbig2Registration.page_info(f.handle, i, f.stream.get(), &records[i].info), 0);
    // The host could not make a frame of page 1's size; it gets a small one.
    ASSERT_EQ(records[i].CreateFrame(i == 1 ? 8 : pages[i].width, i == 1 ? 2 : pages[i].height, 1), 0);
    if (i == 1) std::memset(records[1].Row(0), 0x5A, 4);
    infos[i] = &records[i].info;
  }
  EXPECT_EQ(kJbig2Registration.read_all_pages(f.handle, 3, f.stream.get(), infos, nullptr, nullptr), 0);
  for (int i : {0, 2}) {
    EXPECT_TRUE(bileveltest::FromPage(records[i]) == pages[i]) << i;
    EXPECT_TRUE(records[i].LocksBalanced());
  }
  EXPECT_EQ(records[1].Row(0)[0], 0x5A);
  // A frame smaller than the page takes the part that fits; no frame, no page.
  records[0].frame.reset();
  records[0].info.frame = nullptr;
  records[2].info.header.biHeight = 4;
  EXPECT_EQ(kJbig2Registration.read_all_pages(f.handle, 3, f.stream.get(), infos, nullptr, nullptr), 0);
  Bilevel top = pages[2];
  top.height = 4;
  top.black.resize(static_cast<size_t>(top.width) * 4);
  records[2].info.header.biHeight = 11;
  Bilevel got = bileveltest::FromPage(records[2]);
  got.height = 4;
  got.black.resize(top.black.size());
  EXPECT_TRUE(got == top);
  // A file whose only page fails: "damaged".
  std::vector<uint8_t> lone = jbig2test::WriteJbig2({pages[0]}, o);
  const size_t lone_info = PageInfoData(lone, 0);
  fbio::StoreBe32(&lone[lone_info], 0x40000000u);
  fbio::StoreBe32(&lone[lone_info + 4], 0x40000000u);
  Opened g(lone);
  ASSERT_EQ(g.pages, 1u);
  EXPECT_EQ(kJbig2Registration.read_all_pages(g.handle, 1, g.stream.get(), &infos[1], nullptr, nullptr),
            status::kDamaged);
}

// Symbol dictionaries shared by the pages (page association 0) are decoded
// once for the file and serve every page; each page still reads exactly.
// Our writer gives each page its own dictionary: here they are all made
// global, every page's text region still referring to its own.
TEST_F(Jbig2Read, GlobalDictionariesServeEveryPage) {
  const std::vector<Bilevel> pages = {bileveltest::TextPage(240, 60, 1), bileveltest::TextPage(200, 48, 2),
                                      bileveltest::TextPage(260, 70, 3)};
  Options o;
  o.organisation = 0;
  o.encoding = 2;
  std::vector<uint8_t> file = jbig2test::WriteJbig2(pages, o);
  int made_global = 0;
  // Sequential segments of ours: number, flags, referred-to count in the
  // top 3 bits (one byte each), a one-byte page association, the length.
  for (size_t pos = 13; pos + 11 <= file.size();) {
    const size_t referred = file[pos + 5] >> 5;
    const size_t page_at = pos + 6 + referred;
    if ((file[pos + 4] & 0x3F) == 0) {
      file[page_at] = 0;
      ++made_global;
    }
    pos = page_at + 5 + fbio::LoadBe32(&file[page_at + 1]);
  }
  ASSERT_EQ(made_global, 3);
  EXPECT_TRUE(jbig2test::OurDecode(file) == pages);
  EXPECT_TRUE(jbig2test::PeerDecode(file) == pages);
}

// A striped page of unknown height ends with its end-of-stripe segment:
// page info reports that height and the page decodes in full.
TEST_F(Jbig2Read, OpenHeightFromTheEndOfStripe) {
  const Bilevel image = bileveltest::TextPage(50, 27, 4);
  Options o;
  o.organisation = 0;
  std::vector<uint8_t> file = jbig2test::WriteJbig2({image}, o);
  const size_t info = PageInfoData(file, 0);
  fbio::StoreBe32(&file[info + 4], 0xFFFFFFFFu);
  fbio::StoreBe16(&file[info + 17], 0x8000u | 32u);  // striped, at most 32 rows a stripe
  // After the region, before the end of page: end of stripe at row 26.
  const size_t region = info + 19;
  const size_t end_of_page = region + 11 + fbio::LoadBe32(&file[region + 7]);
  const std::vector<uint8_t> stripe = {0, 0, 0, 9, 50, 0, 1, 0, 0, 0, 4, 0, 0, 0, 26};
  file.insert(file.begin() + static_cast<long>(end_of_page), stripe.begin(), stripe.end());
  const fbtest::Decoded d = fbtest::Decode(kJbig2Registration, file);
  ASSERT_EQ(d.status, 0) << std::hex << d.status;
  ASSERT_EQ(d.pages.size(), 1u);
  EXPECT_EQ(d.pages[0]->info.header.biHeight, 27);
  EXPECT_TRUE(bileveltest::FromPage(*d.pages[0]) == image);
  // jbig2dec keeps the page at whole stripes: rows past the last stripe's
  // end are white there.
  const std::vector<Bilevel> peer = jbig2test::PeerDecode(file);
  ASSERT_EQ(peer.size(), 1u);
  ASSERT_GE(peer[0].height, image.height);
  Bilevel top = peer[0];
  top.height = image.height;
  top.black.resize(image.black.size());
  EXPECT_TRUE(top == image);
  EXPECT_TRUE(std::all_of(peer[0].black.begin() + static_cast<long>(image.black.size()),
                          peer[0].black.end(), [](uint8_t b) { return b == 0; }));
}

// Files cut anywhere open and read without harm; what they still hold is
// what they report.
TEST_F(Jbig2Read, TruncatedFilesAreSafe) {
  const std::vector<Bilevel> pages = {bileveltest::TextPage(60, 30, 6), bileveltest::NoisePage(20, 9, 7)};
  for (int organisation : {0, 1}) {
    Options o;
    o.organisation = organisation;
    o.encoding = 2;
    const std::vector<uint8_t> file = jbig2test::WriteJbig2(pages, o);
    for (size_t cut = 9; cut < file.size(); cut += 7) {
      const std::vector<uint8_t> part(file.begin(), file.begin() + static_cast<long>(cut));
      const fbtest::Decoded d = fbtest::Decode(kJbig2Registration, part);
      EXPECT_LE(d.page_count, 2u) << cut;
      for (const auto& p : d.pages) EXPECT_TRUE(p->LocksBalanced());
    }
  }
}

// The type of each segment of a sequential file of ours and where it ends.
struct SegmentEnd {
  uint32_t type;
  size_t end;
};
std::vector<SegmentEnd> SegmentEnds(const std::vector<uint8_t>& file) {
  std::vector<SegmentEnd> ends;
  for (size_t pos = 13; pos + 11 <= file.size();) {
    const uint32_t type = file[pos + 4] & 0x3Fu;
    const size_t page_at = pos + 6 + (file[pos + 5] >> 5);
    pos = page_at + 5 + fbio::LoadBe32(&file[page_at + 1]);
    ends.push_back({type, pos});
  }
  return ends;
}

// A file that stops between whole segments before its last page ends (no
// end-of-page segment after the page information), or with fewer pages
// than its header counts, is truncated: the pages it has are read, as
// jbig2dec reads them, with the warning. Ending anywhere after the last
// end of page is whole, as is a file ending with its end-of-file segment
// whatever its header says. A page count of 0 is what some writers store
// for "not known" (most samples of the corpus): nothing is promised then.
TEST_F(Jbig2Read, CutBetweenSegmentsIsTruncated) {
  const std::vector<Bilevel> pages = {bileveltest::TextPage(40, 20, 8), bileveltest::NoisePage(24, 9, 9)};
  Options o;
  o.organisation = 0;
  const std::vector<uint8_t> file = jbig2test::WriteJbig2(pages, o);
  const std::vector<SegmentEnd> ends = SegmentEnds(file);
  // Page information, region, end of page for each page, then end of file.
  ASSERT_EQ(ends.size(), 7u);
  ASSERT_EQ(ends[2].type, 49u);
  ASSERT_EQ(ends[6].type, 51u);
  struct Case {
    const char* what;
    size_t segments;  // kept whole
    uint8_t page_count;  // the header's
    int32_t status;
    uint32_t pages;
  };
  const Case cases[] = {
      {"the first page's information alone", 1, 2, status::kWarnTruncated, 1},
      {"the first page without its end", 2, 2, status::kWarnTruncated, 1},
      {"one page of the two counted", 3, 2, status::kWarnTruncated, 1},
      {"one page, no count", 3, 0, 0, 1},
      {"the second page without its end", 5, 2, status::kWarnTruncated, 2},
      {"every page ended, no end of file", 6, 2, 0, 2},
      {"whole", 7, 2, 0, 2},
      {"whole, more pages counted than held", 7, 3, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> part(file.begin(), file.begin() + static_cast<long>(ends[c.segments - 1].end));
    part[12] = c.page_count;
    const fbtest::Decoded d = fbtest::Decode(kJbig2Registration, part);
    EXPECT_EQ(d.status, c.status) << std::hex << d.status;
    ASSERT_EQ(d.pages.size(), c.pages);
    const std::vector<Bilevel> peer = jbig2test::PeerDecode(part);
    ASSERT_EQ(peer.size(), c.pages);
    for (size_t i = 0; i < peer.size(); ++i) {
      EXPECT_TRUE(bileveltest::FromPage(*d.pages[i]) == peer[i]) << "page " << i;
      EXPECT_TRUE(d.pages[i]->LocksBalanced());
    }
  }
}

}  // namespace
