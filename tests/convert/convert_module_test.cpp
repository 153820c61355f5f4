// Real conversions through the dlopened module: pages of every colour class
// written with every image type of each writable format, read back by the
// module's own reader and by ImageMagick, and compared pixel by pixel.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/corelib30.h"
#include "hostapp/lib/convert_values.h"
#include "hostapp/lib/convert_write.h"
#include "hostapp/lib/formatbase_host.h"
#include "hostapp/lib/pixel_convert.h"
#include "hostapp/lib/pixel_ops.h"
#include "platform/corelib30/test_hooks.h"
#include "tests/support/harness.h"

namespace {

const fbhost::Module& TheModule() {
  static std::unique_ptr<fbhost::Module> module = [] {
    const char* path = std::getenv("FORMATBASE_MODULE");
    std::string error;
    auto m = fbhost::Module::Load(path ? path : "", &error);
    if (!m) ADD_FAILURE() << "cannot load the module: " << error;
    return m;
  }();
  return *module;
}

struct Colour {
  int r, g, b, a;
};

int Luma(int r, int g, int b) { return (299 * r + 587 * g + 114 * b + 500) / 1000; }

// An 11 x 5 image of twelve colours with four alpha levels; 11 columns make
// packed rows end inside a byte.
const int kWidth = 11, kHeight = 5;
Colour Original(int x, int y) {
  static const Colour kPalette[12] = {
      {0, 0, 0, 255},     {255, 255, 255, 255}, {255, 0, 0, 255},   {0, 160, 0, 128},
      {20, 40, 240, 0},   {128, 128, 128, 200}, {250, 240, 10, 255}, {60, 30, 10, 255},
      {200, 100, 50, 128}, {16, 200, 200, 255}, {90, 90, 200, 0},    {240, 170, 200, 255},
  };
  return kPalette[(x + 3 * y) % 12];
}

// A decoded page as a reader would hand it over.
struct SourcePage {
  FormatPageInfo info{};
  FormatValueList values{};
  DFrameBuffer frame;
  explicit SourcePage(uint32_t cls) {
    static const int kBits[] = {0, 1, 8, 8, 16, 24, 32};
    ValueList_Init(&values, -4);
    info.colour_class = cls;
    info.values = &values;
    info.header.biSize = 40;
    info.header.biWidth = kWidth;
    info.header.biHeight = kHeight;
    info.header.biPlanes = 1;
    info.header.biBitCount = static_cast<uint16_t>(kBits[cls]);
    info.key_colour = kNoColour;
    info.transparent = kNoColour;
    EXPECT_GE(frame.Create(kWidth, kHeight, kBits[cls]), 0);
    info.frame = &frame;
    if (cls == kClassBilevel) {
      info.header.biClrUsed = 2;
      info.palette[1] = PaletteEntry{255, 255, 255, 0};
    } else if (cls == kClassIndexed) {
      info.header.biClrUsed = 12;
      for (int i = 0; i < 12; ++i) {
        const Colour c = Original(i, 0);
        info.palette[i] = PaletteEntry{static_cast<uint8_t>(c.b), static_cast<uint8_t>(c.g),
                                       static_cast<uint8_t>(c.r), 0};
      }
    } else if (cls == kClassGray || cls == kClassGrayAlpha) {
      info.header.biClrUsed = 256;
    }
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* row = frame.GetBits() + y * frame.GetLineByteWidth();
      for (int x = 0; x < kWidth; ++x) {
        const Colour c = Original(x, y);
        const uint8_t l = static_cast<uint8_t>(Luma(c.r, c.g, c.b));
        switch (cls) {
          case kClassBilevel:
            if (l >= 128) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            break;
          case kClassIndexed: row[x] = static_cast<uint8_t>((x + 3 * y) % 12); break;
          case kClassGray: row[x] = l; break;
          case kClassGrayAlpha:
            row[2 * x] = l;
            row[2 * x + 1] = static_cast<uint8_t>(c.a);
            break;
          default: {
            uint8_t* p = row + x * (cls == kClassTrueColour ? 3 : 4);
            p[0] = static_cast<uint8_t>(c.b);
            p[1] = static_cast<uint8_t>(c.g);
            p[2] = static_cast<uint8_t>(c.r);
            if (cls == kClassTrueColourAlpha) p[3] = static_cast<uint8_t>(c.a);
          }
        }
      }
    }
  }
  ~SourcePage() { ValueList_Clear(&values); }
};

// What a page of class cls holds at (x, y).
Colour Held(uint32_t cls, int x, int y) {
  const Colour c = Original(x, y);
  const int l = Luma(c.r, c.g, c.b);
  switch (cls) {
    case kClassBilevel: return l >= 128 ? Colour{255, 255, 255, 255} : Colour{0, 0, 0, 255};
    case kClassGray: return Colour{l, l, l, 255};
    case kClassGrayAlpha: return Colour{l, l, l, c.a};
    case kClassTrueColourAlpha: return c;
    default: return Colour{c.r, c.g, c.b, 255};
  }
}

// What an image type keeps of a colour: exact where the type is lossless,
// with the tolerance of 5-bit channels for the high-colour types. Palette
// types are exact when the page has no more colours than the palette holds.
struct Expectation {
  Colour colour;
  int tolerance;
};
// transparent_entry: the format keeps a palette entry for pixels of alpha
// below half.
Expectation Kept(uint32_t type, Colour c, bool transparent_entry = false) {
  const int l = Luma(c.r, c.g, c.b);
  if (type == 1) return {l >= 128 ? Colour{255, 255, 255, 255} : Colour{0, 0, 0, 255}, 0};
  if (type >= 2 && type <= 9) return {Colour{c.r, c.g, c.b, transparent_entry && c.a < 128 ? 0 : 255}, 0};
  if (type >= 10 && type <= 12) return {Colour{l, l, l, 255}, 0};
  if (type >= 13 && type <= 15) return {Colour{l, l, l, c.a}, 0};
  if (type >= 16 && type <= 18) return {Colour{c.r, c.g, c.b, 255}, 0};
  if (type == 19) return {Colour{c.r, c.g, c.b, 255}, 8};
  if (type == 24) return {Colour{c.r, c.g, c.b, c.a > 127 ? 255 : 0}, 8};
  return {c, 0};
}

// Palette types with fewer entries than the page has colours reduce it:
// then only the number of colours is checked.
size_t PaletteLimit(uint32_t type) { return type >= 2 && type <= 9 ? size_t{1} << (type - 1) : 0; }

size_t DistinctHeld(uint32_t cls) {
  std::set<uint32_t> colours;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const Colour c = Held(cls, x, y);
      colours.insert(static_cast<uint32_t>(c.r << 16 | c.g << 8 | c.b));
    }
  return colours.size();
}

// The module decodes the file; the reader's requests are carried out.
fbtest::Rgba DecodeWithModule(const std::string& path) {
  fbtest::Rgba img;
  fbhost::Error error;
  auto doc = fbhost::Document::OpenFile(TheModule(), path, {}, &error);
  if (!doc) {
    ADD_FAILURE() << path << ": " << error.message;
    return img;
  }
  fbhost::Page page;
  const int32_t s = doc->ReadPage(0, &page, nullptr, &error);
  if (s < 0) {
    ADD_FAILURE() << path << ": " << fbhost::DescribeStatus(s);
    return img;
  }
  EXPECT_EQ(fbhost::CarryOutReadRequests(page.info, &page.requests, true, nullptr), 0);
  fbhost::PixelSource source(page.info);
  img.width = source.width();
  img.height = source.height();
  img.pixels.resize(static_cast<size_t>(img.width) * img.height * 4);
  for (int y = 0; img.width > 0 && y < img.height; ++y) source.Row(y, img.At(0, y));
  return img;
}

void ExpectPixels(const fbtest::Rgba& got, uint32_t cls, uint32_t type, const std::string& who,
                  bool transparent_entry = false) {
  ASSERT_EQ(got.width, kWidth) << who;
  ASSERT_EQ(got.height, kHeight) << who;
  const size_t limit = PaletteLimit(type);
  // Indexed 1 bit per pixel is black and white in some formats: a reduction.
  if (limit && (type == 2 || DistinctHeld(cls) > limit)) {
    std::set<uint32_t> colours;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const uint8_t* p = got.At(x, y);
        colours.insert(static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]));
      }
    EXPECT_LE(colours.size(), limit) << who;
    return;
  }
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const Expectation e = Kept(type, Held(cls, x, y), transparent_entry);
      const uint8_t* p = got.At(x, y);
      if (e.colour.a == 0 && p[3] == 0) continue;  // a transparent pixel's colour is not shown
      const int d[4] = {p[0] - e.colour.r, p[1] - e.colour.g, p[2] - e.colour.b, p[3] - e.colour.a};
      bool ok = std::abs(d[3]) == 0;
      for (int k = 0; k < 3; ++k) ok = ok && std::abs(d[k]) <= e.tolerance;
      if (!ok && ++wrong <= 3)
        ADD_FAILURE() << who << ": pixel " << x << "," << y << " is " << int(p[0]) << "," << int(p[1])
                      << "," << int(p[2]) << "," << int(p[3]) << ", expected " << e.colour.r << ","
                      << e.colour.g << "," << e.colour.b << "," << e.colour.a;
    }
}

struct WritableCase {
  const char* format;
  std::vector<uint32_t> types;
  std::vector<std::string> extra;  // settings that make the result exact
  const char* ext = nullptr;        // for the peer; else the filter's first
  double lossy = 0;                 // lossy formats: the mean error allowed (ExpectClose)
};

// A lossy copy: subsampled chroma smears colours across pixels, so the
// brightness is compared per pixel and the colours by their means over the
// image; alpha exact.
void ExpectClose(const fbtest::Rgba& got, uint32_t cls, uint32_t type, double allowed, const std::string& who) {
  ASSERT_EQ(got.width, kWidth) << who;
  ASSERT_EQ(got.height, kHeight) << who;
  double luma_error = 0, sums[3] = {0, 0, 0};
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const Colour e = Kept(type, Held(cls, x, y)).colour;
      const uint8_t* p = got.At(x, y);
      luma_error += std::abs(Luma(p[0], p[1], p[2]) - Luma(e.r, e.g, e.b));
      sums[0] += p[0] - e.r;
      sums[1] += p[1] - e.g;
      sums[2] += p[2] - e.b;
      EXPECT_EQ(p[3], e.a) << who << ": alpha at " << x << "," << y;
    }
  const double n = kWidth * kHeight;
  EXPECT_LT(luma_error / n, allowed) << who;
  for (double sum : sums) EXPECT_LT(std::abs(sum / n), allowed) << who;
}

const WritableCase kWritable[] = {
    {"TGA", {9, 10, 16, 19, 21, 24}, {}},
    {"PNG", {1, 2, 3, 5, 9, 10, 12, 13, 15, 16, 18, 21, 23}, {"DITH=0"}},
    {"GIF", {2, 3, 4, 5, 6, 7, 8, 9}, {"DITH=0"}},
    {"PCX", {1, 5, 9, 16}, {"DITH=0"}},
    {"DCX", {1, 5, 9, 16}, {"DITH=0"}},
    {"PBM", {0}, {"DITH=0"}},
    {"PGM", {0}, {}},
    {"PPM", {0}, {}},
    {"WBMP", {0}, {"DITH=0"}, "wbmp"},
    {"JPEG", {10, 16}, {"JQLT=100"}, nullptr, 6},
    {"JNG", {10, 13, 16, 21}, {"JQLT=100"}, nullptr, 6},
    // Quality 100 is the lossless wavelet.
    {"JP2K", {10, 16}, {"JQLT=100"}, "jp2"},
    {"JP2K", {10, 16}, {"JQLT=100", "J2ST=1"}, "j2k"},
};

std::vector<fbhost::Setting> Settings(const std::vector<std::string>& texts) {
  std::vector<fbhost::Setting> out;
  for (const std::string& t : texts) {
    fbhost::Setting s;
    std::string error;
    EXPECT_TRUE(fbhost::ParseSetting(t, &s, &error)) << error;
    out.push_back(s);
  }
  return out;
}

fbhost::WriteTarget TargetOf(const fbhost::Format& f) { return {&f.info(), &f.functions()}; }

TEST(ConvertModule, EveryClassInEveryTypeOut) {
  const std::string dir = fbtest::TempDir();
  for (const WritableCase& wc : kWritable) {
    const fbhost::Format* format = TheModule().Find(wc.format);
    ASSERT_NE(format, nullptr) << wc.format;
    if (!format->CanWrite()) {
      // A format whose writer has not been built into the module yet.
      std::printf("note: %s cannot write in this build; its row is not run\n", wc.format);
      continue;
    }
    for (uint32_t cls = kClassBilevel; cls <= kClassTrueColourAlpha; ++cls) {
      for (uint32_t type : wc.types) {
        const std::string name = std::string(wc.format) + " class " + std::to_string(cls) +
                                 " as type " + std::to_string(type);
        SCOPED_TRACE(name);
        SourcePage source(cls);
        fbhost::WriteJob job;
        job.pages = {&source.info};
        std::vector<std::string> settings = wc.extra;
        if (type) settings.push_back("ITYP=" + std::to_string(type));
        job.settings = Settings(settings);
        const std::string path = dir + "/c" + std::to_string(cls) + "-t" + std::to_string(type) + "." +
                                 (wc.ext ? wc.ext : format->extensions().at(0));
        const fbhost::WriteOutcome w = fbhost::WriteFile(TargetOf(*format), job, path);
        ASSERT_TRUE(w.ok()) << w.stage << " " << fbhost::DescribeStatus(w.status) << " " << w.message;
        const uint32_t kept = type ? type : format->info().best_type;
        if (wc.lossy > 0) {
          ExpectClose(DecodeWithModule(path), cls, kept, wc.lossy, "module");
          ExpectClose(fbtest::DecodeWithImageMagick(path), cls, kept, wc.lossy, "ImageMagick");
          continue;
        }
        // GIF and PNG palettes keep transparent pixels in an entry of their own.
        const bool entry = (std::string(wc.format) == "GIF" || std::string(wc.format) == "PNG") && kept >= 3 &&
                           kept <= 9;
        ExpectPixels(DecodeWithModule(path), cls, kept, "module", entry);
        // ImageMagick reads 1-bit PCX pages with black and white swapped
        // against netpbm and Pillow: Pillow is the peer there.
        const bool pcx_bilevel = kept == 1 && (std::string(wc.format) == "PCX" || std::string(wc.format) == "DCX");
        if (pcx_bilevel) {
          ExpectPixels(fbtest::DecodeWithPillow(path), cls, kept, "Pillow");
        } else {
          ExpectPixels(fbtest::DecodeWithImageMagick(path), cls, kept, "ImageMagick", entry);
        }
      }
    }
  }
}

TEST(ConvertModule, ImageTypeFollowsTheChoiceChain) {
  // TGA: the source's type when allowed, else the conversion table, else
  // the colour-class table.
  const fbhost::Format* tga = TheModule().Find("TGA");
  ASSERT_NE(tga, nullptr);
  const fbhost::WritingTable table = fbhost::GetWritingTable(tga->info());
  struct Case {
    uint32_t cls;
    uint32_t source_type;  // 0: none
    uint32_t chosen;
  };
  const Case cases[] = {
      {kClassTrueColour, 19, 19},  // allowed as it is
      {kClassIndexed, 5, 9},       // conversion table 5 -> 9
      {kClassGray, 12, 10},        // conversion table 12 -> 10
      {kClassBilevel, 1, 9},       // no entry for 1: colour-class table 1 -> 9
      {kClassGrayAlpha, 0, 21},    // no source type: colour-class table 4 -> 21
      // A type that does not describe the decoded page (a GIF frame's small
      // palette on a page composed in true colour) is not used.
      {kClassTrueColourAlpha, 2, 21},
  };
  for (const Case& c : cases) {
    SourcePage source(c.cls);
    if (c.source_type) { EXPECT_TRUE(ValueList_SetInteger(&source.values, param::kITYP, c.source_type)); }
    FormatValueList out{};
    ValueList_Init(&out, -4);
    std::string error;
    ASSERT_EQ(fbhost::BuildWriteValues(tga->info(), table.table, table.count, source.info, {}, &out, &error), 0)
        << error;
    uint32_t type = 0, fmt = 0, comp = 0;
    EXPECT_TRUE(ValueList_GetInteger(&out, param::kITYP, &type));
    EXPECT_EQ(type, c.chosen) << "class " << c.cls << " source type " << c.source_type;
    EXPECT_TRUE(ValueList_GetInteger(&out, param::kFMT, &fmt));
    EXPECT_EQ(fmt, FourCC("TGA "));
    EXPECT_TRUE(ValueList_GetInteger(&out, param::kCOMP, &comp));
    EXPECT_EQ(comp, 1u);  // the default
    ValueList_Clear(&out);
  }
}

TEST(ConvertModule, WriteValuesFromSettingsSourceAndDefaults) {
  const fbhost::Format* tga = TheModule().Find("TGA");
  ASSERT_NE(tga, nullptr);
  const fbhost::WritingTable table = fbhost::GetWritingTable(tga->info());
  SourcePage source(kClassTrueColour);
  EXPECT_TRUE(ValueList_SetInteger(&source.values, param::kCOMP, 32773));       // valid: kept
  EXPECT_TRUE(ValueList_SetText(&source.values, param::TX(1), "source author", -1));  // kept
  EXPECT_TRUE(ValueList_SetInteger(&source.values, param::TX(9), 5));           // a text id with an integer: dropped
  EXPECT_TRUE(ValueList_SetInteger(&source.values, param::kDPIX, 300));         // not in the table: dropped
  FormatValueList out{};
  ValueList_Init(&out, -4);
  std::string error;
  ASSERT_EQ(fbhost::BuildWriteValues(tga->info(), table.table, table.count, source.info,
                                     Settings({"TX00=my title", "ITYP=9", "DITH=0"}), &out, &error),
            0)
      << error;
  uint32_t v = 0;
  EXPECT_TRUE(ValueList_GetInteger(&out, param::kCOMP, &v));
  EXPECT_EQ(v, 32773u);
  EXPECT_TRUE(ValueList_GetInteger(&out, param::kDITH, &v));
  EXPECT_EQ(v, 0u);
  ASSERT_NE(ValueList_GetText(&out, param::TX(0)), nullptr);
  EXPECT_EQ(std::u16string(ValueList_GetText(&out, param::TX(0))->c_str()), u"my title");
  ASSERT_NE(ValueList_GetText(&out, param::TX(1)), nullptr);
  EXPECT_EQ(std::u16string(ValueList_GetText(&out, param::TX(1))->c_str()), u"source author");
  EXPECT_EQ(ValueList_Find(&out, param::TX(9)), nullptr);
  EXPECT_EQ(ValueList_Find(&out, param::kDPIX), nullptr);
  ValueList_Clear(&out);

  // DITH under "Indexed" comes in with its default when ITYP 9 is chosen.
  FormatValueList sub{};
  ValueList_Init(&sub, -4);
  ASSERT_EQ(fbhost::BuildWriteValues(tga->info(), table.table, table.count, source.info,
                                     Settings({"ITYP=9"}), &sub, &error),
            0);
  EXPECT_TRUE(ValueList_GetInteger(&sub, param::kDITH, &v));
  EXPECT_EQ(v, 1u);
  ValueList_Clear(&sub);

  struct Bad {
    const char* setting;
    const char* in_message;
  };
  for (const Bad& bad : {Bad{"ABCD=1", "has no parameter ABCD"}, Bad{"ITYP=11", "not a valid value"},
                         Bad{"COMP=fast", "not a valid value"}}) {
    FormatValueList list{};
    ValueList_Init(&list, -4);
    std::string message;
    EXPECT_LT(fbhost::BuildWriteValues(tga->info(), table.table, table.count, source.info,
                                       Settings({bad.setting}), &list, &message),
              0)
        << bad.setting;
    EXPECT_NE(message.find(bad.in_message), std::string::npos) << message;
    EXPECT_NE(message.find("TX09"), std::string::npos) << "the table is listed: " << message;
    ValueList_Clear(&list);
  }

  // A sub-parameter that many entries carry is listed once, with them.
  const fbhost::Format* png = TheModule().Find("PNG");
  ASSERT_NE(png, nullptr);
  const fbhost::WritingTable png_table = fbhost::GetWritingTable(png->info());
  const std::string listing = fbhost::DescribeTable(png_table.table, png_table.count);
  size_t dith = 0;
  for (size_t at = listing.find("DITH"); at != std::string::npos; at = listing.find("DITH", at + 1)) ++dith;
  EXPECT_EQ(dith, 1u) << listing;
  EXPECT_NE(listing.find("with ITYP 1, 2, 3, 5, 9\n"), std::string::npos) << listing;
}

TEST(ConvertValues, SettingsFromTheCommandLine) {
  struct Case {
    const char* arg;
    bool ok;
    uint32_t id;
    fbhost::Setting::Kind kind;
    int64_t integer;
    double real;
  };
  using K = fbhost::Setting::Kind;
  const Case cases[] = {
      {"ITYP=9", true, FourCC("ITYP"), K::kInteger, 9, 0},
      {"JQLT=-5", true, FourCC("JQLT"), K::kInteger, -5, 0},
      {"CLEV=0x0A", true, FourCC("CLEV"), K::kInteger, 10, 0},
      {"TX09=010", true, FourCC("TX09"), K::kInteger, 10, 0},  // decimal, not octal
      {"GAMM=2.2", true, FourCC("GAMM"), K::kReal, 0, 2.2},
      {"BPP=8", true, FourCC("BPP "), K::kInteger, 8, 0},      // padded with a blank
      {"TX09=made by me", true, FourCC("TX09"), K::kText, 0, 0},
      {"TX09=", true, FourCC("TX09"), K::kText, 0, 0},
      {"TX09=1.2.3", true, FourCC("TX09"), K::kText, 0, 0},
      {"=3", false, 0, K::kText, 0, 0},
      {"TOOLONG=1", false, 0, K::kText, 0, 0},
      {"ITYP", false, 0, K::kText, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    fbhost::Setting s;
    std::string error;
    ASSERT_EQ(fbhost::ParseSetting(c.arg, &s, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.kind, c.kind);
    if (c.kind == K::kInteger) {
      EXPECT_EQ(s.integer, c.integer);
    }
    if (c.kind == K::kReal) {
      EXPECT_DOUBLE_EQ(s.real, c.real);
    }
    EXPECT_EQ(s.text, std::string(c.arg).substr(std::string(c.arg).find('=') + 1));
  }
}

TEST(ConvertModule, SinglePageFormatWritesTheFirstPage) {
  const fbhost::Format* tga = TheModule().Find("TGA");
  ASSERT_NE(tga, nullptr);
  SourcePage first(kClassTrueColour), second(kClassGray);
  fbhost::WriteJob job;
  job.pages = {&first.info, &second.info};
  const std::string path = fbtest::TempDir() + "/two.tga";
  const fbhost::WriteOutcome w = fbhost::WriteFile(TargetOf(*tga), job, path);
  ASSERT_TRUE(w.ok()) << fbhost::DescribeStatus(w.status);
  EXPECT_EQ(w.pages_written, 1u);
  ASSERT_EQ(w.warnings.size(), 1u);
  EXPECT_NE(w.warnings[0].find("one page per file"), std::string::npos);
  ExpectPixels(DecodeWithModule(path), kClassTrueColour, 16, "module");
}

// A file may describe an empty page (a width or height of 0): its frame has
// no bits, and converting and writing it touches no row.
TEST(ConvertModule, EmptyPagesConvertAndWrite) {
  const std::string dir = fbtest::TempDir();
  static const int kBits[] = {0, 1, 8, 8, 16, 24, 32};
  struct Size {
    int width, height;
  };
  // PNG and GIF cannot store an empty image: their writers refuse the page,
  // and the conversion fails cleanly instead.
  struct Target {
    const char* id;
    bool writes;
  };
  for (const Target target : {Target{"TGA", true}, Target{"GIF", false}, Target{"PNG", false}}) {
    const char* id = target.id;
    const fbhost::Format* format = TheModule().Find(id);
    ASSERT_NE(format, nullptr);
    for (const Size size : {Size{0, 5}, Size{5, 0}}) {
      for (uint32_t cls = kClassBilevel; cls <= kClassTrueColourAlpha; ++cls) {
        SCOPED_TRACE(std::string(id) + " " + std::to_string(size.width) + " x " +
                     std::to_string(size.height) + " class " + std::to_string(cls));
        FormatPageInfo info{};
        FormatValueList values{};
        ValueList_Init(&values, -4);
        DFrameBuffer frame;
        ASSERT_GE(frame.Create(size.width, size.height, kBits[cls]), 0);
        info.colour_class = cls;
        info.values = &values;
        info.header.biSize = 40;
        info.header.biWidth = size.width;
        info.header.biHeight = size.height;
        info.header.biPlanes = 1;
        info.header.biBitCount = static_cast<uint16_t>(kBits[cls]);
        info.header.biClrUsed = cls == kClassBilevel ? 2 : cls == kClassIndexed ? 16 : 0;
        info.key_colour = kNoColour;
        info.transparent = kNoColour;
        info.frame = &frame;
        fbhost::WriteJob job;
        job.pages = {&info};
        const std::string path = dir + "/empty." + format->extensions().at(0);
        const fbhost::WriteOutcome w = fbhost::WriteFile(TargetOf(*format), job, path);
        ValueList_Clear(&values);
        if (!target.writes) {
          EXPECT_EQ(w.stage, "write pages");
          EXPECT_NE(w.message.find("is empty"), std::string::npos) << w.message;
          EXPECT_FALSE(std::filesystem::exists(path));
          continue;
        }
        ASSERT_TRUE(w.ok()) << w.stage << " " << fbhost::DescribeStatus(w.status) << " " << w.message;
        if (std::string(id) == "TGA") {
          const std::vector<uint8_t> bytes = fbtest::ReadFileBytes(path);
          ASSERT_GE(bytes.size(), 18u);
          EXPECT_EQ(bytes[12] | bytes[13] << 8, size.width);
          EXPECT_EQ(bytes[14] | bytes[15] << 8, size.height);
          const fbtest::Rgba back = DecodeWithModule(path);
          EXPECT_EQ(back.width, size.width);
          EXPECT_EQ(back.height, size.height);
        }
      }
    }
  }
}

// A failed conversion leaves the target as it was and no file beside it.
TEST(ConvertModule, FailureLeavesTheTargetUntouched) {
  const fbhost::Format* tga = TheModule().Find("TGA");
  ASSERT_NE(tga, nullptr);
  const std::string dir = fbtest::TempDir();
  const std::string path = dir + "/keep.tga";
  const std::vector<uint8_t> before = {'o', 'l', 'd'};
  fbtest::WriteFileBytes(path, before);
  auto files = [&dir] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
  };
  SourcePage source(kClassTrueColourAlpha);

  // Cancelled by the progress callback in the middle of the rows, also by
  // writers that complete the file after a cancel and report success.
  for (const char* id : {"TGA", "PNG", "GIF"}) {
    const fbhost::Format* format = TheModule().Find(id);
    if (!format || !format->CanWrite()) continue;
    SCOPED_TRACE(id);
    const std::string kept = dir + "/keep.tga";  // the extension does not matter here
    corelib_test::CancellingCallback cancel(2);
    fbhost::WriteJob job;
    job.pages = {&source.info};
    job.callback = &cancel;
    const fbhost::WriteOutcome w = fbhost::WriteFile(TargetOf(*format), job, kept);
    EXPECT_EQ(static_cast<uint32_t>(w.status), 0x826501F4u);
    EXPECT_GT(cancel.ticks, 0);
    EXPECT_EQ(fbtest::ReadFileBytes(kept), before);
    EXPECT_EQ(files(), std::set<std::string>{"keep.tga"});
  }
  fbhost::WriteJob job;
  job.pages = {&source.info};
  fbhost::WriteOutcome w;

  // A setting the writing table does not know.
  job.settings = Settings({"JQLT=50"});
  w = fbhost::WriteFile(TargetOf(*tga), job, path);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(fbtest::ReadFileBytes(path), before);
  EXPECT_EQ(files(), std::set<std::string>{"keep.tga"});

  // A directory that does not exist.
  job.settings.clear();
  w = fbhost::WriteFile(TargetOf(*tga), job, dir + "/missing/out.tga");
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(files(), std::set<std::string>{"keep.tga"});

  // And a successful write replaces the file.
  w = fbhost::WriteFile(TargetOf(*tga), job, path);
  ASSERT_TRUE(w.ok());
  ExpectPixels(DecodeWithModule(path), kClassTrueColourAlpha, 21, "module");
  EXPECT_EQ(files(), std::set<std::string>{"keep.tga"});
}

}  // namespace
