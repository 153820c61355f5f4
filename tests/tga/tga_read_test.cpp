// Reading: files of other writers against other decoders, and hand-made
// files for the cases that those do not reach.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <dirent.h>
#include <sstream>

#include "platform/corelib30/test_hooks.h"
#include "tests/tga/tga_fixture.h"

using fbtest::Rgba;
using tgatest::DecodeOurs;
using tgatest::Opaque;
using tgatest::TgaFile;

namespace {

std::string Pillow() { return fbtest::CorpusPath("pillow/"); }

std::vector<std::string> ListTga(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tga") == 0) names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Our decode of the file must equal Pillow's and netpbm's decodes of it.
// 5-bit channels (16-bit pixels or colour map entries) allow 1 for the
// readers' different 5-to-8-bit scaling. Pillow does not report 16-bit
// alpha and reads no 15-bit colour maps; netpbm's alpha plane is checked
// for 32-bit files, and netpbm ignores the right-to-left bit, so it is no
// reference for right-to-left files, and reads 16-bit gray as colour.
void ExpectSameAsPeers(const std::string& path, bool netpbm_applies = true) {
  SCOPED_TRACE(path);
  const std::vector<uint8_t> bytes = fbtest::ReadFileBytes(path);
  ASSERT_GE(bytes.size(), 18u);
  const tgatest::OurDecode ours = DecodeOurs(bytes);
  ASSERT_FALSE(status::Failed(ours.decoded.status)) << std::hex << ours.decoded.status;
  ASSERT_NE(ours.page(), nullptr);
  const uint32_t depth = ours.page()->Integer(param::kBPP);
  const uint32_t map_bits = bytes[1] != 0 ? bytes[7] : 0;
  const uint32_t colour_class = ours.page()->info.colour_class;
  const bool gray_alpha = colour_class == kClassGrayAlpha;
  const bool alpha = (colour_class == kClassTrueColourAlpha && depth == 32) || gray_alpha;
  const int tolerance = depth == 15 || depth == 16 || map_bits == 15 || map_bits == 16 ? 1 : 0;
  if (map_bits != 15) {
    const Rgba pillow = fbtest::DecodeWithPillow(path);
    EXPECT_TRUE(fbtest::SameRgba(Opaque(pillow), Opaque(ours.rgba), tolerance)) << "Pillow";
    if (alpha) {
      EXPECT_TRUE(fbtest::SameRgba(pillow, ours.rgba)) << "Pillow alpha";
    }
  }
  if (!netpbm_applies || gray_alpha) return;
  const Rgba netpbm = tgatest::Tgatoppm(path, alpha);
  EXPECT_TRUE(fbtest::SameRgba(alpha ? netpbm : Opaque(netpbm), alpha ? ours.rgba : Opaque(ours.rgba),
                               tolerance))
      << "tgatoppm";
}

// Every type x origin x raw/run-length file of the corpus, against its PNG
// reference and the two peer decoders.
TEST(TgaRead, CorpusMatchesReferencesAndPeers) {
  FB_REQUIRE_CORPUS();
  const std::string dir = Pillow() + "tga/common/";
  const std::vector<std::string> files = ListTga(dir);
  ASSERT_GE(files.size(), 20u);
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::string path = dir + name;
    const std::string reference = dir + name.substr(0, name.find("_", name.find('_') + 1)) + ".png";
    const tgatest::OurDecode ours = DecodeOurs(fbtest::ReadFileBytes(path));
    ASSERT_EQ(ours.decoded.status, 0);
    const Rgba want = fbtest::ReadPngFile(reference);
    const uint32_t colour_class = ours.page()->info.colour_class;
    EXPECT_EQ(colour_class == kClassGrayAlpha, name.find("_la_") != std::string::npos);
    if (colour_class == kClassTrueColourAlpha || colour_class == kClassGrayAlpha) {
      EXPECT_TRUE(fbtest::SameRgba(want, ours.rgba));
    } else {
      EXPECT_TRUE(fbtest::SameRgba(Opaque(want), ours.rgba));
    }
    ExpectSameAsPeers(path);
  }
}

// The other samples: other origins, an image ID, 16-bit colour maps and
// pixels, a packet crossing a row end.
TEST(TgaRead, SamplesMatchPeers) {
  FB_REQUIRE_CORPUS();
  for (const char* name : {"rgb32rle.tga", "tga_id_field.tga", "p_16.tga", "rgba16.tga",
                           "cross_scan_line.tga", "200x32_p_bl_raw_origin.tga"})
    ExpectSameAsPeers(Pillow() + name);
  for (const char* name : {"rgb32rle_bottom_right.tga", "rgb32rle_top_right.tga"})
    ExpectSameAsPeers(Pillow() + name, false);
}

// Files that Pillow, netpbm and ImageMagick wrote, in every mode they offer,
// read back as Pillow and netpbm decode them.
TEST(TgaRead, PeerWrittenFilesMatchPeers) {
  const std::string dir = fbtest::TempDir();
  std::string listing;
  ASSERT_EQ(fbtest::RunCommand("/usr/bin/python3 tests/tga/make_peer_files.py " +
                                   fbtest::ShellQuote(dir),
                               &listing),
            0);
  std::istringstream lines(listing);
  int count = 0;
  for (std::string name; std::getline(lines, name);) {
    if (name.empty()) continue;
    ExpectSameAsPeers(dir + "/" + name);
    ++count;
  }
  EXPECT_EQ(count, 28);
}

// ---- Hand-made files ------------------------------------------------------

std::vector<uint8_t> WithFooter(TgaFile f) {
  f.footer = true;
  return f.Bytes();
}

TEST(TgaRead, ProbeAnswers) {
  TgaFile valid;  // 1 x 1 true colour
  valid.pixels = {1, 2, 3};
  std::vector<uint8_t> short_file = valid.Bytes();
  short_file.resize(18);
  TgaFile depth12 = valid;
  depth12.depth = 12;
  TgaFile type5 = valid;
  type5.image_type = 5;
  TgaFile reserved_bits = valid;
  reserved_bits.descriptor = 0x60;
  TgaFile big_map = valid;  // the map would run past the end of the file
  big_map.map_type = 1;
  big_map.map_length = 100;
  big_map.map_bits = 24;
  std::vector<uint8_t> wrong_signature = WithFooter(valid);
  wrong_signature[wrong_signature.size() - 2] = 'X';
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t probe;
  } cases[] = {
      {"18 bytes", short_file, 4},
      {"no room for a footer", valid.Bytes(), 3},
      {"footer", WithFooter(valid), 1},
      {"damaged signature", wrong_signature, 3},
      {"depth 12", depth12.Bytes(), 4},
      {"image type 5", type5.Bytes(), 4},
      {"descriptor bits 6-7", reserved_bits.Bytes(), 4},
      {"colour map beyond the end", big_map.Bytes(), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = fbtest::MemoryStream(c.bytes);
    EXPECT_EQ(kTgaRegistration.probe(stream.get()), c.probe);
    tgatest::Direct d(c.bytes);
    EXPECT_EQ(d.Open(), c.probe == 4 ? status::kNotThisFormat : 0);
    EXPECT_EQ(d.page_count, c.probe == 4 ? 0u : 1u);
  }
}

// The alpha bits of the descriptor decide the page layout (with what 32-bit
// pixels hold, below); the origin bits the request that turns file order
// into top-first order.
TEST(TgaRead, LayoutAndOrientation) {
  struct Case {
    uint8_t depth, descriptor;
    uint32_t colour_class, bits, image_type;
    std::vector<FormatRequest> requests;
  } cases[] = {
      {32, 0x28, kClassTrueColourAlpha, 32, 21, {}},
      {32, 0x08, kClassTrueColourAlpha, 32, 21, {{kRequestFlip, 0, {0}}}},
      // No alpha bits, but alpha bytes that are not all 0: alpha all the same.
      {32, 0x20, kClassTrueColourAlpha, 32, 21, {}},
      {32, 0x10, kClassTrueColourAlpha, 32, 21, {{kRequestRotate180, 0, {0}}}},
      {24, 0x30, kClassTrueColour, 24, 16, {{kRequestMirror, 0, {0}}}},
      {16, 0x21, kClassTrueColourAlpha, 32, 24, {}},
      {16, 0x20, kClassTrueColour, 24, 19, {}},
      {15, 0x21, kClassTrueColour, 24, 19, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.depth} << " bits, descriptor " << int{c.descriptor});
    TgaFile f;
    f.width = 2;
    f.depth = c.depth;
    f.descriptor = c.descriptor;
    f.pixels.assign(2 * ((c.depth + 7) / 8), 0x11);
    const tgatest::OurDecode ours = DecodeOurs(f.Bytes());
    ASSERT_EQ(ours.decoded.status, 0);
    const fbtest::Page& p = *ours.page();
    EXPECT_EQ(p.info.colour_class, c.colour_class);
    EXPECT_EQ(p.info.header.biBitCount, c.bits);
    EXPECT_EQ(p.Integer(param::kITYP), c.image_type);
    EXPECT_EQ(p.Integer(param::kBPP), c.depth);
    const std::vector<FormatRequest> got = p.Requests();
    ASSERT_EQ(got.size(), c.requests.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].op, c.requests[i].op);
      EXPECT_EQ(got[i].param.integer, 0u);
    }
  }
}

TEST(TgaRead, SixteenBitPixels) {
  // 0x8000 and 0x7FFF, then 0x7C1F (red and blue full, green 0) and 0x0421
  // (1 in every channel: 8 after bit replication).
  TgaFile f;
  f.width = 4;
  f.depth = 16;
  f.pixels = {0x00, 0x80, 0xFF, 0x7F, 0x1F, 0x7C, 0x21, 0x04};
  for (int descriptor : {0x21, 0x20}) {
    f.descriptor = static_cast<uint8_t>(descriptor);
    tgatest::Direct d(f.Bytes());
    ASSERT_EQ(d.Open(), 0);
    ASSERT_EQ(d.PageInfo(), 0);
    ASSERT_EQ(d.ReadPage(), 0);
    const uint8_t* row = d.page.Row(0);
    if (descriptor == 0x21) {
      const uint8_t want[] = {0, 0, 0, 255, 255, 255, 255, 0, 255, 0, 255, 0, 8, 8, 8, 0};
      EXPECT_EQ(std::vector<uint8_t>(row, row + 16), std::vector<uint8_t>(want, want + 16));
    } else {
      const uint8_t want[] = {0, 0, 0, 255, 255, 255, 255, 0, 255, 8, 8, 8};
      EXPECT_EQ(std::vector<uint8_t>(row, row + 12), std::vector<uint8_t>(want, want + 12));
    }
  }
}

// Packets that run over row ends carry on into the next row, and nothing is
// written past the row whatever the packet counts say.
TEST(TgaRead, PacketsCrossRows) {
  TgaFile f;
  f.image_type = 11;  // run-length gray
  f.depth = 8;
  f.width = 138;
  f.height = 3;
  // Row 0: a literal of 128 (0..127), then a run of 128 x 0xAA: its first 10
  // pixels end row 0, its last 118 start row 1.
  f.pixels.push_back(0x7F);
  for (int i = 0; i < 128; ++i) f.pixels.push_back(static_cast<uint8_t>(i));
  f.pixels.insert(f.pixels.end(), {0xFF, 0xAA});
  // Rest of row 1 (20) and all of row 2 (138): a literal of 30 then a run of 128.
  f.pixels.push_back(29);
  for (int i = 0; i < 30; ++i) f.pixels.push_back(static_cast<uint8_t>(200 + i));
  f.pixels.insert(f.pixels.end(), {0xFF, 0x55});
  const tgatest::OurDecode ours = DecodeOurs(f.Bytes());
  ASSERT_EQ(ours.decoded.status, 0);
  const fbtest::Page& p = *ours.page();
  for (int x = 0; x < 138; ++x) {
    EXPECT_EQ(p.Row(0)[x], x < 128 ? x : 0xAA) << "row 0, " << x;
    EXPECT_EQ(p.Row(1)[x], x < 118 ? 0xAA : 200 + (x - 118)) << "row 1, " << x;
    EXPECT_EQ(p.Row(2)[x], x < 10 ? 220 + x : 0x55) << "row 2, " << x;
  }
  EXPECT_EQ(p.Integer(param::kCOMP), 32773u);
  EXPECT_EQ(p.Integer(param::kITYP), 10u);
  EXPECT_EQ(p.Integer(param::kBPP), 8u);
  EXPECT_EQ(p.Integer(param::kVER), 1u);
  // Gray pages carry the gray levels as their palette.
  EXPECT_EQ(p.info.header.biClrUsed, 256u);
  EXPECT_EQ(p.info.palette[77].red, 77);
  EXPECT_EQ(p.info.palette[77].alpha, 255);
}

// Run-length packets of every length, split at random places with no regard
// for rows (runs and literals crossing rows, a packet ending the data), for
// every stored depth and widths on both sides of a full packet: the page
// must equal the one decoded from the same pixels stored raw. The data runs
// to several window fills, so packets also straddle refills.
TEST(TgaRead, RunLengthEqualsRawPixels) {
  struct Depth {
    uint8_t base_type, depth, descriptor;
  };
  const Depth depths[] = {{3, 8, 0x20}, {3, 16, 0x28}, {2, 15, 0x20}, {2, 16, 0x21}, {2, 24, 0x20},
                          {2, 32, 0x20}, {2, 32, 0x28}};
  std::mt19937 random(18);
  for (const Depth& d : depths) {
    for (const uint16_t width : std::vector<uint16_t>{1, 5, 16, 127, 128, 129, 300, 1000}) {
      SCOPED_TRACE(testing::Message() << int{d.depth} << " bits, descriptor " << int{d.descriptor}
                                      << ", width " << width);
      const uint32_t bytes = (d.depth + 7u) / 8u;
      const auto height = static_cast<uint16_t>(20000u / width / bytes + 2u);
      const size_t count = size_t{width} * height;
      // Pixels in stretches of equal values, so that both packet kinds occur.
      std::vector<uint8_t> pixels;
      while (pixels.size() < count * bytes) {
        uint8_t pixel[4];
        for (uint8_t& b : pixel) b = static_cast<uint8_t>(random());
        const auto repeat = static_cast<uint32_t>(random() % 3 == 0 ? 1 + random() % 300 : 1);
        for (uint32_t i = 0; i < repeat && pixels.size() < count * bytes; ++i)
          pixels.insert(pixels.end(), pixel, pixel + bytes);
      }
      std::vector<uint8_t> packets;
      for (size_t at = 0; at < count;) {
        uint32_t n = 1;
        const uint8_t* first = &pixels[at * bytes];
        while (n < 128 && at + n < count && std::memcmp(first, first + n * bytes, bytes) == 0) ++n;
        if (n > 1) {
          packets.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
          packets.insert(packets.end(), first, first + bytes);
        } else {
          n = static_cast<uint32_t>(std::min<size_t>(1 + random() % 128, count - at));
          packets.push_back(static_cast<uint8_t>(n - 1));
          packets.insert(packets.end(), first, first + size_t{n} * bytes);
        }
        at += n;
      }
      TgaFile raw;
      raw.image_type = d.base_type;
      raw.depth = d.depth;
      raw.descriptor = d.descriptor;
      raw.width = width;
      raw.height = height;
      raw.pixels = pixels;
      TgaFile coded = raw;
      coded.image_type = static_cast<uint8_t>(d.base_type | 8);
      coded.pixels = packets;
      const tgatest::OurDecode expected = DecodeOurs(raw.Bytes()), got = DecodeOurs(coded.Bytes());
      ASSERT_EQ(expected.decoded.status, 0);
      ASSERT_EQ(got.decoded.status, 0);
      const size_t row_bytes = size_t{width} * got.page()->info.header.biBitCount / 8;
      for (int y = 0; y < height; ++y)
        ASSERT_EQ(std::memcmp(expected.page()->Row(y), got.page()->Row(y), row_bytes), 0) << "row " << y;
    }
  }
}

TEST(TgaRead, ExtensionArea) {
  TgaFile f;
  f.depth = 32;
  f.descriptor = 0x28;
  f.pixels = {1, 2, 3, 4};
  f.x_origin = 7;
  f.y_origin = 9;
  tgatest::ExtensionArea area;
  area.author = "An Author";
  area.comments = std::string("first line\0second line", 22);
  area.job = std::string(40, 'J');
  area.software = "Writer 1.0";
  area.key_colour = 0x00332211;
  area.attributes = 3;
  f.extension = area.Bytes();
  {
    const tgatest::OurDecode ours = DecodeOurs(WithFooter(f));
    ASSERT_EQ(ours.decoded.status, 0);
    const fbtest::Page& p = *ours.page();
    EXPECT_EQ(p.Text(param::TX(1)), u"An Author");
    EXPECT_EQ(p.Text(param::TX(9)), u"first line");
    EXPECT_EQ(p.Text(param::TX(0)), std::u16string(40, u'J'));
    EXPECT_EQ(p.Text(param::TX(5)), u"Writer 1.0");
    EXPECT_EQ(p.info.key_colour, 0x00332211u);
    EXPECT_EQ(p.Integer(param::kVER), 2u);
    EXPECT_EQ(p.Integer(param::kXorg), 7u);
    EXPECT_EQ(p.Integer(param::kYorg), 9u);
    EXPECT_EQ(p.Integer(param::kFMT), FourCC("TGA "));
    EXPECT_EQ(p.Integer(param::kITYP), 21u);
  }
  // A field filled to its last byte stops there, not in the next field.
  area.job = std::string(41, 'J');
  area.software = "S";
  f.extension = area.Bytes();
  f.extension[379 + 40] = 'J';
  EXPECT_EQ(DecodeOurs(WithFooter(f)).page()->Text(param::TX(0)), std::u16string(41, u'J'));
  // A damaged area is ignored with a warning.
  area.size_field = 494;
  f.extension = area.Bytes();
  const tgatest::OurDecode damaged = DecodeOurs(WithFooter(f));
  EXPECT_EQ(damaged.decoded.status, status::kWarnTruncated);
  ASSERT_NE(damaged.page(), nullptr);
  EXPECT_EQ(ValueList_GetText(&damaged.page()->values, param::TX(1)), nullptr);
  EXPECT_EQ(damaged.page()->Integer(param::kITYP), 21u);
  EXPECT_EQ(damaged.rgba.pixels, (std::vector<uint8_t>{3, 2, 1, 4}));
}

// Stored colour map entry j is palette index first + j.
TEST(TgaRead, ColourMaps) {
  TgaFile f;
  f.map_type = 1;
  f.image_type = 1;
  f.depth = 8;
  f.width = 3;
  f.map_first = 254;
  f.map_length = 3;  // the third entry would be index 256: no slot
  f.map_bits = 24;
  f.map = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  f.pixels = {254, 255, 0};
  {
    tgatest::Direct d(f.Bytes());
    ASSERT_EQ(d.Open(), 0);
    ASSERT_EQ(d.PageInfo(), 0);
    const PaletteEntry* pal = d.page.info.palette;
    EXPECT_EQ((std::vector<int>{pal[254].blue, pal[254].green, pal[254].red, pal[254].alpha}),
              (std::vector<int>{10, 20, 30, 255}));
    EXPECT_EQ(pal[255].red, 60);
    EXPECT_EQ((std::vector<int>{pal[0].blue, pal[0].red, pal[0].alpha}),
              (std::vector<int>{0, 0, 255}));
    ASSERT_EQ(d.ReadPage(), 0);  // the data offset counts all three entries
    EXPECT_EQ((std::vector<int>{d.page.Row(0)[0], d.page.Row(0)[1], d.page.Row(0)[2]}),
              (std::vector<int>{254, 255, 0}));
  }
  // 16-bit entries: alpha from bit 15; 32-bit entries copy all four bytes.
  f.map_first = 0;
  f.map_length = 2;
  f.map_bits = 16;
  f.map = {0x1F, 0x00, 0x00, 0xFC};
  {
    tgatest::Direct d(f.Bytes());
    ASSERT_EQ(d.Open(), 0);
    ASSERT_EQ(d.PageInfo(), 0);
    EXPECT_EQ((std::vector<int>{d.page.info.palette[0].blue, d.page.info.palette[0].alpha}),
              (std::vector<int>{255, 0}));
    EXPECT_EQ((std::vector<int>{d.page.info.palette[1].red, d.page.info.palette[1].alpha}),
              (std::vector<int>{255, 255}));
  }
  // Entries of a size without a layout stay black, and so does a mapped
  // image without a map (whose header still describes one: its "entries"
  // would be the pixels); all are reported. A 64-bit entry at index 255
  // stays in its slot: the fields after the palette keep their values.
  f.map_bits = 8;
  f.map = {1, 2};
  TgaFile no_map = f;
  no_map.map_type = 0;
  no_map.map_bits = 24;
  no_map.map.clear();
  no_map.pixels = {200, 201, 202};
  TgaFile wide = f;
  wide.map_first = 255;
  wide.map_length = 1;
  wide.map_bits = 64;
  wide.map.assign(8, 0xEE);
  for (const TgaFile& g : {f, no_map, wide}) {
    SCOPED_TRACE(testing::Message() << "map type " << int{g.map_type} << ", " << int{g.map_bits} << " bits");
    tgatest::Direct d(g.Bytes());
    ASSERT_EQ(d.Open(), 0);
    const uint32_t key = d.page.info.key_colour, transparent = d.page.info.transparent;
    EXPECT_EQ(d.PageInfo(), status::kWarnBlockUnreadable);
    for (int i : {0, 1, 255}) {
      const PaletteEntry& e = d.page.info.palette[i];
      EXPECT_EQ((std::vector<int>{e.blue, e.green, e.red, e.alpha}), (std::vector<int>{0, 0, 0, 255})) << i;
    }
    EXPECT_EQ(d.page.info.key_colour, key);
    EXPECT_EQ(d.page.info.transparent, transparent);
    EXPECT_EQ(d.ReadPage(), 0);
  }
}

// The alpha bytes of 32-bit pixels, 16-bit gray pixels and 32-bit colour
// map entries are kept, whatever the descriptor's alpha bits say (netpbm
// and others give them none), unless the extension area says the alpha
// field holds no alpha (attributes 0, 1 or 2), or the descriptor gives no
// alpha bits and every alpha byte is 0 (then the file has no alpha; peers
// show it fully transparent). Where the peers show the alpha as we do,
// Pillow and ImageMagick (Pillow reads no 32-bit colour maps) must decode
// the same pixels.
TEST(TgaRead, AlphaThatPeersKeep) {
  constexpr int kNone = -1;  // no extension area
  struct Case {
    const char* name;
    TgaFile file;
    int attributes;
    uint32_t colour_class, itype;
    std::vector<uint8_t> alpha;  // of our RGBA pixels
    bool peers_agree;
  };
  const auto truecolour = [](uint8_t descriptor, uint8_t a0, uint8_t a1) {
    TgaFile f;
    f.width = 2;
    f.depth = 32;
    f.descriptor = descriptor;
    f.pixels = {10, 20, 30, a0, 40, 50, 60, a1};
    return f;
  };
  const auto gray = [](uint8_t descriptor, uint8_t a0, uint8_t a1) {
    TgaFile f;
    f.image_type = 3;
    f.width = 2;
    f.depth = 16;
    f.descriptor = descriptor;
    f.pixels = {90, a0, 200, a1};
    return f;
  };
  const auto mapped = [](uint8_t descriptor, std::vector<uint8_t> alphas) {
    TgaFile f;
    f.map_type = 1;
    f.image_type = 1;
    f.depth = 8;
    f.width = 3;
    f.descriptor = descriptor;
    f.map_length = 3;
    f.map_bits = 32;
    f.map = {255, 0, 0, alphas[0], 0, 255, 0, alphas[1], 0, 0, 255, alphas[2]};
    f.pixels = {2, 0, 1};
    return f;
  };
  // Run-length: a run of alpha 0 fills row 0, a literal packet row 1 with
  // alpha 9 in its last pixel.
  TgaFile late = truecolour(0x20, 0, 0);
  late.image_type = 10;
  late.height = 2;
  late.pixels = {0x81, 1, 2, 3, 0, 0x01, 4, 5, 6, 0, 7, 8, 9, 9};
  const Case cases[] = {
      {"no alpha bits, alpha bytes", truecolour(0x20, 0, 128), kNone, kClassTrueColourAlpha, 21, {0, 128}, true},
      {"no alpha bits, alpha only in the last packet", late, kNone, kClassTrueColourAlpha, 21, {0, 0, 0, 9}, true},
      {"no alpha bits, every alpha byte 0", truecolour(0x20, 0, 0), kNone, kClassTrueColour, 16, {255, 255}, false},
      {"8 alpha bits, every alpha byte 0", truecolour(0x28, 0, 0), kNone, kClassTrueColourAlpha, 21, {0, 0}, true},
      {"attributes 0", truecolour(0x28, 7, 128), 0, kClassTrueColour, 16, {255, 255}, false},
      {"attributes 1", truecolour(0x28, 7, 128), 1, kClassTrueColour, 16, {255, 255}, false},
      {"attributes 2", truecolour(0x28, 7, 128), 2, kClassTrueColour, 16, {255, 255}, false},
      {"attributes 3", truecolour(0x20, 7, 128), 3, kClassTrueColourAlpha, 21, {7, 128}, true},
      {"attributes 4", truecolour(0x28, 7, 128), 4, kClassTrueColourAlpha, 21, {7, 128}, true},
      {"gray with 8 alpha bits", gray(0x28, 0, 128), kNone, kClassGrayAlpha, 13, {0, 128}, true},
      {"gray, no alpha bits, alpha bytes", gray(0x20, 5, 0), kNone, kClassGrayAlpha, 13, {5, 0}, true},
      {"gray, no alpha bits, every alpha byte 0", gray(0x20, 0, 0), kNone, kClassGrayAlpha, 13, {255, 255}, false},
      {"map with alpha", mapped(0x20, {0, 128, 255}), kNone, kClassTrueColourAlpha, 9, {255, 0, 128}, true},
      {"map with alpha, 8 alpha bits", mapped(0x28, {0, 0, 0}), kNone, kClassTrueColourAlpha, 9, {0, 0, 0}, true},
      {"map whose alpha bytes are all 0", mapped(0x20, {0, 0, 0}), kNone, kClassIndexed, 9, {255, 255, 255}, false},
      {"map whose alpha bytes are all 255", mapped(0x20, {255, 255, 255}), kNone, kClassIndexed, 9,
       {255, 255, 255}, true},
      {"map with alpha, attributes 0", mapped(0x20, {0, 128, 255}), 0, kClassIndexed, 9, {255, 255, 255}, false},
  };
  const std::string dir = fbtest::TempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TgaFile f = c.file;
    if (c.attributes != kNone) {
      tgatest::ExtensionArea area;
      area.attributes = static_cast<uint8_t>(c.attributes);
      f.extension = area.Bytes();
      f.footer = true;
    }
    const std::vector<uint8_t> bytes = f.Bytes();
    const tgatest::OurDecode ours = DecodeOurs(bytes);
    ASSERT_EQ(ours.decoded.status, 0);
    EXPECT_EQ(ours.page()->info.colour_class, c.colour_class);
    EXPECT_EQ(ours.page()->Integer(param::kITYP), c.itype);
    std::vector<uint8_t> alpha;
    for (size_t i = 3; i < ours.rgba.pixels.size(); i += 4) alpha.push_back(ours.rgba.pixels[i]);
    EXPECT_EQ(alpha, c.alpha);
    const std::string path = dir + "/alpha.tga";
    fbtest::WriteFileBytes(path, bytes);
    const Rgba magick = fbtest::DecodeWithImageMagick(path);
    // ImageMagick reads 16-bit gray pixels as another layout.
    if (f.image_type != 3) {
      EXPECT_TRUE(fbtest::SameRgba(c.peers_agree ? magick : Opaque(magick), c.peers_agree ? ours.rgba : Opaque(ours.rgba)))
          << "ImageMagick";
    }
    if (f.image_type != 1) {
      const Rgba pillow = fbtest::DecodeWithPillow(path);
      EXPECT_TRUE(fbtest::SameRgba(c.peers_agree ? pillow : Opaque(pillow), c.peers_agree ? ours.rgba : Opaque(ours.rgba)))
          << "Pillow";
    }
  }
}

TEST(TgaRead, UnsupportedLayouts) {
  struct Case {
    uint8_t type, depth;
  } cases[] = {{3, 24}, {2, 8}, {1, 16}, {1, 0}};
  for (const Case& c : cases) {
    TgaFile f;
    f.image_type = c.type;
    f.depth = c.depth;
    f.map_type = c.type == 1;
    f.pixels.assign(4, 0);
    tgatest::Direct d(f.Bytes());
    d.Open();  // depth 0 does not probe, page info must refuse it all the same
    EXPECT_EQ(d.PageInfo(), status::kInvalidContent) << int{c.type} << "/" << int{c.depth};
  }
}

// A header of width or height 0 describes an empty page. The host's frame
// buffers hold at least one pixel, so it has none to pass: read page
// decodes nothing and succeeds all the same.
TEST(TgaRead, EmptyPage) {
  for (const auto& size : {std::pair<uint16_t, uint16_t>{0, 5}, {4, 0}}) {
    SCOPED_TRACE(testing::Message() << size.first << " x " << size.second);
    TgaFile f;
    f.width = size.first;
    f.height = size.second;
    f.pixels = {1, 2, 3};
    tgatest::Direct d(f.Bytes());
    ASSERT_EQ(d.Open(), 0);
    ASSERT_EQ(d.PageInfo(), 0);
    EXPECT_EQ(d.page.info.header.biWidth, size.first);
    EXPECT_EQ(d.page.info.header.biHeight, size.second);
    ASSERT_EQ(d.page.info.frame, nullptr);
    corelib_test::CancellingCallback cb(0);
    EXPECT_EQ(kTgaRegistration.read_page(d.handle, 0, d.stream.get(), &d.page.info,
                                         &d.page.requests, &cb),
              0);
    EXPECT_EQ(cb.ticks, 0);
  }
}

// Read page decodes only into the page that page info described.
TEST(TgaRead, ReadPageChecksThePage) {
  TgaFile f;
  f.width = 4;
  f.height = 2;
  f.pixels.assign(24, 9);
  {
    tgatest::Direct d(f.Bytes());
    ASSERT_EQ(d.Open(), 0);
    d.page.CreateFrame(4, 2, 24);
    EXPECT_EQ(d.ReadPage(), status::kInvalidContent) << "no page info";
  }
  // A frame of another size or bit count; a frame narrower than the record
  // that still says the page's width (the rows would be written past the
  // frame's lines).
  struct Case {
    int32_t width, height, bits;
    bool record_keeps_width;
  } frames[] = {{2, 2, 24, false}, {4, 2, 8, false}, {4, 2, 32, false}, {2, 2, 24, true}};
  for (const Case& c : frames) {
    tgatest::Direct d(f.Bytes());
    ASSERT_EQ(d.Open(), 0);
    ASSERT_EQ(d.PageInfo(), 0);
    d.page.CreateFrame(c.width, c.height, c.bits);
    if (c.record_keeps_width) d.page.info.header.biWidth = 4;
    EXPECT_EQ(kTgaRegistration.read_page(d.handle, 0, d.stream.get(), &d.page.info,
                                         &d.page.requests, nullptr),
              status::kInvalidContent)
        << c.width << "x" << c.bits << (c.record_keeps_width ? ", record width 4" : "");
  }
}

}  // namespace
