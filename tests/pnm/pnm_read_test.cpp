// Reading PBM, PGM and PPM: files that netpbm and ImageMagick wrote, against
// their own decodes, and hand-made files for the rules they do not reach.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/corelib30/test_hooks.h"
#include "tests/pnm/pnm_support.h"
#include "tests/support/corpus.h"

using fbtest::Rgba;
using pnmtest::Bytes;
using pnmtest::kFormats;
using pnmtest::Ours;
using pnmtest::ReadOurs;

namespace {

// One row is one file to make and the facts its decode must report. The shell runs command with
// its output redirected to a file called name; kind also indexes kFormats, so its numbering has to
// follow the order PBM, PGM, PPM.
struct PeerFile {
  const char* name;
  const char* command;  // writes the file to stdout
  uint32_t kind;        // 0 PBM, 1 PGM, 2 PPM
  uint32_t comp;        // 0 plain, 1 binary
  uint32_t maxv;        // 0: PBM, none reported
  // Compared in full with the page's text, so a null here demands an empty text rather than
  // skipping the check.
  const char* comment;  // the TX09 expected, or null
};

// These are macros and not constants so that a row can append further pipeline stages by joining
// string literals.
#define ELLIPSE_PBM "pgmramp -ellipse 37 23 | pamditherbw -fs | pamtopnm"
#define RAMP "pgmramp -ellipse 61 29"
// The fixed seed makes ppmpat draw the same picture on every run.
#define CAMO "ppmpat -camo -randomseed=3 41 27"
// The maxima are picked for the sample paths: 1, 2 and 7 need scaling up, 255 needs none, and 300,
// 1023 and 65535 take two bytes per sample in the binary files. The double quotes around the
// printf in the im_gray16 row keep its line feed inside one shell argument.
const PeerFile kPeerFiles[] = {
    {"gray.pbm", "pbmmake -gray 13 5", 0, 1, 0, nullptr},
    {"dither.pbm", ELLIPSE_PBM, 0, 1, 0, nullptr},
    {"dither_plain.pbm", ELLIPSE_PBM " | pnmtoplainpnm", 0, 0, 0, nullptr},
    {"ramp.pgm", RAMP, 1, 1, 255, nullptr},
    {"ramp_plain.pgm", RAMP " | pnmtoplainpnm", 1, 0, 255, nullptr},
    {"ramp16.pgm", RAMP " | pamdepth 65535", 1, 1, 65535, nullptr},
    {"ramp16_plain.pgm", RAMP " | pamdepth 65535 | pnmtoplainpnm", 1, 0, 65535, nullptr},
    {"ramp7_plain.pgm", RAMP " | pamdepth 7 | pnmtoplainpnm", 1, 0, 7, nullptr},
    {"ramp1023.pgm", RAMP " | pamdepth 1023", 1, 1, 1023, nullptr},
    {"ramp300.pgm", RAMP " | pamdepth 300", 1, 1, 300, nullptr},
    {"ramp300_plain.pgm", RAMP " | pamdepth 300 | pnmtoplainpnm", 1, 0, 300, nullptr},
    {"ramp2.pgm", RAMP " | pamdepth 2", 1, 1, 2, nullptr},
    {"ramp1.pgm", RAMP " | pamdepth 1", 1, 1, 1, nullptr},
    {"camo.ppm", CAMO, 2, 1, 255, nullptr},
    {"camo_plain.ppm", CAMO " | pnmtoplainpnm", 2, 0, 255, nullptr},
    {"camo16.ppm", CAMO " | pamdepth 65535", 2, 1, 65535, nullptr},
    {"camo300_plain.ppm", CAMO " | pamdepth 300 | pnmtoplainpnm", 2, 0, 300, nullptr},
    {"im_rose.ppm", "convert rose: -set comment 'a rose' ppm:-", 2, 1, 255, "a rose"},
    {"im_gradient_plain.ppm",
     "convert -size 30x20 gradient:red-blue -set comment 'hello peer' -compress none ppm:-", 2, 0,
     65535, "hello peer"},
    {"im_gray16.pgm", "convert -size 30x20 gradient: -depth 16 -set comment \"$(printf 'one\\ntwo')\" pgm:-",
     1, 1, 65535, "one\ntwo"},
    {"im_check.pbm", "convert -size 33x17 pattern:checkerboard -set comment bits pbm:-", 0, 1, 0,
     "bits"},
    {"im_check_plain.pbm", "convert -size 33x17 pattern:checkerboard -compress none pbm:-", 0, 0, 0,
     nullptr},
};

// Peers round v x 255 / max where we take the floor or the top 8 bits.
int Tolerance(uint32_t maxv) { return maxv == 0 || maxv == 1 || maxv == 255 ? 0 : 1; }

// Takes the path as well as our decode because both peers read the file from disk themselves. With
// maximum 7, a sample of 4 is 145.7: rounding gives 146 and the floor 145, which is the difference
// of 1 that the tolerance admits.
void ExpectSameAsPeers(const std::string& path, int tolerance, const Ours& ours) {
  EXPECT_TRUE(fbtest::SameRgba(pnmtest::Netpbm(path), ours.rgba, tolerance)) << "netpbm";
  EXPECT_TRUE(fbtest::SameRgba(fbtest::DecodeWithImageMagick(path), ours.rgba, tolerance))
      << "ImageMagick";
}

// Every variant, every kind of maximum, comments: through the format that
// the probe picks, to the pixels both peers decode.
TEST(PnmRead, PeerWrittenFilesDecodeAsPeersDo) {
  const std::string dir = fbtest::TempDir();
  for (const PeerFile& f : kPeerFiles) {
    SCOPED_TRACE(f.name);
    const std::string path = dir + "/" + f.name;
    // The redirection binds to the last stage of a pipeline, so the file receives the finished
    // picture and not an intermediate one.
    pnmtest::Shell(std::string(f.command) + " > " + fbtest::ShellQuote(path));
    const std::vector<uint8_t> bytes = fbtest::ReadFileBytes(path);
    for (uint32_t k = 0; k < 3; ++k) {
      // A new stream for each probe, so none starts at a read position that the one before it
      // moved.
      auto stream = fbtest::MemoryStream(bytes);
      // A probe answers 1 for its own format and 4 for the other two, whether the file is plain or
      // binary.
      EXPECT_EQ(kFormats[k]->probe(stream.get()), k == f.kind ? 1 : 4) << "probe " << k;
    }
    const Ours ours = ReadOurs(bytes, *kFormats[f.kind]);
    // Must stay fatal: the page is dereferenced next, and a failed decode may have none.
    ASSERT_EQ(ours.decoded.status, 0) << std::hex << ours.decoded.status;
    const fbtest::Page& page = *ours.page();
    static const uint32_t kIds[3] = {FourCC("PBM "), FourCC("PGM "), FourCC("PPM ")};
    static const uint32_t kBits[3] = {1, 8, 24};
    EXPECT_EQ(page.Integer(param::kFMT), kIds[f.kind]);
    EXPECT_EQ(page.Integer(param::kBPP), kBits[f.kind]);
    EXPECT_EQ(page.Integer(param::kCOMP), f.comp);
    // An absent value reads back as 0xFFFFFFFF here, which tells a PBM without a maximum from one
    // that reports 0.
    EXPECT_EQ(page.Integer(param::kMAXV), f.maxv != 0 ? f.maxv : 0xFFFFFFFFu);
    // Widening char by char is enough because the expected comments are plain ASCII.
    EXPECT_EQ(page.Text(param::TX(9)),
              f.comment != nullptr ? std::u16string(f.comment, f.comment + strlen(f.comment))
                                   : std::u16string());
    EXPECT_TRUE(page.LocksBalanced());
    ExpectSameAsPeers(path, Tolerance(f.maxv), ours);
  }
}

// The sample files beside the checkout that are PNM files (one .pbm there
// holds a PNG, and one header's height does not fit 31 bits).
TEST(PnmRead, CorpusFilesDecodeAsPeersDo) {
  FB_REQUIRE_CORPUS();
  std::vector<std::string> names;
  for (const char* extension : {".pbm", ".pgm", ".ppm"})
    for (const std::string& n : fbtest::CorpusFiles("pillow", extension))
      if (n != "courB08.pbm") names.push_back(n);
  // Without this floor an empty or misplaced corpus folder would let the loop below pass without
  // checking a file.
  ASSERT_GE(names.size(), 10u);
  const std::string dir = fbtest::CorpusPath("pillow/");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = fbtest::ReadFileBytes(dir + name);
    // The magic digit selects the format: 1 and 4 give PBM, 2 and 5 PGM, 3 and 6 PPM. For P5, '5'
    // - '1' is 4, and 4 % 3 is 1, the PGM entry.
    const Ours ours = ReadOurs(bytes, *kFormats[(bytes[1] - '1') % 3]);
    // This file is refused, so there is no picture to compare and the loop moves on before it
    // touches the page.
    if (name == "negative_size.ppm") {
      EXPECT_EQ(ours.decoded.status, status::kNotThisFormat);
      continue;
    }
    ASSERT_EQ(ours.decoded.status, 0) << std::hex << ours.decoded.status;
    // The default of 0 stands for a PBM, which reports no maximum, and makes Tolerance demand
    // exact pixels.
    const uint32_t maxv = ours.page()->Integer(param::kMAXV, 0);
    ExpectSameAsPeers(dir + name, Tolerance(maxv), ours);
  }
}

// ---- Hand-made files ------------------------------------------------------

struct HandMade {
  const char* what;
  // A std::string and not a char pointer, since binary samples can be zero bytes. Rows that
  // contain one pass their length: the maximum 1023 row is 12 header bytes plus four two-byte
  // samples, 20 in all.
  std::string bytes;
  // Compared exactly, so a truncation warning is expected as such; the pixels of those rows are
  // still checked.
  int32_t status;
  int width, height;
  // Per pixel: the gray level (PBM: 0 black, 255 white), or red, green, blue.
  std::vector<int> values;
};

// Worked values: with maximum 7, 3 x 255 / 7 is 109.3 and gives 109; with 300, 150 gives 127.5 and
// so 127; with 1023, 512 shifted down two bits is 128. Samples missing at the end read as 0, which
// is black in PGM and PPM but white in PBM, where a 1 bit is black.
const HandMade kHandMade[] = {
    {"P6 with CR LF lines: the LF after 255 is not a sample",
     std::string("P6\r\n3 2\r\n255\r\n") + "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12",
     0, 3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
    {"CR LF magic line, LF after 255: the first sample is kept",
     std::string("P5\r\n2 1\r\n255\n\n\x14"), 0, 2, 1, {10, 20}},
    {"plain PGM, a comment before the maximum 7", "P2\n2 1\n# maximum follows\n7\n0 7\n", 0, 2, 1,
     {0, 255}},
    {"maximum 7: 3 scales down, 8 is clamped", "P2\n3 1\n7\n3 7 8\n", 0, 3, 1, {109, 255, 255}},
    {"maximum 1023 keeps the top 8 bits", std::string("P5\n4 1\n1023\n\0\0\x02\x00\x03\xFF\x04\x00", 20),
     0, 4, 1, {0, 128, 255, 255}},
    {"maximum 300 scales, so 300 is white", std::string("P5\n4 1\n300\n\0\0\0\x96\x01\x2C\x01\x90", 19),
     0, 4, 1, {0, 127, 255, 255}},
    {"maximum 1", std::string("P5\n2 1\n1\n\0\x01", 11), 0, 2, 1, {0, 255}},
    {"maximum 2", "P2\n3 1\n2\n0 1 2\n", 0, 3, 1, {0, 127, 255}},
    {"plain samples above 255", "P2\n3 1\n65535\n65535 32768 70000\n", 0, 3, 1, {255, 128, 255}},
    {"plain sample above a maximum of 255 is clamped, not cut to its low byte", "P2\n1 1\n255\n300\n",
     0, 1, 1, {255}},
    {"P1 digits run together or apart", "P1\n5 2\n10110\n0x1y0 1,1\n", 0, 5, 2,
     {0, 255, 0, 0, 255, 255, 0, 255, 0, 0}},
    {"P1 comment between the digits", "P1\n3 1\n1#0 0 0\n01\n", 0, 3, 1, {0, 255, 0}},
    {"the line end of a comment ends a number", "P2\n2 1\n255\n12#c\n34\n", 0, 2, 1, {12, 34}},
    {"a comment inside the header", "P2\n2#w\n1 255 5 6\n", 0, 2, 1, {5, 6}},
    {"the last sample needs nothing after it", "P2\n2 1\n255\n5 6", 0, 2, 1, {5, 6}},
    {"signs", "P2 2 1 255 +7 -3\n", 0, 2, 1, {7, 0}},
    {"binary PBM of an odd width", "P4\n10 2\n\xA5\xC0\xFF\x40", 0, 10, 2,
     {0, 255, 0, 255, 255, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0}},
    {"binary samples above the maximum", "P5\n2 1\n7\n\x07\xC8", 0, 2, 1, {255, 255}},
    {"binary data ends early", "P5\n3 2\n255\n\x01\x02\x03\x04", status::kWarnTruncated, 3, 2,
     {1, 2, 3, 4, 0, 0}},
    {"plain data ends early", "P3\n2 1\n255\n1 2 3 4", status::kWarnTruncated, 2, 1,
     {1, 2, 3, 4, 0, 0}},
    {"plain P1 data ends early", "P1\n3 1\n1 0", status::kWarnTruncated, 3, 1, {0, 255, 255}},
    {"a sample that is not a number", "P2\n2 2\n255\n1 x 3 4\n", status::kWarnTruncated, 2, 2,
     {1, 0, 0, 0}},
};

TEST(PnmRead, HandMadeFiles) {
  for (const HandMade& c : kHandMade) {
    SCOPED_TRACE(c.what);
    // No format is passed, so PGM and PPM data also go through the PBM registration, which opens
    // every variant.
    const Ours ours = ReadOurs(Bytes(c.bytes));
    ASSERT_EQ(ours.decoded.status, c.status) << std::hex << ours.decoded.status;
    ASSERT_EQ(ours.rgba.width, c.width);
    ASSERT_EQ(ours.rgba.height, c.height);
    // Magic digits 3 and 6 hold three samples per pixel. For the others only the first channel is
    // collected, to match the one gray level per pixel in the table.
    const bool rgb = c.bytes[1] == '3' || c.bytes[1] == '6';
    std::vector<int> got;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        for (int ch = 0; ch < (rgb ? 3 : 1); ++ch) got.push_back(ours.rgba.At(x, y)[ch]);
    EXPECT_EQ(got, c.values);
    EXPECT_TRUE(ours.page()->LocksBalanced());
  }
}

// The status depends on how the header fails: a size that is missing or too large is not this
// format, a zero or negative size or a bad maximum is invalid content, and data that ends before
// the maximum is damaged.
TEST(PnmRead, HeadersThatDoNotOpen) {
  struct Case {
    const char* what;
    std::string bytes;
    int32_t status;
  } cases[] = {
      {"width 0", "P5\n0 1\n255\n", status::kInvalidContent},
      {"negative height", "P5\n1 -1\n255\n", status::kInvalidContent},
      {"maximum 0", "P5\n1 1\n0\n", status::kInvalidContent},
      {"maximum above 65535", "P5\n1 1\n65536\n", status::kInvalidContent},
      {"maximum not a number", "P5\n1 1\nabc\n", status::kInvalidContent},
      {"maximum with a bad end", "P5\n1 1\n25x\n", status::kInvalidContent},
      {"no maximum", "P5\n1 1\n", status::kDamaged},
      {"2^32 + 1 does not wrap to 1", "P5\n4294967297 1\n255\n", status::kNotThisFormat},
      {"2^31", "P5\n2147483648 1\n255\n", status::kNotThisFormat},
      {"PAM", "P7\nWIDTH 1\nHEIGHT 1\n", status::kNotThisFormat},
      {"magic only", "P5", status::kNotThisFormat},
      {"no height", "P4\n8", status::kNotThisFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The registration is called directly here, so that the status of open can be told from those
    // of the later steps.
    auto stream = fbtest::MemoryStream(Bytes(c.bytes));
    void* handle = nullptr;
    ASSERT_EQ(kPgmRegistration.create(0, &handle), 0);
    // Starts at a value open would not leave behind, so the check for 0 proves that a failed open
    // resets the count.
    uint32_t pages = 7;
    EXPECT_EQ(kPgmRegistration.open(handle, stream.get(), &pages), c.status);
    EXPECT_EQ(pages, 0u);
    // The context stays unopened: nothing is described or decoded.
    fbtest::Page page;
    EXPECT_EQ(kPgmRegistration.page_info(handle, 0, stream.get(), &page.info),
              status::kNotThisFormat);
    EXPECT_EQ(page.values.count, 0u);
    // A context whose open failed still has to be freed, and freeing it must succeed.
    EXPECT_EQ(kPgmRegistration.free(handle), 0);
  }
}

// Only the probe tells the formats apart: a PPM file opens through PBM and
// says what it is.
TEST(PnmRead, AnyFormatOpensAnyVariant) {
  const Ours ours = ReadOurs(Bytes("P3\n1 1\n255\n1 2 3\n"), kPbmRegistration);
  ASSERT_EQ(ours.decoded.status, 0);
  // The probe still answers 4, no match, yet the decode goes ahead: the harness does not let the
  // probe veto the format it was given.
  EXPECT_EQ(ours.decoded.probe, 4);
  EXPECT_EQ(ours.page()->Integer(param::kFMT), FourCC("PPM "));
  EXPECT_EQ(ours.page()->info.colour_class, kClassTrueColour);
  // The file stores red first and the frame holds blue first, so the reader leaves one swap for
  // the host to carry out.
  const std::vector<FormatRequest> requests = ours.page()->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].op, kRequestSwapRedBlue);
  // Red, green and blue are back in file order once that swap is applied. The parentheses around
  // the expected vector keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(std::vector<int>(ours.rgba.pixels.begin(), ours.rgba.pixels.begin() + 3),
            (std::vector<int>{1, 2, 3}));
}

TEST(PnmRead, HeaderCommentsBecomeTheCommentText) {
  struct Case {
    const char* what;
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"two lines, one blank dropped", "P2\n# one\n#two\n2 1 255 1 2\n", u"one\ntwo"},
      {"CR LF lines", "P5\r\n# made\r\n1 1\r\n255\r\n\x07", u"made"},
      {"more blanks are kept", "P2\n#  indented\n1 1 255 1\n", u" indented"},
      {"a comment among the samples is not the header's", "P2\n1 1\n# head\n255\n# data\n9\n",
       u"head"},
      {"no comment", "P2\n1 1 255 1\n", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ours ours = ReadOurs(Bytes(c.bytes));
    ASSERT_EQ(ours.decoded.status, 0);
    EXPECT_EQ(ours.page()->Text(param::TX(9)), c.text);
  }
  // A comment runs to the end of the data; the text keeps its first MiB.
  const std::string huge = "P5 1 1\n#" + std::string(3 << 19, 'x');
  // 3 << 19 is 1.5 MiB of comment with no line end, so the data runs out before a maximum is
  // found.
  const Ours ours = ReadOurs(Bytes(huge));
  EXPECT_EQ(ours.decoded.status, status::kDamaged);
  // The same length with a line end: the reader must skip the whole comment, beyond the part it
  // keeps, to reach the size and maximum after it.
  const Ours long_comment = ReadOurs(Bytes("P5\n#" + std::string(3 << 19, 'x') + "\n1 1 255\n\x01"));
  ASSERT_EQ(long_comment.decoded.status, 0);
  EXPECT_EQ(long_comment.page()->Text(param::TX(9)).size(), size_t{1} << 20);
}

TEST(PnmRead, CancelStopsAtOnceWithTheRowUnlocked) {
  corelib_test::CancellingCallback callback(2);
  const Ours ours = ReadOurs(Bytes("P5\n2 4\n255\n12345678"), kPgmRegistration, &callback);
  EXPECT_EQ(ours.decoded.status, status::kCancelled);
  // One tick per row with a total of 4, so a count of 2 shows that no further row was reported
  // after the cancel; finish is not called either.
  EXPECT_EQ(callback.ticks, 2);
  EXPECT_EQ(callback.finishes, 0);
  EXPECT_EQ(callback.total, 4);
  EXPECT_TRUE(ours.page()->LocksBalanced());
}

// A failing stream is not a short file: its status is the result.
TEST(PnmRead, StreamFailureIsReported) {
  // 13 header bytes and 4096 samples, far more than the stream will deliver.
  const std::vector<uint8_t> bytes = Bytes("P5\n64 64\n255\n" + std::string(64 * 64, 'a'));
  // The read limit of 1000 lets open and page_info get through the header and then fails among the
  // samples; -1 sets no write limit, so Assign can fill the stream.
  corelib_test::FailingStream stream(1000, -1);
  ASSERT_GE(stream.Assign(bytes.data(), bytes.size()), 0);
  void* handle = nullptr;
  ASSERT_EQ(kPgmRegistration.create(0, &handle), 0);
  uint32_t pages = 0;
  ASSERT_EQ(kPgmRegistration.open(handle, &stream, &pages), 0);
  fbtest::Page page;
  ASSERT_EQ(kPgmRegistration.page_info(handle, 0, &stream, &page.info), 0);
  // The caller supplies the frame before read_page, in the size and depth of the picture: 8 bits
  // per pixel for PGM.
  ASSERT_EQ(page.CreateFrame(64, 64, 8), 0);
  // Has to be the stream's own error and not the truncation warning, which would pass off a partly
  // read picture as usable.
  EXPECT_EQ(kPgmRegistration.read_page(handle, 0, &stream, &page.info, &page.requests, nullptr),
            corelib::kIoError);
  // The error path must release a row it had locked, just as a complete read does.
  EXPECT_TRUE(page.LocksBalanced());
  kPgmRegistration.free(handle);
}

}  // namespace
