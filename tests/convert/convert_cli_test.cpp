// formatbase convert end to end: files made by peer tools in, files read by
// peer tools out, and the failures a person meets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/convert/tool_run.h"
#include "tests/support/harness.h"

namespace {

using convert_test::Convert;
using convert_test::Quote;
using convert_test::ToolRun;

// A 13 x 7 true-colour PPM of known pixels.
std::vector<uint8_t> MakePpm() {
  // Red and green alone identify a pixel, since x * 19 peaks at 228 and y * 36 at 216, both
  // without wrapping. So all 91 pixels differ in colour, and a flipped or shifted row cannot pass
  // as equal.
  const int w = 13, h = 7;
  std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      bytes.push_back(static_cast<uint8_t>(x * 19));
      bytes.push_back(static_cast<uint8_t>(y * 36));
      // Wraps past 255: at x = 12, y = 6 the product 504 is stored as 248.
      bytes.push_back(static_cast<uint8_t>((x * y * 7) & 0xFF));
    }
  return bytes;
}

// The sizes are compared first because 13 x 7 and 7 x 13 hold equally many pixels. A failed ASSERT
// returns from this helper only; the calling test goes on.
void ExpectSame(const fbtest::Rgba& a, const fbtest::Rgba& b) {
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  EXPECT_EQ(a.pixels, b.pixels);
}

class ConvertCli : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fbtest::TempDir();
    ppm_ = dir_ + "/in.ppm";
    fbtest::WriteFileBytes(ppm_, MakePpm());
    // The expected image is parsed from the generated bytes, so neither ppmtotga nor the converter
    // has touched it.
    original_ = fbtest::ParsePnm(MakePpm());
    // A run-length TGA stored bottom row first, as netpbm writes it.
    tga_ = dir_ + "/in.tga";
    // A fatal failure here makes gtest skip the test body, so no test runs without its input.
    ASSERT_EQ(fbtest::RunCommand("ppmtotga -rgb " + Quote(ppm_) + " > " + Quote(tga_) + " 2>/dev/null"), 0);
  }
  // Decodes with the peer's reader, not our own. EXPECT is used because ASSERT needs a function
  // returning void, so after a failed command whatever was captured is still parsed.
  fbtest::Rgba Netpbm(const std::string& tga) {
    std::string out;
    EXPECT_EQ(fbtest::RunCommand("tgatoppm " + Quote(tga) + " 2>/dev/null", &out), 0);
    return fbtest::ParsePnm(std::vector<uint8_t>(out.begin(), out.end()));
  }
  std::string dir_, ppm_, tga_;
  fbtest::Rgba original_;
};

TEST_F(ConvertCli, PeerFileInPeerReadsTheResult) {
  // The empty entry covers the defaults. Each round writes to the same out.tga.
  for (const char* args : {"", "--set COMP=32773", "--set ITYP=21 --set TX09=\"made by me\"", "--to 14"}) {
    SCOPED_TRACE(args);
    const std::string out = dir_ + "/out.tga";
    const ToolRun r = Convert(Quote(tga_) + " " + Quote(out) + " " + args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "") << "silent on success";
    ExpectSame(Netpbm(out), original_);
  }
}

TEST_F(ConvertCli, VerboseTellsWhatWasDone) {
  const ToolRun r = Convert(Quote(tga_) + " " + Quote(dir_ + "/v.tga") + " -v --set ITYP=9 --set DITH=0");
  ASSERT_EQ(r.status, 0) << r.out;
  // Each part is searched from the start of the output, so their order is not checked.
  for (const char* part : {"read ", "request 8 turn upside down", "ITYP=9", "13 choose a palette",
                           "wrote "})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << " in\n" << r.out;
  // 91 colours fit a palette: the indexed file is exact.
  ExpectSame(Netpbm(dir_ + "/v.tga"), original_);
}

TEST_F(ConvertCli, FailuresLeaveTheTargetAlone) {
  const std::string target = dir_ + "/keep.tga";
  const std::vector<uint8_t> before = {'k', 'e', 'e', 'p'};
  fbtest::WriteFileBytes(target, before);
  struct Case {
    std::string args;
    int status;
    const char* says;
  };
  // Status 2 marks arguments that are wrong in themselves, 1 a well-formed request that fails on
  // this input: pages count from 0, so page 1 would be a second one.
  const Case cases[] = {
      {"--set QUAL=3", 2, "has no parameter QUAL"},  // and lists the table
      {"--set ITYP=2", 2, "not a valid value of ITYP"},
      {"--set ITYP", 2, "ID=VALUE"},
      {"--page 1", 1, "no page 1"},
      {"--to nope", 2, "unknown format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun r = Convert(Quote(tga_) + " " + Quote(target) + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // Checked after each case, as all of them share one target.
    EXPECT_EQ(fbtest::ReadFileBytes(target), before);
  }
  // No writable format has the extension: a usage error naming the choices.
  const ToolRun r = Convert(Quote(tga_) + " " + Quote(dir_ + "/out.unknown"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("TGA (*.tga"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out.unknown"));
  // A target that cannot be created.
  const ToolRun nowhere = Convert(Quote(tga_) + " " + Quote(dir_ + "/missing/out.tga"));
  EXPECT_EQ(nowhere.status, 1) << nowhere.out;
  // Compares the whole output, so any extra line fails too.
  EXPECT_EQ(nowhere.out, "formatbase: no such folder: " + dir_ + "/missing\n");
  // A file no format recognises.
  fbtest::WriteFileBytes(dir_ + "/junk.bin", std::vector<uint8_t>(64, 0x5A));
  const ToolRun junk = Convert(Quote(dir_ + "/junk.bin") + " " + Quote(target));
  EXPECT_EQ(junk.status, 1) << junk.out;
  EXPECT_EQ(fbtest::ReadFileBytes(target), before);
}

}  // namespace
