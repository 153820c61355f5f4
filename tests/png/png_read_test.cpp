// PNG reading: the PngSuite and files written by peer tools against libpng's
// decoding, and hand-made files for the cases peers do not write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "formats/png/png_context.h"
#include "module/status_codes.h"
#include "platform/corelib30/test_hooks.h"
#include "tests/png/png_fixtures.h"

using namespace pngtest;
using fbtest::Decode;
using fbtest::Rgba;

namespace {

std::string Suite() { return fbtest::CorpusPath("pngsuite/"); }

std::vector<std::string> SuiteFiles(bool corrupt) {
  std::vector<std::string> names;
  for (const std::string& name : fbtest::CorpusFiles("pngsuite", ".png"))
    if ((name[0] == 'x') == corrupt) names.push_back(name);
  return names;
}

// Every valid file decodes to libpng's pixels (gamma not applied).
TEST(PngSuite, ValidFilesMatchLibpng) {
  FB_REQUIRE_CORPUS();
  const std::vector<std::string> files = SuiteFiles(false);
  EXPECT_GT(files.size(), 100u);
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::string path = Suite() + name;
    int32_t st = 0;
    const Rgba ours = DecodeToRgba(fbtest::ReadFileBytes(path), &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(fbtest::SameRgba(fbtest::ReadPngFile(path), ours));
  }
}

// Corrupt files are refused with a failure, or read to a warning; none
// crashes or leaks (the sanitizer build checks the rest).
TEST(PngSuiteCorrupt, RefusedOrReadSafely) {
  FB_REQUIRE_CORPUS();
  const struct {
    const char* name;
    int32_t status;
  } kExpected[] = {
      {"xc1n0g08.png", status::kInvalidContent},  // colour type 1
      {"xc9n2c08.png", status::kInvalidContent},  // colour type 9
      {"xcrn0g04.png", status::kInvalidContent},  // signature mangled by line-end conversion
      {"xcsn0g01.png", status::kWarnDamaged},     // wrong IDAT CRC: damaged data, rows kept
      {"xd0n2c08.png", status::kInvalidContent},  // bit depth 0
      {"xd3n2c08.png", status::kInvalidContent},  // bit depth 3
      {"xd9n2c08.png", status::kInvalidContent},  // bit depth 99
      {"xdtn0g01.png", status::kDamaged},         // no IDAT
      {"xhdn0g08.png", 0},                         // wrong IHDR CRC
      {"xlfn0g04.png", status::kInvalidContent},  // signature mangled
      {"xs1n0g01.png", status::kInvalidContent},  // signature bytes wrong
      {"xs2n0g01.png", status::kInvalidContent},
      {"xs4n0g01.png", status::kInvalidContent},
      {"xs7n0g01.png", status::kInvalidContent},
  };
  std::vector<std::string> files = SuiteFiles(true);
  EXPECT_EQ(files.size(), std::size(kExpected)) << "a corrupt file without an expectation";
  for (const auto& e : kExpected) {
    const fbtest::Decoded d = Decode(kPngRegistration, fbtest::ReadFileBytes(Suite() + e.name));
    EXPECT_EQ(d.status, e.status) << e.name;
  }
}

// ---- Files written by peer tools --------------------------------------------------

struct PeerCase {
  const char* name;
  const char* command;  // {out} is the PNG to make, {dir} a scratch folder
};

std::string Expand(std::string s, const std::string& dir, const std::string& out) {
  for (size_t at; (at = s.find("{out}")) != std::string::npos;) s.replace(at, 5, out);
  for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir);
  return s;
}

class PeerFiles : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerFiles, MatchLibpng) {
  const std::string dir = fbtest::TempDir();
  const std::string out = dir + "/peer.png";
  std::string log;
  ASSERT_EQ(fbtest::RunCommand(Expand(GetParam().command, dir, out) + " 2>&1", &log), 0) << log;
  int32_t st = 0;
  const Rgba ours = DecodeToRgba(fbtest::ReadFileBytes(out), &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(fbtest::SameRgba(fbtest::ReadPngFile(out), ours));
}

// A picture with gradients in every channel, an alpha ramp and odd sizes, so
// that every sample value and pass boundary appears.
#define IM_SOURCE "convert -size 37x23 gradient:red-blue \\( -size 37x23 gradient:white-black -rotate 90 -resize 37x23! \\) -compose multiply -composite \\( -size 37x23 gradient:#ffffffff-#00000020 \\) -compose copy-opacity -composite "
#define IM_GREY "convert -size 37x23 gradient:white-black -colorspace gray "

const PeerCase kPeerCases[] = {
    {"im_grey1", IM_GREY "-threshold 50% -define png:bit-depth=1 -define png:color-type=0 {out}"},
    {"im_grey2", IM_GREY "-depth 2 -define png:bit-depth=2 -define png:color-type=0 {out}"},
    {"im_grey4", IM_GREY "-depth 4 -define png:bit-depth=4 -define png:color-type=0 {out}"},
    {"im_grey8", IM_GREY "-define png:bit-depth=8 -define png:color-type=0 {out}"},
    {"im_grey16", IM_GREY "-depth 16 -define png:bit-depth=16 -define png:color-type=0 {out}"},
    {"im_grey8_interlaced", IM_GREY "-interlace PNG -define png:bit-depth=8 -define png:color-type=0 {out}"},
    {"im_grey16_interlaced", IM_GREY "-depth 16 -interlace PNG -define png:bit-depth=16 -define png:color-type=0 {out}"},
    {"im_rgb8", IM_SOURCE "-alpha off -define png:color-type=2 -define png:bit-depth=8 {out}"},
    {"im_rgb16", IM_SOURCE "-alpha off -depth 16 -define png:color-type=2 -define png:bit-depth=16 {out}"},
    {"im_rgb8_interlaced", IM_SOURCE "-alpha off -interlace PNG -define png:color-type=2 {out}"},
    {"im_rgba8", IM_SOURCE "-define png:color-type=6 -define png:bit-depth=8 {out}"},
    {"im_rgba16", IM_SOURCE "-depth 16 -define png:color-type=6 -define png:bit-depth=16 {out}"},
    {"im_rgba16_interlaced", IM_SOURCE "-depth 16 -interlace PNG -define png:color-type=6 -define png:bit-depth=16 {out}"},
    {"im_greyalpha8", IM_SOURCE "-colorspace gray -define png:color-type=4 -define png:bit-depth=8 {out}"},
    {"im_greyalpha16", IM_SOURCE "-colorspace gray -depth 16 -define png:color-type=4 -define png:bit-depth=16 {out}"},
    {"im_palette1", IM_SOURCE "-alpha off -colors 2 -define png:color-type=3 -define png:bit-depth=1 {out}"},
    {"im_palette4", IM_SOURCE "-alpha off -colors 16 -define png:color-type=3 -define png:bit-depth=4 {out}"},
    {"im_palette8", IM_SOURCE "-alpha off -colors 200 -define png:color-type=3 -define png:bit-depth=8 {out}"},
    {"im_palette8_interlaced", IM_SOURCE "-alpha off -colors 200 -interlace PNG -define png:color-type=3 {out}"},
    // netpbm: the bit depth follows the maxval; -interlace for Adam7;
    // colour PPMs with few colours become palette files.
    {"pnm_grey1", "pgmramp -lr 29 17 | pamthreshold -simple | pamtopnm | pnmtopng > {out}"},
    {"pnm_grey2", "pgmramp -lr 29 17 | pamdepth 3 | pnmtopng > {out}"},
    {"pnm_grey4", "pgmramp -diag 29 17 | pamdepth 15 | pnmtopng -interlace > {out}"},
    {"pnm_grey8", "pgmramp -ellipse 29 17 | pnmtopng > {out}"},
    {"pnm_grey16", "pgmramp -diag 29 17 | pamdepth 65535 | pnmtopng -interlace > {out}"},
    {"pnm_rgb8", "ppmrainbow -width 31 -height 13 red green blue | pnmtopng -force > {out}"},
    {"pnm_rgb16_interlaced", "ppmrainbow -width 31 -height 13 red yellow blue | pamdepth 65535 | pnmtopng -interlace -force > {out}"},
    {"pnm_palette2", "ppmrainbow -width 29 -height 17 red blue | pnmquant 4 | pnmtopng > {out}"},
    {"pnm_palette4_interlaced", "ppmrainbow -width 29 -height 17 red green | pnmquant 16 | pnmtopng -interlace > {out}"},
    {"pnm_palette_transparent", "ppmrainbow -width 29 -height 17 red blue | pnmquant 16 | pnmtopng -transparent red > {out}"},
    {"pnm_palette_interlaced", "ppmpat -gingham3 29 17 | pnmtopng -interlace > {out}"},
    {"pnm_rgb_transparent_key", "ppmrainbow -width 31 -height 13 red blue | pnmtopng -force -transparent =rgb:00/00/ff > {out}"},
    {"pnm_grey_alpha", "pgmramp -lr 29 17 > {dir}/a.pgm && pgmramp -diag 29 17 | pnmtopng -alpha {dir}/a.pgm > {out}"},
};

INSTANTIATE_TEST_SUITE_P(Peers, PeerFiles, ::testing::ValuesIn(kPeerCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Hand-made files ------------------------------------------------------------------

Bytes SimpleFile(uint32_t w, uint32_t h, uint8_t depth, uint8_t type, const std::vector<Bytes>& rows,
                 const std::vector<std::pair<std::string, Bytes>>& before_idat = {}) {
  PngBuilder b;
  b.Header(w, h, depth, type);
  for (const auto& c : before_idat) b.Chunk(c.first, c.second);
  b.Chunk("IDAT", Deflate(UnfilteredRows(rows)));
  return b.End().bytes;
}

TEST(PngRead, PageLayoutsAndDeliveredSamples) {
  // 1-bit grey: a 1-bit page whose rows are the stored bytes, black and white.
  {
    const Bytes file = SimpleFile(10, 2, 1, 0, {{0xA5, 0xC0}, {0x5A, 0x40}});
    const fbtest::Decoded d = Decode(kPngRegistration, file);
    ASSERT_EQ(d.status, 0);
    const fbtest::Page& p = *d.pages[0];
    EXPECT_EQ(p.info.colour_class, 1u);
    EXPECT_EQ(p.info.header.biBitCount, 1);
    EXPECT_EQ(p.info.header.biClrUsed, 2u);
    EXPECT_EQ(p.Integer(param::kITYP), 10u);
    EXPECT_EQ(p.Row(0)[0], 0xA5);
    EXPECT_EQ(p.Row(0)[1] & 0xC0, 0xC0);
    EXPECT_EQ(p.Row(1)[0], 0x5A);
    EXPECT_EQ(p.info.palette[1].red, 255);
    EXPECT_EQ(p.info.palette[0].red, 0);
  }
  // 4-bit 0xA -> 0xAA, 2-bit 2 -> 0xAA, 16-bit reduction to the nearest value.
  const struct {
    uint8_t depth;
    Bytes row;
    Bytes delivered;
    uint32_t itype;
  } kCases[] = {
      {4, {0xA3}, {0xAA, 0x33}, 10},
      {2, {0x9C}, {0xAA, 0x55, 0xFF, 0x00}, 10},
      {16, {0x80, 0x80, 0xFF, 0xFF, 0x00, 0x80, 0x00, 0x81}, {0x80, 0xFF, 0x00, 0x01}, 12},
  };
  for (const auto& k : kCases) {
    const uint32_t w = static_cast<uint32_t>(k.delivered.size());
    const fbtest::Decoded d = Decode(kPngRegistration, SimpleFile(w, 1, k.depth, 0, {k.row}));
    ASSERT_EQ(d.status, 0) << int{k.depth};
    const fbtest::Page& p = *d.pages[0];
    EXPECT_EQ(p.info.header.biBitCount, 8);
    EXPECT_EQ(p.Integer(param::kITYP), k.itype);
    EXPECT_EQ(p.Integer(param::kBPC), k.depth);
    EXPECT_EQ(Bytes(p.Row(0), p.Row(0) + w), k.delivered) << int{k.depth};
  }
}

// Every 16-bit value, reduced to 8 bits as libpng rounds it; the rows are
// not a whole number of vector blocks.
TEST(PngRead, SixteenBitSamplesRoundAsLibpng) {
  const uint32_t w = 29, h = 754;  // 29 x 754 x 3 samples cover 0 .. 65535
  std::vector<Bytes> rows(h);
  uint32_t v = 0;
  for (Bytes& r : rows)
    for (uint32_t s = 0; s < 3 * w; ++s, ++v) PutBe16(r, static_cast<uint16_t>(v));
  const Bytes file = SimpleFile(w, h, 16, 2, rows);
  const std::string path = fbtest::TempDir() + "/every16.png";
  fbtest::WriteFileBytes(path, file);
  int32_t st = 0;
  const Rgba ours = DecodeToRgba(file, &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(fbtest::SameRgba(fbtest::ReadPngFile(path), ours));
}

TEST(PngRead, Transparency) {
  const Bytes plte = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150};
  // Three alpha values for five entries: 32-bit pixels, alpha 255 from index 3 on.
  {
    const Bytes file = SimpleFile(5, 1, 8, 3, {{0, 1, 2, 3, 4}}, {{"PLTE", plte}, {"tRNS", {0, 128, 255}}});
    const fbtest::Decoded d = Decode(kPngRegistration, file);
    ASSERT_EQ(d.status, 0);
    const fbtest::Page& p = *d.pages[0];
    EXPECT_EQ(p.info.colour_class, 6u);
    EXPECT_EQ(p.info.header.biBitCount, 32);
    EXPECT_EQ(p.Integer(param::kITYP), 9u);
    const uint8_t* r = p.Row(0);
    EXPECT_EQ(Bytes(r, r + 20), (Bytes{30, 20, 10, 0, 60, 50, 40, 128, 90, 80, 70, 255,
                                       120, 110, 100, 255, 150, 140, 130, 255}));
    EXPECT_EQ(p.info.palette[4].red, 130);  // the page still carries the palette
  }
  // An empty tRNS is no transparency: an ordinary 8-bit palette page.
  {
    const Bytes file = SimpleFile(5, 1, 8, 3, {{0, 1, 2, 3, 4}}, {{"PLTE", plte}, {"tRNS", {}}});
    const fbtest::Decoded d = Decode(kPngRegistration, file);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.pages[0]->info.colour_class, 2u);
    EXPECT_EQ(d.pages[0]->info.header.biBitCount, 8);
    EXPECT_EQ(d.pages[0]->info.header.biClrUsed, 5u);
  }
  // Keys are scaled as the samples they name are delivered.
  const struct {
    uint8_t depth, type;
    Bytes trns;
    uint32_t expected;
  } kKeys[] = {
      {8, 0, {0x00, 0x40}, 0x404040},
      {16, 0, {0x80, 0x00}, 0x808080},
      {4, 0, {0x00, 0x0A}, 0xAAAAAA},
      {8, 2, {0, 0x10, 0, 0x20, 0, 0x30}, 0x302010},
      {16, 2, {0xFF, 0xFF, 0x00, 0x81, 0x12, 0x34}, 0x1201FF},
  };
  for (const auto& k : kKeys) {
    const uint32_t bpp = k.depth * (k.type == 2 ? 3u : 1u);
    const Bytes row((bpp + 7) / 8, 0);
    const fbtest::Decoded d = Decode(kPngRegistration, SimpleFile(1, 1, k.depth, k.type, {row}, {{"tRNS", k.trns}}));
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.pages[0]->info.transparent, k.expected) << int{k.depth} << "/" << int{k.type};
  }
  // tRNS in a file with an alpha channel, or before IHDR's palette, is ignored.
  {
    const Bytes file = SimpleFile(1, 1, 8, 6, {{1, 2, 3, 4}}, {{"tRNS", {0, 1, 0, 2, 0, 3}}});
    const fbtest::Decoded d = Decode(kPngRegistration, file);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.pages[0]->info.transparent, kNoColour);
  }
}

// bKGD values as pngcheck reports them, scaled as the samples are delivered
// (an 8-bit file's value is its low byte).
TEST(PngRead, Background) {
  FB_REQUIRE_CORPUS();
  const struct {
    const char* name;
    uint32_t key;
  } kFiles[] = {{"tbgn2c16.png", 0x00FF00}, {"tbwn0g16.png", 0xFFFFFF}, {"bgyn6a16.png", 0x00FFFF},
                {"tbrn2c08.png", 0x0000FF}, {"bgbn4a08.png", 0x000000}, {"basn0g08.png", kNoColour}};
  for (const auto& f : kFiles) {
    const fbtest::Decoded d = Decode(kPngRegistration, fbtest::ReadFileBytes(Suite() + f.name));
    ASSERT_EQ(d.status, 0) << f.name;
    EXPECT_EQ(d.pages[0]->info.key_colour, f.key) << f.name;
  }
}

TEST(PngRead, ChunkRules) {
  // pHYs in metres gives DPI; unit 0 and zero densities are ignored; gAMA is
  // reported and requested; a bad CRC changes nothing.
  Bytes phys;
  PutBe32(phys, 2835);
  PutBe32(phys, 3780);
  phys.push_back(1);
  Bytes gama;
  PutBe32(gama, 100000);
  PngBuilder b;
  b.Header(2, 1, 8, 0).Chunk("pHYs", phys).BadCrcChunk("gAMA", gama).Chunk("bKGD", {0});  // short bKGD: skipped
  b.Chunk("IDAT", Deflate(UnfilteredRows({{7, 9}}))).End();
  fbtest::Decoded d = Decode(kPngRegistration, b.bytes);
  ASSERT_EQ(d.status, 0);
  const fbtest::Page& p = *d.pages[0];
  EXPECT_EQ(p.Integer(param::kDPIX), 72u);
  EXPECT_EQ(p.Integer(param::kDPIY), 96u);
  EXPECT_EQ(p.info.key_colour, kNoColour);
  double gamma = 0;
  ASSERT_TRUE(ValueList_GetReal(&p.values, param::kGAMM, &gamma));
  EXPECT_DOUBLE_EQ(gamma, 1.0);
  bool requested = false;
  for (const FormatRequest& r : p.Requests()) {
    if (r.op == kRequestGamma) {
      requested = true;
      EXPECT_DOUBLE_EQ(r.param.real, 2.2);
    }
  }
  EXPECT_TRUE(requested);

  // Gamma beyond what the field can mean is limited.
  Bytes huge_gamma;
  PutBe32(huge_gamma, 2147483600u);
  d = Decode(kPngRegistration, SimpleFile(1, 1, 8, 0, {{0}}, {{"gAMA", huge_gamma}}));
  ASSERT_TRUE(ValueList_GetReal(&d.pages[0]->values, param::kGAMM, &gamma));
  EXPECT_DOUBLE_EQ(gamma, 21474.83);

  Bytes unit0 = phys;
  unit0[8] = 0;
  Bytes zero(9, 0);
  zero[8] = 1;
  for (const Bytes& c : {unit0, zero}) {
    d = Decode(kPngRegistration, SimpleFile(1, 1, 8, 0, {{0}}, {{"pHYs", c}}));
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.pages[0]->Integer(param::kDPIX), 96u);
  }
}

// Gamma correction is asked for only where viewers apply it: not beside an
// sRGB or ICC profile chunk, and not when it is within 5% of none.
TEST(PngRead, GammaCorrectionOnlyWhereViewersApplyIt) {
  struct Case {
    const char* name;
    uint32_t gama;
    std::vector<std::pair<std::string, Bytes>> extra;
    double requested;  // 0: no request
  };
  const Case cases[] = {
      {"display gamma 2.2 of a 1/2.2 file", 45455, {}, 0},
      {"linear file", 100000, {}, 2.2},
      {"just outside 5%", 50000, {}, 1.1},
      {"sRGB", 100000, {{"sRGB", {0}}}, 0},
      {"ICC profile", 100000, {{"iCCP", {'p', 0, 0, 0x78, 0x9C, 3, 0, 0, 0, 0, 1}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes gama;
    PutBe32(gama, c.gama);
    std::vector<std::pair<std::string, Bytes>> chunks = c.extra;
    chunks.push_back({"gAMA", gama});
    const fbtest::Decoded d = Decode(kPngRegistration, SimpleFile(1, 1, 8, 0, {{35}}, chunks));
    ASSERT_EQ(d.status, 0);
    double got = 0;
    for (const FormatRequest& r : d.pages[0]->Requests())
      if (r.op == kRequestGamma) got = r.param.real;
    EXPECT_NEAR(got, c.requested, 1e-9);
  }
}

// What a reader tells its host about a page: the record, the values, the
// requests and the rows, as text, so that two decodes compare in one line.
std::string Describe(const fbtest::Decoded& d) {
  std::string out = "status " + std::to_string(d.status);
  if (d.pages.empty()) return out;
  const fbtest::Page& p = *d.pages[0];
  const FormatPageInfo& i = p.info;
  out += " class " + std::to_string(i.colour_class) + " bits " + std::to_string(i.header.biBitCount) +
         " used " + std::to_string(i.header.biClrUsed) + " key " + std::to_string(i.key_colour) +
         " transparent " + std::to_string(i.transparent) + " palette";
  for (uint32_t k = 0; k < i.header.biClrUsed && k < 256; ++k) {
    out += " " + std::to_string(i.palette[k].red) + "," + std::to_string(i.palette[k].green) + "," +
           std::to_string(i.palette[k].blue);
  }
  for (uint32_t id : {param::kDPIX, param::kDPIY, param::kITYP, param::kBPP}) out += " " + std::to_string(p.Integer(id));
  double gamma = 0;
  out += ValueList_GetReal(&p.values, param::kGAMM, &gamma) ? " gamma " + std::to_string(gamma) : " no gamma";
  out += p.Text(param::TX(0)).empty() ? " no title" : " a title";
  for (const FormatRequest& r : p.Requests()) out += " request " + std::to_string(r.op);
  out += " rows";
  for (int y = 0; y < i.header.biHeight; ++y) {
    for (int x = 0; x < (i.header.biWidth * i.header.biBitCount + 7) / 8; ++x) out += " " + std::to_string(p.Row(y)[x]);
  }
  return out;
}

// The host's order without open: page info on a fresh context walks the
// chunks up to IEND (open stops at the image data), then read page.
fbtest::Decoded DecodeWithoutOpen(const Bytes& file) {
  fbtest::Decoded d;
  std::unique_ptr<DSizedMemoryBlock> s = fbtest::MemoryStream(file);
  void* h = nullptr;
  d.status = kPngRegistration.create(0, &h);
  if (d.status < 0) return d;
  d.pages.push_back(std::make_unique<fbtest::Page>());
  fbtest::Page& p = *d.pages[0];
  d.status = kPngRegistration.page_info(h, 0, s.get(), &p.info);
  if (d.status >= 0) d.status = p.CreateFrame(p.info.header.biWidth, p.info.header.biHeight, p.info.header.biBitCount);
  if (d.status >= 0) d.status = kPngRegistration.read_page(h, 0, s.get(), &p.info, &p.requests, nullptr);
  EXPECT_EQ(kPngRegistration.free(h), 0);
  return d;
}

// Chunks that are too short to hold their fields, that come where they
// cannot apply, or whose value means nothing: the page is what it would be
// without them, whether open stopped the chunk walk at the image data or
// page info went on to IEND.
TEST(PngRead, ChunksThatChangeNothing) {
  Bytes gamma0(4, 0);
  Bytes plte;
  for (int k = 0; k < 16; ++k) plte.insert(plte.end(), {static_cast<uint8_t>(k * 16), 7, static_cast<uint8_t>(255 - k)});
  const Bytes plte4(plte.begin(), plte.begin() + 12);
  const Bytes grey = Deflate(UnfilteredRows({{10, 200}}));
  const Bytes rgb = Deflate(UnfilteredRows({{10, 20, 30, 40, 50, 60}}));
  const Bytes indices = Deflate(UnfilteredRows({{0x1B}}));  // 2-bit indices 0, 1, 2, 3
  struct Case {
    const char* what;
    uint8_t depth, type;
    const Bytes* data;
    std::vector<std::pair<std::string, Bytes>> before, after;  // around IDAT
  } cases[] = {
      {"pHYs of 8 bytes", 8, 0, &grey, {{"pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13}}}, {}},
      {"gAMA of 3 bytes", 8, 0, &grey, {{"gAMA", {0, 0xB1, 0x8F}}}, {}},
      {"gAMA of 0", 8, 0, &grey, {{"gAMA", gamma0}}, {}},
      {"grey tRNS of 1 byte", 8, 0, &grey, {{"tRNS", {0}}}, {}},
      {"RGB tRNS of 4 bytes", 8, 2, &rgb, {{"tRNS", {0, 10, 0, 20}}}, {}},
      {"grey bKGD of 1 byte", 8, 0, &grey, {{"bKGD", {0}}}, {}},
      {"RGB bKGD of 4 bytes", 8, 2, &rgb, {{"bKGD", {0, 1, 0, 2}}}, {}},
      {"zTXt without its method byte", 8, 0, &grey, {{"zTXt", {'T', 'i', 't', 'l', 'e', 0}}}, {}},
      {"PLTE in a grey file", 8, 0, &grey, {{"PLTE", plte}}, {}},
      {"tRNS before PLTE", 2, 3, &indices, {{"tRNS", {0, 0, 0, 0}}, {"PLTE", plte4}}, {}},
      {"tRNS after IDAT", 2, 3, &indices, {{"PLTE", plte4}}, {{"tRNS", {0, 0, 0, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t width = c.type == 3 ? 4 : 2;
    PngBuilder plain, with;
    plain.Header(width, 1, c.depth, c.type);
    with.Header(width, 1, c.depth, c.type);
    for (const auto& k : c.before) {
      if (k.first == "PLTE") plain.Chunk("PLTE", plte4);
      with.Chunk(k.first, k.second);
    }
    plain.Chunk("IDAT", *c.data).End();
    with.Chunk("IDAT", *c.data);
    for (const auto& k : c.after) with.Chunk(k.first, k.second);
    with.End();
    const fbtest::Decoded expected = Decode(kPngRegistration, plain.bytes);
    ASSERT_EQ(expected.status, 0);
    EXPECT_EQ(Describe(Decode(kPngRegistration, with.bytes)), Describe(expected));
    EXPECT_EQ(Describe(DecodeWithoutOpen(with.bytes)), Describe(expected)) << "without open";
  }
}

// A palette of more entries than PNG allows (256), or than a palette
// image's depth can index, or with a part entry at its end, is damaged: the
// page is read as with the whole entries that fit, and the read warns.
TEST(PngRead, PaletteLongerThanTheImageIndexes) {
  Bytes plte;
  for (int k = 0; k < 300; ++k)
    plte.insert(plte.end(), {static_cast<uint8_t>(k), static_cast<uint8_t>(k * 7), static_cast<uint8_t>(300 - k)});
  const auto first = [&plte](size_t bytes) { return Bytes(plte.begin(), plte.begin() + static_cast<long>(bytes)); };
  const Bytes indices2 = Deflate(UnfilteredRows({{0x1B}}));        // 2-bit indices 0, 1, 2, 3
  const Bytes indices8 = Deflate(UnfilteredRows({{0, 9, 200, 255}}));
  const Bytes rgb = Deflate(UnfilteredRows({{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}}));
  struct Case {
    const char* what;
    uint8_t depth, type;
    const Bytes* data;
    size_t entries, stray, fit;  // whole entries and stray bytes in the file, and what the image holds
    int32_t status;
  } cases[] = {
      {"16 entries at depth 2", 2, 3, &indices2, 16, 0, 4, status::kWarnDamaged},
      {"5 entries at depth 2", 2, 3, &indices2, 5, 0, 4, status::kWarnDamaged},
      {"300 entries at depth 8", 8, 3, &indices8, 300, 0, 256, status::kWarnDamaged},
      {"300 suggested to an RGB image", 8, 2, &rgb, 300, 0, 256, status::kWarnDamaged},
      {"4 entries and 2 bytes at depth 2", 2, 3, &indices2, 4, 2, 4, status::kWarnDamaged},
      {"256 entries and 1 byte at depth 8", 8, 3, &indices8, 256, 1, 256, status::kWarnDamaged},
      {"4 entries at depth 2", 2, 3, &indices2, 4, 0, 4, 0},
      {"256 entries at depth 8", 8, 3, &indices8, 256, 0, 256, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PngBuilder whole, fitting;
    whole.Header(4, 1, c.depth, c.type).Chunk("PLTE", first(3 * c.entries + c.stray)).Chunk("IDAT", *c.data).End();
    fitting.Header(4, 1, c.depth, c.type).Chunk("PLTE", first(3 * c.fit)).Chunk("IDAT", *c.data).End();
    const fbtest::Decoded expected = Decode(kPngRegistration, fitting.bytes);
    ASSERT_EQ(expected.status, 0);
    for (bool open : {true, false}) {
      fbtest::Decoded got = open ? Decode(kPngRegistration, whole.bytes) : DecodeWithoutOpen(whole.bytes);
      EXPECT_EQ(got.status, c.status) << std::hex << got.status;
      got.status = 0;
      EXPECT_EQ(Describe(got), Describe(expected)) << (open ? "" : "without open");
    }
  }
}

// Image data that ends inside a row: the rest of that row is zero, not
// what the row buffer held before. A filter type above 4 ends decoding in
// whichever pass it appears: later passes do not touch the frame.
TEST(PngRead, CutRowsAndBadFilterBytes) {
  {
    Bytes raw = UnfilteredRows({Bytes(16, 11), Bytes(16, 22)});
    raw.insert(raw.end(), {0, 33, 33, 33, 33});
    const fbtest::Decoded d = Decode(kPngRegistration, PngBuilder().Header(16, 3, 8, 0).Chunk("IDAT", Deflate(raw)).End().bytes);
    ASSERT_EQ(d.status, status::kWarnTruncated);
    const fbtest::Page& p = *d.pages[0];
    EXPECT_EQ(Bytes(p.Row(1), p.Row(1) + 16), Bytes(16, 22));
    Bytes cut(16, 0);
    std::fill(cut.begin(), cut.begin() + 4, 33);
    EXPECT_EQ(Bytes(p.Row(2), p.Row(2) + 16), cut);
  }
  // An 8 x 8 interlaced grey image of 200s whose pass `bad` starts with
  // filter type 5; each pixel shows 200 when its pass came before.
  const int kPassOf[8][8] = {{0, 5, 3, 5, 1, 5, 3, 5}, {6, 6, 6, 6, 6, 6, 6, 6}, {4, 5, 4, 5, 4, 5, 4, 5},
                             {6, 6, 6, 6, 6, 6, 6, 6}, {2, 5, 3, 5, 2, 5, 3, 5}, {6, 6, 6, 6, 6, 6, 6, 6},
                             {4, 5, 4, 5, 4, 5, 4, 5}, {6, 6, 6, 6, 6, 6, 6, 6}};
  const int kRows[7] = {1, 1, 1, 2, 2, 4, 4}, kWidths[7] = {1, 1, 2, 2, 4, 4, 8};
  for (int bad = 1; bad < 7; ++bad) {
    SCOPED_TRACE(testing::Message() << "bad filter in pass " << bad);
    Bytes raw;
    for (int pass = 0; pass < 7; ++pass) {
      for (int r = 0; r < kRows[pass]; ++r) {
        raw.push_back(pass == bad && r == 0 ? 5 : 0);
        raw.insert(raw.end(), static_cast<size_t>(kWidths[pass]), 200);
      }
    }
    PngBuilder b;
    b.Header(8, 8, 8, 0, 1).Chunk("IDAT", Deflate(raw)).End();
    const fbtest::Decoded d = Decode(kPngRegistration, b.bytes);
    ASSERT_EQ(d.status, status::kWarnTruncated);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        EXPECT_EQ(d.pages[0]->Row(y)[x], kPassOf[y][x] < bad ? 200 : 0) << x << "," << y;
  }
}

// An interlaced palette image with transparency expands each index to four
// bytes in every pass; the sanitizer builds see any row buffer sized for
// the stored row instead.
TEST(PngRead, InterlacedPaletteWithTransparency) {
  Bytes plte, raw;
  for (int k = 0; k < 64; ++k) plte.insert(plte.end(), {static_cast<uint8_t>(k * 4), static_cast<uint8_t>(255 - k), 9});
  const int w = 37, h = 11;
  for (int pass = 0; pass < 7; ++pass) {
    const png::Adam7Pass& a = png::kAdam7[pass];
    const uint32_t pw = png::PassWidth(w, pass);
    for (int y = a.start_row; y < h && pw != 0; y += a.row_step) {
      raw.push_back(0);
      for (uint32_t i = 0; i < pw; ++i) raw.push_back(static_cast<uint8_t>((y * 7 + i * 3) % 64));
    }
  }
  PngBuilder b;
  b.Header(w, h, 8, 3, 1).Chunk("PLTE", plte).Chunk("tRNS", {0, 40, 80, 120, 160, 200}).Chunk("IDAT", Deflate(raw)).End();
  const std::string path = fbtest::TempDir() + "/interlaced_palette_trns.png";
  fbtest::WriteFileBytes(path, b.bytes);
  int32_t st = 0;
  const Rgba ours = DecodeToRgba(b.bytes, &st);
  ASSERT_EQ(st, 0);
  EXPECT_TRUE(fbtest::SameRgba(fbtest::ReadPngFile(path), ours));
}

// Page info after an open that failed reports that failure, not a page.
TEST(PngRead, PageInfoAfterAFailedOpen) {
  const Bytes idat = Deflate(UnfilteredRows({{0}}));
  const struct {
    const char* what;
    Bytes file;
  } kCases[] = {
      {"IEND before IDAT", PngBuilder().Header(1, 1, 8, 0).End().Chunk("IDAT", idat).bytes},
      {"grey depth 3", [&] { Bytes f = PngBuilder().Header(1, 1, 8, 0).Chunk("IDAT", idat).End().bytes; f[24] = 3; return f; }()},
      {"no IDAT", PngBuilder().Header(1, 1, 8, 0).End().bytes},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<DSizedMemoryBlock> s = fbtest::MemoryStream(k.file);
    void* h = nullptr;
    ASSERT_EQ(kPngRegistration.create(0, &h), 0);
    uint32_t pages = 0;
    const int32_t open = kPngRegistration.open(h, s.get(), &pages);
    EXPECT_LT(open, 0);
    fbtest::Page page;
    EXPECT_EQ(kPngRegistration.page_info(h, 0, s.get(), &page.info), open);
    EXPECT_EQ(kPngRegistration.free(h), 0);
  }
}

TEST(PngRead, HeaderAndStructureErrors) {
  const Bytes idat = Deflate(UnfilteredRows({{0}}));
  auto header = [](uint32_t w, uint32_t h, uint8_t depth, uint8_t type, uint8_t comp, uint8_t filt, uint8_t inl) {
    Bytes v;
    PutBe32(v, w);
    PutBe32(v, h);
    v.insert(v.end(), {depth, type, comp, filt, inl});
    return v;
  };
  const struct {
    const char* what;
    Bytes file;
    int32_t status;
  } kCases[] = {
      {"grey depth 3", PngBuilder().Chunk("IHDR", header(1, 1, 3, 0, 0, 0, 0)).Chunk("IDAT", idat).End().bytes, status::kInvalidContent},
      {"rgb depth 4", PngBuilder().Chunk("IHDR", header(1, 1, 4, 2, 0, 0, 0)).Chunk("IDAT", idat).End().bytes, status::kInvalidContent},
      {"palette depth 16", PngBuilder().Chunk("IHDR", header(1, 1, 16, 3, 0, 0, 0)).Chunk("IDAT", idat).End().bytes, status::kInvalidContent},
      {"compression 1", PngBuilder().Chunk("IHDR", header(1, 1, 8, 0, 1, 0, 0)).Chunk("IDAT", idat).End().bytes, status::kInvalidContent},
      {"filter method 1", PngBuilder().Chunk("IHDR", header(1, 1, 8, 0, 0, 1, 0)).Chunk("IDAT", idat).End().bytes, status::kInvalidContent},
      {"interlace 2", PngBuilder().Chunk("IHDR", header(1, 1, 8, 0, 0, 0, 2)).Chunk("IDAT", idat).End().bytes, status::kInvalidContent},
      {"width 0", PngBuilder().Chunk("IHDR", header(0, 1, 8, 0, 0, 0, 0)).Chunk("IDAT", idat).End().bytes, status::kInvalidContent},
      {"height 2^31", PngBuilder().Chunk("IHDR", header(1, 0x80000000u, 8, 0, 0, 0, 0)).Chunk("IDAT", idat).End().bytes, status::kInvalidContent},
      {"IHDR of 12 bytes", PngBuilder().Chunk("IHDR", Bytes(12, 1)).Chunk("IDAT", idat).End().bytes, status::kDamaged},
      {"PLTE before IHDR", PngBuilder().Chunk("PLTE", {1, 2, 3}).Header(1, 1, 8, 3).Chunk("IDAT", idat).End().bytes, status::kDamaged},
      {"IEND before IDAT", PngBuilder().Header(1, 1, 8, 0).End().Chunk("IDAT", idat).bytes, status::kDamaged},
      {"only an empty IDAT", PngBuilder().Header(1, 1, 8, 0).Chunk("IDAT", {}).End().bytes, status::kDamaged},
      {"JNG signature", [] { Bytes f = PngBuilder().Header(1, 1, 8, 0).bytes; f[0] = 0x8B; f[1] = 'J'; return f; }(), status::kInvalidContent},
      {"7 bytes", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, status::kInvalidContent},
  };
  for (const auto& k : kCases) {
    const fbtest::Decoded d = Decode(kPngRegistration, k.file);
    EXPECT_EQ(d.status, k.status) << k.what;
  }
  // Neither the JNG signature nor a short stream is this format.
  EXPECT_EQ(Decode(kPngRegistration, kCases[12].file).probe, 4);
  EXPECT_EQ(Decode(kPngRegistration, kCases[13].file).probe, 4);
  EXPECT_EQ(Decode(kPngRegistration, kCases[0].file).probe, 1);
  // A chunk length above the PNG limit before the image data ends the pass.
  Bytes huge = PngBuilder().Header(1, 1, 8, 0).bytes;
  PutBe32(huge, 0x80000000u);
  huge.insert(huge.end(), {'a', 'b', 'c', 'D'});
  EXPECT_EQ(Decode(kPngRegistration, huge).status, status::kDamaged);
  // A second IHDR is ignored.
  const Bytes twice = PngBuilder().Header(2, 1, 8, 0).Header(9, 9, 16, 2).Chunk("IDAT", Deflate(UnfilteredRows({{5, 6}}))).End().bytes;
  const fbtest::Decoded d = Decode(kPngRegistration, twice);
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(d.pages[0]->info.header.biWidth, 2);
  EXPECT_EQ(d.pages[0]->Row(0)[1], 6);
}

TEST(PngRead, ImageDataSpreadOverChunks) {
  // Empty IDATs before, between and after the data are passed over.
  std::vector<Bytes> rows;
  for (int y = 0; y < 40; ++y) {
    Bytes r(50);
    for (int x = 0; x < 50; ++x) r[x] = static_cast<uint8_t>(x * 5 + y * 3);
    rows.push_back(r);
  }
  const Bytes z = Deflate(UnfilteredRows(rows));
  PngBuilder b;
  b.Header(50, 40, 8, 0).Chunk("IDAT", {});
  b.Chunk("IDAT", Bytes(z.begin(), z.begin() + 100)).Chunk("IDAT", {});
  b.Chunk("IDAT", Bytes(z.begin() + 100, z.end())).Chunk("IDAT", {}).End();
  fbtest::Decoded d = Decode(kPngRegistration, b.bytes);
  ASSERT_EQ(d.status, 0);
  for (int y = 0; y < 40; ++y) ASSERT_EQ(Bytes(d.pages[0]->Row(y), d.pages[0]->Row(y) + 50), rows[y]) << y;

  // A wrong CRC on any image data chunk (the one the header pass found, a
  // later one, the last) is damaged data: a warning, every row still read.
  // The CRCs of other chunks are not held against the image.
  for (int bad_chunk = 0; bad_chunk < 3; ++bad_chunk) {
    PngBuilder damaged;
    damaged.Header(50, 40, 8, 0).BadCrcChunk("tEXt", {'a', 0, 'b'});
    const size_t cuts[] = {0, 100, 150, z.size()};
    for (int k = 0; k < 3; ++k) {
      const Bytes piece(z.begin() + static_cast<long>(cuts[k]), z.begin() + static_cast<long>(cuts[k + 1]));
      if (k == bad_chunk) damaged.BadCrcChunk("IDAT", piece);
      else damaged.Chunk("IDAT", piece);
    }
    d = Decode(kPngRegistration, damaged.End().bytes);
    EXPECT_EQ(d.status, status::kWarnDamaged) << "bad chunk " << bad_chunk;
    ASSERT_EQ(d.pages.size(), 1u);
    for (int y = 0; y < 40; ++y) ASSERT_EQ(Bytes(d.pages[0]->Row(y), d.pages[0]->Row(y) + 50), rows[y]) << y;
  }

  // Cut short inside the data: a warning, and the rows decoded so far.
  const Bytes cut(b.bytes.begin(), b.bytes.begin() + static_cast<long>(b.bytes.size() / 2));
  d = Decode(kPngRegistration, cut);
  EXPECT_EQ(d.status, status::kWarnTruncated);
  ASSERT_EQ(d.pages.size(), 1u);
  EXPECT_EQ(Bytes(d.pages[0]->Row(0), d.pages[0]->Row(0) + 50), rows[0]);
  EXPECT_EQ(d.pages[0]->Row(39)[10], 0);
  EXPECT_TRUE(d.pages[0]->LocksBalanced());

  // A foreign chunk inside the image data, and a filter byte above 4.
  PngBuilder foreign;
  foreign.Header(50, 40, 8, 0).Chunk("IDAT", Bytes(z.begin(), z.begin() + 100)).Text("Comment", "x");
  foreign.Chunk("IDAT", Bytes(z.begin() + 100, z.end())).End();
  EXPECT_EQ(Decode(kPngRegistration, foreign.bytes).status, status::kWarnTruncated);
  std::vector<Bytes> bad = rows;
  Bytes raw = UnfilteredRows(bad);
  raw[51 * 5] = 7;  // row 5
  d = Decode(kPngRegistration, PngBuilder().Header(50, 40, 8, 0).Chunk("IDAT", Deflate(raw)).End().bytes);
  EXPECT_EQ(d.status, status::kWarnTruncated);
  EXPECT_EQ(Bytes(d.pages[0]->Row(4), d.pages[0]->Row(4) + 50), rows[4]);
  EXPECT_EQ(d.pages[0]->Row(5)[20], 0);
}

// An interlaced 1-pixel-wide image: passes 1, 3 and 5 hold nothing, yet
// every row of every pass is ticked.
TEST(PngRead, InterlacedProgressAndCancel) {
  FB_REQUIRE_CORPUS();
  const std::string path = Suite() + "s01i3p01.png";
  corelib_test::CancellingCallback progress;
  fbtest::Decoded d = Decode(kPngRegistration, fbtest::ReadFileBytes(path), 1, &progress);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(progress.ticks, 7);
  EXPECT_EQ(progress.total, 7);
  EXPECT_EQ(progress.finishes, 1);

  // Cancelling in pass 3 of a 32 x 32 image keeps passes 0 to 2.
  const std::string big = Suite() + "basi2c08.png";
  const Rgba full = fbtest::ReadPngFile(big);
  corelib_test::CancellingCallback cancel(3 * 32 + 5);
  d = Decode(kPngRegistration, fbtest::ReadFileBytes(big), 1, &cancel);
  EXPECT_EQ(d.status, status::kCancelled);
  ASSERT_EQ(d.pages.size(), 1u);
  const Rgba part = fbtest::PageToRgba(*d.pages[0]);
  EXPECT_TRUE(d.pages[0]->LocksBalanced());
  for (int y = 0; y < 32; y += 4) {
    for (int x = 0; x < 32; x += 4) {
      const bool early = (y % 8 == 0) || (y % 8 == 4 && x % 4 == 0);  // passes 0, 1, 2
      if (!early) continue;
      EXPECT_EQ(std::memcmp(part.At(x, y), full.At(x, y), 3), 0) << x << "," << y;
    }
  }
  EXPECT_EQ(part.At(1, 1)[0] | part.At(1, 1)[1] | part.At(1, 1)[2], 0);  // pass 6 never ran
}

TEST(PngRead, TextsAfterTheImageData) {
  const Bytes idat = Deflate(UnfilteredRows({{0}}));
  const Bytes half1(idat.begin(), idat.begin() + 4), half2(idat.begin() + 4, idat.end());
  const Bytes file = PngBuilder().Header(1, 1, 8, 0).Text("Title", "before").Chunk("IDAT", half1)
                         .Chunk("IDAT", half2).Text("Comment", "after").Chunk("PLTE", {1, 2, 3})
                         .InternationalText("Comment", "\xC3\xA9", false).End().bytes;
  // In the host's order (open stops at the first IDAT, page info walks on
  // to IEND) the later texts are reported and the later PLTE does not
  // change the page; the page still decodes.
  const fbtest::Decoded d = Decode(kPngRegistration, file);
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(d.pages[0]->Text(param::TX(0)), u"before");
  EXPECT_EQ(d.pages[0]->Text(param::TX(9)), u"after\n\u00E9");
  EXPECT_EQ(d.pages[0]->info.colour_class, 3u);
  EXPECT_EQ(d.pages[0]->Row(0)[0], 0);
  // Page info again, on a fresh context or not, reports the same once.
  std::unique_ptr<DSizedMemoryBlock> s = fbtest::MemoryStream(file);
  void* h = nullptr;
  ASSERT_EQ(kPngRegistration.create(0, &h), 0);
  for (int i = 0; i < 2; ++i) {
    fbtest::Page again;
    ASSERT_EQ(kPngRegistration.page_info(h, 0, s.get(), &again.info), 0);
    EXPECT_EQ(again.Text(param::TX(9)), u"after\n\u00E9");
  }
  EXPECT_EQ(kPngRegistration.free(h), 0);

  // A chunk after the image data that claims more than the file holds
  // ends the walk: what came before it is kept, and the page is fine.
  Bytes cut = PngBuilder().Header(1, 1, 8, 0).Chunk("IDAT", idat).Text("Comment", "kept").bytes;
  PutBe32(cut, 0x7FFFFFF0u);
  for (char ch : std::string("IDATtEXt")) cut.push_back(static_cast<uint8_t>(ch));
  const fbtest::Decoded dc = Decode(kPngRegistration, cut);
  EXPECT_EQ(dc.status, 0);
  ASSERT_EQ(dc.pages.size(), 1u);
  EXPECT_EQ(dc.pages[0]->Text(param::TX(9)), u"kept");
}

// A host frame whose rows are shorter than its width needs (an inconsistent
// frame: the module must not trust its width alone).
class NarrowRowsFrame : public DFrameBuffer {
 public:
  explicit NarrowRowsFrame(int32_t line) : line_(line) {}
  int32_t GetLineByteWidth() const override { return line_; }

 private:
  int32_t line_;
};

TEST(PngRead, EntryPointContracts) {
  FB_REQUIRE_CORPUS();
  EXPECT_EQ(kPngRegistration.free(nullptr), status::kBadArgument);
  uint32_t pages = 0;
  EXPECT_EQ(kPngRegistration.open(nullptr, nullptr, &pages), status::kBadArgument);
  // A second read page on the same context decodes the image again.
  const std::string path = Suite() + "basn6a16.png";
  const Bytes file = fbtest::ReadFileBytes(path);
  std::unique_ptr<DSizedMemoryBlock> s = fbtest::MemoryStream(file);
  void* h = nullptr;
  ASSERT_EQ(kPngRegistration.create(0, &h), 0);
  ASSERT_EQ(kPngRegistration.open(h, s.get(), &pages), 0);
  EXPECT_EQ(pages, 1u);
  fbtest::Page page;
  ASSERT_EQ(kPngRegistration.page_info(h, 0, s.get(), &page.info), 0);
  ASSERT_EQ(page.CreateFrame(page.info.header.biWidth, page.info.header.biHeight, page.info.header.biBitCount), 0);
  for (int round = 0; round < 2; ++round) {
    RequestList_Clear(&page.requests);
    RequestList_Init(&page.requests, -4);
    std::memset(page.frame->GetBits(), 0, static_cast<size_t>(page.frame->GetByteCount()));
    ASSERT_EQ(kPngRegistration.read_page(h, 0, s.get(), &page.info, &page.requests, nullptr), 0);
    EXPECT_TRUE(fbtest::SameRgba(fbtest::ReadPngFile(path), fbtest::PageToRgba(page))) << round;
  }
  // A frame of another bit count is refused rather than overrun.
  fbtest::Page wrong;
  ASSERT_EQ(wrong.CreateFrame(32, 32, 8), 0);
  EXPECT_EQ(kPngRegistration.read_page(h, 0, s.get(), &wrong.info, &wrong.requests, nullptr), status::kBadArgument);
  EXPECT_TRUE(wrong.Requests().empty());  // nothing decoded, nothing for the host to do
  // A frame whose rows are shorter than the image's: refused before any row
  // is stored, progressive or interlaced (Adam7 places pixels by column).
  for (const char* name : {"basn2c08.png", "basi2c08.png"}) {
    std::unique_ptr<DSizedMemoryBlock> in = fbtest::MemoryStream(fbtest::ReadFileBytes(Suite() + name));
    void* nh = nullptr;
    ASSERT_EQ(kPngRegistration.create(0, &nh), 0);
    fbtest::Page narrow;
    ASSERT_EQ(kPngRegistration.page_info(nh, 0, in.get(), &narrow.info), 0);
    NarrowRowsFrame frame(32 * 3 - 4);
    ASSERT_EQ(frame.Create(32, 32, 24), 0);
    std::memset(frame.GetBits(), 0x5A, static_cast<size_t>(frame.GetByteCount()));
    narrow.info.frame = &frame;
    EXPECT_EQ(kPngRegistration.read_page(nh, 0, in.get(), &narrow.info, &narrow.requests, nullptr), status::kBadArgument) << name;
    EXPECT_EQ(frame.GetBits()[32 * 3 - 1], 0x5A) << name;
    narrow.info.frame = nullptr;
    EXPECT_EQ(kPngRegistration.free(nh), 0);
  }
  // A frame with fewer rows: the failing row lock's status, rows before it kept.
  fbtest::Page short_frame;
  ASSERT_EQ(short_frame.CreateFrame(32, 30, 32), 0);
  const int32_t st = kPngRegistration.read_page(h, 0, s.get(), &short_frame.info, &short_frame.requests, nullptr);
  EXPECT_LT(st, 0);
  EXPECT_NE(st, status::kBadArgument);
  EXPECT_TRUE(short_frame.LocksBalanced());
  EXPECT_EQ(std::memcmp(short_frame.Row(29), page.Row(29), 32 * 4), 0);
  EXPECT_EQ(kPngRegistration.free(h), 0);
}

TEST(PngRead, OutOfMemoryAtEveryAllocation) {
  FB_REQUIRE_CORPUS();
  const Bytes file = fbtest::ReadFileBytes(Suite() + "ctzn0g04.png");  // zTXt and tEXt
  const long before = corelib_test::OutstandingAllocations();
  for (long n = 1; n < 60; ++n) {
    {
      corelib_test::FailAllocationAt(n);
      const fbtest::Decoded d = Decode(kPngRegistration, file);
      corelib_test::FailAllocationAt(0);
    }
    EXPECT_EQ(corelib_test::OutstandingAllocations(), before) << n;
  }
}

}  // namespace
