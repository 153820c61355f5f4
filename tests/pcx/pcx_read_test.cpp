// PCX reading: files other programs wrote against the peers' decodes, and
// hand-made files for the rules those do not reach.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/corelib30/test_hooks.h"
#include "tests/support/corpus.h"
#include "tests/pcx/pcx_fixture.h"

using fbtest::Rgba;
using pcxtest::DecodeOurs;
using pcxtest::PcxFile;

namespace {

bool Clean(int32_t status) { return status >= 0 && (static_cast<uint32_t>(status) >> 24) != 0x42; }

// Our decode of a file equals netpbm's and (except for 1-bit files, which
// it reads with black and white swapped) ImageMagick's.
void ExpectSameAsPeers(const std::string& path, bool imagemagick = true) {
  SCOPED_TRACE(path);
  const pcxtest::OurDecode ours = DecodeOurs(kPcxRegistration, fbtest::ReadFileBytes(path));
  ASSERT_TRUE(Clean(ours.decoded.status)) << std::hex << ours.decoded.status;
  ASSERT_EQ(ours.pages.size(), 1u);
  EXPECT_TRUE(fbtest::SameRgba(pcxtest::Pcxtoppm(path), ours.pages[0])) << "pcxtoppm";
  if (imagemagick) {
    EXPECT_TRUE(fbtest::SameRgba(fbtest::DecodeWithImageMagick(path), ours.pages[0]))
        << "ImageMagick";
  }
}

Rgba BlackAndWhite(Rgba image) {
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    const uint8_t v = image.pixels[i + 1] >= 128 ? 255 : 0;
    image.pixels[i] = image.pixels[i + 1] = image.pixels[i + 2] = v;
  }
  return image;
}

// Every layout that ImageMagick and netpbm write: 1-bit, 2-bit and 4-bit
// packed, 3 and 4 one-bit planes, 8-bit with the trailing palette, 24-bit.
TEST(PcxRead, PeerWrittenFilesMatchPeers) {
  const std::string dir = fbtest::TempDir();
  const int w = 67, h = 41;  // odd: lines end inside a byte
  pcxtest::WritePpm(dir + "/c2.ppm", BlackAndWhite(pcxtest::Picture(w, h, 2)));
  for (int colours : {4, 8, 16, 256}) {
    pcxtest::WritePpm(dir + "/c" + std::to_string(colours) + ".ppm",
                      pcxtest::Picture(w, h, colours));
  }
  struct Case {
    const char* name;
    const char* command;  // {d} is the folder
    uint32_t bpp;         // total bits, as page info reports
  } cases[] = {
      // ImageMagick writes black-and-white pictures in 24 bits; two
      // colours of a colour picture in 1.
      {"im1", "convert {d}/c16.ppm -colors 2 -type palette -depth 1 {d}/im1.pcx", 1},
      {"im16", "convert {d}/c16.ppm -type palette {d}/im16.pcx", 8},
      {"im256", "convert {d}/c256.ppm -type palette {d}/im256.pcx", 8},
      {"im24", "convert {d}/c256.ppm -type truecolor {d}/im24.pcx", 24},
      {"np1", "ppmtopcx {d}/c2.ppm > {d}/np1.pcx", 1},
      {"np2", "ppmtopcx -packed {d}/c4.ppm > {d}/np2.pcx", 2},
      {"np3", "ppmtopcx {d}/c8.ppm > {d}/np3.pcx", 3},
      {"np4", "ppmtopcx {d}/c16.ppm > {d}/np4.pcx", 4},
      {"np4packed", "ppmtopcx -packed {d}/c16.ppm > {d}/np4packed.pcx", 4},
      {"np8", "ppmtopcx -8bit {d}/c256.ppm > {d}/np8.pcx", 8},
      {"np24", "ppmtopcx -24bit {d}/c256.ppm > {d}/np24.pcx", 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command = c.command;
    for (size_t at; (at = command.find("{d}")) != std::string::npos;) command.replace(at, 3, dir);
    ASSERT_EQ(fbtest::RunCommand(command + " 2>/dev/null"), 0) << command;
    const std::string path = dir + "/" + c.name + ".pcx";
    ExpectSameAsPeers(path, c.bpp != 1);
    const pcxtest::OurDecode ours = DecodeOurs(kPcxRegistration, fbtest::ReadFileBytes(path));
    ASSERT_FALSE(ours.decoded.pages.empty());
    EXPECT_EQ(ours.decoded.pages[0]->Integer(param::kBPP), c.bpp);
  }
}

TEST(PcxRead, CorpusFilesMatchPeers) {
  FB_REQUIRE_CORPUS();
  ExpectSameAsPeers(fbtest::CorpusPath("pillow/pil184.pcx"), false);  // 1 bit
  ExpectSameAsPeers(fbtest::CorpusPath("pillow/odd_stride.pcx"));     // odd bytes per line
  ExpectSameAsPeers(fbtest::CorpusPath("pillow/p_4_planes.pcx"));
}

// ---- Hand-made files ------------------------------------------------------

PcxFile Gray8(uint16_t width, uint16_t height) {
  PcxFile f;
  f.xmax = static_cast<uint16_t>(width - 1);
  f.ymax = static_cast<uint16_t>(height - 1);
  f.bytes_per_line = width;
  f.encoding = 0;
  f.data.assign(size_t{width} * height, 7);
  f.tail = pcxtest::TrailingPalette();
  return f;
}

TEST(PcxRead, HeaderCheckAndLayouts) {
  struct Case {
    const char* what;
    uint8_t bits, planes;
    int32_t probe;
    int32_t info;  // page info status
    uint32_t colour_class, frame_bits, palette, image_type;
  } cases[] = {
      {"1 x 1", 1, 1, 1, 0, kClassBilevel, 1, 2, 1},
      {"2 x 1", 2, 1, 1, 0, kClassIndexed, 8, 4, 3},
      {"4 x 1", 4, 1, 1, 0, kClassIndexed, 8, 16, 5},
      {"8 x 1", 8, 1, 1, 0, kClassIndexed, 8, 256, 9},
      {"1 x 3", 1, 3, 1, 0, kClassIndexed, 8, 8, 4},
      {"1 x 4", 1, 4, 1, 0, kClassIndexed, 8, 16, 5},
      {"8 x 3", 8, 3, 1, 0, kClassTrueColour, 24, 0, 16},
      // Admitted by the check, but no pixel order is defined for it.
      {"2 x 4", 2, 4, 1, status::kDamaged, 0, 0, 0, 0},
      {"planes 2", 1, 2, 4, 0, 0, 0, 0, 0},
      {"4 x 3", 4, 3, 4, 0, 0, 0, 0, 0},
      {"3 bits", 3, 1, 4, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcxFile f;
    f.bits = c.bits;
    f.planes = c.planes;
    f.xmax = 3;
    f.ymax = 1;
    f.bytes_per_line = 4;
    f.data.assign(64, 0);
    auto stream = fbtest::MemoryStream(f.Bytes());
    EXPECT_EQ(kPcxRegistration.probe(stream.get()), c.probe);
    if (c.probe != 1) continue;
    void* handle = nullptr;
    ASSERT_EQ(kPcxRegistration.create(0, &handle), 0);
    uint32_t count = 0;
    EXPECT_EQ(kPcxRegistration.open(handle, stream.get(), &count), 1);
    EXPECT_EQ(count, 1u);
    fbtest::Page page;
    EXPECT_EQ(kPcxRegistration.page_info(handle, 0, stream.get(), &page.info), c.info);
    EXPECT_EQ(kPcxRegistration.page_info(handle, 1, stream.get(), &page.info), status::kOutOfRange);
    kPcxRegistration.free(handle);
    if (c.info != 0) continue;
    fbtest::Page p;
    void* h2 = nullptr;
    ASSERT_EQ(kPcxRegistration.create(0, &h2), 0);
    ASSERT_EQ(kPcxRegistration.open(h2, stream.get(), &count), 1);
    ASSERT_EQ(kPcxRegistration.page_info(h2, 0, stream.get(), &p.info), 0);
    EXPECT_EQ(p.info.colour_class, c.colour_class);
    EXPECT_EQ(p.info.header.biBitCount, c.frame_bits);
    EXPECT_EQ(p.info.header.biClrUsed, c.palette);
    EXPECT_EQ(p.info.header.biWidth, 4);
    EXPECT_EQ(p.info.header.biHeight, 2);
    EXPECT_EQ(p.Integer(param::kITYP), c.image_type);
    EXPECT_EQ(p.Integer(param::kBPP), uint32_t{c.bits} * c.planes);
    kPcxRegistration.free(h2);
  }

  // Other fields the check looks at.
  PcxFile valid = Gray8(2, 2);
  std::vector<uint8_t> bad_manufacturer = valid.Bytes(), bad_encoding = valid.Bytes(),
                       x_reversed = valid.Bytes(), header_only = valid.Bytes();
  bad_manufacturer[0] = 9;
  bad_encoding[2] = 2;
  x_reversed[4] = 5;  // xmin 5 > xmax 1
  header_only.resize(128);
  for (const auto& bytes : {bad_manufacturer, bad_encoding, x_reversed, header_only}) {
    auto stream = fbtest::MemoryStream(bytes);
    EXPECT_EQ(kPcxRegistration.probe(stream.get()), 4);
    EXPECT_EQ(DecodeOurs(kPcxRegistration, bytes).decoded.status, status::kNotThisFormat);
  }
  // A line of no bytes can hold no pixel.
  PcxFile no_line = valid;
  no_line.bytes_per_line = 0;
  EXPECT_EQ(DecodeOurs(kPcxRegistration, no_line.Bytes()).decoded.status, status::kDamaged);
}

TEST(PcxRead, ValuesAndPalettes) {
  PcxFile f;
  f.version = 3;
  f.encoding = 0;
  f.bits = 1;
  f.planes = 4;
  f.xmin = 10;
  f.ymin = 20;
  f.xmax = 17;
  f.ymax = 20;
  f.hdpi = 300;
  f.vdpi = 150;
  f.bytes_per_line = 1;
  for (int i = 0; i < 48; ++i) f.palette.push_back(static_cast<uint8_t>(i * 5));
  f.data = {0x80, 0x40, 0x20, 0x10};  // pixel 0 index 1, 1 index 2, 2 index 4, 3 index 8
  const pcxtest::OurDecode d = DecodeOurs(kPcxRegistration, f.Bytes());
  ASSERT_TRUE(Clean(d.decoded.status)) << std::hex << d.decoded.status;
  const fbtest::Page& p = *d.decoded.pages[0];
  EXPECT_EQ(p.Integer(param::kXorg), 10u);
  EXPECT_EQ(p.Integer(param::kYorg), 20u);
  EXPECT_EQ(p.Integer(param::kVER), 3u);
  EXPECT_EQ(p.Integer(param::kDPIX), 300u);
  EXPECT_EQ(p.Integer(param::kDPIY), 150u);
  EXPECT_EQ(p.Integer(param::kCOMP), 1u);  // stored without run-length coding
  EXPECT_EQ(p.Integer(param::kFMT), FourCC("PCX "));
  EXPECT_EQ(p.info.header.biWidth, 8);
  const uint8_t want[8] = {1, 2, 4, 8, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(p.Row(0), want, 8), 0);
  // Header palette entry i: red, green, blue = 15i, 15i + 5, 15i + 10.
  EXPECT_EQ(p.info.palette[2].red, 30);
  EXPECT_EQ(p.info.palette[2].green, 35);
  EXPECT_EQ(p.info.palette[2].blue, 40);

  // Bilevel pages are black and white whatever the header palette holds.
  PcxFile mono;
  mono.bits = 1;
  mono.xmax = 7;
  mono.bytes_per_line = 1;
  mono.palette.assign(48, 77);
  mono.data = {0xC1, 0xF0};  // 0xF0 stored as a run of one
  const pcxtest::OurDecode m = DecodeOurs(kPcxRegistration, mono.Bytes());
  ASSERT_EQ(m.pages.size(), 1u);
  EXPECT_EQ(m.decoded.pages[0]->Integer(param::kCOMP), 32773u);
  EXPECT_EQ(m.pages[0].At(0, 0)[0], 255);
  EXPECT_EQ(m.pages[0].At(7, 0)[0], 0);
}

// The run-length rules, each on the smallest file that shows it.
TEST(PcxRead, RunLengthLines) {
  struct Case {
    const char* what;
    uint8_t bits, planes;
    uint16_t width, height, bytes_per_line;
    std::vector<uint8_t> data;
    std::vector<uint8_t> row0, row1;  // frame bytes expected (row1 empty: one row)
    int32_t status;
  } cases[] = {
      {"2-bit byte 0xE4", 2, 1, 4, 1, 1, {0xC1, 0xE4}, {3, 2, 1, 0}, {}, 0},
      // A run carries over from row 0 into row 1.
      {"run across rows", 8, 1, 3, 2, 3, {0xC5, 9, 4}, {9, 9, 9}, {9, 9, 4}, 0},
      // ...and from the red plane into the green one.
      {"run across planes", 8, 3, 2, 1, 2, {0xC3, 1, 2, 3, 4}, {3, 1, 1, 4, 2, 1}, {}, 0},
      // A count of 0 takes its value byte and stores nothing.
      {"count 0", 8, 1, 2, 1, 2, {0xC0, 0x55, 6, 7}, {6, 7}, {}, 0},
      {"0x3F literal, 0xC1 0xC5 run", 8, 1, 2, 1, 2, {0x3F, 0xC1, 0xC5}, {0x3F, 0xC5}, {}, 0},
      // The data ends inside row 1: row 0 is kept, the rest of row 1 is 0.
      {"truncated", 8, 1, 3, 2, 3, {1, 2, 3, 4}, {1, 2, 3}, {4, 0, 0}, status::kWarnTruncated},
      {"count without value", 8, 1, 2, 1, 2, {5, 0xC2}, {5, 0}, {}, status::kWarnTruncated},
      // Fewer bytes per line than the row needs: the rest is black.
      {"short lines", 8, 1, 4, 1, 2, {1, 2}, {1, 2, 0, 0}, {}, 0},
      // More than the row needs: the extra bytes are skipped.
      {"long lines", 8, 1, 1, 2, 3, {1, 2, 3, 4, 5, 6}, {1}, {4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcxFile f;
    f.bits = c.bits;
    f.planes = c.planes;
    f.xmax = static_cast<uint16_t>(c.width - 1);
    f.ymax = static_cast<uint16_t>(c.height - 1);
    f.bytes_per_line = c.bytes_per_line;
    f.data = c.data;
    if (c.bits == 8 && c.planes == 1 && c.status == 0) f.tail = pcxtest::TrailingPalette();
    const pcxtest::OurDecode d = DecodeOurs(kPcxRegistration, f.Bytes());
    ASSERT_EQ(d.decoded.pages.size(), 1u);
    const fbtest::Page& p = *d.decoded.pages[0];
    EXPECT_EQ(d.decoded.status, c.status == 0 ? 1 : c.status) << std::hex << d.decoded.status;
    EXPECT_TRUE(p.LocksBalanced());
    EXPECT_EQ(std::vector<uint8_t>(p.Row(0), p.Row(0) + c.row0.size()), c.row0);
    if (!c.row1.empty()) {
      EXPECT_EQ(std::vector<uint8_t>(p.Row(1), p.Row(1) + c.row1.size()), c.row1);
    }
  }
}

// Codes at random, literals mixed with runs of every count (0 included),
// or as in a photograph mostly literals, escapes and runs of up to four,
// that cross lines, planes and rows, for one-plane and 24-bit pages of widths
// on both sides of the decoder's line margins, over more than one 16 KiB
// buffer: the page equals the one stored uncompressed with the same bytes,
// whole and cut short (rows before the cut kept), read in place or not.
TEST(PcxRead, RunLengthEqualsUncompressed) {
  std::mt19937 random(18);
  for (const bool photo : {false, true}) {
    for (const uint8_t planes : std::vector<uint8_t>{1, 3}) {
      for (const uint16_t width : std::vector<uint16_t>{1, 72, 73, 200, 1000, 2048}) {
        SCOPED_TRACE(testing::Message() << int{planes} << " planes, width " << width << (photo ? ", photo" : ""));
        const auto height = static_cast<uint16_t>(60000u / width / planes + 1u);
        const size_t total = size_t{width} * planes * height;
        std::vector<uint8_t> bytes, codes;
        while (bytes.size() < total) {
          const auto value = static_cast<uint8_t>(random());
          if (random() % 4 == 0 || value >= 0xC0) {
            const uint32_t longest = photo ? 5 : 64;
            const auto count = static_cast<uint32_t>(std::min<size_t>(random() % longest, total - bytes.size()));
            codes.push_back(static_cast<uint8_t>(0xC0 | count));
            codes.push_back(value);
            bytes.insert(bytes.end(), count, value);
          } else {
            codes.push_back(value);
            bytes.push_back(value);
          }
        }
        PcxFile raw;
        raw.encoding = 0;
        raw.planes = planes;
        raw.xmax = static_cast<uint16_t>(width - 1);
        raw.ymax = static_cast<uint16_t>(height - 1);
        raw.bytes_per_line = width;
        raw.data = bytes;
        if (planes == 1) raw.tail = pcxtest::TrailingPalette();
        PcxFile coded = raw;
        coded.encoding = 1;
        coded.data = codes;
        const pcxtest::OurDecode expected = DecodeOurs(kPcxRegistration, raw.Bytes());
        ASSERT_EQ(expected.pages.size(), 1u);
        for (const size_t cut : {codes.size(), codes.size() * 2 / 3, codes.size() / 5}) {
          SCOPED_TRACE(cut);
          PcxFile part = coded;
          part.data.resize(cut);
          if (cut != codes.size()) part.tail.clear();
          const pcxtest::OurDecode got = DecodeOurs(kPcxRegistration, part.Bytes());
          ASSERT_EQ(got.pages.size(), 1u);
          EXPECT_EQ(got.decoded.status, cut == codes.size() ? 1 : status::kWarnTruncated);
          // A file stream's bytes come through the reader's buffer, a memory
          // stream's in place: the same page.
          const fbtest::Decoded buffered = fbtest::DecodeBuffered(kPcxRegistration, part.Bytes());
          ASSERT_EQ(buffered.pages.size(), 1u);
          EXPECT_EQ(buffered.status, got.decoded.status);
          EXPECT_TRUE(fbtest::SameRgba(fbtest::PageToRgba(*buffered.pages[0]), got.pages[0]));
          // The rows that the codes before the cut fill whole are exact.
          size_t decoded = 0;
          for (size_t at = 0; at < cut; ++at)
            if (codes[at] < 0xC0) {
              ++decoded;
            } else if (++at < cut) {
              decoded += codes[at - 1] & 0x3Fu;
            }
          const size_t row_bytes = size_t{width} * planes;
          const auto rows = static_cast<int>(decoded / row_bytes);
          for (int y = 0; y < rows; ++y)
            ASSERT_EQ(std::memcmp(expected.decoded.pages[0]->Row(y), got.decoded.pages[0]->Row(y), row_bytes), 0)
                << "row " << y;
        }
      }
    }
  }
}

TEST(PcxRead, UncompressedTruncationKeepsTheRows) {
  PcxFile f = Gray8(4, 3);
  f.data.resize(6);  // row 0 and half of row 1
  f.data[4] = 9;
  f.tail.clear();
  const pcxtest::OurDecode d = DecodeOurs(kPcxRegistration, f.Bytes());
  EXPECT_EQ(d.decoded.status, status::kWarnTruncated);
  ASSERT_EQ(d.decoded.pages.size(), 1u);
  const fbtest::Page& p = *d.decoded.pages[0];
  EXPECT_EQ(p.Row(0)[3], 7);
  EXPECT_EQ((std::vector<uint8_t>(p.Row(1), p.Row(1) + 4)), (std::vector<uint8_t>{9, 7, 0, 0}));
}

// Where the 256-colour palette is found.
TEST(PcxRead, TrailingPalette) {
  const std::vector<uint8_t> palette = pcxtest::TrailingPalette();
  std::vector<uint8_t> padded(5 + palette.size(), 0xAA);
  std::copy(palette.begin(), palette.end(), padded.begin() + 5);
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;
    int32_t status;
    uint8_t red_of_200;  // palette entry 200's red
  } cases[] = {
      {"right after the data", palette, 1, 200},
      // Padding after the data: the palette's fixed place is 769 bytes
      // before the end.
      {"after padding", padded, 1, 200},
      // Entry 200 stored as 50: 50 << 2 | 50 >> 4.
      {"6-bit entries, marker 10", pcxtest::TrailingPalette(10), 1, 203},
      {"missing", std::vector<uint8_t>(800, 0), status::kWarnTruncated, 0},
      // A palette cut short keeps the entries that are there.
      {"cut short", std::vector<uint8_t>(palette.begin(), palette.begin() + 1 + 3 * 201),
       status::kWarnTruncated, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcxFile f = Gray8(2, 1);
    f.tail = c.tail;
    const pcxtest::OurDecode d = DecodeOurs(kPcxRegistration, f.Bytes());
    EXPECT_EQ(d.decoded.status, c.status) << std::hex << d.decoded.status;
    ASSERT_EQ(d.decoded.pages.size(), 1u);
    EXPECT_EQ(d.decoded.pages[0]->info.palette[200].red, c.red_of_200);
  }
}

// Fields that claim more than the file or the frame holds never move a
// write outside the line, the row or the frame.
TEST(PcxRead, HostileFieldsStayInside) {
  PcxFile wide;  // 65536 pixels, 1 byte per line, a run of 63 per byte
  wide.xmax = 65535;
  wide.bytes_per_line = 65535;
  wide.bits = 1;
  wide.planes = 4;
  wide.ymax = 2;
  wide.data.assign(4000, 0xFF);
  const pcxtest::OurDecode d = DecodeOurs(kPcxRegistration, wide.Bytes());
  EXPECT_EQ(d.decoded.status, status::kWarnTruncated);
  ASSERT_EQ(d.decoded.pages.size(), 1u);
  EXPECT_TRUE(d.decoded.pages[0]->LocksBalanced());

  // A frame smaller than the page: decoding clips to it.
  PcxFile f = Gray8(8, 8);
  auto stream = fbtest::MemoryStream(f.Bytes());
  void* handle = nullptr;
  ASSERT_EQ(kPcxRegistration.create(0, &handle), 0);
  uint32_t count = 0;
  ASSERT_EQ(kPcxRegistration.open(handle, stream.get(), &count), 1);
  fbtest::Page page;
  ASSERT_EQ(page.CreateFrame(3, 2, 8), 0);
  EXPECT_EQ(kPcxRegistration.read_page(handle, 0, stream.get(), &page.info, &page.requests, nullptr), 0);
  EXPECT_EQ(page.Row(1)[2], 7);
  // One of another bit count is refused.
  fbtest::Page wrong;
  ASSERT_EQ(wrong.CreateFrame(8, 8, 24), 0);
  EXPECT_EQ(kPcxRegistration.read_page(handle, 0, stream.get(), &wrong.info, &wrong.requests, nullptr),
            status::kInvalidContent);
  kPcxRegistration.free(handle);
}

TEST(PcxRead, ProgressAndCancel) {
  PcxFile f = Gray8(4, 5);
  corelib_test::CancellingCallback all;
  EXPECT_TRUE(Clean(DecodeOurs(kPcxRegistration, f.Bytes(), &all).decoded.status));
  EXPECT_EQ(all.total, 5);
  EXPECT_EQ(all.ticked, 5);
  EXPECT_EQ(all.finishes, 1);
  corelib_test::CancellingCallback cancel(2);
  EXPECT_EQ(DecodeOurs(kPcxRegistration, f.Bytes(), &cancel).decoded.status, status::kCancelled);
}

}  // namespace
