// What the tool chooses when the user sets nothing: an image type that keeps
// the page's transparency, the smallest palette that holds its colours,
// adaptive PNG filtering; and what it tells the user when a conversion
// drops something the source had. Peers write the inputs (ImageMagick,
// gifsicle, netpbm, Pillow) and decode the results.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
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

void Shell(const std::string& command) {
  std::string out;
  ASSERT_EQ(fbtest::RunCommand(command + " 2>&1", &out), 0) << command << "\n" << out;
}

std::vector<uint8_t> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a written file stores, read from its own bytes: "png 3/2 tRNS"
// (colour type / bit depth, and whether a tRNS chunk is there), "tga 32"
// (pixel depth), "gif 2" (bits of the first image's local table).
std::string Stored(const std::string& path) {
  const std::vector<uint8_t> b = Bytes(path);
  const std::string ext = path.substr(path.size() - 3);
  if (ext == "png" && b.size() > 33) {
    const bool trns = std::string(b.begin(), b.end()).find("tRNS") != std::string::npos;
    return "png " + std::to_string(b[25]) + "/" + std::to_string(b[24]) + (trns ? " tRNS" : "");
  }
  if (ext == "tga" && b.size() > 18) return "tga " + std::to_string(b[16]);
  if (ext == "gif") {
    // Skip the header, logical screen and extensions to the first image.
    size_t i = 13 + ((b.size() > 10 && (b[10] & 0x80)) ? 3u << ((b[10] & 7) + 1) : 0);
    while (i + 1 < b.size() && b[i] == 0x21) {
      i += 2;
      while (i < b.size() && b[i] != 0) i += b[i] + 1u;
      ++i;
    }
    if (i + 9 < b.size() && b[i] == 0x2C) return "gif " + std::to_string((b[i + 9] & 7) + 1);
  }
  return "unknown";
}

class Choice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ReadsAndWrites("PNG") || !ReadsAndWrites("GIF") || !ReadsAndWrites("TGA"))
      GTEST_SKIP() << "PNG, GIF and TGA must write";
    dir_ = fbtest::TempDir();
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// Every input keeps what it shows, alpha included, in the type the tool
// picks by itself: ImageMagick and Pillow decode the result, and our
// reader reads it back.
TEST_F(Choice, DefaultTypeKeepsTransparency) {
  // A still GIF with a transparent index (ImageMagick, and gifsicle making
  // one colour transparent), colour-keyed PNGs (netpbm, 8 and 16 bits),
  // real alpha (ImageMagick's soft circle, Pillow's gray with alpha).
  Shell("convert -size 20x10 xc:blue -fill red -draw 'rectangle 0,0 9,9' -transparent red " + Path("im.gif"));
  Shell("convert -size 12x8 xc:white -fill black -draw 'rectangle 0,0 5,7' -fill green -draw 'point 8,3' " +
        Path("opaque.gif") + " && gifsicle --transparent '#FFFFFF' " + Path("opaque.gif") + " > " +
        Path("gs.gif"));
  Shell("ppmpat -g2 -color rgb:10/20/30,rgb:ff/80/00 16 12 | pnmtopng -force -transparent =rgb:10/20/30 > " +
        Path("key8.png"));
  Shell("ppmpat -g2 -color rgb:10/20/30,rgb:ff/80/00 16 12 | pamdepth 65535 | pnmtopng -force "
        "-transparent =rgb:1010/2020/3030 > " + Path("key16.png"));
  Shell("pgmramp -lr 16 4 | pnmtopng -transparent =black > " + Path("gray.png"));
  Shell("convert -size 30x20 xc:none -fill red -draw 'circle 15,10 20,10' PNG32:" + Path("soft.png"));
  Shell("/usr/bin/python3 -c \"from PIL import Image; im = Image.new('LA', (9, 7), (90, 255)); "
        "[im.putpixel((x, 3), (x * 20, x * 28)) for x in range(9)]; im.save('" + Path("la.png") + "')\"");
  struct Case {
    const char* source;
    const char* png;  // what the PNG stores
    const char* tga;  // what the TGA stores
  };
  const Case cases[] = {
      // Two entries, one of them transparent: a 2-bit palette (1-bit PNG
      // palettes are black and white) with tRNS, not RGBA.
      {"im.gif", "png 3/2 tRNS", "tga 32"},
      {"gs.gif", "png 3/2 tRNS", "tga 32"},
      {"key8.png", "png 2/8 tRNS", "tga 32"},
      {"key16.png", "png 2/16 tRNS", "tga 32"},
      {"gray.png", "png 0/8 tRNS", "tga 32"},
      {"soft.png", "png 6/8", "tga 32"},
      {"la.png", "png 4/8", "tga 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string source = Path(c.source);
    const fbtest::Rgba want = fbtest::DecodeWithImageMagick(source);
    for (const std::string ext : {"png", "tga"}) {
      const std::string target = source + "." + ext;
      const ToolRun r = Convert(Quote(source) + " " + Quote(target) + " --no-gamma");
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("transparen"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("alpha"), std::string::npos) << r.out;
      EXPECT_EQ(Stored(target), ext == "png" ? c.png : c.tga);
      ExpectSame(fbtest::DecodeWithImageMagick(target), want, true, "ImageMagick: " + target);
      ExpectSame(fbtest::DecodeWithPillow(target), want, true, "Pillow: " + target);
      const std::string back = target + ".back.png";
      const ToolRun b = Convert(Quote(target) + " " + Quote(back) + " --set ITYP=21");
      ASSERT_EQ(b.status, 0) << b.out;
      ExpectSame(fbtest::ReadPngFile(back), want, true, "read back: " + target);
    }
  }
}

// A palette the tool picks is as small as the page's colours (and a
// transparent entry) allow.
TEST_F(Choice, SmallestPaletteThatHoldsThePage) {
  Shell("convert -size 16x8 pattern:checkerboard -monochrome " + Path("bw.gif"));
  Shell("convert -size 16x8 xc:red -fill blue -draw 'rectangle 0,0 7,7' " + Path("two.gif"));
  Shell("convert -size 20x10 xc:blue -fill red -draw 'rectangle 0,0 9,9' -transparent red " + Path("clear.gif"));
  Shell("convert -size 5x1 xc:red -fill lime -draw 'point 1,0' -fill blue -draw 'point 2,0' "
        "-fill yellow -draw 'point 3,0' -fill white -draw 'point 4,0' -scale 500% PNG24:" + Path("five.png"));
  Shell("convert -size 12x1 gradient:red-blue -depth 8 -colors 12 +dither -scale 300% PNG24:" + Path("twelve.png"));
  Shell("convert -size 40x30 xc: +noise Random -depth 8 +dither -colors 200 PNG24:" + Path("many.png"));
  Shell("convert -size 40x30 xc: +noise Random -depth 8 +dither -colors 12 PNG8:" + Path("pal12.png"));
  struct Case {
    const char* source;
    const char* png;
    const char* gif;
  };
  const Case cases[] = {
      {"bw.gif", "png 3/1", "gif 1"},          // black and white: the 1-bit PNG palette
      {"two.gif", "png 3/2", "gif 1"},         // two colours of their own
      {"clear.gif", "png 3/2 tRNS", "gif 1"},  // a colour and a transparent entry
      {"five.png", "png 2/8", "gif 3"},        // true colour stays so in PNG
      {"twelve.png", "png 2/8", "gif 4"},
      {"many.png", "png 2/8", "gif 8"},
      {"pal12.png", "png 3/4", "gif 4"},       // an 8-bit palette of 12 colours
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string source = Path(c.source);
    const fbtest::Rgba want = fbtest::DecodeWithImageMagick(source);
    for (const std::string ext : {"png", "gif"}) {
      const std::string target = source + "." + ext;
      const ToolRun r = Convert(Quote(source) + " " + Quote(target) + " --no-gamma");
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(Stored(target), ext == "png" ? c.png : c.gif);
      ExpectSame(fbtest::DecodeWithImageMagick(target), want, true, "ImageMagick: " + target);
    }
  }
}

// An image type the user sets is written as it is, whatever the page holds.
TEST_F(Choice, UserImageTypeWins) {
  Shell("convert -size 20x10 xc:blue -fill red -draw 'rectangle 0,0 9,9' -transparent red " + Path("clear.gif"));
  struct Case {
    const char* target;
    const char* settings;
    const char* stored;
  };
  const Case cases[] = {
      {"rgb.png", "--set ITYP=16", "png 2/8 tRNS"},  // the transparent pixels keyed
      {"pal8.png", "--set ITYP=9", "png 3/8 tRNS"},  // not made smaller
      {"gray.png", "--set ITYP=10", "png 0/8 tRNS"},
      {"opaque.tga", "--set ITYP=16", "tga 24"},
      {"eight.gif", "--set ITYP=9", "gif 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ToolRun r = Convert(Quote(Path("clear.gif")) + " " + Quote(Path(c.target)) + " " + c.settings);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Stored(Path(c.target)), c.stored);
  }
}

// The sample precision of the first JPEG frame header (SOF0 to SOF2) in a
// file, a JPEG or a JNG's JDAT stream; 0 when there is none.
int JpegPrecision(const std::vector<uint8_t>& b) {
  for (size_t i = 0; i + 4 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] >= 0xC0 && b[i + 1] <= 0xC2) return b[i + 4];
  return 0;
}

// Deep samples go to JPEG and JNG with 8 bits, which every decoder opens;
// 12 bits only when the user sets such a type.
TEST_F(Choice, DeepSamplesToJpegOpenEverywhere) {
  if (!ReadsAndWrites("JPEG") || !ReadsAndWrites("JNG")) GTEST_SKIP() << "JPEG and JNG must write";
  Shell("convert -size 16x12 gradient:red-blue -depth 16 PNG48:" + Path("deep.png"));
  Shell("convert -size 16x12 gradient:white-black -depth 16 " + Path("deepgray.png"));
  for (const std::string source : {"deep.png", "deepgray.png"}) {
    const fbtest::Rgba want = fbtest::DecodeWithImageMagick(Path(source));
    for (const std::string ext : {"jpg", "jng"}) {
      SCOPED_TRACE(source + " -> " + ext);
      const std::string target = Path(source + "." + ext);
      const ToolRun r = Convert(Quote(Path(source)) + " " + Quote(target));
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("cannot hold 16-bit samples: written with 8 bits"), std::string::npos) << r.out;
      EXPECT_EQ(JpegPrecision(Bytes(target)), 8);
      EXPECT_TRUE(fbtest::SameRgba(want, fbtest::DecodeWithImageMagick(target), 24));  // quality 75, chroma halved
      if (ext == "jpg") Shell("djpeg " + Quote(target) + " > /dev/null");
    }
  }
  const std::string twelve = Path("twelve.jpg");
  const ToolRun r = Convert(Quote(Path("deep.png")) + " " + Quote(twelve) + " --set ITYP=17");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(JpegPrecision(Bytes(twelve)), 12);
}

// A black-and-white page, or a palette page of grays, goes to JPEG and JPEG
// 2000 as a gray file of one component (their colour-class tables name true
// colour for such pages), which djpeg and opj_decompress decode to the
// source's pixels; a palette page of two colours stays colour, and an image
// type the user sets wins.
TEST_F(Choice, GrayPagesGoGray) {
  if (!ReadsAndWrites("JPEG") || !ReadsAndWrites("JP2K")) GTEST_SKIP() << "JPEG and JPEG 2000 must write";
  Shell("convert -size 40x30 pattern:checkerboard -monochrome PNG:" + Path("bw.png"));
  Shell("convert -size 40x30 pattern:checkerboard -monochrome -define png:bit-depth=1 -define png:color-type=3 PNG8:" +
        Path("bwpal.png"));
  Shell("pbmmake -g 24 10 | pnmtopng > " + Path("pbm.png"));
  Shell("convert -size 40x30 gradient:white-black -colors 8 +dither GIF:" + Path("grays.gif"));
  // The edge between the colours on a 16-pixel boundary, where JPEG's
  // halved chroma (read back without smoothing) does not blur it.
  Shell("convert -size 32x16 xc:red -fill blue -draw 'rectangle 0,0 15,15' -define png:bit-depth=1 "
        "-define png:color-type=3 PNG8:" + Path("redblue.png"));
  struct Case {
    const char* source;
    const char* settings;
    const char* magic;  // the peer's PNM: P5 gray, P6 colour
  };
  const Case cases[] = {
      {"bw.png", "", "P5"},    {"bwpal.png", "", "P5"},          {"pbm.png", "", "P5"},
      {"grays.gif", "", "P5"}, {"redblue.png", "", "P6"},        {"bw.png", "--set ITYP=16", "P6"},
  };
  for (const Case& c : cases) {
    const fbtest::Rgba want = fbtest::DecodeWithImageMagick(Path(c.source));
    for (const std::string ext : {"jpg", "jp2"}) {
      SCOPED_TRACE(std::string(c.source) + " -> " + ext + " " + c.settings);
      const std::string target = Path(c.source) + "." + ext, pnm = target + ".pnm";
      const ToolRun r = Convert(Quote(Path(c.source)) + " " + Quote(target) + " --set JQLT=100 " + c.settings);
      ASSERT_EQ(r.status, 0) << r.out;
      Shell(ext == "jpg" ? "djpeg -nosmooth -pnm " + Quote(target) + " > " + Quote(pnm)
                         : "opj_decompress -i " + Quote(target) + " -o " + Quote(pnm));
      const std::vector<uint8_t> decoded = Bytes(pnm);
      ASSERT_GT(decoded.size(), 2u);
      EXPECT_EQ(std::string(decoded.begin(), decoded.begin() + 2), c.magic);
      // JPEG at quality 100 still rounds edges by a level or two.
      EXPECT_TRUE(fbtest::SameRgba(want, fbtest::ParsePnm(decoded), ext == "jpg" ? 2 : 0));
    }
  }
}

// GIF and TGA hold 16-bit sizes: a larger page is cropped, and the tool says
// so; a page that fits says nothing.
TEST_F(Choice, CroppedPageIsSaid) {
  // netpbm, as ImageMagick's default policy refuses pages this wide.
  Shell("pgmramp -lr 70000 2 | pnmtopng > " + Path("wide.png"));
  Shell("pgmramp -lr 65535 2 | pnmtopng > " + Path("fits.png"));
  const std::string said = "the page is larger than the format can hold and was cropped";
  for (const std::string ext : {"gif", "tga"}) {
    for (const std::string source : {"wide", "fits"}) {
      SCOPED_TRACE(source + " -> " + ext);
      const std::string target = Path(source + "." + ext);
      const ToolRun r = Convert(Quote(Path(source + ".png")) + " " + Quote(target));
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find(said) != std::string::npos, source == "wide") << r.out;
      const fbtest::Rgba got = fbtest::DecodeWithPillow(target);
      EXPECT_EQ(got.width, 65535);
      EXPECT_EQ(got.height, 2);
    }
  }
}

// JPEG holds at most 65500 pixels a side (so does JNG's colour image): a
// larger page is refused with one message that names the limit, before
// anything is written.
TEST_F(Choice, JpegSizeLimitIsSaid) {
  if (!ReadsAndWrites("JPEG") || !ReadsAndWrites("JNG")) GTEST_SKIP() << "JPEG and JNG must write";
  Shell("pgmramp -tb 1 70000 | pnmtopng > " + Path("tall.png"));
  Shell("pgmramp -lr 65501 2 | pnmtopng > " + Path("wide.png"));
  for (const std::string source : {"tall.jpg", "wide.jpg", "tall.jng", "wide.jng"}) {
    SCOPED_TRACE(source);
    const std::string target = Path(source);
    const ToolRun r = Convert(Quote(Path(source.substr(0, 4) + ".png")) + " " + Quote(target));
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "formatbase: " + target + ": prepare write failed 0x82650007 (the page is larger than "
                     "JPEG can hold: 65500 x 65500 pixels at most): page 0\n");
    EXPECT_FALSE(std::ifstream(target).good());
  }
}

// Without FILT the PNG writer filters adaptively: an ImageMagick plasma
// comes out far smaller than unfiltered, with the same pixels.
TEST_F(Choice, AdaptiveFilteringUnlessSet) {
  Shell("convert -seed 7 -size 1000x1000 plasma: -depth 8 " + Path("plasma.png"));
  const std::string adaptive = Path("adaptive.png"), none = Path("none.png");
  ToolRun r = Convert(Quote(Path("plasma.png")) + " " + Quote(adaptive));
  ASSERT_EQ(r.status, 0) << r.out;
  r = Convert(Quote(Path("plasma.png")) + " " + Quote(none) + " --set FILT=0");
  ASSERT_EQ(r.status, 0) << r.out;
  const size_t ours = Bytes(adaptive).size(), unfiltered = Bytes(none).size(),
               peer = Bytes(Path("plasma.png")).size();
  std::printf("plasma 1000 x 1000: %zu bytes adaptive, %zu unfiltered, ImageMagick %zu\n", ours, unfiltered, peer);
  EXPECT_LT(ours, unfiltered * 4 / 5);
  EXPECT_TRUE(fbtest::SameRgba(fbtest::ReadPngFile(Path("plasma.png")), fbtest::ReadPngFile(adaptive)));
}

// One line for each thing a conversion drops, on stderr as a warning, or in
// the account of -v; nothing when nothing is dropped.
TEST_F(Choice, SaysWhatIsDropped) {
  Shell("convert -size 30x20 xc:none -fill red -draw 'circle 15,10 20,10' PNG32:" + Path("soft.png"));
  Shell("convert -size 30x20 xc:none -fill red -draw 'rectangle 5,5 20,15' PNG32:" + Path("hard.png"));
  Shell("convert -size 20x10 xc:blue -fill red -draw 'rectangle 0,0 9,9' -transparent red " + Path("clear.gif"));
  Shell("convert -size 10x8 xc:red " + Path("r.gif") + " && convert -size 10x8 xc:blue " + Path("b.gif") +
        " && gifsicle --loopcount=forever " + Path("r.gif") + " " + Path("b.gif") + " > " + Path("loop.gif"));
  Shell("printf 'Description a test card\\nComment from netpbm\\n' > " + Path("texts") +
        " && ppmpat -g2 -color rgb:10/20/30,rgb:ff/80/00 16 12 | pnmtopng -text " + Path("texts") + " > " +
        Path("texts.png"));
  Shell("convert -size 16x12 gradient:red-blue -depth 16 PNG48:" + Path("deep.png"));
  Shell("convert -size 40x30 xc: +noise Random -depth 8 PNG24:" + Path("many.png"));
  Shell("convert -size 40x30 gradient:white-black -depth 8 " + Path("gray.png"));
  const bool jpeg = ReadsAndWrites("JPEG"), dcx = ReadsAndWrites("DCX");
  struct Case {
    const char* source;
    const char* target;
    const char* settings;
    const char* said;  // "" for nothing
    bool needs = true;  // the target format is built
  };
  const Case cases[] = {
      {"soft.png", "soft.jpg", "", "JPEG cannot hold alpha: written opaque", jpeg},
      {"soft.png", "rgb.png", "--set ITYP=16", "PNG image type 16 (True Color (24bpp)) cannot hold alpha"},
      {"soft.png", "soft.gif", "",
       "GIF cannot hold partial transparency: pixels of alpha below half are written transparent"},
      {"hard.png", "hard.gif", "", ""},
      {"hard.png", "hard.tga", "", ""},
      {"clear.gif", "clear.jpg", "", "JPEG cannot hold the transparent colour: written opaque", jpeg},
      {"clear.gif", "clear.tga", "--set ITYP=9", "TGA image type 9 (Indexed) cannot hold the transparent colour"},
      {"clear.gif", "clear.png", "", ""},
      {"loop.gif", "loop.dcx", "", "DCX cannot hold the loop count", dcx},
      {"loop.gif", "loop2.gif", "", ""},
      {"loop.gif", "still.png", "--page 1", ""},
      {"texts.png", "texts.tga", "", "TGA cannot hold the text Description"},
      {"texts.png", "texts.gif", "", "GIF cannot hold the text Description"},
      {"texts.png", "texts2.png", "", ""},
      {"deep.png", "deep.tga", "", "TGA cannot hold 16-bit samples: written with 8 bits"},
      {"deep.png", "deep8.png", "--set ITYP=16",
       "PNG image type 16 (True Color (24bpp)) cannot hold 16-bit samples"},
      // Frames hold 8 bits per sample, whatever the files.
      {"deep.png", "deep16.png", "", "16-bit samples keep 8 bits of precision"},
      {"many.png", "many.pgm", "", "PGM cannot hold colour: written gray"},
      {"many.png", "many.pbm", "", "PBM cannot hold colour: written gray"},
      {"many.png", "many10.png", "--set ITYP=10", "PNG image type 10 (Gray (8bpp)) cannot hold colour"},
      {"gray.png", "gray.pgm", "", ""},
      {"many.png", "many.gif", "", "GIF cannot hold more than 256 colours: reduced to a palette of"},
      {"many.png", "many9.tga", "--set ITYP=9", "TGA image type 9 (Indexed) cannot hold more than 256 colours"},
      {"many.png", "many.tga", "", ""},
  };
  for (const Case& c : cases) {
    if (!c.needs) continue;
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target + " " + c.settings);
    const std::string args = Quote(Path(c.source)) + " " + Quote(Path(c.target)) + " " + c.settings;
    const ToolRun quiet = Convert(args);
    ASSERT_EQ(quiet.status, 0) << quiet.out;
    const ToolRun verbose = Convert(args + " -v");
    ASSERT_EQ(verbose.status, 0) << verbose.out;
    if (*c.said == '\0') {
      EXPECT_EQ(quiet.out, "");
      EXPECT_EQ(verbose.out.find("cannot hold"), std::string::npos) << verbose.out;
      continue;
    }
    const std::string warning = "formatbase: warning: " + Path(c.target) + ": " + c.said;
    EXPECT_EQ(quiet.out.rfind(warning, 0), 0u) << quiet.out;
    EXPECT_EQ(quiet.out.find('\n'), quiet.out.size() - 1) << "one line: " << quiet.out;
    EXPECT_NE(verbose.out.find("  " + std::string(c.said)), std::string::npos) << verbose.out;
    EXPECT_EQ(verbose.out.find("warning"), std::string::npos) << verbose.out;
  }

  // A batch says it of the file that lost something, and of no other.
  Shell("mkdir " + Quote(Path("batch")));
  const ToolRun batch = Convert(Quote(Path("soft.png")) + " " + Quote(Path("hard.png")) + " --to gif --outdir " +
                                Quote(Path("batch")) + " --jobs 2");
  ASSERT_EQ(batch.status, 0) << batch.out;
  EXPECT_EQ(batch.out, "formatbase: warning: " + Path("batch") +
                           "/soft.gif: GIF cannot hold partial transparency: pixels of alpha below half are "
                           "written transparent, the others opaque\n");
}

}  // namespace
