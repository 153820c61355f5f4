// Faults found by converting peer-written files into every format: each case
// converts with the tool and has a peer decode the result.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/convert/tool_run.h"
#include "tests/support/harness.h"

namespace {

using convert_test::Convert;
using convert_test::ModuleFormat;
using convert_test::Quote;
using convert_test::ToolRun;

// Peak signal-to-noise ratio over the colour channels, in decibels (99 for
// identical pictures).
double Psnr(const fbtest::Rgba& a, const fbtest::Rgba& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 0;
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i)
    if (i % 4 != 3) {
      const double d = double(a.pixels[i]) - double(b.pixels[i]);
      sum += d * d;
      ++n;
    }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// A small picture's headers must not eat the byte budget of a JPEG 2000
// quality: a 32 x 32 page at quality 95 came out a smear (28 dB), and every
// quality gave the same file. OpenJPEG's decoder is the peer.
TEST(ConvertMatrix, SmallJpeg2000PagesKeepTheirQuality) {
  FB_REQUIRE_CORPUS();
  const fbhost::Format* f = ModuleFormat("JP2K");
  if (f == nullptr || !f->CanWrite()) GTEST_SKIP() << "JP2K cannot be written in this build";
  struct Case {
    const char* file;
    int quality;
    double min_db;
  };
  const Case cases[] = {
      {"basn0g08.png", 95, 45}, {"basn0g08.png", 50, 32},  // gray ramp, 32 x 32
      {"basn2c08.png", 95, 45}, {"basn2c08.png", 50, 24},  // colour bands, 32 x 32
  };
  const std::string dir = fbtest::TempDir();
  for (const Case& c : cases) {
    const std::string source = fbtest::CorpusPath("pngsuite/") + c.file;
    const std::string out = dir + "/" + c.file + std::to_string(c.quality) + ".jp2";
    const std::string back = out + ".png";
    SCOPED_TRACE(out);
    const ToolRun r = Convert(Quote(source) + " " + Quote(out) + " --no-gamma --set JQLT=" + std::to_string(c.quality));
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(fbtest::RunCommand("opj_decompress -i " + Quote(out) + " -o " + Quote(back) + " >/dev/null 2>&1"), 0);
    EXPECT_GE(Psnr(fbtest::ReadPngFile(source), fbtest::ReadPngFile(back)), c.min_db);
  }
}

// JBIG gray pages of few planes (pbmtojbg -b writes a PGM's levels in binary
// planes): the levels must spread from black to white, as jbgtopbm's PGM
// says. Two planes once gave 0, 15, 240, 255 and five topped out at 248.
TEST(ConvertMatrix, FewJbigPlanesSpanBlackToWhite) {
  const fbhost::Format* f = ModuleFormat("JBIG");
  if (f == nullptr || !f->CanRead()) GTEST_SKIP() << "JBIG cannot be read in this build";
  const std::string dir = fbtest::TempDir();
  for (const int maxval : {3, 7, 15, 31, 127}) {
    SCOPED_TRACE(maxval);
    const std::string base = dir + "/ramp" + std::to_string(maxval);
    // A ramp through every level of the depth, 4 rows high.
    ASSERT_EQ(fbtest::RunCommand("pgmramp -lr " + std::to_string(maxval + 1) + " 4 | pamdepth " +
                                 std::to_string(maxval) + " | pbmtojbg -b - " + Quote(base + ".jbg")),
              0);
    std::string peer;
    ASSERT_EQ(fbtest::RunCommand("jbgtopbm -b < " + Quote(base + ".jbg"), &peer), 0);
    const ToolRun r = Convert(Quote(base + ".jbg") + " " + Quote(base + ".png"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fbtest::SameRgba(fbtest::ParsePnm(std::vector<uint8_t>(peer.begin(), peer.end())),
                                 fbtest::ReadPngFile(base + ".png"), 1));
  }
}

// A comment of several lines into PGM and PPM: every line is a comment line
// of its own, as ImageMagick reads it back (only the first was written).
TEST(ConvertMatrix, PnmCommentsKeepEveryLine) {
  const std::string dir = fbtest::TempDir();
  const std::string source = dir + "/two-lines.png";
  ASSERT_EQ(fbtest::RunCommand("convert -size 4x2 gradient: -set comment \"$(printf 'one\\ntwo')\" " + Quote(source)), 0);
  for (const char* ext : {"pgm", "ppm"}) {
    SCOPED_TRACE(ext);
    const std::string out = dir + "/out." + ext;
    const ToolRun r = Convert(Quote(source) + " " + Quote(out));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string comment;
    ASSERT_EQ(fbtest::RunCommand("identify -format %c " + Quote(out), &comment), 0);
    // ImageMagick keeps the blank after "#" and ends each line of a CR LF
    // file with its CR.
    std::string lines;
    for (size_t i = 0; i < comment.size(); ++i) {
      const char c = comment[i] == '\r' ? '\n' : comment[i];
      if (c == '\n' && i + 1 < comment.size() && comment[i + 1] == '\n') continue;
      if (c == ' ' && (lines.empty() || lines.back() == '\n')) continue;
      lines += c;
    }
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();
    EXPECT_EQ(lines, "one\ntwo") << comment;
  }
}

}  // namespace
