// formatbase convert on the shared corpus: every colour class of PNG in,
// lossless targets out, gamma, GIF transparency and GIF pages. The results
// are read by ImageMagick and compared with libpng's decode of the source or
// with the reference frames that come with the GIF suite.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hostapp/lib/formatbase_host.h"
#include "tests/convert/tool_run.h"
#include "tests/support/harness.h"

namespace {

using convert_test::Convert;
using convert_test::ExpectSame;
using convert_test::Quote;
using convert_test::ToolRun;

const std::string kPngSuite = "pngsuite/";
const std::string kGifSuite = "gif-suite/";

// Whether this build's module reads (and writes) a format.
bool Available(const char* id, bool write) {
  const fbhost::Format* f = convert_test::ModuleFormat(id);
  return f && f->CanRead() && (!write || f->CanWrite());
}

// Skips the test unless the corpus is there and the module reads (and,
// with write, writes) the format.
#define REQUIRE(id, write)                                                             \
  FB_REQUIRE_CORPUS();                                                                 \
  if (!Available(id, write))                                                           \
  GTEST_SKIP() << id << " cannot " << ((write) ? "write" : "read") << " in this build"

fbtest::Rgba Frame(const std::string& path, int index) {
  std::string out;
  const int st = fbtest::RunCommand("convert " + Quote(path + "[" + std::to_string(index) + "]") +
                                        " -depth 8 pam:- 2>/dev/null",
                                    &out);
  EXPECT_EQ(st, 0) << path << "[" << index << "]";
  return fbtest::ParsePnm(std::vector<uint8_t>(out.begin(), out.end()));
}

TEST(ConvertFormats, PngClassesIntoLosslessTargets) {
  REQUIRE("PNG", true);
  const bool gif = Available("GIF", true);
  struct Case {
    const char* file;     // one per colour class
    bool fits_gif;        // no more than 256 colours and no alpha
    bool keyed = false;   // a transparent colour: alpha only where the target has it
  };
  const Case cases[] = {
      {"basn0g01", true},  {"basn3p08", true},  {"basn0g08", true},
      {"basn4a08", false}, {"basn2c08", false}, {"basn6a08", false},
      {"tbrn2c08", false, true},
  };
  const std::string dir = fbtest::TempDir();
  for (const Case& c : cases) {
    const std::string source = fbtest::CorpusPath(kPngSuite) + c.file + ".png";
    const fbtest::Rgba want = fbtest::ReadPngFile(source);
    struct Target {
      const char* ext;
      const char* args;
      bool alpha;
    };
    // Interlaced PNG reads the converted frame buffer itself.
    std::vector<Target> targets = {
        {"tga", "--set ITYP=21", true}, {"png", "", true}, {"interlaced.png", "--set INRL=1", true}};
    if (gif && c.fits_gif) targets.push_back({"gif", "--set DITH=0", false});
    for (const Target& t : targets) {
      const std::string out = dir + "/" + c.file + "." + t.ext;
      SCOPED_TRACE(out);
      // The suite's files carry a gamma; the raw samples are compared here.
      const ToolRun r = Convert(Quote(source) + " " + Quote(out) + " --no-gamma " + t.args);
      ASSERT_EQ(r.status, 0) << r.out;
      const bool alpha = t.alpha && (!c.keyed || std::string(t.args).find("ITYP=21") != std::string::npos);
      ExpectSame(fbtest::DecodeWithImageMagick(out), want, alpha, out);
    }
  }
}

TEST(ConvertFormats, GrayRampOfAPaletteType) {
  // Indexed types with GRAY deliver indices into a gray ramp of 2^depth
  // levels that the writer put into the record: each pixel becomes the
  // nearest level.
  REQUIRE("PNG", true);
  const std::string source = fbtest::CorpusPath(kPngSuite) + "basn0g08.png";
  const fbtest::Rgba raw = fbtest::ReadPngFile(source);
  struct Case {
    const char* ext;
    int depth;
  };
  std::vector<Case> cases = {{"png", 1}, {"png", 2}, {"png", 4}};
  if (Available("GIF", true)) cases.insert(cases.end(), {{"gif", 1}, {"gif", 3}, {"gif", 4}});
  for (const Case& c : cases) {
    const int depth = c.depth;
    SCOPED_TRACE(std::string(c.ext) + " depth " + std::to_string(depth));
    const std::string out = fbtest::TempDir() + "/ramp." + c.ext;
    // ITYP is bits + 1 for indexed types.
    const int type = depth + 1;
    const ToolRun r = Convert(Quote(source) + " " + Quote(out) + " --no-gamma --set ITYP=" +
                              std::to_string(type) + " --set GRAY=1 --set DITH=0");
    ASSERT_EQ(r.status, 0) << r.out;
    fbtest::Rgba want = raw;
    const int levels = (1 << depth) - 1;
    // The ramp's levels are k * 255 / levels in integers; the nearest wins.
    for (size_t i = 0; i < want.pixels.size(); ++i)
      if (i % 4 != 3) {
        int best = 0;
        for (int k = 0; k <= levels; ++k)
          if (std::abs(k * 255 / levels - want.pixels[i]) < std::abs(best - want.pixels[i])) best = k * 255 / levels;
        want.pixels[i] = static_cast<uint8_t>(best);
      }
    ExpectSame(fbtest::DecodeWithImageMagick(out), want, false, out);
  }
}

TEST(ConvertFormats, GammaOfTheFileIsApplied) {
  REQUIRE("PNG", false);
  REQUIRE("TGA", true);
  const std::string source = fbtest::CorpusPath(kPngSuite) + "g25n2c08.png";
  const std::string dir = fbtest::TempDir();
  const fbtest::Rgba raw = fbtest::ReadPngFile(source);

  ToolRun r = Convert(Quote(source) + " " + Quote(dir + "/plain.tga") + " --no-gamma -v");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("skipped"), std::string::npos) << r.out;
  ExpectSame(fbtest::DecodeWithImageMagick(dir + "/plain.tga"), raw, false, "--no-gamma");

  r = Convert(Quote(source) + " " + Quote(dir + "/gamma.tga") + " -v");
  ASSERT_EQ(r.status, 0) << r.out;
  const size_t at = r.out.find("12 gamma ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const double g = std::atof(r.out.c_str() + at + 9);
  ASSERT_GT(g, 0);
  fbtest::Rgba want = raw;
  for (size_t i = 0; i < want.pixels.size(); ++i)
    if (i % 4 != 3) want.pixels[i] = static_cast<uint8_t>(std::lround(255 * std::pow(want.pixels[i] / 255.0, 1 / g)));
  ExpectSame(fbtest::DecodeWithImageMagick(dir + "/gamma.tga"), want, false, "gamma");
}

TEST(ConvertFormats, GifTransparentIndexBecomesAlpha) {
  REQUIRE("GIF", false);
  REQUIRE("PNG", true);
  const std::string source = fbtest::CorpusPath(kGifSuite) + "static_transparent.gif";
  const std::string out = fbtest::TempDir() + "/t.png";
  const ToolRun r = Convert(Quote(source) + " " + Quote(out) + " --set ITYP=21");
  ASSERT_EQ(r.status, 0) << r.out;
  const fbtest::Rgba got = fbtest::DecodeWithImageMagick(out);
  const fbtest::Rgba want = fbtest::DecodeWithImageMagick(source);
  int transparent = 0;
  for (size_t i = 3; i < want.pixels.size(); i += 4) transparent += want.pixels[i] == 0;
  EXPECT_GT(transparent, 0) << "the fixture has transparent pixels";
  ExpectSame(got, want, true, out);
}

// PNG stores its 1-bit indexed type as black and white. A page of two other
// colours that carries that type (a 1-bit palette PNG, a two-colour GIF)
// must not be written so by default: the next type of the rule keeps its
// colours. A black-and-white page keeps the small type.
TEST(ConvertFormats, SmallPalettesKeepTheirColours) {
  REQUIRE("PNG", true);
  REQUIRE("GIF", false);
  struct Case {
    std::string source;
    bool black_and_white;
  };
  const Case cases[] = {{fbtest::CorpusPath(kPngSuite) + "basn3p01.png", false},
                        {fbtest::CorpusPath(kGifSuite) + "static_transparent.gif", false},
                        {fbtest::CorpusPath(kPngSuite) + "basn0g01.png", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string out = fbtest::TempDir() + "/small.png";
    const ToolRun r = Convert(Quote(c.source) + " " + Quote(out) + " --no-gamma -v");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("ITYP=2") != std::string::npos, c.black_and_white) << r.out;
    ExpectSame(fbtest::DecodeWithImageMagick(out), fbtest::DecodeWithImageMagick(c.source), false, out);
  }
}

class GifPages : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE("GIF", true);
    REQUIRE("TGA", true);
    dir_ = fbtest::TempDir();
  }
  // Reference frame i of animated_loop.gif, composed.
  fbtest::Rgba Reference(int i) {
    return fbtest::ReadPngFile(fbtest::CorpusPath(kGifSuite) + "frames/animated_loop-" + std::to_string(i) + ".png");
  }
  int FrameCount(const std::string& path) {
    std::string out;
    EXPECT_EQ(fbtest::RunCommand("identify " + Quote(path) + " 2>/dev/null | wc -l", &out), 0);
    return std::atoi(out.c_str());
  }
  const std::string source_ = fbtest::CorpusPath(kGifSuite) + "animated_loop.gif";
  std::string dir_;
};

TEST_F(GifPages, MultiPageTargetReceivesEveryPage) {
  const std::string out = dir_ + "/all.gif";
  ToolRun r = Convert(Quote(source_) + " " + Quote(out) + " --set DITH=0");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(FrameCount(out), 4);
  for (int i = 0; i < 4; ++i) ExpectSame(Frame(out, i), Reference(i), false, "frame " + std::to_string(i));

  const std::string some = dir_ + "/some.gif";
  r = Convert(Quote(source_) + " " + Quote(some) + " --pages 1-2 --set DITH=0");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(FrameCount(some), 2);
  for (int i = 0; i < 2; ++i) ExpectSame(Frame(some, i), Reference(i + 1), false, "range frame " + std::to_string(i));
}

// Pages that a multi-page target takes as they are go out from their own
// decoded frames: each page of a DCX written again keeps its pixels and
// place (ImageMagick reads both files).
TEST_F(GifPages, PagesWrittenAsTheyAreKeepTheirPlace) {
  REQUIRE("DCX", true);
  const std::string first = dir_ + "/first.dcx", again = dir_ + "/again.dcx";
  ToolRun r = Convert(Quote(source_) + " " + Quote(first));
  ASSERT_EQ(r.status, 0) << r.out;
  r = Convert("-v " + Quote(first) + " " + Quote(again));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("page 3: wrote the decoded rows as they are"), std::string::npos) << r.out;
  ASSERT_EQ(FrameCount(again), 4);
  for (int i = 0; i < 4; ++i) ExpectSame(Frame(again, i), Frame(first, i), false, "page " + std::to_string(i));
}

TEST_F(GifPages, SinglePageTargets) {
  // Default: page 0, with a warning that there were more.
  ToolRun r = Convert(Quote(source_) + " " + Quote(dir_ + "/first.tga"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("only page 0"), std::string::npos) << r.out;
  // GIF decodes the first n pages in one call, n being the call's second
  // argument: a blank page here means the loader passed no page count.
  ExpectSame(fbtest::DecodeWithImageMagick(dir_ + "/first.tga"), Reference(0), false,
             "page 0 (blank: was read all pages given the page count?)");

  r = Convert(Quote(source_) + " " + Quote(dir_ + "/third.tga") + " --page 2");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  ExpectSame(fbtest::DecodeWithImageMagick(dir_ + "/third.tga"), Reference(2), false, "--page 2");

  // A range into a single-page format: the format takes the first and says so.
  r = Convert(Quote(source_) + " " + Quote(dir_ + "/range.tga") + " --pages 1-3");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("one page per file"), std::string::npos) << r.out;
  ExpectSame(fbtest::DecodeWithImageMagick(dir_ + "/range.tga"), Reference(1), false, "--pages 1-3");

  r = Convert(Quote(source_) + " " + Quote(dir_ + "/split.tga") + " --split");
  ASSERT_EQ(r.status, 0) << r.out;
  for (int i = 0; i < 4; ++i) {
    const std::string part = dir_ + "/split-" + std::to_string(i) + ".tga";
    ExpectSame(fbtest::DecodeWithImageMagick(part), Reference(i), false, part);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/split.tga"));
}

}  // namespace

namespace {

// Bilevel pages through JBIG2 and JBIG: a PNG into JBIG2 (General and
// Symbols, both organisations) read back by jbig2dec, a three-page JBIG2
// file of another writer rewritten as ours, and pbmtojbg's JBIG into PNG.
TEST(ConvertFormats, BilevelThroughJbigAndJbig2) {
  REQUIRE("JBG2", true);
  const std::string dir = fbtest::TempDir();
  const std::string source = fbtest::CorpusPath(kPngSuite + "basn0g01.png");
  const fbtest::Rgba want = fbtest::ReadPngFile(source);
  for (const char* args : {"", "--set ENC=2 --set ACC=0"}) {
    SCOPED_TRACE(args);
    const std::string out = dir + "/b.jb2", back = dir + "/b.png";
    const ToolRun r = Convert(Quote(source) + " " + Quote(out) + " " + args);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(fbtest::RunCommand("jbig2dec -q -t png -o " + Quote(back) + " " + Quote(out)), 0);
    ExpectSame(fbtest::ReadPngFile(back), want, false, "jbig2dec's decode of " + out);
  }

  const std::string pages = fbtest::CorpusPath("jbig2/20123110001.jb2");
  const std::string ours = dir + "/pages.jb2";
  const ToolRun r = Convert(Quote(pages) + " " + Quote(ours));
  ASSERT_EQ(r.status, 0) << r.out;
  std::string theirs_pbm, ours_pbm;
  ASSERT_EQ(fbtest::RunCommand("jbig2dec -q -t pbm -o - " + Quote(pages), &theirs_pbm), 0);
  ASSERT_EQ(fbtest::RunCommand("jbig2dec -q -t pbm -o - " + Quote(ours), &ours_pbm), 0);
  EXPECT_GT(theirs_pbm.size(), 3000000u);  // three pages
  EXPECT_TRUE(ours_pbm == theirs_pbm) << "the pages of " << ours;

  if (!Available("JBIG", false)) GTEST_SKIP() << "JBIG cannot read in this build";
  const std::string jbg = dir + "/b.jbg", png = dir + "/from-jbig.png";
  ASSERT_EQ(fbtest::RunCommand("convert " + Quote(source) + " pbm:- | pbmtojbg - " + Quote(jbg)), 0);
  const ToolRun j = Convert(Quote(jbg) + " " + Quote(png));
  ASSERT_EQ(j.status, 0) << j.out;
  ExpectSame(fbtest::ReadPngFile(png), want, false, png);
}

}  // namespace
