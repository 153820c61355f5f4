// JNG reading: ImageMagick's files read to ImageMagick's own decode;
// hand-made files for what no peer writes (odd JHDRs, interleaved streams,
// JDAA without JHDR alpha, mismatched frames); cuts and cancels.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/jng/jng_format.h"
#include "module/status_codes.h"
#include "tests/jng/jng_fixtures.h"

namespace {

using jngtest::Bytes;
using fbtest::ShellQuote;

// Checks the reader against another program's files: ImageMagick writes each JNG from the same
// source picture, and the page read here must match ImageMagick's own decode of that file. The
// source picture is no yardstick, since JPEG coding changes its samples.
TEST(JngRead, ImageMagickFilesReadAsImageMagickDecodes) {
  struct Case {
    const char* name;
    const char* options;
    uint32_t type;  // ITYP
    uint32_t bits;
  };
  const Case cases[] = {
      {"colour", "-alpha off", 16, 24},
      {"colour-alpha", "", 21, 32},
      {"grey", "-alpha off -type Grayscale", 10, 8},
      {"grey-alpha", "-type GrayscaleAlpha", 13, 16},
      {"progressive", "-interlace JPEG", 21, 32},
  };
  const std::string dir = fbtest::TempDir();
  const std::string source = dir + "/source.pam";
  // The source carries alpha, so a case without alpha has to drop it with -alpha off, while an
  // empty option string keeps it and expects type 21 at 32 bits.
  jpegtest::WritePnm(jpegtest::Picture(), source, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name + ".jng";
    const Bytes bytes = jpegtest::Made(
        "convert " + ShellQuote(source) + " " + c.options + " " + ShellQuote(path), path);
    const fbtest::Decoded d = fbtest::Decode(kJngRegistration, bytes);
    EXPECT_EQ(d.probe, 1);
    ASSERT_EQ(d.status, 0);
    const fbtest::Page& page = *d.pages[0];
    EXPECT_EQ(page.Integer(param::kITYP), c.type);
    EXPECT_EQ(page.info.header.biBitCount, c.bits);
    // The layouts with alpha are 16 bits (grey and alpha) and 32 bits (colour and alpha); the
    // 8-bit and 24-bit ones must report 0.
    EXPECT_EQ(page.Integer(param::kALFA), c.bits == 16 || c.bits == 32 ? 1u : 0u);
    EXPECT_TRUE(page.LocksBalanced());
    EXPECT_TRUE(fbtest::SameRgba(fbtest::DecodeWithImageMagick(path), fbtest::PageToRgba(page)));
  }
}

// One file and what its decode must report. A type of 0 ends the checks after the status and the
// empty page list, so alpha_type is not looked at then.
struct EdgeCase {
  const char* name;
  Bytes file;
  int32_t status;   // of the whole decode
  uint32_t type;    // ITYP reported (0: no page)
  uint32_t alpha_type;  // ATYP (0xFFFFFFFF: none)
};

// Headers and chunk sets at the edge of what the reader takes. A file can fail and still yield a
// page: with alpha only, the status is kDamaged, yet the page reports its type 21 and alpha type
// 5. Headers that are missing, too short or too wide give no page at all.
TEST(JngRead, HandMadeFiles) {
  using jngtest::Jhdr;
  using jngtest::JngBuilder;
  const fbtest::Rgba picture = jpegtest::Picture();
  const Bytes colour = jngtest::ColourJpeg();
  const Bytes alpha_jpeg = jngtest::AlphaJpeg();
  const Bytes alpha8 = jngtest::AlphaIdat(picture, 8);
  // Jhdr takes width, height, colour type, alpha depth and alpha compression, where 0 means alpha
  // in IDAT and 8 alpha in JDAA. The streams are 61 by 37, so a header saying 60 disagrees with
  // its JPEG frame and gives a warning. A width of 70000 is more than the 65535 a JPEG frame can
  // state, and 15 bytes are one short of a full JHDR.
  const EdgeCase cases[] = {
      {"0x81 is colour with alpha",
       JngBuilder().Chunk("JHDR", Jhdr(61, 37, 0x81, 8, 0)).Chunk("IDAT", alpha8).Chunk("JDAT", colour).End(),
       0, 21, 3},
      {"JDAA makes an undescribed alpha 8-bit JPEG",
       JngBuilder().Chunk("JHDR", Jhdr(61, 37, 14, 0, 0)).Chunk("JDAT", colour).Chunk("JDAA", alpha_jpeg).End(),
       0, 21, 5},
      {"JDAA of an image without alpha is ignored",
       JngBuilder().Chunk("JHDR", Jhdr(61, 37, 10, 0, 0)).Chunk("JDAT", colour).Chunk("JDAA", alpha_jpeg).End(),
       0, 16, 0xFFFFFFFFu},
      {"grey + alpha from JDAA",
       JngBuilder().Chunk("JHDR", Jhdr(61, 37, 12, 8, 8)).Chunk("JDAT", jngtest::GreyJpeg()).Chunk("JDAA", alpha_jpeg).End(),
       0, 13, 5},
      {"alpha depth 3 is not decoded",
       JngBuilder().Chunk("JHDR", Jhdr(61, 37, 14, 3, 0)).Chunk("JDAT", colour).Chunk("IDAT", alpha8).End(),
       status::kWarnTruncated, 21, 0},
      {"frame of another size",
       JngBuilder().Chunk("JHDR", Jhdr(60, 37, 10, 0, 0)).Chunk("JDAT", colour).End(),
       status::kWarnTruncated, 16, 0xFFFFFFFFu},
      {"alpha only",
       JngBuilder().Chunk("JHDR", Jhdr(61, 37, 14, 8, 8)).Chunk("JDAA", alpha_jpeg).End(),
       status::kDamaged, 21, 5},
      {"too wide", JngBuilder().Chunk("JHDR", Jhdr(70000, 37, 10, 0, 0)).Chunk("JDAT", colour).End(),
       status::kDamaged, 0, 0},
      {"JHDR of 15 bytes",
       JngBuilder().Chunk("JHDR", Bytes(15, 1)).Chunk("JDAT", colour).End(), status::kDamaged, 0, 0},
      {"no JHDR", JngBuilder().Chunk("JDAT", colour).End(), status::kDamaged, 0, 0},
      {"PNG signature", pngtest::PngBuilder().Chunk("JHDR", Jhdr(61, 37, 10, 0, 0)).End().bytes,
       status::kInvalidContent, 0, 0},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fbtest::Decoded d = fbtest::Decode(kJngRegistration, c.file);
    EXPECT_EQ(d.status, c.status);
    if (c.type == 0) {
      EXPECT_TRUE(d.pages.empty());
      continue;
    }
    // Stops here on a wrong count, because the first page is used next.
    ASSERT_EQ(d.pages.size(), 1u);
    const fbtest::Page& page = *d.pages[0];
    EXPECT_EQ(page.Integer(param::kITYP), c.type);
    EXPECT_EQ(page.Integer(param::kATYP), c.alpha_type);
    EXPECT_TRUE(page.LocksBalanced());
  }
}

// Compares pixels, not just statuses: colour and alpha samples must land in their own bytes of the
// page, however the chunks are ordered and whichever layout the JPEG stream itself has.
TEST(JngRead, StreamsArePlacedInTheirBytes) {
  using jngtest::Jhdr;
  using jngtest::JngBuilder;
  const fbtest::Rgba picture = jpegtest::Picture();
  const Bytes colour = jngtest::ColourJpeg();
  const fbtest::Rgba colour_want = jpegtest::Djpeg(jngtest::ColourJpegPath());
  const fbtest::Rgba alpha_want = jpegtest::Djpeg(jngtest::AlphaJpegPath());
  // IDAT alpha with the colour stream's chunks interleaved, one JDAT of a
  // few bytes between every two IDATs, and texts between them.
  const Bytes idat = jngtest::AlphaIdat(picture, 8);
  JngBuilder interleaved;
  interleaved.Chunk("JHDR", Jhdr(61, 37, 14, 8, 0));
  size_t at = 0, ct = 0;
  // Runs until both streams are used up. The shorter one ends first, its piece size becomes 0 and
  // its chunk is left out, so no empty chunk is written.
  while (at < idat.size() || ct < colour.size()) {
    // The minimum keeps the last piece inside the data: 200 bytes of IDAT data would go out as 97,
    // 97 and 6.
    const size_t n = std::min<size_t>(97, idat.size() - at), m = std::min<size_t>(131, colour.size() - ct);
    if (n != 0) interleaved.Chunk("IDAT", Bytes(idat.begin() + static_cast<long>(at), idat.begin() + static_cast<long>(at + n)));
    // Written in each round, so the pieces of the longer stream stay apart even after the other
    // has ended.
    interleaved.Chunk("tEXt", Bytes{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x'});
    if (m != 0) interleaved.Chunk("JDAT", Bytes(colour.begin() + static_cast<long>(ct), colour.begin() + static_cast<long>(ct + m)));
    at += n;
    ct += m;
  }
  // The colour stream is delivered in the layout JHDR names, whatever the
  // JPEG stream holds: colour to grey (its luminance), grey to colour.
  std::string grey_of_colour;
  ASSERT_EQ(fbtest::RunCommand("djpeg -grayscale -pnm " + ShellQuote(jngtest::ColourJpegPath()), &grey_of_colour), 0);
  const fbtest::Rgba luminance = fbtest::ParsePnm(Bytes(grey_of_colour.begin(), grey_of_colour.end()));
  fbtest::Rgba with_idat_alpha = colour_want, with_jpeg_alpha = colour_want;
  // Pixels are four bytes, alpha last. IDAT alpha is lossless at depth 8, so the picture's own
  // alpha is expected exactly. JPEG alpha is lossy, so djpeg's decode of it is the reference; that
  // image is grey, and its first channel holds the value.
  for (size_t i = 0; i < colour_want.pixels.size(); i += 4) {
    with_idat_alpha.pixels[i + 3] = picture.pixels[i + 3];
    with_jpeg_alpha.pixels[i + 3] = alpha_want.pixels[i];
  }
  const struct {
    const char* name;
    Bytes file;
    // A reference, so the expected images above must outlive this table.
    const fbtest::Rgba& want;
  } cases[] = {
      {"interleaved IDAT and JDAT", interleaved.End(), with_idat_alpha},
      {"JdAA alpha", JngBuilder().Chunk("JHDR", Jhdr(61, 37, 14, 8, 8)).Chunk("JDAT", colour)
                         .Chunk("JdAA", jngtest::AlphaJpeg()).End(), with_jpeg_alpha},
      {"colour stream of a grey image", JngBuilder().Chunk("JHDR", Jhdr(61, 37, 8, 0, 0)).Chunk("JDAT", colour).End(),
       luminance},
      {"grey stream of a colour image", JngBuilder().Chunk("JHDR", Jhdr(61, 37, 10, 0, 0))
                         .Chunk("JDAT", jngtest::AlphaJpeg()).End(), alpha_want},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fbtest::Decoded d = fbtest::Decode(kJngRegistration, c.file);
    ASSERT_EQ(d.status, 0);
    EXPECT_TRUE(fbtest::SameRgba(c.want, fbtest::PageToRgba(*d.pages[0])));
  }
}

// The gamma rule is PNG's: no correction beside an sRGB or ICC profile
// chunk, or within 5% of none. Texts are read as in PNG, iTXt included,
// wherever they stand.
TEST(JngRead, GammaAndTextsAsInPng) {
  struct Case {
    const char* name;
    uint32_t gama;  // 0: no gAMA chunk
    std::vector<std::pair<std::string, Bytes>> extra;
    double requested;  // 0: no request
  };
  // gAMA holds the gamma times 100000. For 45455 the product 0.45455 x 2.2 is about 1.00001,
  // within 5% of 1, so nothing is requested; for 100000 it is 2.2, which is. The profile cases use
  // 100000 too, so that only the profile chunk can explain the missing request.
  const Case cases[] = {
      {"no gAMA", 0, {}, 0},
      {"display gamma 2.2 of a 1/2.2 file", 45455, {}, 0},
      {"linear file", 100000, {}, 2.2},
      {"sRGB", 100000, {{"sRGB", {0}}}, 0},
      {"ICC profile", 100000, {{"iCCP", {'p', 0, 0, 0x78, 0x9C, 3, 0, 0, 0, 0, 1}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jngtest::JngBuilder b;
    b.Chunk("JHDR", jngtest::Jhdr(61, 37, 10, 0, 0));
    // These chunks come before gAMA, so the reader must remember them when it gets there.
    for (const auto& chunk : c.extra) b.Chunk(chunk.first, chunk.second);
    if (c.gama != 0) {
      Bytes gama;
      pngtest::PutBe32(gama, c.gama);
      b.Chunk("gAMA", gama);
    }
    b.Chunk("JDAT", jngtest::ColourJpeg());
    // Both texts follow the image data, and their keywords differ in case. They must still end up
    // in one value, in file order, with a line break between them.
    b.png.InternationalText("Comment", "\xE2\x9C\x93", true).Text("comment", "after");
    const fbtest::Decoded d = fbtest::Decode(kJngRegistration, b.End());
    ASSERT_EQ(d.status, 0);
    // Stays 0 when the page has no gamma request, which is how the table writes that case.
    double got = 0;
    for (const FormatRequest& r : d.pages[0]->Requests())
      if (r.op == kRequestGamma) got = r.param.real;
    EXPECT_NEAR(got, c.requested, 1e-9);
    EXPECT_EQ(d.pages[0]->Text(param::TX(9)), u"\u2713\nafter");
  }
}

// A cut file keeps its page and gives a warning, a cancelled one gives kCancelled; either way the
// frame's locks are balanced and no allocation is left over.
TEST(JngRead, CutsAndCancelsEndCleanly) {
  const Bytes file = jngtest::JngBuilder()
                         .Chunk("JHDR", jngtest::Jhdr(61, 37, 14, 8, 8))
                         .Chunk("JDAT", jngtest::ColourJpeg())
                         .Chunk("JDAA", jngtest::AlphaJpeg())
                         .End();
  // Taken once the file is built. The decodes below live inside their loops, so their pages are
  // released before the final comparison.
  const long before = corelib_test::OutstandingAllocations();
  // Cut inside the colour stream: the header pass still finds JDAT.
  for (size_t cut : {file.size() / 3, file.size() / 2, file.size() - 40}) {
    // The last cut takes off the 12 bytes of IEND, the 4 of the JDAA checksum and 24 of the alpha
    // data, so there the colour stream is complete and the alpha stream is short.
    const fbtest::Decoded d =
        fbtest::Decode(kJngRegistration, Bytes(file.begin(), file.begin() + static_cast<long>(cut)));
    EXPECT_EQ(d.status, status::kWarnTruncated) << cut;
    ASSERT_EQ(d.pages.size(), 1u);
    EXPECT_TRUE(d.pages[0]->LocksBalanced());
  }
  for (long at : {3L, 40L}) {  // in the colour stream, in the alpha stream
    corelib_test::CancellingCallback cb(at);
    const fbtest::Decoded d = fbtest::Decode(kJngRegistration, file, 1, &cb);
    EXPECT_EQ(d.status, status::kCancelled) << at;
    // The count stops at the cancelling tick: the decoder must not call back again after being
    // told to stop.
    EXPECT_EQ(cb.ticks, at);
    ASSERT_EQ(d.pages.size(), 1u);
    EXPECT_TRUE(d.pages[0]->LocksBalanced());
  }
  EXPECT_EQ(corelib_test::OutstandingAllocations(), before);
}

// The answer rests on the signature: a JNG signature gives 1 even with no JHDR behind it, while a
// PNG signature, or just the first four bytes of the JNG one, gives 4.
TEST(JngRead, ProbeTellsJngFromPng) {
  const struct {
    Bytes bytes;
    int32_t answer;
  } cases[] = {
      {jngtest::JngBuilder().End(), 1},
      {pngtest::PngBuilder().End().bytes, 4},
      {{0x8B, 'J', 'N', 'G'}, 4},
  };
  for (const auto& c : cases) {
    auto stream = fbtest::MemoryStream(c.bytes);
    EXPECT_EQ(jng::Probe(stream.get()), c.answer);
  }
}

}  // namespace
