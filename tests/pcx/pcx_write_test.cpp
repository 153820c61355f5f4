// PCX writing: our files read back by the peers, the run-length rules, the
// header, cropping, and the refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/corelib30/test_hooks.h"
#include "tests/pcx/pcx_fixture.h"

using fbtest::Rgba;

namespace {

bool Clean(int32_t status) { return status >= 0 && (static_cast<uint32_t>(status) >> 24) != 0x42; }

const uint32_t kPcx = FourCC("PCX ");

// Every image type, 1501 pixels wide (an odd byte count per line, rows of
// more than 1024 encoded bytes), read back by netpbm, ImageMagick (Pillow
// for 1 bit, which ImageMagick reads with black and white swapped) and us.
TEST(PcxWrite, EveryTypeReadBackByPeers) {
  const std::string dir = fbtest::TempDir();
  for (uint32_t type : {1u, 5u, 9u, 16u}) {
    SCOPED_TRACE(testing::Message() << "ITYP " << type);
    auto w = pcxtest::MakeWritePage(type, 1501, 9, kPcx);
    const fbtest::WriteResult r = fbtest::Encode(kPcxRegistration, {&w->page});
    ASSERT_EQ(r.prepare_status, 0);
    ASSERT_EQ(r.status, 0);
    const std::string path = dir + "/ours" + std::to_string(type) + ".pcx";
    fbtest::WriteFileBytes(path, r.bytes);

    const pcxtest::OurDecode ours = pcxtest::DecodeOurs(kPcxRegistration, r.bytes);
    ASSERT_TRUE(Clean(ours.decoded.status)) << std::hex << ours.decoded.status;
    EXPECT_EQ(ours.decoded.pages[0]->Integer(param::kITYP), type);
    EXPECT_TRUE(fbtest::SameRgba(w->expected, ours.pages[0])) << "our reader";
    EXPECT_TRUE(fbtest::SameRgba(w->expected, pcxtest::Pcxtoppm(path))) << "pcxtoppm";
    if (type == 1) {
      EXPECT_TRUE(fbtest::SameRgba(w->expected, fbtest::DecodeWithPillow(path))) << "Pillow";
    } else {
      EXPECT_TRUE(fbtest::SameRgba(w->expected, fbtest::DecodeWithImageMagick(path)))
          << "ImageMagick";
    }
  }
}

TEST(PcxWrite, PrepareWriteAsksForTheLayout) {
  struct Case {
    uint32_t type;
    uint32_t colour_class, bits, palette;
    std::vector<FormatRequest> requests;
  } cases[] = {
      {1, kClassBilevel, 1, 2, {{kRequestReduce, 0, {0}}, {kRequestPalette, 0, {0}}}},
      {5, kClassIndexed, 8, 16, {{kRequestReduce, 0, {1}}, {kRequestPalette, 0, {1}}}},
      {9, kClassIndexed, 8, 256, {{kRequestReduce, 0, {1}}, {kRequestPalette, 0, {1}}}},
      {16, kClassTrueColour, 24, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    fbtest::Page page;
    EXPECT_EQ(ValueList_SetInteger(&page.values, param::kITYP, c.type), 1);
    // Dithering stays off for 1 bit, on for the others.
    EXPECT_EQ(ValueList_SetInteger(&page.values, param::kDITH, c.type == 1 ? 0 : 1), 1);
    FormatPageInfo* info = &page.info;
    FormatRequestList* list = &page.requests;
    int32_t statuses[2] = {5, 5};
    EXPECT_EQ(kPcxRegistration.prepare_write(2, nullptr, &info, &list, statuses), 0);
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], status::kPageNotWritten);
    EXPECT_EQ(page.info.colour_class, c.colour_class);
    EXPECT_EQ(page.info.header.biBitCount, c.bits);
    EXPECT_EQ(page.info.header.biClrUsed, c.palette);
    const std::vector<FormatRequest> got = page.Requests();
    ASSERT_EQ(got.size(), c.requests.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].op, c.requests[i].op);
      EXPECT_EQ(got[i].param.integer, c.requests[i].param.integer);
    }
    if (c.type == 1) {
      EXPECT_EQ(page.info.palette[1].green, 255);
    }
  }
  // Without ITYP, or with one PCX does not write.
  fbtest::Page none, other;
  EXPECT_EQ(ValueList_SetInteger(&other.values, param::kITYP, 3), 1);
  for (fbtest::Page* p : {&none, &other}) {
    FormatPageInfo* info = &p->info;
    FormatRequestList* list = &p->requests;
    int32_t st = 0;
    EXPECT_EQ(kPcxRegistration.prepare_write(1, nullptr, &info, &list, &st), status::kMissingParameter);
  }
  FormatPageInfo* info = &other.info;
  EXPECT_EQ(kPcxRegistration.prepare_write(0, nullptr, &info, nullptr, nullptr), status::kOutOfRange);
}

// The data between the header and the trailing palette of an 8-bit page
// written from rows.
std::vector<uint8_t> EncodedData(const std::vector<std::vector<uint8_t>>& rows, uint32_t type = 9) {
  fbtest::Page page;
  const int bits = type == 16 ? 24 : 8;
  const int width = static_cast<int>(rows[0].size()) / (bits / 8);
  EXPECT_EQ(page.CreateFrame(width, static_cast<int>(rows.size()), bits), 0);
  for (size_t y = 0; y < rows.size(); ++y) std::memcpy(page.Row(static_cast<int>(y)), rows[y].data(), rows[y].size());
  EXPECT_EQ(ValueList_SetInteger(&page.values, param::kITYP, type), 1);
  const fbtest::WriteResult r = fbtest::Encode(kPcxRegistration, {&page});
  EXPECT_EQ(r.status, 0);
  const size_t tail = type == 9 ? 769 : 0;
  if (r.bytes.size() < 128 + tail) return {};
  return std::vector<uint8_t>(r.bytes.begin() + 128, r.bytes.end() - static_cast<ptrdiff_t>(tail));
}

TEST(PcxWrite, RunLengthCoding) {
  std::vector<uint8_t> runs;
  for (int i = 0; i < 10; ++i) runs.insert(runs.end(), {0xFF, 0xC1});
  runs.insert(runs.end(), {0xCA, 0xC1});
  EXPECT_EQ(EncodedData({std::vector<uint8_t>(640, 0xC1)}), runs) << "640 x 0xC1";
  EXPECT_EQ(EncodedData({{0xC5}}), (std::vector<uint8_t>{0xC1, 0xC5})) << "a lone 0xC5";
  EXPECT_EQ(EncodedData({{0x3F}}), (std::vector<uint8_t>{0x3F})) << "a lone 0x3F";
  EXPECT_EQ(EncodedData({{1, 2, 2, 3}}), (std::vector<uint8_t>{1, 0xC2, 2, 3})) << "literals";
  // A run goes on from one plane into the next, and ends with the row.
  const std::vector<uint8_t> gray = {5, 5, 5, 5, 5, 5};
  EXPECT_EQ(EncodedData({gray, gray}, 16), (std::vector<uint8_t>{0xC6, 5, 0xC6, 5})) << "24-bit";
}

TEST(PcxWrite, Header) {
  auto w = pcxtest::MakeWritePage(5, 3, 2, kPcx);
  const fbtest::WriteResult r = fbtest::Encode(kPcxRegistration, {&w->page});
  ASSERT_EQ(r.status, 0);
  const std::vector<uint8_t>& b = r.bytes;
  ASSERT_GT(b.size(), 128u);
  // manufacturer, version 5, run-length, 1 bit per plane, xmin/ymin 0,
  // xmax 2, ymax 1, 150 x 300 dpi.
  EXPECT_EQ((std::vector<uint8_t>(b.begin(), b.begin() + 16)),
            (std::vector<uint8_t>{10, 5, 1, 1, 0, 0, 0, 0, 2, 0, 1, 0, 150, 0, 0x2C, 1}));
  EXPECT_EQ(b[65], 4);                  // planes
  EXPECT_EQ(b[66] | b[67] << 8, 1);     // bytes per line, not rounded up to even
  EXPECT_EQ(b[16], w->page.info.palette[0].red);
  EXPECT_EQ(b[16 + 3 * 15 + 2], w->page.info.palette[15].blue);
  for (size_t i = 68; i < 128; ++i) EXPECT_EQ(b[i], 0) << i;
}

// xmax is 16 bits: wider pages are cropped, and say so.
TEST(PcxWrite, WidePagesAreCropped) {
  struct Case {
    uint32_t type;
    uint32_t xmax;
  } cases[] = {{16, 21844}, {9, 65534}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto w = pcxtest::MakeWritePage(c.type, 70000, 2, kPcx);
    const fbtest::WriteResult r = fbtest::Encode(kPcxRegistration, {&w->page});
    EXPECT_EQ(r.status, status::kWarnCropped);
    ASSERT_GT(r.bytes.size(), 128u);
    EXPECT_EQ(r.bytes[8] | r.bytes[9] << 8, static_cast<int>(c.xmax));
    const pcxtest::OurDecode ours = pcxtest::DecodeOurs(kPcxRegistration, r.bytes);
    ASSERT_EQ(ours.pages.size(), 1u);
    ASSERT_EQ(ours.pages[0].width, static_cast<int>(c.xmax + 1));
    Rgba want = w->expected;  // its first xmax + 1 columns
    Rgba cropped = ours.pages[0];
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x <= static_cast<int>(c.xmax); x += 997)
        EXPECT_EQ(std::memcmp(want.At(x, y), cropped.At(x, y), 3), 0) << x << "," << y;
  }
}

TEST(PcxWrite, Refusals) {
  // A record whose colour class or bits disagree with ITYP would not fit
  // the row buffer; an empty page has nothing to store.
  struct Case {
    const char* what;
    uint32_t type;
    int width, height, bits;
    uint32_t colour_class;
    int32_t status;
  } cases[] = {
      {"24-bit type on an 8-bit record", 16, 4, 2, 8, kClassIndexed, status::kMissingParameter},
      {"bilevel type on a 24-bit record", 1, 4, 2, 24, kClassTrueColour, status::kMissingParameter},
      {"width 0", 9, 0, 2, 8, kClassIndexed, status::kOutOfRange},
      {"height 0", 9, 4, 0, 8, kClassIndexed, status::kOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fbtest::Page page;
    ASSERT_EQ(page.CreateFrame(c.width, c.height, c.bits), 0);
    EXPECT_EQ(ValueList_SetInteger(&page.values, param::kITYP, c.type), 1);
    page.info.colour_class = c.colour_class;
    pcxtest::Providers providers({&page});
    void* handle = nullptr;
    ASSERT_EQ(kPcxRegistration.create(0, &handle), 0);
    DSizedMemoryBlock stream;
    EXPECT_EQ(kPcxRegistration.write_pages(handle, &stream, providers.infos.data(),
                                           providers.functions.data(), providers.contexts.data(), 1,
                                           nullptr),
              c.status);
    kPcxRegistration.free(handle);
  }
}

// A stream that stops taking bytes, a provider that fails and a cancel all
// end the write with their status.
TEST(PcxWrite, FailuresAreReported) {
  auto w = pcxtest::MakeWritePage(9, 300, 40, kPcx);
  FormatPageInfo* info = &w->page.info;
  FormatRequestList* list = &w->page.requests;
  ASSERT_EQ(kPcxRegistration.prepare_write(1, nullptr, &info, &list, nullptr), 0);
  // How long the whole file is, to stop the stream inside its palette.
  const fbtest::WriteResult whole = fbtest::Encode(kPcxRegistration, {&w->page});
  ASSERT_EQ(whole.status, 0);
  const auto palette_at = static_cast<int64_t>(whole.bytes.size()) - 100;
  const int32_t io_error = static_cast<int32_t>(0x82020002u);
  struct Case {
    const char* what;
    int64_t write_limit;
    int fail_at_row;
    long cancel_at;
    int32_t status;
  } cases[] = {
      {"disk full in the header", 100, -1, 0, io_error},
      {"disk full in the rows", 3000, -1, 0, io_error},
      {"disk full in the palette", palette_at, -1, 0, io_error},
      {"provider", -1, 7, 0, status::kBadArgument},
      {"cancel", -1, -1, 3, status::kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    corelib_test::FailingStream stream(-1, c.write_limit);
    pcxtest::Providers providers({&w->page}, c.fail_at_row);
    corelib_test::CancellingCallback callback(c.cancel_at);
    void* handle = nullptr;
    ASSERT_EQ(kPcxRegistration.create(0, &handle), 0);
    EXPECT_EQ(kPcxRegistration.write_pages(handle, &stream, providers.infos.data(),
                                           providers.functions.data(), providers.contexts.data(), 1,
                                           &callback),
              c.status);
    EXPECT_EQ(callback.finishes, 1);
    kPcxRegistration.free(handle);
  }
}

}  // namespace
