// JBIG reading: files written by pbmtojbg read to the pixels jbgtopbm
// gives, and hand-made headers for the checks the peers never reach.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/common/byte_reader.h"
#include "formats/jbig/jbig_format.h"
#include "module/status_codes.h"
#include "tests/jbig/bilevel_fixture.h"

using bileveltest::Bilevel;
using bileveltest::Gray;

namespace {

// The static makes the tests of one process share a single directory, so the names passed to
// PeerFile have to differ for files to be kept apart.
std::string Dir() {
  static const std::string dir = fbtest::TempDir();
  return dir;
}

// pbmtojbg's file of the source, and jbgtopbm's decode of it (binary
// coded planes for gray sources: the reader combines planes as binary
// numbers).
std::vector<uint8_t> PeerFile(const std::string& name, const std::vector<uint8_t>& source,
                              const std::string& args, std::vector<uint8_t>* peer_decode) {
  // The name is the stem of three files: the source (.pnm), the peer's encoding (.jbg) and the
  // peer's decode of that (.jbg.pnm).
  const std::string in = Dir() + "/" + name + ".pnm", out = Dir() + "/" + name + ".jbg";
  fbtest::WriteFileBytes(in, source);
  bileveltest::Run("pbmtojbg " + args + " " + in + " " + out);
  bileveltest::Run("jbgtopbm -b " + out + " " + out + ".pnm");
  *peer_decode = fbtest::ReadFileBytes(out + ".pnm");
  return fbtest::ReadFileBytes(out);
}

// Builds without jbigkit read no JBIG file: the tests of decoding skip,
// and JbigBuild checks what such a build answers.
class JbigRead : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so the tests below need no check
  // of their own.
  void SetUp() override {
    if (!DJBIGDecoder::IsAvailable()) GTEST_SKIP() << "built without jbigkit";
  }
};

// A plain TEST rather than one of the fixture, so that it runs in both kinds of build. The probe
// has to recognise the header either way; open alone depends on the decoder. The 20 bytes describe
// a 9 x 9 image with one plane and no coded data, which is enough for both calls.
TEST(JbigBuild, OpensOnlyWithTheDecoder) {
  const std::vector<uint8_t> header = {0, 0, 1, 0, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 9, 8, 0, 3, 0};
  void* handle = nullptr;
  ASSERT_EQ(kJbigRegistration.create(0, &handle), 0);
  auto stream = fbtest::MemoryStream(header);
  EXPECT_EQ(kJbigRegistration.probe(stream.get()), jbig::kProbeCertain);
  uint32_t pages = 0;
  EXPECT_EQ(kJbigRegistration.open(handle, stream.get(), &pages),
            DJBIGDecoder::IsAvailable() ? status::kOk : status::kCodecUnsupported);
  EXPECT_EQ(kJbigRegistration.free(handle), 0);
}

// Adds a check to the plain decode: whatever the status, the pages that come back must have their
// locks balanced.
fbtest::Decoded DecodeOurs(const std::vector<uint8_t>& bytes, DCallback* callback = nullptr) {
  fbtest::Decoded d = fbtest::Decode(kJbigRegistration, bytes, 1000, callback);
  for (const auto& page : d.pages) EXPECT_TRUE(page->LocksBalanced());
  return d;
}

TEST_F(JbigRead, BilevelPeerFilesMatchTheirDecode) {
  struct Case {
    const char* name;
    const char* args;
    uint32_t layers;
    uint32_t striped;
  };
  // Odd sizes, so rows end inside a byte and stripes and layers inside the
  // image.
  const Case cases[] = {
      {"plain", "-s 100", 1, 0},
      {"layers", "-d 3", 4, 1},
      {"stripes", "-s 9", 1, 1},
      {"layers_stripes_seq", "-d 2 -s 5 -o 0", 3, 1},
      {"typical", "-p 8 -s 100", 1, 0},
  };
  // 203 x 77 leaves 3 pixels in the last byte of a row. Stripes of 9 rows end with one of 5 rows,
  // while a stripe height of 100 holds the image whole, hence striped 0. The layer count is the
  // number of reductions plus one: "-d 3" gives 4.
  const Bilevel source = bileveltest::TextPage(203, 77, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> peer;
    const std::vector<uint8_t> file = PeerFile(c.name, bileveltest::PbmBytes(source), c.args, &peer);
    const fbtest::Decoded ours = DecodeOurs(file);
    ASSERT_EQ(ours.probe, jbig::kProbeCertain);
    ASSERT_EQ(ours.status, 0) << std::hex << ours.status;
    ASSERT_EQ(ours.pages.size(), 1u);
    const fbtest::Page& page = *ours.pages[0];
    EXPECT_EQ(page.info.colour_class, kClassBilevel);
    EXPECT_EQ(page.Integer(param::kLAYE), c.layers);
    EXPECT_EQ(page.Integer(param::kSTRP), c.striped);
    const std::vector<Bilevel> want = bileveltest::ParsePbmPages(peer);
    ASSERT_EQ(want.size(), 1u);
    EXPECT_TRUE(bileveltest::FromPage(page) == want[0]);
    // JBIG is lossless, so the peer's decode must equal the source too. This rules out that both
    // decoders agree on a wrong picture.
    EXPECT_TRUE(want[0] == source);
  }
}

// Gray pages: up to eight planes, the most significant first, weighted into
// the pixel byte; with fewer than eight each plane's bit is repeated.
TEST_F(JbigRead, GrayPlanesBecomeWeightedBytes) {
  struct Case {
    uint32_t maxval;
    uint32_t planes;
    uint32_t palette;
  };
  // Ten planes are more than a pixel byte can take, so that case expects the same 256 palette
  // entries as eight planes. Fewer planes expect 2^planes entries, such as 16 for four.
  const Case cases[] = {{255, 8, 256}, {15, 4, 16}, {1023, 10, 256}, {3, 2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planes);
    Gray source;
    source.width = 37;
    source.height = 21;
    source.maxval = c.maxval;
    // 7919 is odd and maxval + 1 is a power of two here, so the samples run through the whole
    // range before one repeats. The 777 pixels cover every value except in the 1023 case.
    for (int i = 0; i < source.width * source.height; ++i)
      source.samples.push_back(static_cast<uint32_t>(i * 7919u) % (c.maxval + 1));
    std::vector<uint8_t> peer_bytes;
    const std::vector<uint8_t> file =
        PeerFile("gray" + std::to_string(c.planes), bileveltest::PgmBytes(source), "-b", &peer_bytes);
    const Gray peer = bileveltest::ParsePgm(peer_bytes);
    // The expected bytes below are built from the peer's samples, so these must first be shown to
    // be the source's own.
    ASSERT_EQ(peer.samples, source.samples);
    const fbtest::Decoded ours = DecodeOurs(file);
    ASSERT_EQ(ours.status, 0) << std::hex << ours.status;
    const fbtest::Page& page = *ours.pages[0];
    EXPECT_EQ(page.info.colour_class, kClassGray);
    EXPECT_EQ(page.info.header.biBitCount, 8);
    EXPECT_EQ(page.info.header.biClrUsed, c.palette);
    EXPECT_EQ(page.Integer(param::kBPP), c.planes);
    EXPECT_EQ(page.Integer(param::kITYP), 10u);
    // Checked for the cases with 4 and 16 colours as well: the palette has its gray at entry 200
    // even when biClrUsed is smaller.
    EXPECT_EQ(page.info.palette[200].red, 200);
    const uint32_t used = c.planes < 8 ? c.planes : 8;
    int wrong = 0;
    for (int y = 0; y < source.height; ++y)
      for (int x = 0; x < source.width; ++x) {
        const uint32_t v = peer.samples[y * source.width + x];
        uint32_t want = 0;
        // Plane k holds bit planes - 1 - k of the sample. With ten planes the loop tests bits 9
        // down to 2 and ignores the lowest two; with four planes, sample 5 (binary 0101) combines
        // the weights of planes 1 and 3.
        for (uint32_t k = 0; k < used; ++k)
          if ((v >> (c.planes - 1 - k)) & 1) want |= jbig::kPlaneWeights[used - 1][k];
        // The count stops the messages after the first three wrong pixels of a case; by then the
        // test has failed anyway.
        if (page.Row(y)[x] != want && ++wrong < 4)
          ADD_FAILURE() << x << "," << y << ": " << int(page.Row(y)[x]) << " for " << v;
      }
  }
  // The table's rows: repeated bits for few planes, plain binary for eight.
  EXPECT_EQ(jbig::kPlaneWeights[3][0] | jbig::kPlaneWeights[3][1] | jbig::kPlaneWeights[3][2] |
                jbig::kPlaneWeights[3][3],
            0xFF);
  EXPECT_EQ(jbig::kPlaneWeights[7][7], 0x01);
}

// A bi-level image header, big-endian, then data.
std::vector<uint8_t> Header(uint8_t dl, uint8_t d, uint8_t p, uint32_t xd, uint32_t yd, uint32_t l0,
                            uint8_t mx = 8, uint8_t my = 0, uint8_t order = 3, uint8_t options = 0x1C,
                            uint8_t reserved = 0) {
  // The reserved byte is the last parameter, so that most calls can omit it, but it is the fourth
  // byte of the header. With three 4-byte numbers and four closing bytes the header is 20 bytes
  // long.
  std::vector<uint8_t> h = {dl, d, p, reserved};
  for (uint32_t v : {xd, yd, l0})
    for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<uint8_t>(v >> s));
  h.insert(h.end(), {mx, my, order, options});
  return h;
}

TEST_F(JbigRead, HeaderCheckAnswers) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t probe;
  };
  // Each case changes little from the good header, so the answer can be traced to one field. The
  // case with DL 1, no planes and an open height shows the precedence: its first two faults alone
  // give 4, but the open height makes it 3. Order 0x0B adds bit 0x08 to the usual 0x03, and 0x07
  // adds 0x04; the first is accepted when there is a single layer.
  const Case cases[] = {
      {"good", Header(0, 0, 1, 100, 100, 128), 1},
      {"height set later", Header(0, 0, 1, 100, 0xFFFFFFFF, 128), 3},
      {"MX 40", Header(0, 0, 1, 100, 100, 128, 40), 3},
      {"MY 1", Header(0, 0, 1, 100, 100, 128, 8, 1), 3},
      {"MX 200", Header(0, 0, 1, 100, 100, 128, 200), 4},
      {"reserved byte", Header(0, 0, 1, 100, 100, 128, 8, 0, 3, 0x1C, 1), 4},
      {"DL 1", Header(1, 2, 1, 100, 100, 128), 4},
      {"DL 1, no planes, open height", Header(1, 2, 0, 100, 0xFFFFFFFF, 128), 3},
      {"D below DL", Header(2, 1, 1, 100, 100, 128), 4},
      {"no planes", Header(0, 0, 0, 100, 100, 128), 4},
      {"width 0", Header(0, 0, 1, 0, 100, 128), 4},
      {"L0 0", Header(0, 0, 1, 100, 100, 0), 4},
      {"order above 0x0F", Header(0, 0, 1, 100, 100, 128, 8, 0, 0x13), 4},
      {"option bit 0x80", Header(0, 0, 1, 100, 100, 128, 8, 0, 3, 0x9C), 4},
      {"HITOLO with layers", Header(0, 2, 1, 100, 100, 128, 8, 0, 0x0B), 3},
      {"SEQ with layers", Header(0, 2, 1, 100, 100, 128, 8, 0, 0x07), 3},
      {"HITOLO, one layer", Header(0, 0, 1, 100, 100, 128, 8, 0, 0x0B), 1},
      {"width past 2^31 - 1", Header(0, 0, 1, 0x80000000u, 100, 128), 3},
      {"19 bytes", std::vector<uint8_t>(19, 0), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = c.bytes;
    auto stream = fbtest::MemoryStream(bytes);
    EXPECT_EQ(kJbigRegistration.probe(stream.get()), c.probe);
    // Open agrees: only a good header opens.
    const fbtest::Decoded d = DecodeOurs(bytes);
    // No coded rows follow these headers, so a good one is judged by its page count and not by the
    // status of the decode. Answers 3 and 4 both lead to the same refusal.
    if (c.probe == 1) {
      EXPECT_EQ(d.page_count, 1u);
    } else {
      EXPECT_EQ(d.status, status::kInvalidContent);
    }
  }
}

TEST_F(JbigRead, PageInfoFromTheHeader) {
  struct Case {
    std::vector<uint8_t> header;
    uint32_t striped, layers, palette, type;
  };
  // The stripe flag means more than one stripe: 100 rows in stripes of 40 make three, while a
  // stripe height of exactly 100 makes one. Palette sizes follow the planes, 2^4 = 16 for four and
  // no more than 256 for nine.
  const Case cases[] = {
      {Header(0, 0, 1, 100, 100, 40), 1, 1, 2, 1},
      {Header(0, 0, 1, 100, 100, 128), 0, 1, 2, 1},
      {Header(0, 0, 1, 100, 100, 100), 0, 1, 2, 1},
      // 100 rows are 13 at layer 3, in stripes of 7.
      {Header(0, 3, 1, 100, 100, 7), 1, 4, 2, 1},
      // 2^40 is past any height: one row, one stripe.
      {Header(0, 40, 1, 100, 0x7FFFFFFF, 1), 0, 41, 2, 1},
      {Header(0, 0, 4, 100, 100, 128), 0, 1, 16, 10},
      {Header(0, 0, 9, 100, 100, 128), 0, 1, 256, 10},
  };
  for (const Case& c : cases) {
    // A new handle for each header, as page_info gets the page's description through the handle
    // that open was given.
    void* handle = nullptr;
    ASSERT_EQ(kJbigRegistration.create(0, &handle), 0);
    auto stream = fbtest::MemoryStream(c.header);
    uint32_t pages = 0;
    ASSERT_EQ(kJbigRegistration.open(handle, stream.get(), &pages), 0);
    fbtest::Page page;
    ASSERT_EQ(kJbigRegistration.page_info(handle, 0, stream.get(), &page.info), 0);
    EXPECT_EQ(page.Integer(param::kSTRP), c.striped);
    EXPECT_EQ(page.Integer(param::kLAYE), c.layers);
    EXPECT_EQ(page.info.header.biClrUsed, c.palette);
    EXPECT_EQ(page.Integer(param::kITYP), c.type);
    EXPECT_EQ(page.Integer(param::kCOMP), 9u);
    // The file has a single page, number 0, so 1 is the first index that both calls must refuse.
    EXPECT_EQ(kJbigRegistration.page_info(handle, 1, stream.get(), &page.info), status::kOutOfRange);
    EXPECT_EQ(kJbigRegistration.read_page(handle, 1, stream.get(), &page.info, nullptr, nullptr),
              status::kOutOfRange);
    EXPECT_EQ(kJbigRegistration.free(handle), 0);
  }
}

// Data that end early or go wrong give "damaged", never a page that was not
// decoded reported as read; bytes after a complete image are left alone.
TEST_F(JbigRead, DamagedAndTrailingData) {
  std::vector<uint8_t> peer;
  const Bilevel source = bileveltest::TextPage(120, 60, 9);
  const std::vector<uint8_t> file = PeerFile("damage", bileveltest::PbmBytes(source), "", &peer);
  std::vector<uint8_t> trailing = file;
  trailing.insert(trailing.end(), 9000, 0x5A);
  const fbtest::Decoded ok = DecodeOurs(trailing);
  ASSERT_EQ(ok.status, 0) << std::hex << ok.status;
  EXPECT_TRUE(bileveltest::FromPage(*ok.pages[0]) == source);

  // Half of the file keeps the header whole, so open accepts it and the missing data show up only
  // while decoding.
  const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<long>(file.size() / 2));
  EXPECT_EQ(DecodeOurs(cut).status, status::kDamaged);
  // Offset 20 is the first byte after the fixed header, so the decoder meets the bad code before
  // it has any complete row.
  std::vector<uint8_t> marker = file;
  // An escape byte followed by no known marker code.
  marker[20] = 0xFF;
  marker[21] = 0x77;
  EXPECT_EQ(DecodeOurs(marker).status, status::kDamaged);
}

TEST_F(JbigRead, CancelledByTheCallback) {
  std::vector<uint8_t> peer;
  const std::vector<uint8_t> file =
      PeerFile("cancel", bileveltest::PbmBytes(bileveltest::TextPage(64, 40, 2)), "", &peer);
  // A new callback and a new decode for each value, so that the first cancellation leaves nothing
  // behind for the second.
  for (long at : {1L, 3L}) {
    corelib_test::CancellingCallback cancel(at);
    EXPECT_EQ(DecodeOurs(file, &cancel).status, status::kCancelled) << at;
  }
}

}  // namespace

extern "C" {
#include <jbig.h>
}

namespace {

// Output callback in the form jbigkit asks for. The encoder hands over its data in pieces, in file
// order, and passes back the pointer given to jbg_enc_init, here the vector to append to.
void Collect(unsigned char* start, size_t length, void* file) {
  auto* out = static_cast<std::vector<uint8_t>*>(file);
  out->insert(out->end(), start, start + length);
}

// A file whose header announces more rows than the image has, with a
// NEWLEN marker that gives the real height (jbigkit's encoder emulates one
// when the announced height differs).
std::vector<uint8_t> VariableHeightFile(const Bilevel& image, unsigned long announced) {
  std::vector<uint8_t> pbm = bileveltest::PbmBytes(image);
  // The raster is taken from the end of the PBM bytes, so the length of the text header does not
  // matter: 9 bytes x 45 rows = 405 for the 70 x 45 image. Its packing, top bit first and 1 for
  // black, is the one jbigkit expects of a plane.
  const size_t raster = ((image.width + 7) / 8) * static_cast<size_t>(image.height);
  std::vector<uint8_t> bits(pbm.end() - static_cast<long>(raster), pbm.end());
  unsigned char* planes[1] = {bits.data()};
  std::vector<uint8_t> out;
  jbg_enc_state s;
  jbg_enc_init(&s, static_cast<unsigned long>(image.width), static_cast<unsigned long>(image.height), 1,
               planes, Collect, &out);
  // A value of -1 leaves that option at its default. Stripes of 16 rows split 45 rows into 16, 16
  // and 13.
  jbg_enc_options(&s, -1, JBG_TPBON | JBG_VLENGTH, 16, -1, -1);
  // Has to come between jbg_enc_init, which sets this field to the real height, and jbg_enc_out,
  // which writes it into the header.
  s.yd1 = announced;
  jbg_enc_out(&s);
  jbg_enc_free(&s);
  return out;
}

TEST_F(JbigRead, VariableHeightDecodesTheRowsItHas) {
  const Bilevel image = bileveltest::TextPage(70, 45, 12);
  const std::vector<uint8_t> file = VariableHeightFile(image, 60);
  // The height is stored at byte 8, after four single bytes and the width. Without this check a
  // file announcing 45 rows would make the test meaningless.
  ASSERT_EQ(fbio::LoadBe32(&file[8]), 60u);
  const fbtest::Decoded d = DecodeOurs(file);
  ASSERT_EQ(d.status, 0) << std::hex << d.status;
  const Bilevel got = bileveltest::FromPage(*d.pages[0]);
  ASSERT_EQ(got.height, 60);
  // Pixels are stored row by row, so cutting the array to 70 x 45 = 3150 entries keeps exactly the
  // top 45 rows. The 15 rows beyond them must be white.
  Bilevel top = got;
  top.height = image.height;
  top.black.resize(image.black.size());
  EXPECT_TRUE(top == image);
  for (size_t i = image.black.size(); i < got.black.size(); ++i) ASSERT_EQ(got.black[i], 0) << i;
}

// A header that asks for more than the decoder holds is refused before the
// library allocates the image.
TEST_F(JbigRead, ImageTooLargeToDecode) {
  // These are the largest sizes the header check accepts. At one bit per pixel they come to about
  // 2^28 bytes x 2^31 rows = 2^59 bytes.
  std::vector<uint8_t> file = Header(0, 0, 1, 0x7FFFFFFF, 0x7FFFFFFF, 1);
  file.resize(200, 0);
  void* handle = nullptr;
  ASSERT_EQ(kJbigRegistration.create(0, &handle), 0);
  auto stream = fbtest::MemoryStream(file);
  uint32_t pages = 0;
  ASSERT_EQ(kJbigRegistration.open(handle, stream.get(), &pages), 0);
  fbtest::Page page;
  ASSERT_EQ(kJbigRegistration.page_info(handle, 0, stream.get(), &page.info), 0);
  EXPECT_EQ(page.info.header.biWidth, 0x7FFFFFFF);
  // A small frame stands in, since one of the announced size could not be created; the refusal has
  // to come before any row is written to it.
  ASSERT_EQ(page.CreateFrame(8, 8, 1), 0);
  EXPECT_EQ(kJbigRegistration.read_page(handle, 0, stream.get(), &page.info, nullptr, nullptr),
            status::kOutOfMemory);
  EXPECT_EQ(kJbigRegistration.free(handle), 0);
}

TEST_F(JbigRead, CreateWithoutMemory) {
  // Starts as a non-null value, so the last check proves that a failed create sets the handle to
  // null itself.
  void* handle = reinterpret_cast<void*>(1);
  corelib_test::FailAllocationAt(1);
  EXPECT_EQ(kJbigRegistration.create(0, &handle), status::kOutOfMemory);
  corelib_test::FailAllocationAt(0);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
