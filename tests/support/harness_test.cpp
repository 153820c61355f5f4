// The harness itself: the drivers call a format in the host's order and move
// rows faithfully, PageToRgba honours palettes and the orientation requests,
// and the reference decoders agree with one another on the same pictures.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module/status_codes.h"

namespace fbtest {
namespace {

// ---- A toy format to drive -----------------------------------------------------
// "RAWF", u32 width, u32 height, u32 pages, then per page height rows of
// width blue-green-red pixels, top row first.

std::vector<std::string> g_calls;
// RawOpen stores the result here on each open that gets past the magic check, so the round-trip
// test can look at it once Decode has returned.
int64_t g_seek_past_end = 0;  // what open's seek beyond the data returned

// Plain data behind the opaque handle: RawOpen fills it from the file header, and RawPageInfo,
// ReadRows and RawReadAll depend on those values, so open has to succeed before they run.
struct RawContext {
  uint32_t width, height, pages;
};

// The casts come before the shifts because a byte promotes to signed int, and one of 0x80 or more
// shifted left by 24 would not fit there.
uint32_t Le32(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A short read counts as a failure even when its status is not negative, so callers need no count
// check of their own.
bool ReadExact(DSIO* s, void* buffer, uint32_t n) {
  IoResult r = s->Read(buffer, n);
  return IoStatus(r) >= 0 && IoCount(r) == n;
}

// Logs the stream position before reading moves it, which is how the tests see that the probe
// starts at 0. A stream shorter than four bytes gets the same answer, 4, as a wrong magic.
int32_t RawProbe(DSIO* s) {
  g_calls.push_back("probe@" + std::to_string(s->GetCurPos()));
  uint8_t magic[4];
  if (!ReadExact(s, magic, 4)) return 4;
  return std::memcmp(magic, "RAWF", 4) == 0 ? 1 : 4;
}

// Just allocates; the fields get their values in RawOpen. The uint32_t argument is ignored.
int32_t RawCreate(uint32_t, void** handle) {
  g_calls.push_back("create");
  *handle = MKallocI(sizeof(RawContext), 255);
  return *handle != nullptr ? 0 : status::kOutOfMemory;
}

int32_t RawFree(void* handle) {
  g_calls.push_back("free");
  MKfree(handle);
  return 0;
}

// Fills the context and the page count after the header has been checked, so a rejected file
// leaves both as they were.
int32_t RawOpen(void* handle, DSIO* s, uint32_t* pages) {
  g_calls.push_back("open@" + std::to_string(s->GetCurPos()));
  uint8_t h[16];
  // The short circuit matters: h is uninitialised until all 16 bytes have arrived, so memcmp must
  // not run after a short read.
  if (!ReadExact(s, h, 16) || std::memcmp(h, "RAWF", 4) != 0) return status::kNotThisFormat;
  // Tries to go one byte past the end. The tests expect a negative result, as from a file opened
  // for reading.
  g_seek_past_end = s->Seek(kSeekEnd, 1);
  s->Seek(kSeekBegin, 16);
  auto* c = static_cast<RawContext*>(handle);
  c->width = Le32(h + 4);
  c->height = Le32(h + 8);
  c->pages = Le32(h + 12);
  *pages = c->pages;
  return 0;
}

// Decode builds the page's frame from this record, so width, height and bit count must be set
// here, before any row is read. No kCOMP value is stored, and the round-trip test relies on its
// absence.
int32_t RawPageInfo(void* handle, uint32_t page, DSIO*, FormatPageInfo* info) {
  g_calls.push_back("info" + std::to_string(page));
  auto* c = static_cast<RawContext*>(handle);
  info->colour_class = kClassTrueColour;
  info->header.biWidth = static_cast<int32_t>(c->width);
  info->header.biHeight = static_cast<int32_t>(c->height);
  info->header.biBitCount = 24;
  EXPECT_TRUE(ValueList_SetInteger(info->values, param::kFMT, FourCC("RAWF")));
  EXPECT_TRUE(ValueList_SetText(info->values, param::TX(9), "page comment", -1));
  return 0;
}

// Shared by RawReadPage and RawReadAll. Reads one page's rows straight into the frame, locking one
// row at a time and ticking the callback once per row read. Returns 0, a warning on short data,
// the lock's status, or the cancel status.
int32_t ReadRows(RawContext* c, uint32_t page, DSIO* s, FormatPageInfo* info, DCallback* cb) {
  const uint32_t row_bytes = c->width * 3;
  // Catches zero width before any seek, callback or lock. A page of zero height goes on instead
  // and simply runs the loop no times.
  if (row_bytes == 0) return 0;  // an empty page: nothing to decode
  // Pages have equal size, so the offset is computed: for 5 x 3 pages, page 1 starts at 16 + 1 *
  // 15 * 3 = 61. Widening page first makes the whole product 64-bit.
  s->Seek(kSeekBegin, 16 + static_cast<int64_t>(page) * row_bytes * c->height);
  if (cb != nullptr) cb->Start(c->height, 1);
  for (uint32_t y = 0; y < c->height; ++y) {
    DBitsData bits;
    int32_t st = 0;
    uint8_t* row = info->frame->LockRow(static_cast<int32_t>(y), kLockWrite, &bits, &st);
    if (row == nullptr) return st;
    const bool ok = ReadExact(s, row, row_bytes);
    // Unlocked before the read's result is looked at, so a truncated or cancelled page still
    // leaves its locks balanced.
    info->frame->UnlockRow(&bits);
    if (!ok) return status::kWarnTruncated;
    // A Tick answer of 0 means cancel. The tick follows the read, so the row just finished stays
    // in the frame, and Finish is not called.
    if (cb != nullptr && cb->Tick(1) == 0) return status::kCancelled;
  }
  if (cb != nullptr) cb->Finish();
  return 0;
}

// The mirror is a request, not a change to the pixels: the frame keeps the file's order and
// PageToRgba applies the flip. RawReadAll makes no such request, so the two paths give different
// pictures for page 1.
int32_t RawReadPage(void* handle, uint32_t page, DSIO* s, FormatPageInfo* info,
                    FormatRequestList* requests, DCallback* cb) {
  g_calls.push_back("read" + std::to_string(page));
  // Page 1 asks for a mirror, so the orientation requests are seen applied.
  if (page == 1) { EXPECT_TRUE(RequestList_Append(requests, kRequestMirror, 0)); }
  return ReadRows(static_cast<RawContext*>(handle), page, s, info, cb);
}

// Decodes as many pages as records were handed over (0: every page), as GIF does.
int32_t RawReadAll(void* handle, uint32_t count, DSIO* s, FormatPageInfo** pages, void*,
                   DCallback* cb) {
  g_calls.push_back("readall");
  auto* c = static_cast<RawContext*>(handle);
  // With two pages in the file, a count of 1 decodes page 0 alone, while 0 or 3 becomes 2.
  const uint32_t n = count == 0 || count > c->pages ? c->pages : count;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t st = ReadRows(c, i, s, pages[i], cb);
    // Stops on warnings too, since they are non-zero: a truncated page ends the run and later
    // pages stay unread.
    if (st != 0) return st;
  }
  return 0;
}

// Sets the layout the writer will take rows in, 24-bit true colour, and appends one request per
// page, which the test later finds in the page's own list.
int32_t RawPrepare(uint32_t count, uint64_t*, FormatPageInfo** pages, FormatRequestList** requests,
                   int32_t* statuses) {
  g_calls.push_back("prepare");
  if (count == 0) return status::kOutOfRange;
  for (uint32_t i = 0; i < count; ++i) {
    pages[i]->colour_class = kClassTrueColour;
    pages[i]->header.biBitCount = 24;
    EXPECT_TRUE(RequestList_Append(requests[i], kRequestReduce, 0));
    statuses[i] = 0;
  }
  return 0;
}

// The header has room for one width and one height, taken from page 0, so the pages of a file must
// share a size. Rows go out in the order the providers hand them over, page after page.
int32_t RawWrite(void*, DSIO* s, FormatPageInfo** pages, RowProviderFn* providers, void** contexts,
                 uint32_t count, DCallback*) {
  g_calls.push_back("write");
  const uint32_t w = static_cast<uint32_t>(pages[0]->header.biWidth);
  const uint32_t h = static_cast<uint32_t>(pages[0]->header.biHeight);
  uint8_t header[16] = {'R', 'A', 'W', 'F'};
  // Stores the three numbers low byte first, the reverse of Le32: a width of 5 becomes 5, 0, 0, 0.
  for (int k = 0; k < 4; ++k) {
    header[4 + k] = static_cast<uint8_t>(w >> (8 * k));
    header[8 + k] = static_cast<uint8_t>(h >> (8 * k));
    header[12 + k] = static_cast<uint8_t>(count >> (8 * k));
  }
  s->Write(header, 16);
  // Exactly the row's bytes: a provider that wrote past them would show
  // up under the address sanitizer.
  std::vector<uint8_t> row(w * 3);
  for (uint32_t p = 0; p < count; ++p) {
    for (uint32_t y = 0; y < h; ++y) {
      // No row number is passed, so the provider has to keep its place in its context; each call
      // must deliver the next row. With width 0 it is still called once per row, with an empty
      // buffer.
      const int32_t st = providers[p](row.data(), contexts[p]);
      if (st < 0) return st;
      s->Write(row.data(), static_cast<uint32_t>(row.size()));
    }
  }
  return 0;
}

// Value initialisation leaves unset entry points null. Just one of the two read functions is
// filled in, and that choice decides which calling order Decode follows.
FormatRegistration RawFormat(bool read_all) {
  FormatRegistration r{};
  r.id = FourCC("RAWF");
  r.probe = RawProbe;
  r.create = RawCreate;
  r.free = RawFree;
  r.open = RawOpen;
  r.page_info = RawPageInfo;
  if (read_all)
    r.read_all_pages = RawReadAll;
  else
    r.read_page = RawReadPage;
  r.prepare_write = RawPrepare;
  r.write_pages = RawWrite;
  return r;
}

// Two 5 x 3 pages with distinct pixels.
void FillPage(Page& page, int seed) {
  // A failed ASSERT in a helper leaves the helper alone, not the calling test.
  ASSERT_EQ(page.CreateFrame(5, 3, 24), 0);
  // Within a row 8 * x + c reaches 34, below the step of 40 between rows, so no value repeats in a
  // page. The largest value with seed 100 is 100 + 80 + 32 + 2 = 214, so nothing wraps in a byte.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 3; ++c)
        page.Row(y)[x * 3 + c] = static_cast<uint8_t>(seed + 40 * y + 8 * x + c);
}

TEST(Harness, EncodeThenDecodeInTheHostsOrder) {
  Page a, b;
  FillPage(a, 0);
  FillPage(b, 100);
  EXPECT_TRUE(ValueList_SetInteger(&a.values, param::kITYP, 16));
  g_calls.clear();
  WriteResult w = Encode(RawFormat(false), {&a, &b});
  EXPECT_EQ(w.prepare_status, 0);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.page_statuses, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"prepare", "create", "write", "free"}));
  // The header, then two pages of three rows of 5 * 3 = 15 bytes: 106 in all.
  ASSERT_EQ(w.bytes.size(), 16u + 2 * 3 * 15);
  ASSERT_EQ(a.Requests().size(), 1u);
  EXPECT_EQ(a.Requests()[0].op, kRequestReduce);

  g_calls.clear();
  corelib_test::CancellingCallback progress;
  Decoded d = Decode(RawFormat(false), w.bytes, 1000, &progress);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"probe@0", "create", "open@0", "info0", "read0",
                                               "info1", "read1", "free"}));
  EXPECT_EQ(d.probe, 1);
  EXPECT_EQ(d.status, 0);
  EXPECT_LT(g_seek_past_end, 0) << "the file is read as the host reads it: read-only";
  ASSERT_EQ(d.page_count, 2u);
  ASSERT_EQ(d.pages.size(), 2u);
  // One tick per row: two pages of three rows.
  EXPECT_EQ(progress.ticks, 6);
  EXPECT_EQ(d.pages[0]->Integer(param::kFMT), FourCC("RAWF"));
  // The value is absent, so the caller's default of 77 comes back.
  EXPECT_EQ(d.pages[0]->Integer(param::kCOMP, 77), 77u);
  EXPECT_EQ(d.pages[0]->Text(param::TX(9)), u"page comment");
  for (auto& p : d.pages) EXPECT_TRUE(p->LocksBalanced());

  // Page 0 as written; page 1 mirrored by its request.
  EXPECT_TRUE(SameRgba(PageToRgba(a), PageToRgba(*d.pages[0])));
  // Page b itself carries no mirror request, so column x of the decoded page must match column 4 -
  // x of b.
  Rgba mirrored = PageToRgba(b);
  Rgba got = PageToRgba(*d.pages[1]);
  ASSERT_EQ(got.width, 5);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(std::memcmp(got.At(x, y), mirrored.At(4 - x, y), 4), 0) << x << "," << y;
  // Blue, green, red in the frame: the first pixel is r = 2, g = 1, b = 0.
  const Rgba first = PageToRgba(a);
  const uint8_t* px = first.At(0, 0);
  EXPECT_EQ(px[0], 2);
  EXPECT_EQ(px[1], 1);
  EXPECT_EQ(px[2], 0);
  EXPECT_EQ(px[3], 255);

  // max_pages, and the read-all-pages path.
  g_calls.clear();
  EXPECT_EQ(Decode(RawFormat(false), w.bytes, 1).pages.size(), 1u);
  g_calls.clear();
  Decoded all = Decode(RawFormat(true), w.bytes);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"probe@0", "create", "open@0", "info0", "info1",
                                               "readall", "free"}));
  ASSERT_EQ(all.pages.size(), 2u);
  // Compared without mirroring, because RawReadAll appends no request.
  EXPECT_TRUE(SameRgba(PageToRgba(b), PageToRgba(*all.pages[1])));
  // Fewer records than pages: the format is told how many it was given.
  Decoded first_only = Decode(RawFormat(true), w.bytes, 1);
  ASSERT_EQ(first_only.pages.size(), 1u);
  EXPECT_EQ(first_only.status, 0);
  EXPECT_TRUE(SameRgba(PageToRgba(a), PageToRgba(*first_only.pages[0])));
}

TEST(Harness, DecodeReportsFailuresAndWarnings) {
  g_calls.clear();
  // Sixteen bytes long, so the header read succeeds and the magic alone causes the rejection.
  Decoded d = Decode(RawFormat(false), {'N', 'O', 'P', 'E', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(d.probe, 4);
  EXPECT_EQ(d.status, status::kNotThisFormat);
  EXPECT_EQ(g_calls.back(), "free");  // free even after a failed open

  // Announces one 2 x 2 page, 12 bytes of rows, but supplies 3, so the very first row of 6 comes
  // up short.
  std::vector<uint8_t> bytes = {'R', 'A', 'W', 'F', 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3};
  d = Decode(RawFormat(false), bytes);  // rows end early: a warning
  EXPECT_EQ(d.status, status::kWarnTruncated);
  ASSERT_EQ(d.pages.size(), 1u);

  // Cancels at the first tick.
  corelib_test::CancellingCallback cancel(1);
  // Completes the pixel data to 12 bytes; otherwise the truncation warning would be returned
  // before the first tick.
  bytes.resize(16 + 12, 9);
  d = Decode(RawFormat(false), bytes, 1000, &cancel);
  EXPECT_EQ(d.status, status::kCancelled);
}

// Pages of 0 x N and N x 0 pixels go through the whole road: the host makes
// their (empty) frames, read page runs, and writing serves empty rows.
TEST(Harness, EmptyPagesAreDecodedAndEncoded) {
  // The two sizes take different ways through ReadRows: zero width returns early, zero height
  // reaches the row loop.
  for (const auto& [width, height] : {std::pair<uint32_t, uint32_t>{0, 4}, {6, 0}}) {
    SCOPED_TRACE(testing::Message() << width << " x " << height);
    Page empty;
    ASSERT_EQ(empty.CreateFrame(static_cast<int32_t>(width), static_cast<int32_t>(height), 24), 0);
    g_calls.clear();
    WriteResult w = Encode(RawFormat(false), {&empty});
    EXPECT_EQ(w.status, 0);
    ASSERT_EQ(w.bytes.size(), 16u);

    g_calls.clear();
    Decoded d = Decode(RawFormat(false), w.bytes);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"probe@0", "create", "open@0", "info0", "read0",
                                                 "free"}));
    ASSERT_EQ(d.pages.size(), 1u);
    ASSERT_NE(d.pages[0]->frame, nullptr);
    EXPECT_EQ(d.pages[0]->frame->GetWidth(), static_cast<int32_t>(width));
    EXPECT_EQ(d.pages[0]->frame->GetHeight(), static_cast<int32_t>(height));
    EXPECT_TRUE(d.pages[0]->LocksBalanced());
  }
}

TEST(Harness, PageToRgbaPalettesAndRequests) {
  Page p;
  ASSERT_EQ(p.CreateFrame(10, 2, 1), 0);
  p.info.colour_class = kClassBilevel;
  // The leftmost pixel is the highest bit: 0xA0 is 10100000, and 0x40 in the second byte is bit 1
  // from the left, pixel 8 + 1 = 9.
  p.Row(0)[0] = 0xA0;  // pixels 0 and 2 set
  p.Row(0)[1] = 0x40;  // pixel 9 set
  Rgba img = PageToRgba(p);  // no palette: 1 is white
  EXPECT_EQ(img.At(0, 0)[0], 255);
  EXPECT_EQ(img.At(1, 0)[0], 0);
  EXPECT_EQ(img.At(2, 0)[0], 255);
  EXPECT_EQ(img.At(9, 0)[0], 255);
  EXPECT_EQ(img.At(8, 0)[0], 0);
  // Brings the palette into use. Pixel 0 is a set bit and takes entry 1, so red is 50 and blue
  // 200; pixel 1 takes entry 0 and has red 30.
  p.info.header.biClrUsed = 2;
  p.info.palette[0] = PaletteEntry{10, 20, 30, 0};   // blue, green, red
  p.info.palette[1] = PaletteEntry{200, 100, 50, 0};
  img = PageToRgba(p);
  EXPECT_EQ(img.At(0, 0)[0], 50);
  EXPECT_EQ(img.At(0, 0)[2], 200);
  EXPECT_EQ(img.At(1, 0)[0], 30);

  Page q;
  // The frame starts zeroed, so after the flip the top left pixel must show alpha 0; a value of 4
  // there would mean the pixel had not moved.
  ASSERT_EQ(q.CreateFrame(2, 2, 32), 0);
  q.info.colour_class = kClassTrueColourAlpha;
  uint8_t* r0 = q.Row(0);
  const uint8_t pixel[4] = {1, 2, 3, 4};  // blue, green, red, alpha
  std::memcpy(r0, pixel, 4);
  EXPECT_TRUE(RequestList_Append(&q.requests, kRequestSwapRedBlue, 0));
  EXPECT_TRUE(RequestList_Append(&q.requests, kRequestFlip, 0));
  img = PageToRgba(q);
  const uint8_t* moved = img.At(0, 1);  // flipped to the bottom row, red and blue swapped
  EXPECT_EQ(moved[0], 1);
  EXPECT_EQ(moved[2], 3);
  EXPECT_EQ(moved[3], 4);
  EXPECT_EQ(img.At(0, 0)[3], 0);

  // Without this the earlier swap and flip would be applied along with the rotation. Blue is back
  // in its own channel below, so its value 1 is found at index 2.
  RequestList_Clear(&q.requests);
  EXPECT_TRUE(RequestList_Append(&q.requests, kRequestRotate180, 0));
  img = PageToRgba(q);
  EXPECT_EQ(img.At(1, 1)[2], 1);
}

// ---- Oracles agree ----------------------------------------------------------------

TEST(Harness, ReferenceDecodersAgree) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  const std::string png = dir + "/ref.png";
  // A picture with colour, gray and alpha: a gradient with a transparent
  // corner, 8 and 16 bits per sample.
  ASSERT_EQ(RunCommand("convert -size 13x7 gradient:'#ff2000-#0030c0' "
                       "\\( -size 13x7 gradient:white-'#404040' \\) -alpha off -compose "
                       "copy_opacity -composite -depth 8 " + ShellQuote(png)),
            0);
  // The libpng result is the yardstick; the other decoders are compared with it at tolerance 0.
  const Rgba reference = ReadPngFile(png);
  ASSERT_EQ(reference.width, 13);
  ASSERT_EQ(reference.height, 7);
  EXPECT_TRUE(SameRgba(reference, DecodeWithImageMagick(png)));
  EXPECT_TRUE(SameRgba(reference, DecodeWithPillow(png)));
  std::string pam;
  ASSERT_EQ(RunCommand("convert " + ShellQuote(png) + " pam:-", &pam), 0);
  EXPECT_TRUE(SameRgba(reference, ParsePnm(std::vector<uint8_t>(pam.begin(), pam.end()))));

  // Without alpha, in every PNM variant, 8 and 16 bits.
  struct Variant {
    const char* options;
    const char* type;
  } variants[] = {
      {"-depth 8 -compress none", "ppm"}, {"-depth 8", "ppm"},  {"-depth 16", "ppm"},
      {"-depth 16 -compress none", "ppm"}, {"-colorspace gray -depth 8", "pgm"},
      {"-colorspace gray -depth 16 -compress none", "pgm"}, {"-threshold 50% -compress none", "pbm"},
      {"-threshold 50%", "pbm"},
  };
  // The PNG is made from the PNM just written, not from the source picture, so both readers start
  // from the same samples whatever thresholding or gray conversion did. Writing it at 16 bits
  // loses nothing: an 8-bit 200 becomes 200 * 257 = 51400, and 51400 * 255 / 65535 is 200 again.
  for (const Variant& v : variants) {
    SCOPED_TRACE(std::string(v.options) + " " + v.type);
    const std::string base = dir + "/plain.png";
    const std::string pnm = dir + "/plain." + v.type;
    const std::string opts = std::string(v.options);
    ASSERT_EQ(RunCommand("convert " + ShellQuote(png) + " -alpha off " + opts + " " +
                         ShellQuote(pnm) + " && convert " + ShellQuote(pnm) + " -depth 16 " +
                         ShellQuote(base)),
              0);
    EXPECT_TRUE(SameRgba(ReadPngFile(base), ParsePnm(ReadFileBytes(pnm))));
  }
}

}  // namespace
}  // namespace fbtest
