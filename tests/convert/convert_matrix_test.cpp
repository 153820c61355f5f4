// Faults found by converting peer-written files into every format: each case
// converts with the tool and has a peer decode the result.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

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

}  // namespace
