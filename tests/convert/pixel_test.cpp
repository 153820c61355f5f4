// The host's pixel engine on small frames with known pixels: the requests a
// reader appends, conversions between colour classes, palettes and dithering.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/callback.h"
#include "host/corelib_status.h"
#include "host/frame_buffer.h"
#include "hostapp/lib/formatbase_host.h"
#include "hostapp/lib/pixel_convert.h"
#include "hostapp/lib/pixel_ops.h"
#include "hostapp/lib/pixel_quantize.h"
#include "module/status_codes.h"
#include "params/format_params.h"

namespace {

struct Colour {
  int r, g, b, a;
  bool operator==(const Colour& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};
std::ostream& operator<<(std::ostream& os, const Colour& c) {
  return os << "(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
}

// A page record with its own frame.
struct TestPage {
  FormatPageInfo info{};
  DFrameBuffer frame;
  TestPage(uint32_t cls, int bits, int width, int height) {
    info.colour_class = cls;
    info.header.biSize = 40;
    info.header.biWidth = width;
    info.header.biHeight = height;
    info.header.biPlanes = 1;
    info.header.biBitCount = static_cast<uint16_t>(bits);
    info.key_colour = kNoColour;
    info.transparent = kNoColour;
    EXPECT_GE(frame.Create(width, height, bits), 0);
    info.frame = &frame;
  }
  uint8_t* Row(int y) { return frame.GetBits() + static_cast<ptrdiff_t>(y) * frame.GetLineByteWidth(); }
  void SetPalette(const std::vector<Colour>& colours) {
    for (size_t i = 0; i < colours.size(); ++i)
      info.palette[i] = PaletteEntry{static_cast<uint8_t>(colours[i].b),
                                     static_cast<uint8_t>(colours[i].g),
                                     static_cast<uint8_t>(colours[i].r), 0};
    info.header.biClrUsed = static_cast<uint32_t>(colours.size());
  }
};

// Reads a pixel of a page from its frame as the layout describes it; written
// independently of the engine's own reader.
Colour PixelOf(const FormatPageInfo& page, int x, int y) {
  const DFrameBuffer& f = *page.frame;
  const uint8_t* row = f.GetBits() + static_cast<ptrdiff_t>(y) * f.GetLineByteWidth();
  auto pal = [&](int i) {
    const PaletteEntry& e = page.palette[i];
    return Colour{e.red, e.green, e.blue, 255};
  };
  switch (f.GetBitCount()) {
    case 1: {
      // Without a palette, 0 is black and 1 white.
      const int bit = (row[x / 8] >> (7 - x % 8)) & 1;
      return page.header.biClrUsed ? pal(bit) : Colour{bit * 255, bit * 255, bit * 255, 255};
    }
    case 8:
      if (page.colour_class == kClassGray && (page.header.biClrUsed == 256 || page.header.biClrUsed == 0))
        return Colour{row[x], row[x], row[x], 255};
      return pal(row[x]);
    case 16: return Colour{row[2 * x], row[2 * x], row[2 * x], row[2 * x + 1]};
    case 24: return Colour{row[3 * x + 2], row[3 * x + 1], row[3 * x], 255};
    default: return Colour{row[4 * x + 2], row[4 * x + 1], row[4 * x], row[4 * x + 3]};
  }
}

int Luma(const Colour& c) { return (299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000; }

struct Requests {
  FormatRequestList list{};
  Requests() { RequestList_Init(&list, -1); }
  ~Requests() { RequestList_Clear(&list); }
  Requests& Add(uint32_t op, uint32_t value = 0) {
    EXPECT_TRUE(RequestList_Append(&list, op, value));
    return *this;
  }
  Requests& Gamma(double g) {
    EXPECT_TRUE(RequestList_AppendReal(&list, kRequestGamma, g));
    return *this;
  }
};

// A 3 x 2 true-colour page: pixel (x, y) = (10x + 1, 10y + 2, 100 + x + y).
std::unique_ptr<TestPage> Numbered(int bits) {
  auto page = std::make_unique<TestPage>(bits == 32 ? kClassTrueColourAlpha : kClassTrueColour, bits, 3, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      uint8_t* p = page->Row(y) + x * (bits / 8);
      p[0] = static_cast<uint8_t>(100 + x + y);
      p[1] = static_cast<uint8_t>(10 * y + 2);
      p[2] = static_cast<uint8_t>(10 * x + 1);
      if (bits == 32) p[3] = static_cast<uint8_t>(200 + x);
    }
  return page;
}

Colour NumberedAt(int x, int y, int bits) {
  return Colour{10 * x + 1, 10 * y + 2, 100 + x + y, bits == 32 ? 200 + x : 255};
}

// --- Requests a reader appends ----------------------------------------------

struct GeometryCase {
  uint32_t op;
  int bits;
  // Where pixel (x, y) of the result comes from, in a 3 x 2 page.
  int (*from_x)(int x);
  int (*from_y)(int y);
};

TEST(ReadRequests, GeometryMovesPixels) {
  auto same = [](int v) { return v; };
  auto mx = [](int x) { return 2 - x; };
  auto my = [](int y) { return 1 - y; };
  const GeometryCase cases[] = {
      {kRequestMirror, 24, mx, same}, {kRequestMirror, 32, mx, same}, {kRequestFlip, 24, same, my},
      {kRequestFlip, 32, same, my},   {kRequestRotate180, 24, mx, my}, {kRequestRotate180, 32, mx, my},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "request " << c.op << " bits " << c.bits);
    auto page = Numbered(c.bits);
    Requests r;
    r.Add(c.op);
    ASSERT_EQ(fbhost::CarryOutReadRequests(page->info, &r.list, true, nullptr), 0);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        EXPECT_EQ(PixelOf(page->info, x, y), NumberedAt(c.from_x(x), c.from_y(y), c.bits));
  }
}

TEST(ReadRequests, SwapExchangesRedAndBlueInOrderWithOthers) {
  auto page = Numbered(32);
  Requests r;
  r.Add(kRequestSwapRedBlue).Add(kRequestMirror);
  std::vector<std::string> log;
  ASSERT_EQ(fbhost::CarryOutReadRequests(page->info, &r.list, true, &log), 0);
  EXPECT_EQ(log.size(), 2u);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      const Colour c = NumberedAt(2 - x, y, 32);
      EXPECT_EQ(PixelOf(page->info, x, y), (Colour{c.b, c.g, c.r, c.a}));
    }
}

// Rows of lengths either side of the 16-byte blocks the swap works in, and a
// long one: each pixel's red and blue exchanged once, its other bytes and
// the row's padding left as they were.
TEST(ReadRequests, SwapCoversRowsOfEveryLength) {
  for (int bits : {24, 32})
    for (int width : {1, 4, 5, 6, 10, 11, 16, 21, 301}) {
      TestPage page(bits == 32 ? kClassTrueColourAlpha : kClassTrueColour, bits, width, 2);
      const size_t stride = static_cast<size_t>(page.frame.GetLineByteWidth());
      std::vector<std::vector<uint8_t>> before;
      for (int y = 0; y < 2; ++y) {
        for (size_t i = 0; i < stride; ++i) page.Row(y)[i] = static_cast<uint8_t>(i * 7 + y);
        before.emplace_back(page.Row(y), page.Row(y) + stride);
      }
      Requests r;
      r.Add(kRequestSwapRedBlue);
      ASSERT_EQ(fbhost::CarryOutReadRequests(page.info, &r.list, true, nullptr), 0);
      const size_t size = static_cast<size_t>(bits / 8), pixels = size * static_cast<size_t>(width);
      for (int y = 0; y < 2; ++y) {
        std::vector<uint8_t> want = before[static_cast<size_t>(y)];
        for (size_t i = 0; i < pixels; i += size) std::swap(want[i], want[i + 2]);
        EXPECT_EQ(std::vector<uint8_t>(page.Row(y), page.Row(y) + stride), want)
            << bits << " bits, width " << width << ", row " << y;
      }
    }
}

TEST(ReadRequests, MirrorOfPackedBitsCrossesBytes) {
  // 11 pixels: 1 0 0 1 1 0 0 0 | 0 0 1 -> mirrored 1 0 0 0 0 0 1 1 | 0 0 1.
  TestPage page(kClassBilevel, 1, 11, 1);
  page.SetPalette({{0, 0, 0, 255}, {255, 255, 255, 255}});
  page.Row(0)[0] = 0x98;
  page.Row(0)[1] = 0x20;
  fbhost::MirrorFrame(page.frame);
  EXPECT_EQ(page.Row(0)[0], 0x83);
  EXPECT_EQ(page.Row(0)[1] & 0xE0, 0x20);
}

TEST(ReadRequests, GammaOnColourSamplesOnly) {
  const double g = 2.2;
  auto expect = [g](int s) { return static_cast<int>(std::lround(255.0 * std::pow(s / 255.0, 1 / g))); };
  // True colour with alpha: alpha stays.
  auto page = Numbered(32);
  Requests r;
  r.Gamma(g);
  ASSERT_EQ(fbhost::CarryOutReadRequests(page->info, &r.list, true, nullptr), 0);
  for (int x = 0; x < 3; ++x) {
    const Colour c = NumberedAt(x, 1, 32);
    EXPECT_EQ(PixelOf(page->info, x, 1), (Colour{expect(c.r), expect(c.g), expect(c.b), c.a}));
  }
  // Gray with alpha: the second byte is alpha.
  TestPage ga(kClassGrayAlpha, 16, 2, 1);
  const uint8_t ga_bytes[] = {64, 64, 0, 128};
  std::memcpy(ga.Row(0), ga_bytes, sizeof ga_bytes);
  ASSERT_TRUE(fbhost::ApplyGamma(ga.info, g));
  EXPECT_EQ(ga.Row(0)[0], expect(64));
  EXPECT_EQ(ga.Row(0)[1], 64);
  EXPECT_EQ(ga.Row(0)[3], 128);
  // Indexed: the palette changes, the indices do not.
  TestPage ix(kClassIndexed, 8, 1, 1);
  ix.SetPalette({{10, 20, 30, 255}, {128, 128, 128, 255}});
  ix.Row(0)[0] = 1;
  ASSERT_TRUE(fbhost::ApplyGamma(ix.info, g));
  EXPECT_EQ(ix.Row(0)[0], 1);
  EXPECT_EQ(PixelOf(ix.info, 0, 0), (Colour{expect(128), expect(128), expect(128), 255}));
}

TEST(ReadRequests, GammaSkipped) {
  for (double g : {1.0, 1.0 + 5e-7, 0.0, -2.0, std::nan("")}) {
    auto page = Numbered(24);
    EXPECT_FALSE(fbhost::ApplyGamma(page->info, g)) << g;
    EXPECT_EQ(PixelOf(page->info, 1, 1), NumberedAt(1, 1, 24));
  }
  auto page = Numbered(24);
  Requests r;
  r.Gamma(2.2);
  ASSERT_EQ(fbhost::CarryOutReadRequests(page->info, &r.list, false, nullptr), 0);  // --no-gamma
  EXPECT_EQ(PixelOf(page->info, 2, 0), NumberedAt(2, 0, 24));
}

TEST(ReadRequests, UnknownCodeRefusedBeforeAnyChange) {
  auto page = Numbered(24);
  Requests r;
  r.Add(kRequestMirror).Add(99);
  EXPECT_EQ(fbhost::CarryOutReadRequests(page->info, &r.list, true, nullptr), corelib::kNotSupported);
  EXPECT_EQ(PixelOf(page->info, 0, 0), NumberedAt(0, 0, 24));
}

// --- Conversions between colour classes ------------------------------------

// Eight colours, two of them translucent in sources with alpha.
const Colour kColours[8] = {{0, 0, 0, 255},     {255, 255, 255, 255}, {255, 0, 0, 255},
                            {0, 200, 0, 128},   {10, 20, 250, 0},     {128, 128, 128, 255},
                            {250, 250, 10, 255}, {40, 40, 40, 255}};

// A 4 x 2 page of the given class holding kColours as that class can.
std::unique_ptr<TestPage> Source(uint32_t cls) {
  static const int kBits[] = {0, 1, 8, 8, 16, 24, 32};
  auto page = std::make_unique<TestPage>(cls, kBits[cls], 4, 2);
  if (cls == kClassIndexed) {
    std::vector<Colour> pal(kColours, kColours + 8);
    page->SetPalette(pal);
  } else if (cls == kClassBilevel) {
    page->SetPalette({{0, 0, 0, 255}, {255, 255, 255, 255}});
  } else if (cls == kClassGray || cls == kClassGrayAlpha) {
    page->info.header.biClrUsed = 256;
  }
  for (int i = 0; i < 8; ++i) {
    const int x = i % 4, y = i / 4;
    const Colour& c = kColours[i];
    uint8_t* row = page->Row(y);
    switch (cls) {
      case kClassBilevel:
        if (Luma(c) >= 128) row[0] |= static_cast<uint8_t>(0x80 >> x);
        break;
      case kClassIndexed: row[x] = static_cast<uint8_t>(i); break;
      case kClassGray: row[x] = static_cast<uint8_t>(Luma(c)); break;
      case kClassGrayAlpha:
        row[2 * x] = static_cast<uint8_t>(Luma(c));
        row[2 * x + 1] = static_cast<uint8_t>(c.a);
        break;
      case kClassTrueColour:
        row[3 * x] = static_cast<uint8_t>(c.b);
        row[3 * x + 1] = static_cast<uint8_t>(c.g);
        row[3 * x + 2] = static_cast<uint8_t>(c.r);
        break;
      default:
        row[4 * x] = static_cast<uint8_t>(c.b);
        row[4 * x + 1] = static_cast<uint8_t>(c.g);
        row[4 * x + 2] = static_cast<uint8_t>(c.r);
        row[4 * x + 3] = static_cast<uint8_t>(c.a);
    }
  }
  return page;
}

// What pixel i of a source of class cls holds, as RGBA.
Colour SourceColour(uint32_t cls, int i) {
  const Colour& c = kColours[i];
  const int l = Luma(c);
  switch (cls) {
    case kClassBilevel: return l >= 128 ? Colour{255, 255, 255, 255} : Colour{0, 0, 0, 255};
    case kClassGray: return Colour{l, l, l, 255};
    case kClassGrayAlpha: return Colour{l, l, l, c.a};
    case kClassTrueColourAlpha: return c;
    default: return Colour{c.r, c.g, c.b, 255};
  }
}

// The target layout prepare write would leave, with the requests it appends.
struct TargetCase {
  uint32_t cls;
  int bits;
  uint32_t palette_entries;
  std::vector<uint32_t> requests;  // op << 8 | parameter
};

void PrepareTarget(const TargetCase& t, FormatPageInfo* dst, Requests* r) {
  *dst = FormatPageInfo{};
  dst->colour_class = t.cls;
  dst->header.biBitCount = static_cast<uint16_t>(t.bits);
  dst->header.biClrUsed = t.palette_entries;
  if (t.cls == kClassBilevel) {
    dst->palette[0] = PaletteEntry{0, 0, 0, 0};
    dst->palette[1] = PaletteEntry{255, 255, 255, 0};
  }
  for (uint32_t q : t.requests) r->Add(q >> 8, q & 0xFF);
}

TEST(Convert, EveryClassToEveryClass) {
  const TargetCase targets[] = {
      {kClassBilevel, 1, 2, {14 << 8 | 0, 13 << 8 | 0}},
      {kClassIndexed, 8, 256, {14 << 8 | 1, 13 << 8 | 1}},
      {kClassGray, 8, 256, {}},
      {kClassGrayAlpha, 16, 256, {}},
      {kClassTrueColour, 24, 0, {}},
      {kClassTrueColourAlpha, 32, 0, {}},
  };
  for (uint32_t from = kClassBilevel; from <= kClassTrueColourAlpha; ++from) {
    for (const TargetCase& t : targets) {
      SCOPED_TRACE(testing::Message() << fbhost::ColourClassName(from) << " -> "
                                      << fbhost::ColourClassName(t.cls));
      auto src = Source(from);
      FormatPageInfo dst;
      Requests r;
      PrepareTarget(t, &dst, &r);
      DFrameBuffer out;
      ASSERT_EQ(fbhost::ConvertPage(src->info, dst, &r.list, out, nullptr), 0);
      dst.frame = &out;
      ASSERT_EQ(out.GetWidth(), 4);
      ASSERT_EQ(out.GetBitCount(), t.bits);
      if (t.cls == kClassGray) {
        // Writers that store the palette of a gray page find a ramp there.
        EXPECT_EQ(dst.palette[200].red, 200);
        EXPECT_EQ(dst.palette[200].blue, 200);
      }
      for (int i = 0; i < 8; ++i) {
        Colour want = SourceColour(from, i);
        const int l = Luma(want);
        switch (t.cls) {
          case kClassBilevel: want = l >= 128 ? Colour{255, 255, 255, 255} : Colour{0, 0, 0, 255}; break;
          case kClassGray: want = Colour{l, l, l, 255}; break;
          case kClassGrayAlpha: want = Colour{l, l, l, want.a}; break;
          case kClassTrueColourAlpha: break;
          default: want.a = 255;  // alpha dropped, colour kept
        }
        EXPECT_EQ(PixelOf(dst, i % 4, i / 4), want) << "pixel " << i;
      }
    }
  }
}

// A page the target takes as it is is written from its own frame: that is
// sound exactly when the conversion would copy its bytes and leave the
// record as AdoptPage leaves it. Swaps and transparent colours rule it out.
TEST(Convert, AsIsExactlyWhereTheConversionCopies) {
  const TargetCase targets[] = {
      {kClassBilevel, 1, 2, {14 << 8 | 0, 13 << 8 | 0}},
      {kClassIndexed, 8, 256, {14 << 8 | 1, 13 << 8 | 1}},
      {kClassGray, 8, 256, {}},
      {kClassGray, 8, 256, {15 << 8}},
      {kClassGrayAlpha, 16, 256, {}},
      {kClassTrueColour, 24, 0, {}},
      {kClassTrueColour, 24, 0, {2 << 8}},
      {kClassTrueColour, 24, 0, {15 << 8}},
      {kClassTrueColourAlpha, 32, 0, {}},
      {kClassTrueColourAlpha, 32, 0, {2 << 8}},
  };
  int as_is = 0;
  for (uint32_t from = kClassBilevel; from <= kClassTrueColourAlpha; ++from) {
    for (const bool keyed : {false, true}) {
      for (const TargetCase& t : targets) {
        SCOPED_TRACE(testing::Message() << fbhost::ColourClassName(from) << (keyed ? " keyed" : "") << " -> "
                                        << fbhost::ColourClassName(t.cls) << " with " << t.requests.size()
                                        << " requests");
        auto src = Source(from);
        // Index 0, gray level 0 or black: the first pixel is transparent.
        if (keyed) src->info.transparent = 0;
        FormatPageInfo dst, adopted;
        Requests r;
        PrepareTarget(t, &dst, &r);
        adopted = dst;
        DFrameBuffer out;
        ASSERT_EQ(fbhost::ConvertPage(src->info, dst, &r.list, out, nullptr), 0);
        bool same_bytes = out.GetBitCount() == src->frame.GetBitCount();
        const size_t row_bytes = static_cast<size_t>(4 * t.bits / 8);
        for (int y = 0; same_bytes && y < 2; ++y)
          same_bytes = std::memcmp(out.GetBits() + y * out.GetLineByteWidth(), src->Row(y), row_bytes) == 0;
        const bool takes = fbhost::TakesPageAsIs(src->info, adopted, &r.list);
        if (!takes) {
          EXPECT_FALSE(same_bytes && from == t.cls && t.requests.empty() && !keyed);
          continue;
        }
        ++as_is;
        EXPECT_TRUE(same_bytes);
        fbhost::AdoptPage(src->info, adopted, nullptr);
        EXPECT_EQ(std::memcmp(&adopted.header, &dst.header, sizeof dst.header), 0);
        EXPECT_EQ(std::memcmp(adopted.palette, dst.palette, sizeof dst.palette), 0);
        EXPECT_EQ(adopted.transparent, dst.transparent);
      }
    }
  }
  // Gray, gray with alpha, colour and colour with alpha into their own
  // layouts (gray and colour also where a transparent entry is allowed, as
  // they have none), and the two with alpha samples keyed as well: their
  // own alpha wins over a transparent colour.
  EXPECT_EQ(as_is, 8);
}

TEST(Convert, TransparentColourBecomesAlphaZero) {
  struct Case {
    uint32_t cls;
    uint32_t transparent;
    int pixel;  // index into kColours of the transparent pixel
  };
  const Case cases[] = {
      {kClassTrueColour, 250 + 250 * 256 + 10 * 65536, 6},  // red + green*256 + blue*65536
      {kClassGray, 128 * 0x010101u, 5},
      {kClassIndexed, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fbhost::ColourClassName(c.cls));
    auto src = Source(c.cls);
    src->info.transparent = c.transparent;
    for (int bits : {32, 24}) {
      FormatPageInfo dst{};
      dst.colour_class = bits == 32 ? kClassTrueColourAlpha : kClassTrueColour;
      dst.header.biBitCount = static_cast<uint16_t>(bits);
      DFrameBuffer out;
      ASSERT_EQ(fbhost::ConvertPage(src->info, dst, nullptr, out, nullptr), 0);
      dst.frame = &out;
      for (int i = 0; i < 8; ++i) {
        Colour want = SourceColour(c.cls, i);
        want.a = (i == c.pixel && bits == 32) ? 0 : 255;
        EXPECT_EQ(PixelOf(dst, i % 4, i / 4), want) << "pixel " << i << " bits " << bits;
      }
    }
  }
}

TEST(Convert, MapsToTheRecordsPalette) {
  // White first, black second, as some bilevel writers ask.
  auto src = Source(kClassTrueColour);
  FormatPageInfo dst{};
  dst.colour_class = kClassBilevel;
  dst.header.biBitCount = 1;
  dst.header.biClrUsed = 2;
  dst.palette[0] = PaletteEntry{255, 255, 255, 0};
  dst.palette[1] = PaletteEntry{0, 0, 0, 0};
  Requests r;
  r.Add(kRequestPalette, 0).Add(kRequestReduce, 0);
  DFrameBuffer out;
  ASSERT_EQ(fbhost::ConvertPage(src->info, dst, &r.list, out, nullptr), 0);
  // Pixels 0 (black) and 1 (white): index 1 then 0.
  EXPECT_EQ(out.GetBits()[0] & 0xC0, 0x80);
  // A gray ramp of four levels: the delivered bytes are ramp indices.
  TestPage gray(kClassGray, 8, 4, 1);
  const uint8_t levels[] = {0, 90, 160, 255};
  std::memcpy(gray.Row(0), levels, 4);
  gray.info.header.biClrUsed = 256;
  FormatPageInfo ramp{};
  ramp.colour_class = kClassGray;
  ramp.header.biBitCount = 8;
  ramp.header.biClrUsed = 4;
  for (int k = 0; k < 4; ++k) {
    const uint8_t v = static_cast<uint8_t>(k * 85);
    ramp.palette[k] = PaletteEntry{v, v, v, 0};
  }
  Requests none;
  DFrameBuffer out2;
  ASSERT_EQ(fbhost::ConvertPage(gray.info, ramp, &none.list, out2, nullptr), 0);
  EXPECT_EQ(std::vector<uint8_t>(out2.GetBits(), out2.GetBits() + 4), (std::vector<uint8_t>{0, 1, 2, 3}));
}

// The swap is done in the copy where nothing reads the frame in its own
// order later, and after keying a transparent colour where that comes first.
TEST(Convert, SwapDeliversRedGreenBlue) {
  struct Case {
    int bits;
    bool keyed;
  };
  for (const Case c : {Case{24, false}, Case{32, false}, Case{24, true}}) {
    SCOPED_TRACE(testing::Message() << c.bits << (c.keyed ? " bits keyed" : " bits"));
    auto src = Numbered(c.bits);
    FormatPageInfo dst{};
    dst.colour_class = c.bits == 32 ? kClassTrueColourAlpha : kClassTrueColour;
    dst.header.biBitCount = static_cast<uint16_t>(c.bits);
    Requests r;
    r.Add(kRequestSwapRedBlue);
    if (c.keyed) {
      src->info.transparent = 1 + 2 * 256 + 100 * 65536;  // pixel (0, 0)
      r.Add(kRequestTransparentEntry);
    }
    DFrameBuffer out;
    ASSERT_EQ(fbhost::ConvertPage(src->info, dst, &r.list, out, nullptr), 0);
    if (c.keyed) {
      EXPECT_EQ(dst.transparent, src->info.transparent);
    }
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        const uint8_t* p = out.GetBits() + y * out.GetLineByteWidth() + x * (c.bits / 8);
        const Colour want = NumberedAt(x, y, c.bits);
        EXPECT_EQ((Colour{p[0], p[1], p[2], c.bits == 32 ? p[3] : 255}), want) << x << "," << y;  // red first
      }
  }
}

TEST(Convert, RefusesUnknownLayoutsAndRequests) {
  auto src = Numbered(24);
  FormatPageInfo dst{};
  dst.colour_class = kClassTrueColour;
  dst.header.biBitCount = 12;
  DFrameBuffer out;
  EXPECT_EQ(fbhost::ConvertPage(src->info, dst, nullptr, out, nullptr), corelib::kNotSupported);
  dst.header.biBitCount = 24;
  Requests r;
  r.Add(kRequestMirror);
  EXPECT_EQ(fbhost::ConvertPage(src->info, dst, &r.list, out, nullptr), corelib::kNotSupported);
}

// --- Palettes and dithering -----------------------------------------------

// A true-colour page filled by f(x, y) -> colour.
template <typename F>
std::unique_ptr<TestPage> Filled(int w, int h, F f) {
  auto page = std::make_unique<TestPage>(kClassTrueColour, 24, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Colour c = f(x, y);
      uint8_t* p = page->Row(y) + 3 * x;
      p[0] = static_cast<uint8_t>(c.b);
      p[1] = static_cast<uint8_t>(c.g);
      p[2] = static_cast<uint8_t>(c.r);
    }
  return page;
}

struct Reduced {
  FormatPageInfo info{};
  DFrameBuffer frame;
  fbhost::ConvertReport report;
};

std::unique_ptr<Reduced> ReduceToIndexed(const TestPage& src, uint32_t entries, bool dither) {
  auto out = std::make_unique<Reduced>();
  out->info.colour_class = kClassIndexed;
  out->info.header.biBitCount = 8;
  out->info.header.biClrUsed = entries;
  Requests r;
  r.Add(kRequestReduce, dither ? 1 : 0).Add(kRequestPalette, 1);
  EXPECT_EQ(fbhost::ConvertPage(src.info, out->info, &r.list, out->frame, &out->report), 0);
  out->info.frame = &out->frame;
  return out;
}

TEST(Quantize, KeepsFewColoursExactly) {
  // 16 colours scattered over the cube, each pixel one of them.
  auto colour = [](int i) { return Colour{(i * 97) % 256, (i * 59 + 30) % 256, (i * 151 + 7) % 256, 255}; };
  auto src = Filled(16, 16, [&](int x, int y) { return colour((x * 7 + y * 3) % 16); });
  for (uint32_t entries : {16u, 256u}) {
    for (bool dither : {false, true}) {
      auto out = ReduceToIndexed(*src, entries, dither);
      EXPECT_TRUE(out->report.palette_exact);
      EXPECT_EQ(out->info.header.biClrUsed, 16u) << "the page uses the entries its palette holds";
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          ASSERT_EQ(PixelOf(out->info, x, y), colour((x * 7 + y * 3) % 16)) << x << "," << y;
    }
  }
}

TEST(Quantize, NearestEntryIsTheBruteForceOne) {
  // Random palettes, clustered ones (entries one step apart, where the cell
  // pruning matters most) and random colours: the matcher's answer is the
  // first entry of least squared distance, as a scan of the palette finds.
  std::mt19937 rng(17);
  for (int size : {1, 2, 17, 255, 256}) {
    for (bool clustered : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (clustered ? " clustered" : ""));
      std::vector<fbhost::Rgb> palette;
      const int base = static_cast<int>(rng() % 200);
      for (int i = 0; i < size; ++i) {
        auto v = [&] { return static_cast<uint8_t>(clustered ? base + rng() % 40 : rng() % 256); };
        palette.push_back(fbhost::Rgb{v(), v(), v()});
      }
      fbhost::PaletteMatcher matcher(palette);
      for (int n = 0; n < 20000; ++n) {
        const int r = static_cast<int>(rng() % 256), g = static_cast<int>(rng() % 256), b = static_cast<int>(rng() % 256);
        int best = 0, best_d = 1 << 30;
        for (int i = 0; i < size; ++i) {
          const int d = (palette[i].r - r) * (palette[i].r - r) + (palette[i].g - g) * (palette[i].g - g) +
                        (palette[i].b - b) * (palette[i].b - b);
          if (d < best_d) {
            best_d = d;
            best = i;
          }
        }
        ASSERT_EQ(matcher.Nearest(r, g, b), best) << r << "," << g << "," << b;
      }
    }
  }
}

TEST(Quantize, GradientReducedWithBoundedError) {
  // A smooth surface of 16384 colours, about 80000 square units of colour
  // space. Covering it with N cells leaves a mean distance of roughly
  // 0.38 * sqrt(80000 / N): 6.7 for 256 colours, 27 for 16; a fixed 6x6x6
  // cube would give about 22 with 216 colours. The bounds allow 20 % more.
  auto f = [](int x, int y) { return Colour{x * 2, y * 2, (x + y) % 256, 255}; };
  auto src = Filled(128, 128, f);
  struct Case {
    uint32_t entries;
    double mean_bound;  // mean distance per pixel
  };
  for (const Case& c : {Case{256, 8.0}, Case{16, 32.0}}) {
    auto out = ReduceToIndexed(*src, c.entries, false);
    EXPECT_FALSE(out->report.palette_exact);
    std::set<int> used;
    double total = 0;
    for (int y = 0; y < 128; ++y)
      for (int x = 0; x < 128; ++x) {
        const int index = out->frame.GetBits()[y * out->frame.GetLineByteWidth() + x];
        ASSERT_LT(index, static_cast<int>(c.entries));
        used.insert(index);
        const Colour got = PixelOf(out->info, x, y), want = f(x, y);
        total += std::sqrt(double((got.r - want.r) * (got.r - want.r) + (got.g - want.g) * (got.g - want.g) +
                                  (got.b - want.b) * (got.b - want.b)));
      }
    EXPECT_GT(used.size(), c.entries * 3 / 4) << "most of the palette is used";
    EXPECT_LT(total / (128 * 128), c.mean_bound) << c.entries << " colours";
  }
}

// Pages of palette indices or gray levels convert through a table from
// value to index, or by copying rows; the result must be what converting
// the same pixels as true colour gives, byte for byte, palette included.
TEST(Quantize, IndexedPagesConvertAsTheirColoursDo) {
  const int w = 23, h = 7;
  auto indexed = [&](int bits, uint32_t cls, const std::vector<Colour>& palette, int (*value)(int, int)) {
    auto page = std::make_unique<TestPage>(cls, bits, w, h);
    if (!palette.empty()) page->SetPalette(palette);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int v = value(x, y);
        if (bits == 1)
          page->Row(y)[x / 8] = static_cast<uint8_t>(page->Row(y)[x / 8] | (v & 1) << (7 - x % 8));
        else
          page->Row(y)[x] = static_cast<uint8_t>(v);
      }
    return page;
  };
  std::vector<Colour> forty;  // some entries alike, many unused
  for (int i = 0; i < 40; ++i) forty.push_back(Colour{(i % 30) * 8, 255 - (i % 30) * 5, (i * 37) % 256, 255});
  std::vector<std::unique_ptr<TestPage>> sources;
  sources.push_back(indexed(8, kClassIndexed, forty, [](int x, int y) { return (x * 3 + y * 5) % 36; }));
  sources.push_back(indexed(1, kClassIndexed, {{0, 0, 255, 255}, {255, 255, 0, 255}}, [](int x, int y) { return (x + y) % 3 == 0 ? 1 : 0; }));
  sources.push_back(indexed(1, kClassBilevel, {}, [](int x, int y) { return (x * y) % 2; }));
  sources.push_back(indexed(8, kClassGray, {}, [](int x, int y) { return x * 11 + y * 3; }));

  struct Target {
    const char* name;
    uint32_t cls;
    int bits;
    uint32_t entries;
    int palette_request;  // -1: none
    bool dither;
  };
  const Target targets[] = {
      {"chosen palette", kClassIndexed, 8, 256, 1, true},
      {"chosen palette of 8", kClassIndexed, 8, 8, 1, false},
      {"black and white, dithered", kClassBilevel, 1, 2, 0, true},
      {"black and white", kClassBilevel, 1, 2, 0, false},
      {"gray ramp of 16, dithered", kClassGray, 8, 16, 0, true},
      {"gray ramp of 16", kClassGray, 8, 16, 0, false},
      {"the source's own palette", kClassIndexed, 8, 40, 0, true},
      {"gray", kClassGray, 8, 256, -1, false},
  };
  int shortcuts = 0;
  for (const auto& src : sources) {
    auto colour = Filled(w, h, [&](int x, int y) { return PixelOf(src->info, x, y); });
    for (const Target& t : targets) {
      SCOPED_TRACE(std::string(t.name) + ", source of " + std::to_string(src->info.header.biBitCount) + " bits");
      auto convert = [&](const TestPage& from) {
        auto out = std::make_unique<Reduced>();
        out->info.colour_class = t.cls;
        out->info.header.biBitCount = static_cast<uint16_t>(t.bits);
        out->info.header.biClrUsed = t.entries;
        if (t.entries == 40)
          for (int i = 0; i < 40; ++i) out->info.palette[i] = PaletteEntry{
              static_cast<uint8_t>(forty[i].b), static_cast<uint8_t>(forty[i].g), static_cast<uint8_t>(forty[i].r), 0};
        Requests r;
        if (t.palette_request >= 0) r.Add(kRequestReduce, t.dither ? 1 : 0).Add(kRequestPalette, t.palette_request);
        EXPECT_EQ(fbhost::ConvertPage(from.info, out->info, &r.list, out->frame, &out->report), 0);
        return out;
      };
      auto fast = convert(*src), slow = convert(*colour);
      for (const std::string& step : fast->report.steps)
        shortcuts += step.find("table") != std::string::npos || step.find("copied") != std::string::npos;
      ASSERT_EQ(fast->info.header.biClrUsed, slow->info.header.biClrUsed);
      for (uint32_t i = 0; i < fast->info.header.biClrUsed; ++i) {
        const PaletteEntry &a = fast->info.palette[i], &b = slow->info.palette[i];
        ASSERT_TRUE(a.red == b.red && a.green == b.green && a.blue == b.blue)
            << "palette entry " << i << ": " << int(a.red) << "," << int(a.green) << "," << int(a.blue) << " against "
            << int(b.red) << "," << int(b.green) << "," << int(b.blue);
      }
      const size_t bytes = static_cast<size_t>((w * t.bits + 7) / 8);
      for (int y = 0; y < h; ++y)
        ASSERT_EQ(std::memcmp(fast->frame.GetBits() + y * fast->frame.GetLineByteWidth(),
                              slow->frame.GetBits() + y * slow->frame.GetLineByteWidth(), bytes),
                  0)
            << "row " << y;
    }
  }
  // Most cases take the short way (not a dithered gray ramp of levels it
  // lacks, nor a palette too small for the colours).
  EXPECT_GE(shortcuts, 20);
}

// Counts ticks; answers 0 (cancel) from the tick numbered cancel_at on.
class Ticks : public DCallback {
 public:
  explicit Ticks(int64_t cancel_at = -1) : cancel_at_(cancel_at) {}
  void Start(int64_t total, int64_t, int64_t) override { started += total; }
  int Tick(int64_t n) override {
    ticks += n;
    return cancel_at_ >= 0 && ticks >= cancel_at_ ? 0 : 1;
  }
  void Finish() override {}
  int64_t started = 0, ticks = 0;

 private:
  int64_t cancel_at_;
};

// Every pass over the rows ticks once per row, and a cancel stops the work
// at the row where it came.
TEST(Quantize, PassesTickPerRowAndStopWhenCancelled) {
  auto colourful = Filled(300, 50, [](int x, int y) { return Colour{x % 256, y * 5, (x * y) % 256, 255}; });
  struct Case {
    const char* what;
    int64_t rows;  // ticks of the whole work
    int32_t (*run)(TestPage& page, DCallback* progress);
  };
  const Case cases[] = {
      {"a palette chosen and dithered to", 100,
       [](TestPage& page, DCallback* progress) {
         Reduced out;
         out.info.colour_class = kClassIndexed;
         out.info.header.biBitCount = 8;
         out.info.header.biClrUsed = 16;
         Requests r;
         r.Add(kRequestReduce, 1).Add(kRequestPalette, 1);
         return fbhost::ConvertPage(page.info, out.info, &r.list, out.frame, nullptr, progress);
       }},
      {"turned and mirrored", 150,
       [](TestPage& page, DCallback* progress) {
         Requests r;
         r.Add(kRequestRotate180).Add(kRequestMirror);
         return fbhost::CarryOutReadRequests(page.info, &r.list, true, nullptr, progress);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ticks all;
    EXPECT_EQ(c.run(*colourful, &all), 0);
    EXPECT_EQ(all.ticks, c.rows);
    EXPECT_EQ(all.started, c.rows);
    Ticks early(7);
    EXPECT_EQ(c.run(*colourful, &early), status::kCancelled);
    EXPECT_EQ(early.ticks, 7);
  }
}

TEST(Quantize, DitheringTracksTheGrayLevel) {
  // A horizontal gray ramp reduced to black and white.
  auto src = Filled(64, 32, [](int x, int) { return Colour{x * 4, x * 4, x * 4, 255}; });
  auto to_bilevel = [&](bool dither) {
    auto out = std::make_unique<Reduced>();
    out->info.colour_class = kClassBilevel;
    out->info.header.biBitCount = 1;
    out->info.header.biClrUsed = 2;
    Requests r;
    r.Add(kRequestReduce, dither ? 1 : 0).Add(kRequestPalette, 0);
    EXPECT_EQ(fbhost::ConvertPage(src->info, out->info, &r.list, out->frame, nullptr), 0);
    out->info.frame = &out->frame;
    return out;
  };
  auto plain = to_bilevel(false), dithered = to_bilevel(true);
  int differing = 0;
  double worst_plain = 0, worst_dithered = 0;
  for (int x = 0; x < 64; ++x) {
    double white_plain = 0, white_dithered = 0;
    for (int y = 0; y < 32; ++y) {
      white_plain += PixelOf(plain->info, x, y).r / 255.0;
      white_dithered += PixelOf(dithered->info, x, y).r / 255.0;
      differing += PixelOf(plain->info, x, y).r != PixelOf(dithered->info, x, y).r;
    }
    const double level = x * 4 / 255.0;
    worst_plain = std::max(worst_plain, std::fabs(white_plain / 32 - level));
    worst_dithered = std::max(worst_dithered, std::fabs(white_dithered / 32 - level));
  }
  EXPECT_GT(differing, 64 * 32 / 5);
  EXPECT_GT(worst_plain, 0.4);     // a threshold: columns are all black or all white
  EXPECT_LT(worst_dithered, 0.15);  // error diffusion: the share of white follows the level
}

}  // namespace
