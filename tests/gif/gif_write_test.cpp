// Writing GIF files: what prepare pages asks of the host, and files that the
// peer tools read without complaint and decode to the pixels we wrote.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/gif/gif_support.h"
#include "module/status_codes.h"
#include "params/format_params.h"
#include "platform/corelib30/test_hooks.h"

namespace {
using namespace giftest;

struct PrepareCase {
  const char* name;
  int type;  // -1: no ITYP
  int gray;  // -1: absent
  int dither;
  int32_t result;
  uint32_t colour_class;
  uint32_t colours;
  std::vector<uint32_t> requests;  // op << 8 | argument
  std::vector<uint8_t> ramp;       // expected palette red values, if any
};

TEST(GifWrite, PreparePagesAsksForTheIndexedLayout) {
  const PrepareCase cases[] = {
      {"black and white", 1, -1, -1, 0, kClassIndexed, 2, {13 << 8, 14 << 8}, {0, 255}},
      {"8 bits", 9, -1, 1, 0, kClassIndexed, 256, {14 << 8 | 1, 15 << 8}, {}},
      {"8-bit gray", 9, 1, 0, 0, kClassGray, 256, {14 << 8}, {}},
      {"4-bit gray", 5, 1, -1, 0, kClassIndexed, 16, {13 << 8, 14 << 8},
       {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255}},
      {"gray off", 3, 0, 0, 0, kClassIndexed, 4, {14 << 8, 15 << 8}, {}},
      {"true colour", 16, -1, -1, status::kTypeNotWritable, 0, 0, {}, {}},
      {"no image type", -1, -1, 1, status::kTypeNotWritable, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    page.info.header.biWidth = 4;
    page.info.header.biHeight = 4;
    if (c.type >= 0) { EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, static_cast<uint32_t>(c.type))); }
    if (c.gray >= 0) { EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kGRAY, static_cast<uint32_t>(c.gray))); }
    if (c.dither >= 0) { EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kDITH, static_cast<uint32_t>(c.dither))); }
    FormatPageInfo* pages[] = {&page.info};
    FormatRequestList* lists[] = {&page.requests};
    int32_t statuses[1] = {-1};
    EXPECT_EQ(kGifRegistration.prepare_write(1, nullptr, pages, lists, statuses), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(page.info.colour_class, c.colour_class);
    EXPECT_EQ(page.info.header.biBitCount, 8);
    EXPECT_EQ(page.info.header.biClrUsed, c.colours);
    std::vector<uint32_t> got;
    for (uint64_t i = 0; i < page.requests.count; ++i) {
      got.push_back(page.requests.first[i].op << 8 | static_cast<uint32_t>(page.requests.first[i].param.integer));
    }
    EXPECT_EQ(got, c.requests);
    for (size_t k = 0; k < c.ramp.size(); ++k) {
      EXPECT_EQ(page.info.palette[k].red, c.ramp[k]);
      EXPECT_EQ(page.info.palette[k].blue, c.ramp[k]);
    }
  }
  EXPECT_EQ(kGifRegistration.prepare_write(0, nullptr, nullptr, nullptr, nullptr), status::kOutOfRange);
}

TEST(GifWrite, PreparePagesFailsWhenARequestCannotBeRecorded) {
  // The first request of a page needs the list's first allocation; when it
  // fails, the call must fail, or the host would supply rows it never
  // converted. 8 bits: request 14 first; 4-bit gray: request 13 first.
  for (bool gray : {false, true}) {
    SCOPED_TRACE(gray);
    Page page;
    page.info.header.biWidth = 4;
    page.info.header.biHeight = 4;
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, gray ? 5 : 9));
    if (gray) { EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kGRAY, 1)); }
    FormatPageInfo* pages[] = {&page.info};
    FormatRequestList* lists[] = {&page.requests};
    int32_t statuses[1] = {-1};
    corelib_test::FailAllocationAt(1);
    const int32_t s = kGifRegistration.prepare_write(1, nullptr, pages, lists, statuses);
    corelib_test::FailAllocationAt(0);
    EXPECT_EQ(s, status::kOutOfMemory);
    EXPECT_EQ(statuses[0], status::kOutOfMemory);
  }
}

SourcePage Noise(int w, int h, uint32_t type, uint32_t seed) {
  SourcePage s;
  s.width = w;
  s.height = h;
  s.image_type = type;
  const uint32_t bits = type == 1 ? 1 : type - 1;
  std::mt19937 rng(seed);
  s.indices.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (auto& p : s.indices) p = static_cast<uint8_t>(rng() & ((1u << bits) - 1));
  s.palette.resize(256);
  for (size_t k = 0; k < 256; ++k) {
    s.palette[k] = PaletteEntry{static_cast<uint8_t>(k * 3), static_cast<uint8_t>(255 - k),
                                static_cast<uint8_t>(k * 7 + seed), 0};
  }
  return s;
}

// The colours a page's indices stand for, as the peer decodes them.
Rgba Expected(const Written& w, size_t page, const SourcePage& s) {
  Rgba out;
  out.width = s.width;
  out.height = s.height;
  const FormatPageInfo& info = w.pages[page]->info;
  for (uint8_t index : s.indices) {
    if (info.colour_class == kClassGray) {
      out.pixels.insert(out.pixels.end(), {index, index, index, 255});
    } else {
      const PaletteEntry& e = info.palette[index];
      out.pixels.insert(out.pixels.end(), {e.red, e.green, e.blue, 255});
    }
  }
  return out;
}

// The peers read the file without a word, and ImageMagick's frames are the
// colours of the indices we wrote.
void CheckWithPeers(const Written& w, const std::vector<SourcePage>& sources) {
  const std::string path = fbtest::TempDir() + "/written.gif";
  fbtest::WriteFileBytes(path, w.result.bytes);
  const std::string quoted = fbtest::ShellQuote(path);
  std::string err;
  EXPECT_EQ(RunPeer("identify " + quoted, &err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(RunPeer("giftext " + quoted, &err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(RunPeer("gifsicle --info " + quoted, &err), 0);
  EXPECT_EQ(err, "");
  const std::vector<Rgba> frames = MagickFrames(path, false);
  ASSERT_EQ(frames.size(), sources.size());
  const fbtest::Decoded ours = Decode(w.result.bytes);
  ASSERT_EQ(ours.pages.size(), sources.size());
  EXPECT_EQ(ours.status, 0);
  for (size_t i = 0; i < sources.size(); ++i) {
    const Rgba expected = Expected(w, i, sources[i]);
    EXPECT_TRUE(fbtest::SameRgba(expected, frames[i])) << "frame " << i;
    // Our page is the screen; the image lies at 0,0.
    const Rgba page = PageRgba(*ours.pages[i]);
    Rgba image;
    image.width = sources[i].width;
    image.height = sources[i].height;
    for (int y = 0; y < image.height; ++y) {
      const uint8_t* row = page.At(0, y);
      image.pixels.insert(image.pixels.end(), row, row + 4 * image.width);
    }
    EXPECT_TRUE(fbtest::SameRgba(expected, image)) << "our page " << i;
  }
}

TEST(GifWrite, PeersReadWhatWeWrite) {
  SourcePage gray = Noise(9, 7, 9, 5);
  gray.gray = true;
  SourcePage bw = Noise(31, 3, 1, 6);
  bw.palette.clear();
  struct Case {
    const char* name;
    std::vector<SourcePage> pages;
  };
  const Case cases[] = {
      {"one 8-bit page", {Noise(37, 23, 9, 1)}},
      {"pages of different sizes", {Noise(20, 5, 9, 1), Noise(7, 30, 5, 2), Noise(13, 13, 3, 3)}},
      {"black and white", {bw}},
      {"8-bit gray", {gray}},
      {"2-bit", {Noise(64, 64, 3, 9)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Written w = Encode(c.pages);
    ASSERT_EQ(w.result.prepare_status, 0);
    ASSERT_EQ(w.result.status, 0);
    CheckWithPeers(w, c.pages);
  }
}

TEST(GifWrite, FileLayout) {
  SourcePage a = Noise(20, 5, 9, 1), b = Noise(7, 30, 1, 2);
  a.delay_ms = 100;
  b.delay_ms = 1234;
  const Written w = Encode({a, b});
  ASSERT_EQ(w.result.status, 0);
  const Bytes& f = w.result.bytes;
  ASSERT_GT(f.size(), 13u);
  EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GIF89a");
  // The screen holds the largest width and the largest height; no global table.
  EXPECT_EQ(f[6] | f[7] << 8, 20);
  EXPECT_EQ(f[8] | f[9] << 8, 30);
  EXPECT_EQ(f[10], 0x70);
  // Graphic control: disposal 2, delay in hundredths.
  const Bytes control = {0x21, 0xF9, 4, 0x08, 10, 0, 0, 0};
  EXPECT_EQ(Bytes(f.begin() + 13, f.begin() + 21), control);
  // Image at 0,0 with a local table of 256 entries.
  EXPECT_EQ(f[21], 0x2C);
  EXPECT_EQ(f[22] | f[23] | f[24] | f[25], 0);
  EXPECT_EQ(f[30], 0x87);
  EXPECT_EQ(f[31 + 768], 8);  // minimum code size
  // The 1-bit page: 2 entries, code size 2.
  std::string info;
  const std::string path = fbtest::TempDir() + "/layout.gif";
  fbtest::WriteFileBytes(path, f);
  ASSERT_EQ(fbtest::RunCommand("gifsicle --info " + fbtest::ShellQuote(path), &info), 0);
  EXPECT_NE(info.find("delay 0.10s"), std::string::npos) << info;
  EXPECT_NE(info.find("delay 1.23s"), std::string::npos) << info;
  EXPECT_NE(info.find("local color table [2]"), std::string::npos) << info;
  EXPECT_NE(info.find("disposal background"), std::string::npos) << info;
  EXPECT_EQ(info.find("global color table"), std::string::npos) << info;
  EXPECT_EQ(f.back(), 0x3B);

  // Black and white: a table of black and white, code size 2.
  SourcePage bw = Noise(5, 5, 1, 3);
  bw.palette.clear();
  const Written one = Encode({bw});
  ASSERT_EQ(one.result.status, 0);
  const Bytes& g = one.result.bytes;
  ASSERT_GT(g.size(), 38u);
  EXPECT_EQ(g[30], 0x80);
  EXPECT_EQ(Bytes(g.begin() + 31, g.begin() + 38), (Bytes{0, 0, 0, 255, 255, 255, 2}));
}

TEST(GifWrite, NoiseFillingTheTableRoundTrips) {
  const std::vector<SourcePage> pages = {Noise(256, 256, 9, 77)};
  const Written w = Encode(pages);
  ASSERT_EQ(w.result.status, 0);
  CheckWithPeers(w, pages);
  // And through our own reader.
  const fbtest::Decoded d = Decode(w.result.bytes);
  ASSERT_EQ(d.pages.size(), 1u);
  EXPECT_EQ(d.status, 0);
  for (int y = 0; y < 256; ++y) {
    ASSERT_EQ(std::vector<uint8_t>(d.pages[0]->Row(y), d.pages[0]->Row(y) + 256),
              std::vector<uint8_t>(pages[0].indices.begin() + y * 256, pages[0].indices.begin() + (y + 1) * 256))
        << "row " << y;
  }
}

TEST(GifWrite, CommentTravelsAsACommentExtension) {
  // A long comment is cut into sub-blocks of 255 bytes; peers and our
  // reader join them.
  std::u16string text(1000, u'x');
  text.replace(0, 5, u"Hello");
  const std::vector<SourcePage> pages = {Noise(4, 4, 5, 1)};
  const Written w = Encode(pages, nullptr, text);
  ASSERT_EQ(w.result.status, 0);
  const std::string path = fbtest::TempDir() + "/comment.gif";
  fbtest::WriteFileBytes(path, w.result.bytes);
  std::string out;
  ASSERT_EQ(fbtest::RunCommand("giftext " + fbtest::ShellQuote(path), &out), 0);
  EXPECT_NE(out.find("Hello"), std::string::npos) << out;
  const fbtest::Decoded d = Decode(w.result.bytes);
  ASSERT_EQ(d.pages.size(), 1u);
  EXPECT_EQ(d.pages[0]->Text(param::TX(9)), text);
  CheckWithPeers(w, pages);
}

TEST(GifWrite, CancelAndProviderFailure) {
  const std::vector<SourcePage> pages = {Noise(10, 10, 9, 1), Noise(10, 10, 9, 2)};
  {
    // Cancelled in the first image: the file is still complete.
    corelib_test::CancellingCallback cancel(3);
    const Written w = Encode(pages, &cancel);
    EXPECT_EQ(w.result.status, status::kCancelled);
    ASSERT_FALSE(w.result.bytes.empty());
    EXPECT_EQ(w.result.bytes.back(), 0x3B);
    const std::string path = fbtest::TempDir() + "/cancel.gif";
    fbtest::WriteFileBytes(path, w.result.bytes);
    std::string err;
    EXPECT_EQ(RunPeer("gifsicle --info " + fbtest::ShellQuote(path), &err), 0);
    EXPECT_EQ(err, "");
    const fbtest::Decoded d = Decode(w.result.bytes);
    EXPECT_EQ(d.page_count, 2u);
  }
  {
    // Page 0 claims 10 rows but its frame holds 4, so the host's provider
    // fails at row 4: that image is ended properly, with the rows it got,
    // and nothing more is written.
    std::vector<std::unique_ptr<Page>> owned;
    std::vector<Page*> records;
    for (const SourcePage& s : pages) {
      SourcePage cut = s;
      if (records.empty()) cut.height = 4;
      owned.push_back(MakePage(cut));
      records.push_back(owned.back().get());
    }
    records[0]->info.header.biHeight = 10;
    const fbtest::WriteResult w = fbtest::Encode(kGifRegistration, records);
    EXPECT_EQ(w.status, status::kBadArgument);  // the harness provider's failure
    const fbtest::Decoded d = Decode(w.bytes);
    ASSERT_EQ(d.page_count, 1u);
    EXPECT_EQ(d.status, status::kWarnTruncated);
    for (int y = 0; y < 4; ++y) {
      EXPECT_EQ(std::vector<uint8_t>(d.pages[0]->Row(y), d.pages[0]->Row(y) + 10),
                std::vector<uint8_t>(pages[0].indices.begin() + y * 10, pages[0].indices.begin() + (y + 1) * 10));
    }
  }
}

TEST(GifWrite, WidePageIsCroppedWithoutOverrun) {
  // The provider fills whole page rows; the image keeps 65535 columns.
  SourcePage wide = Noise(70000, 2, 3, 4);
  const Written w = Encode({wide});
  ASSERT_EQ(w.result.status, status::kWarnCropped);
  EXPECT_EQ(w.result.bytes[6] | w.result.bytes[7] << 8, 65535);
  const fbtest::Decoded d = Decode(w.result.bytes);
  ASSERT_EQ(d.pages.size(), 1u);
  EXPECT_EQ(d.pages[0]->info.header.biWidth, 65535);
  EXPECT_EQ(d.pages[0]->Row(1)[65534], wide.indices[70000 + 65534]);
}

int32_t NoiseRow(uint8_t* row, void* context) {
  auto* state = static_cast<uint32_t*>(context);
  for (int x = 0; x < 30; ++x) row[x] = static_cast<uint8_t>((*state = *state * 1103515245u + 12345u) >> 16);
  return 0;
}

// Writes one 30 x 30 noise page into the stream; returns the status.
int32_t WriteNoise(DSIO* stream) {
  Page page;
  page.info.header.biWidth = 30;
  page.info.header.biHeight = 30;
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 9));
  FormatPageInfo* records[] = {&page.info};
  RowProviderFn providers[] = {&NoiseRow};
  uint32_t state = 1;
  void* contexts[] = {&state};
  void* handle = nullptr;
  EXPECT_EQ(kGifRegistration.create(0, &handle), 0);
  const int32_t s = kGifRegistration.write_pages(handle, stream, records, providers, contexts, 1, nullptr);
  kGifRegistration.free(handle);
  return s;
}

TEST(GifWrite, FailedWritesAndAllocationsReportTheirStatus) {
  corelib_test::FailingStream whole(-1, -1);
  ASSERT_EQ(WriteNoise(&whole), 0);
  const int64_t size = whole.GetDataSize();
  ASSERT_GT(size, 900);
  // Every cut of the output stream fails the write with the stream's status.
  for (int64_t limit : {int64_t{0}, int64_t{6}, int64_t{20}, int64_t{800}, int64_t{900}, size - 1}) {
    SCOPED_TRACE(limit);
    corelib_test::FailingStream out(-1, limit);
    EXPECT_EQ(WriteNoise(&out), static_cast<int32_t>(0x82020002u));
  }
  const std::unique_ptr<Page> page = MakePage(Noise(30, 30, 9, 1));
  for (long n = 1; n < 8; ++n) {
    SCOPED_TRACE(n);
    RequestList_Clear(&page->requests);
    corelib_test::FailAllocationAt(n);
    const fbtest::WriteResult w = fbtest::Encode(kGifRegistration, {page.get()});
    corelib_test::FailAllocationAt(0);
    // A context that cannot be made comes back null, and writing through
    // it is refused as a bad handle.
    EXPECT_TRUE(w.status == 0 || w.status == status::kOutOfMemory || w.status == status::kBadArgument)
        << std::hex << w.status;
  }
}

}  // namespace
