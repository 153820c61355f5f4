// Icons written by other programs, read to the pixels those programs (or
// an independent decoder) give: icotool's own icons against its extraction,
// ImageMagick's icons against its decode, the corpus against ImageMagick,
// and the tool converting icon pages into other formats.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/convert/tool_run.h"
#include "module/status_codes.h"
#include "tests/ico/ico_fixture.h"

using fbtest::Rgba;
using fbtest::ShellQuote;
using icotest::DecodeIcon;
using icotest::Visible;

namespace {

bool Have(const char* tool) {
  return fbtest::RunCommand(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0;
}

// Skips the test when a peer tool is missing (./check installs them).
#define REQUIRE_TOOL(tool) \
  if (!Have(tool)) GTEST_SKIP() << tool << " is not installed"

void Shell(const std::string& dir, const std::string& command) {
  std::string out;
  ASSERT_EQ(fbtest::RunCommand("cd " + ShellQuote(dir) + " && " + command + " 2>&1", &out), 0)
      << command << "\n" << out;
}

// Files of dir whose names start with prefix, sorted.
std::vector<std::string> Files(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.compare(0, prefix.size(), prefix) == 0) names.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sources for icotool: a picture per stored depth, with the alpha that
// depth can carry (variable for 32 bits, on or off through the mask for
// the others, which need few enough colours), and a 256 × 256 picture that
// icotool stores as a PNG file.
struct Sources {
  std::string dir = fbtest::TempDir();
  Sources() {
    Shell(dir, "convert -size 32x32 -seed 7 plasma:fractal -alpha set -channel A"
             " -fx 'i<8?0:(j<4?0.5:1)' +channel a32.png");
    Shell(dir, "convert -size 48x48 xc:red -fill blue -draw 'circle 24,24 24,10' -alpha set"
             " -channel A -fx 'i<10?0:1' +channel b48.png");
    Shell(dir, "convert -size 16x16 xc:white -fill black -draw 'rectangle 0,0 7,15' -alpha set"
             " -channel A -fx 'j<3?0:1' +channel c16.png");
    // An odd width: rows of 4-bit pixels end inside a byte and are padded.
    Shell(dir, "convert a32.png -crop 31x32+0+0 +repage -channel A -threshold 50% +channel -colors 12 d31.png");
    Shell(dir, "convert a32.png -channel A -threshold 50% +channel -colors 200 e32.png");
    Shell(dir, "convert -size 256x256 gradient:red-blue -alpha set -channel A -fx 'i/w' +channel big.png");
  }
};

TEST(IcoPeers, IcotoolIconsReadAsItExtractsThem) {
  REQUIRE_TOOL("icotool");
  REQUIRE_TOOL("convert");
  Sources s;
  Shell(s.dir, "icotool -c -o all.ico -b 32 a32.png -b 24 b48.png -b 1 c16.png -b 4 d31.png"
             " -b 8 e32.png -r big.png");
  Shell(s.dir, "mkdir x && icotool -x -o x all.ico");
  const std::vector<std::string> extracted = Files(s.dir + "/x", "all_");
  ASSERT_EQ(extracted.size(), 6u);

  const icotest::OurIcon ours = DecodeIcon(fbtest::ReadFileBytes(s.dir + "/all.ico"));
  ASSERT_EQ(ours.decoded.status, 0) << std::hex << ours.decoded.status;
  ASSERT_EQ(ours.pages.size(), 6u);
  struct Expect {
    uint32_t bpp, itype, alfa;
  };
  const Expect expect[6] = {{32, 21, 8}, {24, 16, 0}, {1, 2, 0}, {4, 5, 0}, {8, 9, 0}, {32, 21, 8}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(extracted[i]);
    const fbtest::Page& page = *ours.decoded.pages[i];
    EXPECT_EQ(page.info.colour_class, static_cast<uint32_t>(kClassTrueColourAlpha));
    EXPECT_EQ(page.info.header.biBitCount, 32);
    EXPECT_EQ(page.Integer(param::kBPP), expect[i].bpp);
    EXPECT_EQ(page.Integer(param::kITYP), expect[i].itype);
    EXPECT_EQ(page.Integer(param::kALFA), expect[i].alfa);
    EXPECT_EQ(page.Integer(param::kFMT), FourCC("ICO "));
    EXPECT_TRUE(page.Requests().empty());
    EXPECT_TRUE(fbtest::SameRgba(Visible(fbtest::ReadPngFile(extracted[i])), Visible(ours.pages[i])));
  }
}

// PNG-coded images of every colour type, not only the 32-bit ones icons
// usually hold, become 32-bit pages with the pixels libpng decodes.
TEST(IcoPeers, PngImagesOfEveryColourTypeReadAsLibpngDecodesThem) {
  REQUIRE_TOOL("icotool");
  REQUIRE_TOOL("convert");
  Sources s;
  const char* kinds[][2] = {
      {"rgba.png", "convert big.png PNG32:rgba.png"},
      {"rgba16.png", "convert big.png PNG64:rgba16.png"},
      {"rgb.png", "convert big.png -alpha off PNG24:rgb.png"},
      {"palette.png", "convert big.png -alpha off -colors 50 PNG8:palette.png"},
      {"palette_alpha.png", "convert b48.png PNG8:palette_alpha.png"},
      {"gray.png", "convert big.png -alpha off -colorspace gray -define png:color-type=0 gray.png"},
      {"gray_alpha.png", "convert big.png -colorspace gray -define png:color-type=4 gray_alpha.png"},
      {"bilevel.png", "convert c16.png -alpha off -monochrome -define png:bit-depth=1 bilevel.png"},
      {"interlaced.png", "convert a32.png -interlace PNG PNG32:interlaced.png"},
  };
  std::string create = "icotool -c -o png.ico";
  for (const auto& k : kinds) {
    Shell(s.dir, k[1]);
    create += std::string(" -r ") + k[0];
  }
  Shell(s.dir, create);
  const icotest::OurIcon ours = DecodeIcon(fbtest::ReadFileBytes(s.dir + "/png.ico"));
  ASSERT_EQ(ours.decoded.status, 0) << std::hex << ours.decoded.status;
  ASSERT_EQ(ours.pages.size(), std::size(kinds));
  for (size_t i = 0; i < std::size(kinds); ++i) {
    SCOPED_TRACE(kinds[i][0]);
    EXPECT_EQ(ours.decoded.pages[i]->Integer(param::kITYP), 21u);
    EXPECT_EQ(ours.decoded.pages[i]->Integer(param::kALFA), 8u);
    EXPECT_TRUE(fbtest::SameRgba(fbtest::ReadPngFile(s.dir + "/" + kinds[i][0]), ours.pages[i]));
  }
}

TEST(IcoPeers, ImageMagickIconsReadAsItDecodesThem) {
  REQUIRE_TOOL("convert");
  Sources s;
  Shell(s.dir, "convert a32.png b48.png c16.png big.png im.ico");
  const std::string path = s.dir + "/im.ico";
  const icotest::OurIcon ours = DecodeIcon(fbtest::ReadFileBytes(path));
  ASSERT_EQ(ours.decoded.status, 0) << std::hex << ours.decoded.status;
  ASSERT_EQ(ours.pages.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(fbtest::SameRgba(Visible(icotest::ImageMagickFrame(path, i)), Visible(ours.pages[i])))
        << "image " << i;
  }
}

// Icons of the corpus (written by several programs, one with a directory
// that disagrees with its header, one 256 × 256 DIB whose directory says 0)
// against ImageMagick; the decompression bomb claims 65535 rows of a
// 198-byte file and is refused before any frame is asked for.
TEST(IcoPeers, CorpusIconsReadAsImageMagickDecodesThem) {
  FB_REQUIRE_CORPUS();
  REQUIRE_TOOL("convert");
  const std::vector<std::string> names = fbtest::CorpusFiles("pillow", ".ico");
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = fbtest::CorpusPath("pillow/" + name);
    const icotest::OurIcon ours = DecodeIcon(fbtest::ReadFileBytes(path));
    if (name == "decompression_bomb.ico") {
      EXPECT_EQ(ours.decoded.status, status::kDamaged);
      EXPECT_TRUE(ours.pages.empty());
      continue;
    }
    ASSERT_EQ(ours.decoded.status, 0) << std::hex << ours.decoded.status;
    for (size_t i = 0; i < ours.pages.size(); ++i) {
      EXPECT_TRUE(fbtest::SameRgba(Visible(icotest::ImageMagickFrame(path, static_cast<int>(i))),
                                   Visible(ours.pages[i])))
          << "image " << i;
    }
  }
}

// The tool turns icon pages into other formats: the PNG-coded page into
// PNG, a 32-bit page with graded alpha into TGA, the 1-bit page into GIF
// (whose writer takes no alpha: only the unmasked pixels are compared).
TEST(IcoPeers, ToolConvertsIconPagesIntoOtherFormats) {
  REQUIRE_TOOL("icotool");
  REQUIRE_TOOL("convert");
  Sources s;
  Shell(s.dir, "icotool -c -o all.ico -b 32 a32.png -b 1 c16.png -r big.png");
  Shell(s.dir, "mkdir x && icotool -x -o x all.ico");
  const std::vector<std::string> extracted = Files(s.dir + "/x", "all_");
  ASSERT_EQ(extracted.size(), 3u);
  struct Case {
    int page;
    const char* out;
    bool alpha;
  };
  for (const Case& c : {Case{2, "page2.png", true}, Case{0, "page0.tga", true}, Case{1, "page1.gif", false}}) {
    SCOPED_TRACE(c.out);
    const std::string out = s.dir + "/" + c.out;
    const convert_test::ToolRun r = convert_test::Convert(
        ShellQuote(s.dir + "/all.ico") + " " + ShellQuote(out) + " --page " + std::to_string(c.page));
    ASSERT_EQ(r.status, 0) << r.out;
    Rgba want = Visible(fbtest::ReadPngFile(extracted[c.page]));
    const Rgba got = Visible(fbtest::DecodeWithImageMagick(out));
    if (!c.alpha && want.pixels.size() == got.pixels.size()) {
      for (size_t i = 0; i < want.pixels.size(); i += 4) {
        if (want.pixels[i + 3] == 0) std::copy_n(&got.pixels[i], 4, &want.pixels[i]);
      }
    }
    EXPECT_TRUE(fbtest::SameRgba(want, got));
  }
  std::string info;
  EXPECT_EQ(fbtest::RunCommand(ShellQuote(convert_test::Tool()) + " info " + ShellQuote(s.dir + "/all.ico"), &info), 0);
  EXPECT_NE(info.find("ICO (Windows Icon), probe 1, 3 pages, status 0x00000000"), std::string::npos) << info;
}

}  // namespace
