// PNG writing: every image type with every filter, progressive and
// interlaced, checked by pngcheck and decoded by ImageMagick; the chunk
// layout; failures.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <map>
#include <string>

#include "module/status_codes.h"
#include "platform/corelib30/test_hooks.h"
#include "formats/png/png_context.h"
#include "tests/png/png_fixtures.h"

using namespace pngtest;
using fbtest::Page;
using fbtest::Rgba;

namespace {

// Bits per delivered pixel for each image type (GRAY: one grey byte, with alpha two).
int SourceBits(uint32_t itype, bool gray) {
  switch (itype) {
    case 1: case 2: return 1;
    case 3: case 5: case 9: case 10: case 12: return 8;
    case 13: case 15: return 16;
    case 16: case 18: return gray ? 8 : 24;
    default: return gray ? 16 : 32;
  }
}

int IndexBits(uint32_t itype) { return itype == 3 ? 2 : itype == 5 ? 4 : itype == 9 ? 8 : 0; }

// A page in the layout prepare write asks for, with gradients and noise so
// that every filter has something to predict.
void FillPage(Page& page, uint32_t itype, bool gray, int w, int h) {
  const int bits = SourceBits(itype, gray);
  ASSERT_EQ(page.CreateFrame(w, h, bits), 0);
  uint32_t seed = 12345u + itype;
  auto noise = [&seed] { seed = seed * 1103515245u + 12345u; return static_cast<uint8_t>(seed >> 24); };
  const int index_bits = IndexBits(itype);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = page.Row(y);
    const int bytes = (w * bits + 7) / 8;
    for (int i = 0; i < bytes; ++i) {
      uint8_t v = static_cast<uint8_t>(i * 7 + y * 13 + ((i + y) % 5 == 0 ? noise() : 0));
      if (index_bits != 0) v = static_cast<uint8_t>(v & ((1 << index_bits) - 1));
      row[i] = v;
    }
  }
}

void SetPalette(Page& page, uint32_t itype, bool gray) {
  if (IndexBits(itype) == 0 || gray) return;  // the ramps come from prepare write
  for (int i = 0; i < 256; ++i) {
    page.info.palette[i] = PaletteEntry{static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i),
                                        static_cast<uint8_t>(i * 11), 0};
  }
}

struct Written {
  fbtest::WriteResult result;
  std::string path;
  Rgba expected;
};

Written WritePage(uint32_t itype, int filt, bool interlaced, bool gray, int w = 61, int h = 19) {
  Written out;
  Page page;
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, itype));
  if (filt >= 0) { EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kFILT, static_cast<uint32_t>(filt))); }
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kINRL, interlaced ? 1 : 0));
  if (gray) { EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kGRAY, 1)); }
  FillPage(page, itype, gray, w, h);
  SetPalette(page, itype, gray);
  out.result = fbtest::Encode(kPngRegistration, {&page});
  out.expected = fbtest::PageToRgba(page);
  out.path = fbtest::TempDir() + "/out.png";
  fbtest::WriteFileBytes(out.path, out.result.bytes);
  return out;
}

::testing::AssertionResult PngcheckClean(const std::string& path) {
  std::string log;
  const int st = fbtest::RunCommand("pngcheck -v " + fbtest::ShellQuote(path) + " 2>&1", &log);
  std::string lower = log;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (st != 0 || lower.find("warning") != std::string::npos || lower.find("no errors detected") == std::string::npos) {
    return ::testing::AssertionFailure() << "pngcheck: " << log;
  }
  return ::testing::AssertionSuccess();
}

int32_t Prepare(Page& page) {
  FormatPageInfo* infos[] = {&page.info};
  FormatRequestList* reqs[] = {&page.requests};
  int32_t statuses[1] = {};
  uint64_t per_page[1] = {};
  return kPngRegistration.prepare_write(1, per_page, infos, reqs, statuses);
}

// Write pages alone, on a fresh context, with the given provider.
int32_t WriteOnly(Page& page, DSIO* stream, RowProviderFn provider, void* ctx, DCallback* cb) {
  void* h = nullptr;
  EXPECT_EQ(kPngRegistration.create(0, &h), 0);
  FormatPageInfo* infos[] = {&page.info};
  void* ctxs[] = {ctx};
  const int32_t st = kPngRegistration.write_pages(h, stream, infos, &provider, ctxs, 1, cb);
  EXPECT_EQ(kPngRegistration.free(h), 0);
  return st;
}

struct FrameRows {
  Page* page;
  int y;
};
int32_t ProvideFrameRow(uint8_t* row, void* ctx) {
  auto* s = static_cast<FrameRows*>(ctx);
  std::memcpy(row, s->page->Row(s->y++), static_cast<size_t>(s->page->frame->GetLineByteWidth()));
  return 0;
}

struct TypeCase {
  uint32_t itype;
  bool gray;
};
const TypeCase kTypes[] = {{1, false},  {2, false},  {3, false},  {5, false}, {9, false},
                           {9, true},   {10, false}, {12, false}, {13, false}, {15, false},
                           {16, false}, {16, true},  {18, false}, {21, false}, {21, true},
                           {23, false}};

class EveryType : public ::testing::TestWithParam<TypeCase> {};

// Each filter (and the adaptive choice), then Adam7: pngcheck finds nothing
// to say and ImageMagick decodes exactly the pixels we gave.
TEST_P(EveryType, ValidAndExact) {
  const TypeCase t = GetParam();
  for (int filt = 0; filt <= 6; ++filt) {
    const bool interlaced = filt == 6;
    const Written wr = WritePage(t.itype, interlaced ? 5 : filt, interlaced, t.gray);
    SCOPED_TRACE("FILT " + std::to_string(filt) + (interlaced ? " interlaced" : ""));
    ASSERT_EQ(wr.result.prepare_status, 0);
    EXPECT_EQ(wr.result.page_statuses[0], interlaced ? status::kPageReadsFrame : 0);
    ASSERT_EQ(wr.result.status, 0);
    EXPECT_TRUE(PngcheckClean(wr.path));
    EXPECT_TRUE(fbtest::SameRgba(wr.expected, fbtest::DecodeWithImageMagick(wr.path)));
  }
}

INSTANTIATE_TEST_SUITE_P(Types, EveryType, ::testing::ValuesIn(kTypes), [](const auto& p) {
  return "ITYP" + std::to_string(p.param.itype) + (p.param.gray ? "_gray" : "");
});

// Images smaller than the Adam7 tile leave passes empty: no pass row (not
// even a filter byte) is written for them and the file stays valid.
TEST(PngWrite, TinyInterlacedImages) {
  const std::pair<int, int> kSizes[] = {{1, 1}, {1, 6}, {2, 2}, {3, 9}, {5, 1}, {9, 3}};
  for (uint32_t itype : {1u, 5u, 12u, 23u}) {
    for (const auto& size : kSizes) {
      const Written wr = WritePage(itype, 5, true, false, size.first, size.second);
      SCOPED_TRACE("ITYP " + std::to_string(itype) + " " + std::to_string(size.first) + "x" +
                   std::to_string(size.second));
      ASSERT_EQ(wr.result.status, 0);
      EXPECT_TRUE(PngcheckClean(wr.path));
      EXPECT_TRUE(fbtest::SameRgba(wr.expected, fbtest::DecodeWithImageMagick(wr.path)));
    }
  }
}

// The file's layout for each type, and the filter bytes the options ask for.
TEST(PngWrite, HeaderAndFilterBytes) {
  const struct {
    uint32_t itype;
    bool gray;
    uint8_t depth, colour_type;
  } kLayouts[] = {{1, false, 1, 3},  {3, false, 2, 3},  {5, false, 4, 3},  {9, false, 8, 3},
                  {10, false, 8, 0}, {12, false, 16, 0}, {13, false, 8, 4}, {15, false, 16, 4},
                  {16, false, 8, 2}, {16, true, 8, 2},  {18, false, 16, 2}, {21, false, 8, 6},
                  {23, false, 16, 6}};
  for (const auto& l : kLayouts) {
    const Written wr = WritePage(l.itype, -1, false, l.gray, 9, 3);
    ASSERT_EQ(wr.result.status, 0);
    const auto chunks = ParseChunks(wr.result.bytes);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[0].data[8], l.depth) << l.itype;
    EXPECT_EQ(chunks[0].data[9], l.colour_type) << l.itype;
    EXPECT_EQ(chunks.back().type, "IEND");
  }
  // FILT 1 on RGB: every row Sub. Adaptive on a palette image: every row None;
  // on 16-bit grey any filter may win. An all-zero image: None throughout.
  auto filter_bytes = [](const Written& wr, size_t row_bytes) {
    const Bytes raw = Inflate(ImageData(wr.result.bytes));
    std::vector<int> f;
    for (size_t at = 0; at < raw.size(); at += row_bytes + 1) f.push_back(raw[at]);
    return f;
  };
  const Written sub = WritePage(16, 1, false, false, 61, 19);
  for (int f : filter_bytes(sub, 61 * 3)) EXPECT_EQ(f, 1);
  const Written palette = WritePage(9, 5, false, false, 61, 19);
  for (int f : filter_bytes(palette, 61)) EXPECT_EQ(f, 0);
  const Written grey16 = WritePage(12, 5, false, false, 61, 19);
  bool filtered = false;
  for (int f : filter_bytes(grey16, 122)) filtered |= f != 0;
  EXPECT_TRUE(filtered);

  Page zero;
  EXPECT_TRUE(ValueList_SetInteger(&zero.values, param::kITYP, 16));
  ASSERT_EQ(zero.CreateFrame(8, 4, 24), 0);
  const fbtest::WriteResult z = fbtest::Encode(kPngRegistration, {&zero});
  ASSERT_EQ(z.status, 0);
  const Bytes raw = Inflate(ImageData(z.bytes));
  ASSERT_EQ(raw.size(), 4u * 25);
  for (size_t at = 0; at < raw.size(); at += 25) EXPECT_EQ(raw[at], 0);
}

// Standard PNG filtering, written out here as the oracle of the adaptive choice.
uint8_t Predict(int f, int a, int b, int c) {
  switch (f) {
    case 1: return static_cast<uint8_t>(a);
    case 2: return static_cast<uint8_t>(b);
    case 3: return static_cast<uint8_t>((a + b) / 2);
    case 4: {
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
    }
    default: return 0;
  }
}

// The adaptive choice: each row takes the filter whose filtered bytes, read
// as signed, have the smallest sum of magnitudes; a tie keeps the earlier
// filter. Rows are recovered from the file and every candidate rescored.
TEST(PngWrite, AdaptiveFilterChoice) {
  // Rows shorter and longer than the scorer's and filters' vector blocks.
  const struct {
    uint32_t itype;
    size_t bpp;
    int w;
  } kCases[] = {{18, 6, 47}, {13, 2, 47}, {21, 4, 47}, {21, 4, 301}, {16, 3, 300}};
  for (const auto& k : kCases) {
    const int w = k.w, h = 23;
    const Written wr = WritePage(k.itype, 5, false, false, w, h);
    ASSERT_EQ(wr.result.status, 0);
    const Bytes data = Inflate(ImageData(wr.result.bytes));
    const size_t rb = static_cast<size_t>(w) * k.bpp;
    ASSERT_EQ(data.size(), (rb + 1) * h);
    Bytes prior(rb, 0), raw(rb);
    std::map<int, int> used;
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = &data[(rb + 1) * y];
      const int f = row[0];
      ASSERT_LE(f, 4);
      for (size_t i = 0; i < rb; ++i) {
        const int a = i >= k.bpp ? raw[i - k.bpp] : 0, c = i >= k.bpp ? prior[i - k.bpp] : 0;
        raw[i] = static_cast<uint8_t>(row[1 + i] + Predict(f, a, prior[i], c));
      }
      int best = 0;
      uint64_t best_score = UINT64_MAX;
      for (int cand = 0; cand <= 4; ++cand) {
        uint64_t score = 0;
        for (size_t i = 0; i < rb; ++i) {
          const int a = i >= k.bpp ? raw[i - k.bpp] : 0, c = i >= k.bpp ? prior[i - k.bpp] : 0;
          const uint8_t v = static_cast<uint8_t>(raw[i] - Predict(cand, a, prior[i], c));
          score += v < 128 ? v : 256 - v;
        }
        if (score < best_score) best_score = score, best = cand;
      }
      EXPECT_EQ(f, best) << "ITYP " << k.itype << " row " << y;
      ++used[f];
      prior = raw;
    }
    EXPECT_GE(used.size(), 2u) << "ITYP " << k.itype;  // the image exercises the choice
  }
}

// The row (1,0,0) (1,0,0) scores 2 unfiltered and 1 with Sub; counting
// Sub's type byte would tie them and keep None. A row of 2^25 bytes of 128
// scores 2^32, which a 32-bit sum would see as 0.
TEST(PngWrite, FilterScores) {
  Page page;
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 16));
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kFILT, 5));
  ASSERT_EQ(page.CreateFrame(2, 1, 24), 0);
  const uint8_t pixels[6] = {1, 0, 0, 1, 0, 0};
  std::memcpy(page.Row(0), pixels, 6);
  const fbtest::WriteResult r = fbtest::Encode(kPngRegistration, {&page});
  ASSERT_EQ(r.status, 0);
  const Bytes data = Inflate(ImageData(r.bytes));
  ASSERT_EQ(data.size(), 7u);
  EXPECT_EQ(data[0], 1) << "Sub";

  const Bytes wide(size_t{1} << 25, 128);
  uint64_t score = 0;
  EXPECT_TRUE(png::ScoreRow(wide.data(), wide.size(), UINT64_MAX, &score));
  EXPECT_EQ(score, uint64_t{1} << 32);
  EXPECT_FALSE(png::ScoreRow(wide.data(), wide.size(), 1000, &score)) << "cannot beat 1000";
}

TEST(PngWrite, Options) {
  // CLEV 1..10 give deflate levels 0..9, absent or out of range level 6; the
  // zlib header records the level class.
  // A negative CLEV (as the host stores it, a u32 above 2^31) counts as
  // absent too.
  const struct {
    bool given;
    uint32_t clev;
    uint8_t header;
  } kLevels[] = {{false, 0, 0x9C}, {true, 0, 0x9C},  {true, 1, 0x01},
                 {true, 10, 0xDA}, {true, 11, 0x9C}, {true, 0xFFFFFFFFu, 0x9C}};
  for (const auto& k : kLevels) {
    Page page;
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 10));
    if (k.given) { EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCLEV, k.clev)); }
    FillPage(page, 10, false, 40, 10);
    const fbtest::WriteResult r = fbtest::Encode(kPngRegistration, {&page});
    ASSERT_EQ(r.status, 0);
    const Bytes data = ImageData(r.bytes);
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data[0], 0x78) << k.clev;
    EXPECT_EQ(data[1], k.header) << k.clev;
  }
  // DPIX alone sets both axes: 300 DPI is 11811 pixels per metre.
  Page page;
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 10));
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kDPIX, 300));
  FillPage(page, 10, false, 4, 4);
  const fbtest::WriteResult r = fbtest::Encode(kPngRegistration, {&page});
  ASSERT_EQ(r.status, 0);
  bool found = false;
  for (const ParsedChunk& c : ParseChunks(r.bytes)) {
    if (c.type != "pHYs") continue;
    found = true;
    EXPECT_EQ(c.data, (Bytes{0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23, 1}));
  }
  EXPECT_TRUE(found);
  const fbtest::Decoded d = fbtest::Decode(kPngRegistration, r.bytes);
  EXPECT_EQ(d.pages[0]->Integer(param::kDPIY), 300u);
}

TEST(PngWrite, PaletteSizes) {
  // 20 colours on a 4-bit page: 16 entries; none given: the whole depth.
  for (const auto& k : {std::pair<uint32_t, size_t>{20, 16}, {0, 16}, {5, 5}}) {
    Page page;
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 5));
    FillPage(page, 5, false, 8, 2);
    SetPalette(page, 5, false);
    ASSERT_EQ(Prepare(page), 0);
    page.info.header.biClrUsed = k.first;  // what the host's reduction chose
    DSizedMemoryBlock out;
    FrameRows rows{&page, 0};
    ASSERT_EQ(WriteOnly(page, &out, ProvideFrameRow, &rows, nullptr), 0);
    int plte = 0;
    for (const ParsedChunk& c : ParseChunks(fbtest::StreamBytes(out))) {
      if (c.type != "PLTE") continue;
      ++plte;
      EXPECT_EQ(c.data.size(), 3 * k.second) << k.first;
    }
    EXPECT_EQ(plte, 1);
  }
}

// Compressed data of exactly 65536 bytes is two IDATs of 32768; one byte more
// adds a third IDAT of 1 byte. Stored (level 0) data grows byte by byte with
// the image, so a width can be found for each size.
TEST(PngWrite, ImageDataChunking) {
  std::map<size_t, std::vector<size_t>> by_total;
  for (int w = 65440; w <= 65540 && by_total.size() < 100; ++w) {
    Page page;
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 10));
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCLEV, 1));
    ASSERT_EQ(page.CreateFrame(w, 1, 8), 0);
    for (int x = 0; x < w; ++x) page.Row(0)[x] = static_cast<uint8_t>(x * 31 + (x >> 3));
    const fbtest::WriteResult r = fbtest::Encode(kPngRegistration, {&page});
    ASSERT_EQ(r.status, 0);
    std::vector<size_t> sizes;
    size_t total = 0;
    for (const ParsedChunk& c : ParseChunks(r.bytes)) {
      if (c.type == "IDAT") {
        sizes.push_back(c.data.size());
        total += c.data.size();
      }
    }
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 32768u) << w;
    EXPECT_NE(sizes.back(), 0u);
    by_total[total] = sizes;
  }
  ASSERT_TRUE(by_total.count(65536));
  ASSERT_TRUE(by_total.count(65537));
  EXPECT_EQ(by_total[65536], (std::vector<size_t>{32768, 32768}));
  EXPECT_EQ(by_total[65537], (std::vector<size_t>{32768, 32768, 1}));
}

TEST(PngWrite, Failures) {
  // Prepare write: no pages, an unwritable type, two pages.
  {
    uint64_t per_page[2] = {};
    int32_t statuses[2] = {};
    EXPECT_EQ(kPngRegistration.prepare_write(0, per_page, nullptr, nullptr, statuses), status::kOutOfRange);
    Page a, b;
    EXPECT_TRUE(ValueList_SetInteger(&a.values, param::kITYP, 11));
    FormatPageInfo* infos[] = {&a.info, &b.info};
    FormatRequestList* reqs[] = {&a.requests, &b.requests};
    EXPECT_EQ(kPngRegistration.prepare_write(1, per_page, infos, reqs, statuses), status::kTypeNotWritable);
    EXPECT_TRUE(ValueList_SetInteger(&a.values, param::kITYP, 16));
    EXPECT_EQ(kPngRegistration.prepare_write(2, per_page, infos, reqs, statuses), 0);
    EXPECT_EQ(statuses[1], status::kPageNotWritten);
    EXPECT_EQ(a.info.colour_class, 5u);
    EXPECT_EQ(a.info.header.biBitCount, 24);
    const auto requests = a.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].op, kRequestSwapRedBlue);
    EXPECT_EQ(requests[1].op, kRequestReduce);
    EXPECT_EQ(requests[2].op, kRequestTransparentEntry);
  }
  // Write pages: missing ITYP, an empty page, a row provider's failure, a
  // short write, a cancel; none leaves an IEND or a leak.
  auto write = WriteOnly;
  RowProviderFn zeros = [](uint8_t*, void*) -> int32_t { return 0; };
  RowProviderFn failing = [](uint8_t*, void* ctx) -> int32_t {
    return --*static_cast<int*>(ctx) < 0 ? static_cast<int32_t>(0x82020002u) : 0;
  };
  const long before = corelib_test::OutstandingAllocations();
  {
    Page empty;
    DSizedMemoryBlock out;
    EXPECT_EQ(write(empty, &out, zeros, nullptr, nullptr), status::kMissingParameter);
    EXPECT_TRUE(ValueList_SetInteger(&empty.values, param::kITYP, 10));
    empty.info.header.biBitCount = 8;
    EXPECT_EQ(write(empty, &out, zeros, nullptr, nullptr), status::kOutOfRange);  // 0 x 0
    // Rows of another bit count than prepare write asked for.
    empty.info.header.biWidth = empty.info.header.biHeight = 4;
    empty.info.header.biBitCount = 24;
    EXPECT_EQ(write(empty, &out, zeros, nullptr, nullptr), status::kRecordMismatch);
    EXPECT_EQ(out.GetDataSize(), 0);
  }
  {
    Page page;
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 10));
    FillPage(page, 10, false, 100, 50);
    int rows_left = 10;
    DSizedMemoryBlock out;
    EXPECT_EQ(write(page, &out, failing, &rows_left, nullptr), static_cast<int32_t>(0x82020002u));
    const auto chunks = ParseChunks(fbtest::StreamBytes(out));
    ASSERT_FALSE(chunks.empty());
    EXPECT_NE(chunks.back().type, "IEND");

    corelib_test::FailingStream short_stream(-1, 60);
    EXPECT_LT(write(page, &short_stream, zeros, nullptr, nullptr), 0);

    corelib_test::CancellingCallback cancel(20);
    DSizedMemoryBlock out2;
    EXPECT_EQ(write(page, &out2, zeros, nullptr, &cancel), status::kCancelled);
    EXPECT_EQ(cancel.finishes, 1);
    const auto c2 = ParseChunks(fbtest::StreamBytes(out2));
    EXPECT_TRUE(c2.empty() || c2.back().type != "IEND");
  }
  EXPECT_EQ(corelib_test::OutstandingAllocations(), before);
}

// A stream whose n-th write alone fails: however the file is cut into
// writes, one lost write is never a success.
class OneWriteFails : public DSizedMemoryBlock {
 public:
  explicit OneWriteFails(int n) : fail_at_(n) {}
  IoResult Write(const void* buffer, uint32_t count) override {
    if (++writes_ == fail_at_) return MakeIoResult(static_cast<int32_t>(0x82020002u), 0);
    return DSizedMemoryBlock::Write(buffer, count);
  }
  int writes() const { return writes_; }

 private:
  int fail_at_, writes_ = 0;
};

TEST(PngWrite, EverySingleFailedWriteIsReported) {
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
    Page page;
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 9));
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kINRL, interlaced ? 1 : 0));
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kDPIX, 300));
    EXPECT_TRUE(ValueList_SetText(&page.values, param::TX(0), "title", -1));
    ASSERT_EQ(Prepare(page), 0);
    // Noise, so that the image data fills several 32 KiB IDAT chunks.
    FillPage(page, 9, false, 300, 400);
    uint32_t seed = 7;
    for (int y = 0; y < 400; ++y)
      for (int x = 0; x < 300; ++x) page.Row(y)[x] = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    SetPalette(page, 9, false);
    int total = 0;
    for (int n = 1;; ++n) {
      OneWriteFails stream(n);
      FrameRows rows{&page, 0};
      const int32_t st = WriteOnly(page, &stream, ProvideFrameRow, &rows, nullptr);
      if (n > stream.writes()) {
        EXPECT_EQ(st, 0) << "no write failed";
        total = stream.writes();
        break;
      }
      EXPECT_LT(st, 0) << "write " << n << " failed";
    }
    EXPECT_GT(total, 30) << "several IDAT chunks and every header chunk were written";
  }
}

TEST(PngWrite, OutOfMemoryAtEveryAllocation) {
  const long before = corelib_test::OutstandingAllocations();
  for (long n = 1; n < 30; ++n) {
    {
      Page page;
      EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 21));
      EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kINRL, 1));
      EXPECT_TRUE(ValueList_SetText(&page.values, param::TX(0), "title", -1));
      FillPage(page, 21, false, 13, 7);
      corelib_test::FailAllocationAt(n);
      const fbtest::WriteResult r = fbtest::Encode(kPngRegistration, {&page});
      corelib_test::FailAllocationAt(0);
      if (r.status >= 0) {
        const std::string path = fbtest::TempDir() + "/oom.png";
        fbtest::WriteFileBytes(path, r.bytes);
        EXPECT_TRUE(PngcheckClean(path));
      }
    }
    EXPECT_EQ(corelib_test::OutstandingAllocations(), before) << n;
  }
}

}  // namespace
