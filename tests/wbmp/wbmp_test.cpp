// WBMP: files of netpbm and ImageMagick read as they decode them, our files
// read by them, the header's integers, and the writer's requests and
// failures.
#include <gtest/gtest.h>

#include <cstring>

#include "module/status_codes.h"
#include "platform/corelib30/test_hooks.h"
#include "tests/support/harness.h"

using fbtest::Rgba;

namespace {

using Bytes = std::vector<uint8_t>;

// `rgba` is filled by ReadOurs only when the decode did not fail and page 0 has a frame; otherwise
// it stays empty. Tests that expect a failure therefore look at `decoded` alone.
struct Ours {
  fbtest::Decoded decoded;
  Rgba rgba;
};
Ours ReadOurs(const Bytes& bytes, DCallback* callback = nullptr) {
  Ours ours;
  ours.decoded = fbtest::Decode(kWbmpRegistration, bytes, 1000, callback);
  // A warning is not a failure here: a truncated file decodes with kWarnTruncated and its pixels
  // are still converted, which ShortFileKeepsTheRowsItHas relies on. The order of the tests
  // matters, since pages[0] may be touched only once the list is known not to be empty.
  if (!ours.decoded.pages.empty() && ours.decoded.pages[0]->frame &&
      !status::Failed(ours.decoded.status))
    ours.rgba = fbtest::PageToRgba(*ours.decoded.pages[0]);
  return ours;
}

// netpbm's decode: wbmptopbm, then the harness's PNM reader.
Rgba Wbmptopbm(const std::string& path) {
  std::string pbm;
  if (fbtest::RunCommand("wbmptopbm " + fbtest::ShellQuote(path) + " 2>/dev/null", &pbm) != 0) {
    // ADD_FAILURE rather than a fatal assertion, because gtest's fatal ones return void and this
    // function returns a value. The test fails but goes on, with an empty image to compare.
    ADD_FAILURE() << "wbmptopbm cannot read " << path;
    return {};
  }
  return fbtest::ParsePnm(Bytes(pbm.begin(), pbm.end()));
}

// Takes a path, not bytes, because both peers are run on a file. Each comparison is non-fatal and
// labelled, so one run shows whether one peer disagrees or both do.
void ExpectSameAsPeers(const std::string& path, const Rgba& ours) {
  EXPECT_TRUE(fbtest::SameRgba(Wbmptopbm(path), ours)) << "wbmptopbm";
  EXPECT_TRUE(fbtest::SameRgba(fbtest::DecodeWithImageMagick(path), ours)) << "ImageMagick";
}

TEST(WbmpRead, PeerWrittenFilesDecodeAsPeersDo) {
  const std::string dir = fbtest::TempDir();
  // The sizes are chosen for the row and header edges. 7 and 9 pixels leave unused bits in a row's
  // last byte (9 pixels take 2 bytes, 7 bits spare); 300 needs a two-byte width, and 130 x 140
  // needs two bytes for both integers.
  struct Peer {
    const char* name;
    std::string command;
  } peers[] = {
      {"1x1", "pbmmake -black 1 1 | pbmtowbmp"},
      {"7x3", "pgmramp -ellipse 7 3 | pamditherbw -fs | pamtopnm | pbmtowbmp"},
      {"9x5", "pgmramp -ellipse 9 5 | pamditherbw -fs | pamtopnm | pbmtowbmp"},
      {"300x2", "pgmramp -lr 300 2 | pamditherbw -fs | pamtopnm | pbmtowbmp"},
      {"130x140", "pgmramp -ellipse 130 140 | pamditherbw -fs | pamtopnm | pbmtowbmp"},
      {"im_check", "convert -size 33x17 pattern:checkerboard wbmp:-"},
      {"im_rose", "convert rose: -monochrome wbmp:-"},
  };
  for (const Peer& p : peers) {
    SCOPED_TRACE(p.name);
    const std::string path = dir + "/" + p.name + ".wbmp";
    ASSERT_EQ(fbtest::RunCommand(p.command + " > " + fbtest::ShellQuote(path) + " 2>/dev/null"), 0);
    const Ours ours = ReadOurs(fbtest::ReadFileBytes(path));
    // 1 is the probe's answer for a file it claims; HeaderIntegers shows 4 for the ones it turns
    // down.
    EXPECT_EQ(ours.decoded.probe, 1);
    // Fatal, because the checks below dereference pages[0]. The status is printed in hex.
    ASSERT_EQ(ours.decoded.status, 0) << std::hex << ours.decoded.status;
    const fbtest::Page& page = *ours.decoded.pages[0];
    EXPECT_EQ(page.Integer(param::kFMT), FourCC("WBMP"));
    EXPECT_EQ(page.Integer(param::kITYP), 1u);
    EXPECT_EQ(page.Integer(param::kBPP), 1u);
    EXPECT_TRUE(page.LocksBalanced());
    ExpectSameAsPeers(path, ours.rgba);
  }
}

TEST(WbmpRead, HeaderIntegers) {
  struct Case {
    const char* what;
    // Each integer is a run of 7-bit groups, high group first, with the top bit set on all but the
    // last byte. 81 00 is 1 * 128 + 0 = 128. 87 FF FF FF 7F is 7 * 2^28 + (2^28 - 1) = 2^31 - 1,
    // the largest that fits an int32_t. In the 2^35 case the width is 2^35 + 1: kept in 32 bits it
    // would come out as a plausible 1, so the reader must notice the overflow, not just check the
    // result.
    Bytes header;
    int32_t probe, open;
    // Compared only where open succeeds. Those headers have no pixel bytes behind them, so open
    // and page_info must manage with the header alone.
    int32_t width, height;
  } cases[] = {
      {"81 00 is 128", {0, 0, 0x81, 0x00, 0x40}, 1, 0, 128, 64},
      {"redundant leading groups", {0, 0, 0x80, 0x80, 0x81, 0x00, 0x80, 0x40}, 1, 0, 128, 64},
      {"2^31 - 1 in five groups", {0, 0, 0x87, 0xFF, 0xFF, 0xFF, 0x7F, 1}, 1, 0, 0x7FFFFFFF, 1},
      // No image, and not claimed: a bare JBIG2 stream starts 00 00 00 01.
      {"width 0", {0, 0, 0, 5}, 4, status::kNotThisFormat, 0, 0},
      {"height 0", {0, 0, 5, 0}, 4, status::kNotThisFormat, 0, 0},
      {"a bare JBIG2 stream", {0, 0, 0, 1, 0x30, 0, 1, 0, 0, 0, 0x13}, 4, status::kNotThisFormat, 0, 0},
      {"2^31 does not fit", {0, 0, 0x88, 0x80, 0x80, 0x80, 0x00, 1}, 4, status::kNotThisFormat, 0, 0},
      {"2^35 does not wrap", {0, 0, 0x81, 0x80, 0x80, 0x80, 0x80, 0x01, 1}, 4,
       status::kNotThisFormat, 0, 0},
      {"type 1", {1, 0, 1, 1, 0}, 4, status::kNotThisFormat, 0, 0},
      {"fixed header byte not 0", {0, 1, 1, 1, 0}, 4, status::kNotThisFormat, 0, 0},
      {"an integer cut off", {0, 0, 0x81}, 4, status::kNotThisFormat, 0, 0},
      {"empty", {}, 4, status::kNotThisFormat, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = fbtest::MemoryStream(c.header);
    EXPECT_EQ(kWbmpRegistration.probe(stream.get()), c.probe);
    // The probe reads from the same stream, so it is rewound before open parses the header from
    // its first byte.
    stream->Seek(kSeekBegin, 0);
    void* handle = nullptr;
    ASSERT_EQ(kWbmpRegistration.create(0, &handle), 0);
    // Starts at a value that is neither expected result, so the check below proves that open
    // stores the count itself, 0 on failure included.
    uint32_t pages = 9;
    EXPECT_EQ(kWbmpRegistration.open(handle, stream.get(), &pages), c.open);
    EXPECT_EQ(pages, c.open == 0 ? 1u : 0u);
    fbtest::Page page;
    // Called even after a failed open: the handle must then refuse with the same status instead of
    // describing a page. It is still freed at the end.
    EXPECT_EQ(kWbmpRegistration.page_info(handle, 0, stream.get(), &page.info),
              c.open == 0 ? 0 : status::kNotThisFormat);
    if (c.open == 0) {
      EXPECT_EQ(page.info.header.biWidth, c.width);
      EXPECT_EQ(page.info.header.biHeight, c.height);
    }
    EXPECT_EQ(kWbmpRegistration.free(handle), 0);
  }
}

TEST(WbmpRead, ShortFileKeepsTheRowsItHas) {
  // 16 x 3: rows of 2 bytes, of which 3 are there.
  const Ours ours = ReadOurs({0, 0, 16, 3, 0xF0, 0x0F, 0xAA});
  EXPECT_EQ(ours.decoded.status, status::kWarnTruncated);
  ASSERT_EQ(ours.rgba.width, 16);
  const uint8_t* row0 = ours.rgba.At(0, 0);
  EXPECT_EQ(row0[0], 255);            // bit 1: white
  EXPECT_EQ(ours.rgba.At(4, 0)[0], 0);  // bit 0: black
  EXPECT_EQ(ours.rgba.At(12, 0)[0], 255);
  EXPECT_EQ(ours.rgba.At(0, 1)[0], 255);
  EXPECT_EQ(ours.rgba.At(1, 1)[0], 0);
  EXPECT_TRUE(ours.decoded.pages[0]->LocksBalanced());
}

TEST(WbmpRead, CancelStopsAtOnce) {
  corelib_test::CancellingCallback callback(1);
  const Ours ours = ReadOurs({0, 0, 8, 4, 1, 2, 3, 4}, &callback);
  EXPECT_EQ(ours.decoded.status, status::kCancelled);
  // A cancelled decode must not report that it finished, yet the page exists and every lock taken
  // on it has been released.
  EXPECT_EQ(callback.finishes, 0);
  EXPECT_TRUE(ours.decoded.pages[0]->LocksBalanced());
}

// ---- Writing ---------------------------------------------------------------

int32_t Prepare(fbtest::Page& page) {
  FormatPageInfo* infos[1] = {&page.info};
  FormatRequestList* requests[1] = {&page.requests};
  uint64_t per_page[1] = {0};
  int32_t statuses[1] = {0};
  return kWbmpRegistration.prepare_write(1, per_page, infos, requests, statuses);
}

// A bilevel page in the record's palette (prepare write set it: black,
// then white), and what a reader must see.
Rgba FillPage(fbtest::Page& page, int width, int height) {
  EXPECT_EQ(page.CreateFrame(width, height, 1), 0);
  Rgba want;
  want.width = width;
  want.height = height;
  // Filling with 255 makes every pixel opaque; the loop then overwrites only red, green and blue.
  want.pixels.assign(static_cast<size_t>(width) * height * 4, 255);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The pattern repeats every 5 columns, so it never lines up with the 8-pixel bytes, and it
      // changes from row to row. Row 0 has pixels 0, 1, 4, 5 and 6 white, which makes its first
      // byte 0xCE.
      const bool white = (x * x + y * 3) % 5 < 2;
      // Only white bits are set, so black depends on the new frame's rows being zero. The leftmost
      // pixel is the high bit: x = 9 goes to byte 1 as 0x40.
      if (white) page.Row(y)[x / 8] = static_cast<uint8_t>(page.Row(y)[x / 8] | (0x80 >> (x % 8)));
      const PaletteEntry& e = page.info.palette[white ? 1 : 0];
      uint8_t* p = want.At(x, y);
      p[0] = e.red;
      p[1] = e.green;
      p[2] = e.blue;
    }
  return want;
}

TEST(WbmpWrite, PeersReadWhatWeWrite) {
  const std::string dir = fbtest::TempDir();
  struct Case {
    int width, height;
    // 300 is 2 * 128 + 44, hence 82 2C; 130 and 140 become 81 02 and 81 0C. Sizes below 128 take
    // one byte each.
    Bytes header;  // the file's first bytes
  } cases[] = {
      {300, 2, {0, 0, 0x82, 0x2C, 0x02}},
      {1, 3, {0, 0, 0x01, 0x03}},
      {9, 5, {0, 0, 0x09, 0x05}},
      {130, 140, {0, 0, 0x81, 0x02, 0x81, 0x0C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    fbtest::Page page;
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 1));
    ASSERT_EQ(Prepare(page), 0);
    const Rgba want = FillPage(page, c.width, c.height);
    const fbtest::WriteResult w = fbtest::Encode(kWbmpRegistration, {&page});
    ASSERT_EQ(w.status, 0);
    // Rows are padded to whole bytes and no further: 9 x 5 is a 4-byte header plus 5 rows of 2, 14
    // bytes. The check is fatal because the next one slices off the header and needs that many
    // bytes to be there.
    ASSERT_EQ(w.bytes.size(), c.header.size() + size_t{(c.width + 7u) / 8u} * c.height);
    EXPECT_EQ(Bytes(w.bytes.begin(), w.bytes.begin() + c.header.size()), c.header);
    const std::string path = dir + "/ours" + std::to_string(c.width) + ".wbmp";
    fbtest::WriteFileBytes(path, w.bytes);
    ExpectSameAsPeers(path, want);
    const Ours ours = ReadOurs(w.bytes);
    ASSERT_EQ(ours.decoded.status, 0);
    EXPECT_TRUE(fbtest::SameRgba(want, ours.rgba)) << "our reader";
  }
}

TEST(WbmpWrite, PrepareWriteAsksForBilevel) {
  struct Case {
    // Signed and wider than the uint32_t values passed on, so that -1 can stand for a value that
    // is never set.
    int64_t itype, dith;  // -1: absent
    int32_t status;
    uint64_t dither_parameter;
  } cases[] = {
      {1, -1, 0, 0},
      {1, 1, 0, 1},
      {1, 0, 0, 0},
      {16, -1, status::kTypeNotWritable, 0},
      {-1, -1, status::kTypeNotWritable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ITYP " << c.itype << " DITH " << c.dith);
    fbtest::Page page;
    if (c.itype >= 0) {
      EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, static_cast<uint32_t>(c.itype)));
    }
    if (c.dith >= 0) {
      EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kDITH, static_cast<uint32_t>(c.dith)));
    }
    ASSERT_EQ(Prepare(page), c.status);
    if (c.status != 0) continue;
    // Reduce (dithering or not), then to the record's palette: black, white.
    const std::vector<FormatRequest> r = page.Requests();
    // The order matters as well as the count: the reduction to two colours comes first, the
    // mapping to the record's palette second. An absent DITH gives the same parameter as 0.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].op, kRequestReduce);
    EXPECT_EQ(r[0].param.integer, c.dither_parameter);
    EXPECT_EQ(r[1].op, kRequestPalette);
    EXPECT_EQ(r[1].param.integer, 0u);
    EXPECT_EQ(page.info.colour_class, kClassBilevel);
    EXPECT_EQ(page.info.header.biBitCount, 1);
    EXPECT_EQ(page.info.header.biClrUsed, 2u);
    // The OR is 0 only if all three channels are 0, and the AND below is 255 only if all three are
    // 255.
    EXPECT_EQ(page.info.palette[0].red | page.info.palette[0].green | page.info.palette[0].blue, 0);
    EXPECT_EQ(page.info.palette[1].red & page.info.palette[1].green & page.info.palette[1].blue, 255);
  }
  // With two pages the call succeeds and the second is marked as not written. That page has no
  // ITYP, which would be refused if it stood alone, so it must not be judged by its type. Both
  // statuses start at 1 to show that the mark is really stored.
  fbtest::Page first, second;
  EXPECT_TRUE(ValueList_SetInteger(&first.values, param::kITYP, 1));
  FormatPageInfo* infos[2] = {&first.info, &second.info};
  FormatRequestList* requests[2] = {&first.requests, &second.requests};
  uint64_t per_page[2] = {0, 0};
  int32_t statuses[2] = {1, 1};
  EXPECT_EQ(kWbmpRegistration.prepare_write(2, per_page, infos, requests, statuses), 0);
  EXPECT_EQ(statuses[1], status::kPageNotWritten);
  EXPECT_EQ(kWbmpRegistration.prepare_write(0, per_page, infos, requests, statuses),
            status::kOutOfRange);
}

// `rows_left` is how many rows are handed out before the error; `calls` counts every request, the
// failing one included.
struct Provider {
  int rows_left;
  int calls = 0;
};
int32_t ProvideUntil(uint8_t* row, void* context) {
  auto* p = static_cast<Provider*>(context);
  ++p->calls;
  // The counter drops below zero after the error, so a later call would succeed again. A writer
  // that ignored the error would carry on and show up as extra calls.
  if (p->rows_left-- == 0) return corelib::kIoError;
  row[0] = 0x80;
  return 0;
}

// Drives write_pages with the test's own row source, so the page needs only its record and no
// frame. The handle is freed whatever the write returned.
int32_t WriteDirect(fbtest::Page& page, DSIO* stream, Provider* provider, DCallback* callback = nullptr) {
  void* handle = nullptr;
  EXPECT_EQ(kWbmpRegistration.create(0, &handle), 0);
  FormatPageInfo* infos[1] = {&page.info};
  RowProviderFn providers[1] = {ProvideUntil};
  void* contexts[1] = {provider};
  const int32_t st = kWbmpRegistration.write_pages(handle, stream, infos, providers, contexts, 1, callback);
  EXPECT_EQ(kWbmpRegistration.free(handle), 0);
  return st;
}

TEST(WbmpWrite, FailuresStopTheWrite) {
  fbtest::Page page;
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 1));
  ASSERT_EQ(Prepare(page), 0);
  // Set by hand because no frame is created here. At 8 pixels a row is one byte, which is all that
  // ProvideUntil fills.
  page.info.header.biWidth = 8;
  page.info.header.biHeight = 6;
  {
    DSizedMemoryBlock stream;
    Provider provider{2};
    EXPECT_EQ(WriteDirect(page, &stream, &provider), corelib::kIoError);
    // Two rows delivered and a third refused; the remaining three of the six are never requested.
    EXPECT_EQ(provider.calls, 3);
  }
  {
    corelib_test::FailingStream stream(-1, 5);
    // More rows than the page has, so the error can come only from the stream.
    Provider provider{100};
    EXPECT_EQ(WriteDirect(page, &stream, &provider), corelib::kIoError);
  }
  {
    DSizedMemoryBlock stream;
    Provider provider{100};
    corelib_test::CancellingCallback callback(3);
    EXPECT_EQ(WriteDirect(page, &stream, &provider, &callback), status::kCancelled);
    EXPECT_EQ(provider.calls, 3);
  }
  // A height that is not positive is refused before anything reaches the stream, not even the
  // header.
  for (int32_t h : {0, -1}) {
    page.info.header.biHeight = h;
    DSizedMemoryBlock stream;
    Provider provider{100};
    EXPECT_EQ(WriteDirect(page, &stream, &provider), status::kOutOfRange);
    EXPECT_EQ(stream.GetDataSize(), 0);
  }
}

}  // namespace
