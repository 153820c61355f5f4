// What a conversion between PNG, GIF and TGA keeps: transparency, loop
// counts, comments. Peers write the inputs (ImageMagick, gifsicle) and read
// the results; our own reader reads them back too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/convert/tool_run.h"
#include "tests/support/harness.h"

namespace {

using convert_test::Convert;
using convert_test::ExpectSame;
using convert_test::Quote;
using convert_test::ReadsAndWrites;
using convert_test::ToolRun;

#define REQUIRE_WRITES(id) \
  if (!ReadsAndWrites(id)) GTEST_SKIP() << id << " cannot be written in this build"

std::string Shell(const std::string& command) {
  std::string out;
  EXPECT_EQ(fbtest::RunCommand(command + " 2>&1", &out), 0) << command << "\n" << out;
  return out;
}

// The source as a one-bit-alpha viewer shows it: alpha below half is
// transparent, the rest opaque.
fbtest::Rgba Thresholded(fbtest::Rgba image) {
  for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = image.pixels[i] < 128 ? 0 : 255;
  return image;
}

// Same size, same alpha everywhere, same colour where not transparent; the
// fixture must have transparent pixels for the comparison to mean anything.
void ExpectSameShown(const fbtest::Rgba& got, const fbtest::Rgba& want, const std::string& what) {
  ExpectSame(got, want, true, what);
  int transparent = 0;
  for (size_t i = 3; i < want.pixels.size(); i += 4) transparent += want.pixels[i] == 0;
  EXPECT_GT(transparent, 0) << what << ": the fixture has transparent pixels";
}

// Converts the source (written by make) into target with the settings;
// ImageMagick, Pillow and libpng (for PNG) must show the source's pixels,
// transparency included, and so must our reader on the way back to RGBA.
void ExpectTransparencyKept(const std::string& dir, const std::string& source, const std::string& target,
                            const std::string& settings, bool pillow) {
  const ToolRun r = Convert(Quote(source) + " " + Quote(target) + " --no-gamma --set DITH=0 " + settings);
  ASSERT_EQ(r.status, 0) << r.out;
  const fbtest::Rgba want = Thresholded(fbtest::DecodeWithImageMagick(source));
  ExpectSameShown(fbtest::DecodeWithImageMagick(target), want, "ImageMagick");
  if (pillow) ExpectSameShown(fbtest::DecodeWithPillow(target), want, "Pillow");
  if (target.substr(target.size() - 4) == ".png") {
    const std::string check = Shell("pngcheck -v " + Quote(target));
    EXPECT_NE(check.find("tRNS"), std::string::npos) << check;
    ExpectSameShown(fbtest::ReadPngFile(target), want, "libpng");
  }
  const std::string back = dir + "/back.png";
  const ToolRun b = Convert(Quote(target) + " " + Quote(back) + " --set ITYP=21");
  ASSERT_EQ(b.status, 0) << b.out;
  ExpectSameShown(fbtest::ReadPngFile(back), want, "read back");
}

TEST(ConvertKeeps, TransparencyIntoGifAndPng) {
  REQUIRE_WRITES("GIF");
  REQUIRE_WRITES("PNG");
  const std::string dir = fbtest::TempDir();
  const std::string rgba = dir + "/rgba.png", gif = dir + "/t.gif", rgb_key = dir + "/key.png",
                    gray_key = dir + "/gray.png";
  // Soft edges: the half-alpha threshold decides.
  Shell("convert -size 30x20 xc:none -fill red -draw 'circle 15,10 20,10' PNG32:" + rgba);
  Shell("convert -size 20x10 xc:blue -fill red -draw 'rectangle 0,0 9,9' -transparent red " + gif);
  Shell("ppmpat -g2 -color rgb:10/20/30,rgb:ff/80/00 16 12 | pnmtopng -force -transparent =rgb:10/20/30 > " + rgb_key);
  Shell("pgmramp -lr 16 4 | pnmtopng -transparent =black > " + gray_key);
  struct Case {
    std::string source, target, settings;
    bool pillow = true;  // Pillow clips 16-bit gray to 8 bits instead of scaling
  };
  const Case cases[] = {
      {rgba, "rgba.gif", ""},
      {gif, "gif.gif", ""},
      {gif, "palette.png", "--set ITYP=9"},
      {rgba, "palette.png", "--set ITYP=9"},
      {rgb_key, "rgb8.png", "--set ITYP=16"},
      {rgb_key, "rgb16.png", "--set ITYP=18"},
      {gray_key, "gray8.png", "--set ITYP=10"},
      {gray_key, "gray16.png", "--set ITYP=12", false},
      // Transparent black beside opaque black: the transparent pixels get a
      // colour of their own.
      {gif, "black.png", "--set ITYP=16"},
  };
  Shell("convert " + gif + " -fill black -draw 'point 15,5' " + gif);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target + " " + c.settings);
    ExpectTransparencyKept(dir, c.source, dir + "/" + c.target, c.settings, c.pillow);
  }
}

TEST(ConvertKeeps, ManyColoursWithAlphaIntoGif) {
  REQUIRE_WRITES("GIF");
  const std::string dir = fbtest::TempDir();
  // 1200 colours and alpha: the transparent entry costs one colour, and the
  // transparent pixels are exactly those of alpha below half.
  Shell("convert -size 40x30 xc: +noise Random -alpha set -channel A -fx 'i<10?0:1' +channel PNG32:" + dir +
        "/noise.png");
  const ToolRun r = Convert(Quote(dir + "/noise.png") + " " + Quote(dir + "/noise.gif"));
  ASSERT_EQ(r.status, 0) << r.out;
  const fbtest::Rgba want = Thresholded(fbtest::DecodeWithImageMagick(dir + "/noise.png"));
  const fbtest::Rgba got = fbtest::DecodeWithImageMagick(dir + "/noise.gif");
  ASSERT_EQ(got.pixels.size(), want.pixels.size());
  for (size_t i = 3; i < want.pixels.size(); i += 4) ASSERT_EQ(got.pixels[i], want.pixels[i]) << i / 4;
}

TEST(ConvertKeeps, OpaquePagesIntoGifHaveNoTransparentIndex) {
  REQUIRE_WRITES("GIF");
  const std::string dir = fbtest::TempDir();
  // Alpha present but everywhere opaque: every entry stays a colour.
  Shell("convert -size 16x16 gradient:red-blue PNG32:" + dir + "/o.png");
  const ToolRun r = Convert(Quote(dir + "/o.png") + " " + Quote(dir + "/o.gif"));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string info = Shell("gifsicle --info " + Quote(dir + "/o.gif"));
  EXPECT_EQ(info.find("transparent"), std::string::npos) << info;
}

TEST(ConvertKeeps, GifLoopCountAndLongComment) {
  REQUIRE_WRITES("GIF");
  const std::string dir = fbtest::TempDir();
  Shell("convert -size 10x8 xc:red " + dir + "/r.gif");
  Shell("convert -size 10x8 xc:blue " + dir + "/b.gif");
  const std::string frames = Quote(dir + "/r.gif") + " " + Quote(dir + "/b.gif");
  struct Case {
    const char* option;   // gifsicle's
    const char* shown;    // gifsicle --info on our copy; "" for nothing
  };
  const Case cases[] = {{"--loopcount=forever", "loop forever"}, {"--loopcount=3", "loop count 3"}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string in = dir + "/in.gif", out = dir + "/out.gif";
    Shell(std::string("gifsicle ") + c.option + " " + frames + " > " + Quote(in));
    const ToolRun r = Convert(Quote(in) + " " + Quote(out));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string info = Shell("gifsicle --info " + Quote(out));
    if (*c.shown) EXPECT_NE(info.find(c.shown), std::string::npos) << info;
    else EXPECT_EQ(info.find("loop"), std::string::npos) << info;
    EXPECT_EQ(fbtest::DecodeWithImageMagick(out).pixels, fbtest::DecodeWithImageMagick(in).pixels);
  }
  // A 1000-character comment written by gifsicle reads whole.
  const std::string text(1000, 'c');
  Shell("gifsicle --comment " + text + " " + Quote(dir + "/r.gif") + " > " + Quote(dir + "/c.gif"));
  const ToolRun info = convert_test::Info(Quote(dir + "/c.gif"));
  EXPECT_NE(info.out.find(text), std::string::npos) << info.out.size();
}

}  // namespace
