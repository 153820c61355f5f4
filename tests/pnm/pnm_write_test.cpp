// Writing PBM, PGM and PPM: our files read by netpbm, ImageMagick and our
// reader, the plain text layout, the comment line, and what prepare write
// asks of the host.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/corelib30/test_hooks.h"
#include "tests/pnm/pnm_support.h"

using fbtest::Rgba;
using pnmtest::kFormats;

namespace {

const uint32_t kTypes[3] = {1, 10, 16};

// Known pixels: black and white, a gray pattern, or colours.
Rgba Pattern(int kind, int width, int height) {
  Rgba img;
  img.width = width;
  img.height = height;
  img.pixels.assign(static_cast<size_t>(width) * height * 4, 255);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = img.At(x, y);
      if (kind == 0) {
        p[0] = p[1] = p[2] = (x * 3 + y * 5) % 7 < 3 ? 0 : 255;
      } else if (kind == 1) {
        p[0] = p[1] = p[2] = static_cast<uint8_t>(x * 7 + y * 31);
      } else {
        p[0] = static_cast<uint8_t>(x * 2 + y);
        p[1] = static_cast<uint8_t>(255 - x * 2);
        p[2] = static_cast<uint8_t>(x * y * 3);
      }
    }
  return img;
}

// Fills the page's frame with img in the layout prepare write settled on:
// 1-bit indices into the record's palette, gray bytes, or three bytes per
// pixel in the order the requests leave them (blue first unless a swap was
// asked for).
void FillFrame(fbtest::Page& page, const Rgba& img) {
  const int bits = page.info.header.biBitCount;
  ASSERT_EQ(page.CreateFrame(img.width, img.height, bits), 0);
  bool swap = false;
  for (const FormatRequest& r : page.Requests()) swap ^= r.op == kRequestSwapRedBlue;
  for (int y = 0; y < img.height; ++y) {
    uint8_t* row = page.Row(y);
    for (int x = 0; x < img.width; ++x) {
      const uint8_t* p = img.At(x, y);
      if (bits == 1) {
        const PaletteEntry& one = page.info.palette[1];
        if (p[0] == one.red) row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
      } else if (bits == 8) {
        row[x] = p[0];
      } else {
        row[3 * x] = swap ? p[0] : p[2];
        row[3 * x + 1] = p[1];
        row[3 * x + 2] = swap ? p[2] : p[0];
      }
    }
  }
}

int32_t Prepare(const FormatRegistration& format, fbtest::Page& page, int32_t* page_status = nullptr) {
  FormatPageInfo* infos[1] = {&page.info};
  FormatRequestList* requests[1] = {&page.requests};
  uint64_t per_page[1] = {0};
  int32_t statuses[1] = {0};
  const int32_t st = format.prepare_write(1, per_page, infos, requests, statuses);
  if (page_status != nullptr) *page_status = statuses[0];
  return st;
}

// Calls write pages with one provider on a stream; create and free around it.
int32_t WriteDirect(const FormatRegistration& format, fbtest::Page& page, DSIO* stream,
                    RowProviderFn provider, void* context, DCallback* callback = nullptr) {
  void* handle = nullptr;
  EXPECT_EQ(format.create(0, &handle), 0);
  FormatPageInfo* infos[1] = {&page.info};
  RowProviderFn providers[1] = {provider};
  void* contexts[1] = {context};
  const int32_t st = format.write_pages(handle, stream, infos, providers, contexts, 1, callback);
  EXPECT_EQ(format.free(handle), 0);
  return st;
}

// Each format, plain, binary and with COMP absent (binary), with a comment:
// netpbm and ImageMagick read the pixels we wrote and ImageMagick the
// comment; our reader reads both back. The pages are 100 pixels wide, so
// plain lines break inside rows.
TEST(PnmWrite, PeersReadWhatWeWrite) {
  const std::string dir = fbtest::TempDir();
  for (int kind = 0; kind < 3; ++kind) {
    for (int comp : {0, 1, -1}) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << ", COMP " << comp);
      fbtest::Page page;
      EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, kTypes[kind]));
      if (comp >= 0) {
        EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCOMP, static_cast<uint32_t>(comp)));
      }
      EXPECT_TRUE(ValueList_SetText(&page.values, param::TX(9), "written by us", -1));
      ASSERT_EQ(Prepare(*kFormats[kind], page), 0);
      const Rgba want = Pattern(kind, 100, 7);
      FillFrame(page, want);
      RequestList_Clear(&page.requests);
      RequestList_Init(&page.requests, -4);
      const fbtest::WriteResult w = fbtest::Encode(*kFormats[kind], {&page});
      ASSERT_EQ(w.status, 0);
      const bool binary = comp != 0;
      ASSERT_GE(w.bytes.size(), 2u);
      EXPECT_EQ(w.bytes[1], '1' + kind + (binary ? 3 : 0));

      const std::string path = dir + "/ours" + std::to_string(kind) + std::to_string(comp) + ".pnm";
      fbtest::WriteFileBytes(path, w.bytes);
      EXPECT_TRUE(fbtest::SameRgba(want, pnmtest::Netpbm(path))) << "netpbm";
      EXPECT_TRUE(fbtest::SameRgba(want, fbtest::DecodeWithImageMagick(path))) << "ImageMagick";
      EXPECT_EQ(pnmtest::ImageMagickComment(path), "written by us");
      std::string described;
      EXPECT_EQ(fbtest::RunCommand("pnmfile " + fbtest::ShellQuote(path), &described), 0);
      EXPECT_NE(described.find(binary ? "raw" : "plain"), std::string::npos) << described;

      const pnmtest::Ours ours = pnmtest::ReadOurs(w.bytes, *kFormats[kind]);
      ASSERT_EQ(ours.decoded.status, 0);
      EXPECT_TRUE(fbtest::SameRgba(want, ours.rgba)) << "our reader";
      EXPECT_EQ(ours.page()->Text(param::TX(9)), u"written by us");
    }
  }
}

// Plain samples are "%d " runs; a line is written once it holds 250 or
// more characters (a PPM pixel is never split), row ends do not end lines,
// and the file ends with CR LF.
TEST(PnmWrite, PlainLinesBreakAt250Characters) {
  struct Case {
    int kind, width, height;
    std::vector<size_t> lines;  // lengths without CR LF
  } cases[] = {
      {1, 100, 1, {252, 148}},
      {1, 30, 2, {240}},
      {2, 30, 2, {252, 252, 216}},
      {0, 300, 1, {250, 250, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", " << c.width << " x " << c.height);
    fbtest::Page page;
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, kTypes[c.kind]));
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCOMP, 0));
    ASSERT_EQ(Prepare(*kFormats[c.kind], page), 0);
    ASSERT_EQ(page.CreateFrame(c.width, c.height, page.info.header.biBitCount), 0);
    for (int y = 0; y < c.height; ++y)
      std::memset(page.Row(y), 200, static_cast<size_t>(page.frame->GetLineByteWidth()));
    const fbtest::WriteResult w = fbtest::Encode(*kFormats[c.kind], {&page});
    ASSERT_EQ(w.status, 0);
    const std::string text(w.bytes.begin(), w.bytes.end());
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // The header: magic, size and (PGM, PPM) maximum lines.
    size_t at = 0;
    for (int header_lines = c.kind == 0 ? 2 : 3; header_lines > 0; --header_lines)
      at = text.find("\r\n", at) + 2;
    std::vector<size_t> lines;
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
      lines.push_back(end - at);
    EXPECT_EQ(lines, c.lines);
  }
}

// One comment line per line of the text, each up to a character that is not
// printable ASCII; empty lines are left out.
TEST(PnmWrite, TheCommentLines) {
  struct Case {
    const char* text;
    const char* line;  // null: no comment line
  } cases[] = {
      {"one line", "# one line"},
      {"first\nsecond", "# first\r\n# second"},
      {"a\r\n\r\nb\n", "# a\r\n# b"},
      {"caf\xE9\nnext", "# caf\r\n# next"},
      {"tab\tkept", "# tab\tkept"},
      {"caf\xE9 au lait", "# caf"},
      {"\x01 control first", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fbtest::Page page;
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 10));
    EXPECT_TRUE(ValueList_SetText(&page.values, param::TX(9), c.text, -1));
    ASSERT_EQ(Prepare(kPgmRegistration, page), 0);
    ASSERT_EQ(page.CreateFrame(3, 1, 8), 0);
    const fbtest::WriteResult w = fbtest::Encode(kPgmRegistration, {&page});
    ASSERT_EQ(w.status, 0);
    const std::string text(w.bytes.begin(), w.bytes.end());
    const std::string expected = std::string("P5\r\n") + (c.line ? std::string(c.line) + "\r\n" : "") +
                                 "3 1\r\n255\n" + std::string(3, '\0');
    EXPECT_EQ(text, expected);
  }
}

TEST(PnmWrite, PrepareWriteSetsTheLayoutAndAsksForIt) {
  using R = std::vector<std::pair<uint32_t, uint64_t>>;
  struct Case {
    int kind;
    int64_t itype, comp, dith;  // -1: absent
    int32_t status;
    R requests;
    uint32_t colour_class, bits, palette_count;
  } cases[] = {
      {0, 1, -1, -1, 0, {{kRequestPalette, 0}, {kRequestReduce, 0}}, kClassBilevel, 1, 2},
      {0, 1, 0, 1, 0, {{kRequestPalette, 0}, {kRequestReduce, 1}}, kClassBilevel, 1, 2},
      {1, 10, 0, -1, 0, {}, kClassGray, 8, 256},
      {2, 16, 1, -1, 0, {{kRequestSwapRedBlue, 0}}, kClassTrueColour, 24, 0},
      {2, 16, -1, -1, 0, {{kRequestSwapRedBlue, 0}}, kClassTrueColour, 24, 0},
      {2, 16, 0, -1, 0, {}, kClassTrueColour, 24, 0},
      {2, 10, 1, -1, status::kTypeNotWritable, {}, 0, 0, 0},
      {1, -1, 1, -1, status::kTypeNotWritable, {}, 0, 0, 0},
      {0, 1, 2, -1, status::kTypeNotWritable, {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " ITYP " << c.itype << " COMP " << c.comp
                                    << " DITH " << c.dith);
    fbtest::Page page;
    if (c.itype >= 0) {
      EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, static_cast<uint32_t>(c.itype)));
    }
    if (c.comp >= 0) {
      EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCOMP, static_cast<uint32_t>(c.comp)));
    }
    if (c.dith >= 0) {
      EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kDITH, static_cast<uint32_t>(c.dith)));
    }
    int32_t page_status = 1;
    ASSERT_EQ(Prepare(*kFormats[c.kind], page, &page_status), c.status);
    // A refused page says so in its own status too.
    EXPECT_EQ(page_status < 0, c.status != 0);
    if (c.status != 0) continue;
    R got;
    for (const FormatRequest& r : page.Requests()) got.emplace_back(r.op, r.param.integer);
    EXPECT_EQ(got, c.requests);
    EXPECT_EQ(page.info.colour_class, c.colour_class);
    EXPECT_EQ(page.info.header.biBitCount, c.bits);
    EXPECT_EQ(page.info.header.biClrUsed, c.palette_count);
  }
  // Pages beyond the first are not written; no pages is out of range.
  fbtest::Page first, second;
  EXPECT_TRUE(ValueList_SetInteger(&first.values, param::kITYP, 10));
  FormatPageInfo* infos[2] = {&first.info, &second.info};
  FormatRequestList* requests[2] = {&first.requests, &second.requests};
  uint64_t per_page[2] = {0, 0};
  int32_t statuses[2] = {1, 1};
  EXPECT_EQ(kPgmRegistration.prepare_write(2, per_page, infos, requests, statuses), 0);
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(statuses[1], status::kPageNotWritten);
  EXPECT_EQ(kPgmRegistration.prepare_write(0, per_page, infos, requests, statuses),
            status::kOutOfRange);
}

struct FailingProvider {
  int rows_left;
  int calls = 0;
};
int32_t ProvideUntil(uint8_t* row, void* context) {
  auto* p = static_cast<FailingProvider*>(context);
  ++p->calls;
  if (p->rows_left-- == 0) return corelib::kIoError;
  row[0] = 7;
  return 0;
}

TEST(PnmWrite, FailuresStopTheWrite) {
  fbtest::Page page;
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 10));
  ASSERT_EQ(Prepare(kPgmRegistration, page), 0);
  page.info.header.biWidth = 4;
  page.info.header.biHeight = 5;

  {  // A provider error is the result; no row after it is asked for.
    DSizedMemoryBlock stream;
    FailingProvider provider{2};
    EXPECT_EQ(WriteDirect(kPgmRegistration, page, &stream, ProvideUntil, &provider),
              corelib::kIoError);
    EXPECT_EQ(provider.calls, 3);
  }
  {  // A stream that refuses a row.
    corelib_test::FailingStream stream(-1, 20);
    FailingProvider provider{100};
    EXPECT_EQ(WriteDirect(kPgmRegistration, page, &stream, ProvideUntil, &provider),
              corelib::kIoError);
  }
  {  // A cancel.
    DSizedMemoryBlock stream;
    FailingProvider provider{100};
    corelib_test::CancellingCallback callback(2);
    EXPECT_EQ(WriteDirect(kPgmRegistration, page, &stream, ProvideUntil, &provider, &callback),
              status::kCancelled);
    EXPECT_EQ(provider.calls, 2);
  }
  for (int32_t w : {0, -1}) {  // No pixels to write.
    page.info.header.biWidth = w;
    DSizedMemoryBlock stream;
    FailingProvider provider{100};
    EXPECT_EQ(WriteDirect(kPgmRegistration, page, &stream, ProvideUntil, &provider),
              status::kOutOfRange);
    EXPECT_EQ(stream.GetDataSize(), 0);
  }
}

}  // namespace
