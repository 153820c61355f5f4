// Writing: our files read back by other decoders, the packet rules, and
// the parameters that steer the writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "host/codec.h"
#include "tests/tga/tga_fixture.h"

using fbtest::Rgba;

namespace {

// The frame and the file differ in depth only for types 19 and 24: a 24-bit frame is stored as
// 15-bit pixels and a 32-bit frame as 16-bit pixels. For the other types bits equals depth, so a
// test needs both numbers: bits to create the frame, depth to choose the comparison.
struct TypeCase {
  uint32_t image_type;
  uint32_t bits;   // frame bits
  uint32_t depth;  // stored bits per pixel
};
const TypeCase kTypes[] = {{9, 8, 8}, {10, 8, 8}, {16, 24, 24}, {19, 24, 15}, {21, 32, 32}, {24, 32, 16}};

// A page in the layout prepare write asks for, with long runs, runs longer
// than a packet, short runs and literals. Indexed pages use a palette of 40
// colours; alpha takes 0, 127, 128 and 255.
void FillPage(fbtest::Page& page, uint32_t image_type, uint32_t bits, int width, int height) {
  // The ASSERT macro needs a function that returns void, and a failure leaves FillPage alone: the
  // calling test goes on with whatever page it has.
  ASSERT_EQ(page.CreateFrame(width, height, static_cast<int32_t>(bits)), 0);
  static const uint8_t kAlphas[4] = {0, 127, 128, 255};
  for (int i = 0; i < 256; ++i) {
    const auto g = static_cast<uint8_t>(i);
    // Entries from 40 up are gray even for type 9. An index beyond the used colours would
    // therefore come out gray and fail the comparison. Colour 1 is {6, 250, 37}, the bytes the
    // header test looks for in the file.
    page.info.palette[i] = image_type == 10 || i >= 40
                               ? PaletteEntry{g, g, g, 255}
                               : PaletteEntry{static_cast<uint8_t>(i * 6),
                                              static_cast<uint8_t>(255 - i * 5),
                                              static_cast<uint8_t>((i * 37) & 255), 255};
  }
  // All three row patterns below keep v under 40, so an indexed page stays within the 40 entries
  // counted here.
  page.info.header.biClrUsed = image_type == 9 ? 40 : image_type == 10 ? 256 : 0;
  const uint32_t bytes = bits / 8;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = page.Row(y);
    for (int x = 0; x < width; ++x) {
      int v;
      // Row 1 must be caught before the odd rows, or it would get runs of 2. At 1100 pixels its
      // single value needs nine packets in an 8-bit page: eight of 128 and one of 76. Row 3 has
      // runs of 4 and row 5 runs of 6; neighbouring runs differ because the value steps by 1
      // modulo 7. In even rows neighbours differ by 13 modulo 40, so no two adjacent pixels are
      // equal.
      if (y == 1) v = 3;                    // one value across the row
      else if (y % 2) v = (x / (y + 1)) % 7;  // runs of y + 1
      else v = (x * 13 + y) % 40;            // literals
      uint8_t* p = row + static_cast<size_t>(x) * bytes;
      if (bits == 8) {
        // An indexed pixel stores v itself as the index; a gray one spreads it to 0..234, which
        // still fits a byte.
        p[0] = static_cast<uint8_t>(image_type == 9 ? v : v * 6);
      } else {
        // These are the formulas of the type 9 palette, so v = 1 gives 6, 250, 37 here too.
        p[0] = static_cast<uint8_t>(v * 6);
        p[1] = static_cast<uint8_t>(255 - v * 5);
        p[2] = static_cast<uint8_t>((v * 37) & 255);
        // The alpha changes after three pixels, which cuts the long colour runs of a 32-bit page:
        // row 1 becomes runs of three equal pixels.
        if (bits == 32) p[3] = kAlphas[(x / 3 + y) % 4];
      }
    }
  }
}

// What a reader of the stored file must see: 16-bit types keep 5 bits per
// channel (expanded by bit replication here; peers may scale and differ by 1)
// and one alpha bit.
Rgba Expected(const fbtest::Page& page, uint32_t image_type) {
  // Starting from the page's own pixels keeps the expected values independent of the writer; the
  // loop then applies just the precision the file format loses.
  Rgba want = fbtest::PageToRgba(page);
  for (size_t i = 0; i < want.pixels.size(); i += 4) {
    uint8_t* p = &want.pixels[i];
    if (image_type == 19 || image_type == 24) {
      // The low three bits are dropped and refilled with the top three. 250 (0xFA) becomes 0xF8 |
      // 7 = 255, 37 (0x25) becomes 0x20 | 1 = 33, and 6 becomes 0.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] & 0xF8) | (p[c] >> 5));
    }
    // The threshold splits the four alphas of FillPage in the middle: 0 and 127 become 0, 128 and
    // 255 become 255.
    if (image_type == 24) p[3] = p[3] > 127 ? 255 : 0;
  }
  return want;
}

// The two parameters are left in the page's value list, where the writer looks them up. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value. The result carries
// the status of prepare write and that of the write separately, and callers can check both.
fbtest::WriteResult EncodePage(fbtest::Page& page, uint32_t image_type, uint32_t compression,
                               DCallback* callback = nullptr) {
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, image_type));
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCOMP, compression));
  return fbtest::Encode(kTgaRegistration, {&page}, callback);
}

// Every image type, raw and run-length, read back by netpbm, Pillow,
// ImageMagick and our reader. 1100 pixels of 4 bytes overflow the 4105-byte
// raw buffer several times per row.
TEST(TgaWrite, EveryTypeReadBackByPeers) {
  const std::string dir = fbtest::TempDir();
  for (const TypeCase& t : kTypes) {
    // 1 stores the pixels raw, 32773 as run-length packets.
    for (uint32_t compression : {1u, 32773u}) {
      SCOPED_TRACE(testing::Message() << "ITYP " << t.image_type << ", COMP " << compression);
      fbtest::Page page;
      FillPage(page, t.image_type, t.bits, 1100, 6);
      const fbtest::WriteResult w = EncodePage(page, t.image_type, compression);
      ASSERT_EQ(w.prepare_status, 0);
      ASSERT_EQ(w.status, 0);
      const Rgba want = Expected(page, t.image_type);
      // Type and compression are both in the name, so no combination overwrites the file of
      // another.
      const std::string path = dir + "/ours_" + std::to_string(t.image_type) + "_" +
                               std::to_string(compression) + ".tga";
      fbtest::WriteFileBytes(path, w.bytes);

      const tgatest::OurDecode ours = tgatest::DecodeOurs(w.bytes);
      ASSERT_EQ(ours.decoded.status, 0);
      EXPECT_EQ(ours.page()->Integer(param::kITYP), t.image_type);
      EXPECT_EQ(ours.page()->Integer(param::kBPP), t.depth);
      EXPECT_EQ(ours.page()->Integer(param::kCOMP), compression);
      // No tolerance here: our reader expands 5 bits by the same bit replication as Expected, so
      // even the 15- and 16-bit types must match exactly.
      EXPECT_TRUE(fbtest::SameRgba(want, ours.rgba)) << "our reader";

      const int tolerance = t.depth == 15 || t.depth == 16 ? 1 : 0;
      // Alpha is compared with netpbm and Pillow for 32-bit files only; otherwise both sides are
      // made opaque first. The single alpha bit of type 24 is checked by our reader above and by
      // ImageMagick below, which get the unmodified expectation.
      const bool alpha8 = t.depth == 32;
      const Rgba netpbm = tgatest::Tgatoppm(path, alpha8);
      EXPECT_TRUE(fbtest::SameRgba(alpha8 ? want : tgatest::Opaque(want),
                                   alpha8 ? netpbm : tgatest::Opaque(netpbm), tolerance))
          << "tgatoppm";
      // Pillow reads no 15-bit files.
      if (t.depth != 15) {
        const Rgba pillow = fbtest::DecodeWithPillow(path);
        EXPECT_TRUE(fbtest::SameRgba(alpha8 ? want : tgatest::Opaque(want),
                                     alpha8 ? pillow : tgatest::Opaque(pillow), tolerance))
            << "Pillow";
      }
      EXPECT_TRUE(fbtest::SameRgba(want, fbtest::DecodeWithImageMagick(path), tolerance))
          << "ImageMagick";
    }
  }
}

// Pixel data of a file written from one row of 8-, 24- or 32-bit pixels.
std::vector<uint8_t> PixelData(uint32_t image_type, uint32_t compression,
                               const std::vector<uint8_t>& row, int width) {
  fbtest::Page page;
  // Types 21 and 24 fall through to 32 bits, as would type 9, which has no branch here: callers
  // must pass one of the types 10, 16, 19, 21 or 24.
  const uint32_t bits = image_type == 10 ? 8 : image_type == 16 || image_type == 19 ? 24 : 32;
  EXPECT_EQ(page.CreateFrame(width, 1, static_cast<int32_t>(bits)), 0);
  // The row must hold exactly width pixels of the type's frame size, since its whole length is
  // copied into the page's single row.
  std::memcpy(page.Row(0), row.data(), row.size());
  const fbtest::WriteResult w = EncodePage(page, image_type, compression);
  EXPECT_EQ(w.status, 0);
  // A file is a header of 18 bytes, the pixels, an extension area of 495 and a footer of 26.
  // Anything shorter, such as the output of a failed write, would put the iterators below out of
  // order; the empty result then fails the caller's comparison.
  if (w.bytes.size() < 18 + 495 + 26) return {};
  // The pixels start right after the header because none of these types stores a colour map.
  return std::vector<uint8_t>(w.bytes.begin() + 18, w.bytes.end() - 495 - 26);
}

// The high bit of a packet header marks a run, the low seven bits hold the count less one. 130
// equal pixels thus give 0xFF for 128 and 0x81 for the other 2. Two equal pixels are enough for a
// run. A single pixel left at the end of the row becomes a run of one (0x80), not a literal of
// one, while a lone pixel before a run is a literal (0x00).
TEST(TgaWrite, PacketSequences) {
  std::vector<uint8_t> equal130;
  for (int i = 0; i < 130; ++i) equal130.insert(equal130.end(), {1, 2, 3});
  struct Case {
    const char* what;
    uint32_t image_type, compression;
    std::vector<uint8_t> row;
    std::vector<uint8_t> data;
  } cases[] = {
      {"130 equal", 16, 32773, equal130, {0xFF, 1, 2, 3, 0x81, 1, 2, 3}},
      {"P Q R R R", 10, 32773, {7, 8, 9, 9, 9}, {0x01, 7, 8, 0x82, 9}},
      {"P P Q", 10, 32773, {7, 7, 8}, {0x81, 7, 0x80, 8}},
      {"P Q R", 10, 32773, {7, 8, 9}, {0x02, 7, 8, 9}},
      {"one pixel", 10, 32773, {42}, {0x80, 42}},
      {"R R P Q S", 10, 32773, {5, 5, 7, 8, 9}, {0x81, 5, 0x02, 7, 8, 9}},
      {"P Q Q, 24-bit", 16, 32773, {1, 2, 3, 4, 5, 6, 4, 5, 6}, {0x00, 1, 2, 3, 0x81, 4, 5, 6}},
      {"P Q R, 32-bit", 21, 32773, {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 5}, {0x02, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 5}},
      {"raw", 10, 1, {7, 8, 9, 9, 9}, {7, 8, 9, 9, 9}},
      // 16 bits: bit 15 from alpha > 127; 15 bits: always set.
      {"alpha 127 / 128", 24, 1, {0, 0, 0, 127, 0, 0, 0, 128}, {0x00, 0x00, 0x00, 0x80}},
      {"15-bit", 19, 1, {0xFF, 0, 0, 0, 0, 0xFF}, {0x1F, 0x80, 0x00, 0xFC}},
  };
  for (const Case& c : cases) {
    // The width follows from the bytes of the frame, not of the file: 1 per pixel for gray, 4 for
    // types 21 and 24, 3 for types 16 and 19. The 8 bytes of the alpha case are therefore 2
    // pixels, although they are stored in 4 bytes.
    const int width = static_cast<int>(c.row.size() / (c.image_type == 10 ? 1 : c.image_type >= 21 ? 4 : 3));
    EXPECT_EQ(PixelData(c.image_type, c.compression, c.row, width), c.data) << c.what;
  }
  // 129 different pixels: a full literal, then a run of one.
  std::vector<uint8_t> ramp, want = {0x7F};
  for (int i = 0; i < 129; ++i) ramp.push_back(static_cast<uint8_t>(i));
  // The literal stops at 128 pixels, the most that seven bits of count can express, which leaves
  // the value 128 on its own.
  want.insert(want.end(), ramp.begin(), ramp.begin() + 128);
  want.insert(want.end(), {0x80, 128});
  EXPECT_EQ(PixelData(10, 32773, ramp, 129), want) << "129 different";
  // 300 different 24-bit pixels and the last once more: two full literals,
  // one of 43, and a run of two.
  std::vector<uint8_t> colours;
  for (int i = 0; i < 301; ++i) {
    // Pixel 300 repeats pixel 299. The second byte keeps the colours different beyond 255: pixel 0
    // is {0, 0, 9} and pixel 256 is {0, 1, 9}.
    const int c = std::min(i, 299);
    colours.insert(colours.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), 9});
  }
  want.clear();
  // Header byte, then first and end pixel of the stored bytes. 0x2A announces 43 pixels, 256 to
  // 298; pixel 299 is left out because it opens the run. The run covers two pixels but stores one,
  // so its range has length 1. Together: 128 + 128 + 43 + 2 = 301.
  const std::tuple<uint8_t, int, int> packets[] = {{0x7F, 0, 128}, {0x7F, 128, 256}, {0x2A, 256, 299}, {0x81, 299, 300}};
  for (const auto& [header, from, to] : packets) {
    want.push_back(header);
    want.insert(want.end(), colours.begin() + 3 * from, colours.begin() + 3 * to);
  }
  EXPECT_EQ(PixelData(16, 32773, colours, 301), want) << "300 different and one";
}

TEST(TgaWrite, HeaderExtensionAreaAndFooter) {
  fbtest::Page page;
  FillPage(page, 21, 32, 3, 2);
  page.info.key_colour = 0x11223344;
  EXPECT_TRUE(ValueList_SetText(&page.values, param::TX(0), "Job", -1));
  // The author text and the comment below are deliberately longer than their fields, to show the
  // cut when they are read back.
  EXPECT_TRUE(ValueList_SetText(&page.values, param::TX(1), std::string(60, 'A').c_str(), -1));
  EXPECT_TRUE(ValueList_SetText(&page.values, param::TX(5), "Soft", -1));
  EXPECT_TRUE(ValueList_SetText(&page.values, param::TX(9), std::string(400, 'c').c_str(), -1));
  const fbtest::WriteResult w = EncodePage(page, 21, 1);
  ASSERT_EQ(w.status, 0);
  const std::vector<uint8_t>& b = w.bytes;
  // 18 + 24 + 495 + 26 = 563 bytes. This is an ASSERT because the offsets below index into the
  // file.
  ASSERT_EQ(b.size(), 18u + 3 * 2 * 4 + 495 + 26);
  // Width 3, height 2 and depth 32 stand in bytes 12 to 16, low byte first. Descriptor 0x28
  // combines 8 alpha bits with the top-first origin bit 0x20, so the rows are stored in the order
  // of the page.
  EXPECT_EQ((std::vector<uint8_t>(b.begin(), b.begin() + 18)),
            (std::vector<uint8_t>{0, 0, 2, 0, 0, 0, 0, 24, 0, 0, 0, 0, 3, 0, 2, 0, 32, 0x28}));
  const size_t area = 18 + 24;
  // The area begins with its own size, low byte first: 0xEF, 0x01 is 239 + 256 = 495.
  EXPECT_EQ(b[area] | (b[area + 1] << 8), 495);
  // The last byte of the area is the attributes value. 3 tells readers to use the alpha; with 0, 1
  // or 2 our reader would drop it.
  EXPECT_EQ(b[area + 494], 3);
  const size_t footer = b.size() - 26;
  // The footer opens with the offset of the extension area, here 42: the header plus 24 bytes of
  // pixels.
  EXPECT_EQ(b[footer] | (b[footer + 1] << 8), static_cast<int>(area));
  // The signature has 17 characters and the comparison takes 18 bytes, so the terminating zero
  // must be in the file too.
  EXPECT_EQ(std::memcmp(&b[footer + 8], "TRUEVISION-XFILE.", 18), 0);
  // Our reader takes the texts back, each cut to its field.
  const tgatest::OurDecode ours = tgatest::DecodeOurs(b);
  ASSERT_EQ(ours.decoded.status, 0);
  const fbtest::Page& p = *ours.page();
  EXPECT_EQ(p.Text(param::TX(0)), u"Job");
  EXPECT_EQ(p.Text(param::TX(1)), std::u16string(40, u'A'));
  EXPECT_EQ(p.Text(param::TX(5)), u"Soft");
  EXPECT_EQ(p.Text(param::TX(9)), std::u16string(323, u'c'));
  EXPECT_EQ(p.info.key_colour, 0x11223344u);
  EXPECT_EQ(p.Integer(param::kVER), 2u);

  // An indexed page stores its palette (24-bit entries) after the header.
  fbtest::Page indexed;
  FillPage(indexed, 9, 8, 5, 1);
  const fbtest::WriteResult wi = EncodePage(indexed, 9, 32773);
  ASSERT_EQ(wi.status, 0);
  EXPECT_EQ(wi.bytes[1], 1);                               // colour map present
  // FillPage set 40 colours; prepare write, which runs inside EncodePage, replaced that count.
  EXPECT_EQ(wi.bytes[5] | (wi.bytes[6] << 8), 256);        // prepare write asked for 256
  EXPECT_EQ(wi.bytes[7], 24);
  // Bytes 21 to 23 are palette entry 1, which FillPage made 1 * 6, 255 - 5 and 37. Entry 0 would
  // be a weaker check, as two of its bytes are 0.
  EXPECT_EQ((std::vector<uint8_t>(wi.bytes.begin() + 18 + 3, wi.bytes.begin() + 24)),
            (std::vector<uint8_t>{6, 250, 37}));
}

// The header holds 16-bit dimensions: a larger page is stored as its top
// left 65535 x 65535 pixels, exactly the rows the header announces are
// encoded, and the writer warns of the crop.
TEST(TgaWrite, DimensionsAbove65535) {
  struct Case {
    int width, height;
  } cases[] = {{70000, 2}, {1, 70000}};
  // One case crops the width, the other the height, while the small second dimension keeps the
  // files short.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    fbtest::Page page;
    ASSERT_EQ(page.CreateFrame(c.width, c.height, 8), 0);
    const fbtest::WriteResult w = EncodePage(page, 10, 1);
    ASSERT_EQ(w.status, status::kWarnCropped);
    // Merely cutting 70000 to 16 bits would store 4464, so this tells a crop from a wrapped value.
    const uint32_t width = w.bytes[12] | (w.bytes[13] << 8), height = w.bytes[14] | (w.bytes[15] << 8);
    EXPECT_EQ(width, std::min(c.width, 65535));
    EXPECT_EQ(height, std::min(c.height, 65535));
    // For 70000 x 2 that is 18 + 65535 * 2 + 495 + 26 = 131609 bytes. The product is taken in 64
    // bits, so it could not wrap even at the largest size.
    EXPECT_EQ(w.bytes.size(), 18u + uint64_t{width} * height + 495u + 26u);
  }
}

// A record claiming more than 256 palette entries (a host that skipped
// prepare write) still writes a colour map of 256, the most a mapped page
// can index.
TEST(TgaWrite, PaletteCountAbove256) {
  fbtest::Page page;
  FillPage(page, 9, 8, 6, 2);
  // Set after FillPage, which writes its own count, and not followed by prepare write, which would
  // put 256 here.
  page.info.header.biClrUsed = 1000;
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 9));
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCOMP, 1));
  FormatPageInfo* pages[] = {&page.info};
  struct Rows {
    const fbtest::Page* page;
    int next;
  } rows{&page, 0};
  // The provider is a plain function pointer, so the lambda cannot capture; the page and the next
  // row travel through the context. This relies on the writer asking for rows once and from the
  // top down.
  RowProviderFn providers[] = {[](uint8_t* row, void* context) -> int32_t {
    auto* r = static_cast<Rows*>(context);
    // 6 bytes are one row: 6 pixels of 8 bits.
    std::memcpy(row, r->page->Row(r->next++), 6);
    return 0;
  }};
  void* contexts[] = {&rows};
  auto stream = fbtest::MemoryStream({});
  void* handle = nullptr;
  ASSERT_EQ(kTgaRegistration.create(0, &handle), 0);
  EXPECT_EQ(kTgaRegistration.write_pages(handle, stream.get(), pages, providers, contexts, 1, nullptr), 0);
  kTgaRegistration.free(handle);
  const std::vector<uint8_t> bytes = fbtest::StreamBytes(*stream);
  // 18 + 768 + 12 + 495 + 26 = 1319 bytes, where 768 is the map of 256 three-byte entries and 12
  // the raw pixels.
  ASSERT_EQ(bytes.size(), 18u + 256 * 3 + 12 + 495 + 26);
  EXPECT_EQ(bytes[5] | (bytes[6] << 8), 256);
  const tgatest::OurDecode ours = tgatest::DecodeOurs(bytes);
  ASSERT_EQ(ours.decoded.status, 0);
  EXPECT_TRUE(fbtest::SameRgba(fbtest::PageToRgba(page), ours.rgba));
}

TEST(TgaWrite, OnlyTheFirstOfTwoPages) {
  fbtest::Page first, second;
  // The pages differ in size, depth and type, so data of the second one in the file would show in
  // the comparison at the end.
  FillPage(first, 16, 24, 4, 3);
  FillPage(second, 10, 8, 9, 9);
  for (fbtest::Page* p : {&first, &second}) {
    EXPECT_TRUE(ValueList_SetInteger(&p->values, param::kITYP, p == &first ? 16 : 10));
    EXPECT_TRUE(ValueList_SetInteger(&p->values, param::kCOMP, 1));
  }
  const fbtest::WriteResult w = fbtest::Encode(kTgaRegistration, {&first, &second});
  ASSERT_EQ(w.status, 0);
  ASSERT_EQ(w.page_statuses.size(), 2u);
  EXPECT_EQ(w.page_statuses[0], 0);
  // The call as a whole succeeds; the page's own status is the place where a host learns that the
  // second page is not in the file.
  EXPECT_EQ(w.page_statuses[1], status::kPageNotWritten);
  const tgatest::OurDecode ours = tgatest::DecodeOurs(w.bytes);
  EXPECT_TRUE(fbtest::SameRgba(fbtest::PageToRgba(first), ours.rgba));
}

// Writing over a longer file leaves nothing of it behind the footer.
TEST(TgaWrite, StreamEndsAtTheFooter) {
  fbtest::Page page;
  FillPage(page, 16, 24, 10, 10);
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 16));
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCOMP, 32773));
  FormatPageInfo* pages[] = {&page.info};
  FormatRequestList* requests[] = {&page.requests};
  int32_t statuses[1] = {-1};
  // The writer is driven directly through the registration because the test needs a stream that
  // already has content. Prepare write therefore has to be called by hand, before the rows are
  // provided.
  ASSERT_EQ(kTgaRegistration.prepare_write(1, nullptr, pages, requests, statuses), 0);
  auto stream = fbtest::MemoryStream(std::vector<uint8_t>(100000, 0xEE));
  void* handle = nullptr;
  ASSERT_EQ(kTgaRegistration.create(0, &handle), 0);
  struct Rows {
    fbtest::Page* page;
    int next = 0;
    static int32_t Provide(uint8_t* row, void* self) {
      auto* r = static_cast<Rows*>(self);
      // 30 bytes are 10 pixels of 24 bits.
      std::memcpy(row, r->page->Row(r->next++), 30);
      return 0;
    }
  } rows{&page};
  RowProviderFn providers[] = {&Rows::Provide};
  void* contexts[] = {&rows};
  ASSERT_EQ(kTgaRegistration.write_pages(handle, stream.get(), pages, providers, contexts, 1, nullptr), 0);
  kTgaRegistration.free(handle);
  const std::vector<uint8_t> bytes = fbtest::StreamBytes(*stream);
  ASSERT_LT(bytes.size(), 100000u);
  // The signature has to be the last 18 bytes. If any of the old content were left, these would be
  // 0xEE.
  EXPECT_EQ(std::memcmp(&bytes[bytes.size() - 18], "TRUEVISION-XFILE.", 18), 0);
  EXPECT_TRUE(fbtest::SameRgba(fbtest::PageToRgba(page), tgatest::DecodeOurs(bytes).rgba));
}

// A memory stream that reports its positions 4 GiB further on.
struct FarStream : DSizedMemoryBlock {
  static constexpr int64_t kShift = int64_t{1} << 32;
  int64_t GetCurPos() override { return DSizedMemoryBlock::GetCurPos() + kShift; }
  // A size computed from GetCurPos carries the shift, so it is taken off again. Otherwise the
  // block would be asked to grow by 4 GiB.
  int32_t SetNewSize(int64_t size) override { return DSizedMemoryBlock::SetNewSize(size - kShift); }
};

// The footer's extension offset is 32 bits wide. A stream that has grown
// past 4 GiB by the end of the pixels gets offset 0, "no extension area",
// rather than the position cut to 32 bits, which would point into the
// pixel data.
TEST(TgaWrite, ExtensionAreaBeyond4GiB) {
  fbtest::Page page;
  FillPage(page, 16, 24, 10, 1);
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 16));
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCOMP, 1));
  EXPECT_TRUE(ValueList_SetText(&page.values, param::TX(1), "Author", -1));
  FormatPageInfo* pages[] = {&page.info};
  // The page has one row, so the provider needs no row counter and the page itself serves as
  // context.
  RowProviderFn providers[] = {[](uint8_t* row, void* p) -> int32_t {
    std::memcpy(row, static_cast<fbtest::Page*>(p)->Row(0), 30);
    return 0;
  }};
  void* contexts[] = {&page};
  FarStream far;
  ASSERT_EQ(far.Create(0, 0xFFFFFFFE), 0);
  void* handle = nullptr;
  ASSERT_EQ(kTgaRegistration.create(0, &handle), 0);
  EXPECT_EQ(kTgaRegistration.write_pages(handle, &far, pages, providers, contexts, 1, nullptr), 0);
  kTgaRegistration.free(handle);
  const std::vector<uint8_t> bytes(far.Data(), far.Data() + far.GetDataSize());
  // The extension area is still written, as its 495 bytes in the sum show; just the offset to it
  // is withheld.
  ASSERT_EQ(bytes.size(), 18u + 30 + 495 + 26);
  const size_t footer = bytes.size() - 26;
  // The pixels end at 18 + 30 = 48, reported as 4 GiB + 48. Cut to 32 bits that would read 48
  // here, so all four bytes are checked for 0.
  EXPECT_EQ(bytes[footer] | bytes[footer + 1] << 8 | bytes[footer + 2] << 16 | bytes[footer + 3] << 24, 0);
  // The file still reads: a version 2 file without extension area texts.
  const tgatest::OurDecode ours = tgatest::DecodeOurs(bytes);
  ASSERT_EQ(ours.decoded.status, 0);
  EXPECT_EQ(ours.page()->Integer(param::kVER), 2u);
  EXPECT_EQ(ValueList_GetText(&ours.page()->values, param::TX(1)), nullptr);
  EXPECT_TRUE(fbtest::SameRgba(fbtest::PageToRgba(page), ours.rgba));
}

TEST(TgaWrite, PrepareWrite) {
  // The result is what the call returns, page_status what it stores for page 0. The two can
  // differ: type 12 returns kTypeNotWritable but leaves kMissingParameter on the page.
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> values;
    int32_t result, page_status;
    uint32_t colour_class, bits, palette;
    std::vector<std::pair<uint32_t, uint64_t>> requests;
  } cases[] = {
      {"indexed, dither", {{param::kITYP, 9}, {param::kCOMP, 1}, {param::kDITH, 1}}, 0, 0,
       kClassIndexed, 8, 256, {{kRequestReduce, 1}, {kRequestPalette, 1}}},
      {"indexed", {{param::kITYP, 9}, {param::kCOMP, 32773}}, 0, 0, kClassIndexed, 8, 256,
       {{kRequestReduce, 0}, {kRequestPalette, 1}}},
      {"gray", {{param::kITYP, 10}, {param::kCOMP, 1}}, 0, 0, kClassGray, 8, 256, {}},
      {"hicolor", {{param::kITYP, 19}, {param::kCOMP, 1}}, 0, 0, kClassTrueColour, 24, 0, {}},
      {"hicolor alpha", {{param::kITYP, 24}, {param::kCOMP, 1}}, 0, 0, kClassTrueColourAlpha, 32, 0, {}},
      // A refusal is also page 0's status.
      {"no COMP", {{param::kITYP, 16}}, status::kMissingParameter, status::kMissingParameter, 0, 0, 0, {}},
      {"no ITYP", {{param::kCOMP, 1}}, status::kMissingParameter, status::kMissingParameter, 0, 0, 0, {}},
      {"COMP 5", {{param::kITYP, 16}, {param::kCOMP, 5}}, status::kMissingParameter,
       status::kMissingParameter, 0, 0, 0, {}},
      {"ITYP 12", {{param::kITYP, 12}, {param::kCOMP, 1}}, status::kTypeNotWritable,
       status::kMissingParameter, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fbtest::Page page;
    for (const auto& v : c.values) EXPECT_TRUE(ValueList_SetInteger(&page.values, v.first, v.second));
    FormatPageInfo* pages[] = {&page.info};
    FormatRequestList* requests[] = {&page.requests};
    // -1 is not an expected status, so a call that left the entry untouched would be noticed, also
    // on success.
    int32_t statuses[1] = {-1};
    EXPECT_EQ(kTgaRegistration.prepare_write(1, nullptr, pages, requests, statuses), c.result);
    EXPECT_EQ(statuses[0], c.page_status);
    if (c.result != 0) continue;
    EXPECT_EQ(page.info.colour_class, c.colour_class);
    EXPECT_EQ(page.info.header.biBitCount, c.bits);
    EXPECT_EQ(page.info.header.biClrUsed, c.palette);
    const std::vector<FormatRequest> got = page.Requests();
    ASSERT_EQ(got.size(), c.requests.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // The order counts as well: colours are reduced before the palette is requested. The value
      // of the reduce request is the dither setting, 0 when the page has no DITH.
      EXPECT_EQ(got[i].op, c.requests[i].first);
      EXPECT_EQ(got[i].param.integer, c.requests[i].second);
    }
  }
  // With no pages the arrays may be null, so the count has to be rejected before any of them is
  // read.
  EXPECT_EQ(kTgaRegistration.prepare_write(0, nullptr, nullptr, nullptr, nullptr), status::kOutOfRange);
}

TEST(TgaWrite, WritePagesRefusesUnusablePages) {
  fbtest::Page empty_palette;
  FillPage(empty_palette, 9, 8, 4, 4);
  // FillPage left 40 here. A mapped page with no colours has nothing to store as its map.
  empty_palette.info.header.biClrUsed = 0;
  EXPECT_TRUE(ValueList_SetInteger(&empty_palette.values, param::kITYP, 9));
  EXPECT_TRUE(ValueList_SetInteger(&empty_palette.values, param::kCOMP, 1));
  fbtest::Page negative;
  EXPECT_TRUE(ValueList_SetInteger(&negative.values, param::kITYP, 16));
  EXPECT_TRUE(ValueList_SetInteger(&negative.values, param::kCOMP, 1));
  negative.info.header.biWidth = -4;
  negative.info.header.biHeight = 4;
  fbtest::Page no_type;
  EXPECT_TRUE(ValueList_SetInteger(&no_type.values, param::kCOMP, 1));
  struct Case {
    fbtest::Page* page;
    int32_t status;
  } cases[] = {{&empty_palette, status::kUnusableValue},
               {&negative, status::kOutOfRange},
               {&no_type, status::kMissingParameter}};
  // The provider ignores its context, so the calls can pass a null context array.
  RowProviderFn providers[] = {[](uint8_t*, void*) -> int32_t { return 0; }};
  for (const Case& c : cases) {
    auto stream = fbtest::MemoryStream({});
    void* handle = nullptr;
    ASSERT_EQ(kTgaRegistration.create(0, &handle), 0);
    FormatPageInfo* pages[] = {&c.page->info};
    EXPECT_EQ(kTgaRegistration.write_pages(handle, stream.get(), pages, providers, nullptr, 1, nullptr),
              c.status);
    // A refused page must leave the stream empty, without even a header.
    EXPECT_EQ(stream->GetDataSize(), 0);
    kTgaRegistration.free(handle);
  }
}

// A host that skipped prepare write fills rows as its record says (here 32
// bits for a gray page): the row buffer holds them (the sanitizer builds
// would see an overrun) and the first byte of each pixel is written.
TEST(TgaWrite, RecordWiderThanTheLayout) {
  fbtest::Page page;
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 10));
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCOMP, 1));
  // No frame is created: the record alone describes the page and the provider makes up the rows.
  page.info.header.biWidth = 5;
  page.info.header.biHeight = 1;
  page.info.header.biBitCount = 32;
  FormatPageInfo* pages[] = {&page.info};
  RowProviderFn providers[] = {[](uint8_t* row, void*) -> int32_t {
    // 5 pixels of 32 bits are 20 bytes, four times what the 8-bit layout of type 10 needs for a
    // row.
    std::memset(row, 7, 20);
    return 0;
  }};
  auto stream = fbtest::MemoryStream({});
  void* handle = nullptr;
  ASSERT_EQ(kTgaRegistration.create(0, &handle), 0);
  EXPECT_EQ(kTgaRegistration.write_pages(handle, stream.get(), pages, providers, nullptr, 1, nullptr), 0);
  kTgaRegistration.free(handle);
  const std::vector<uint8_t> bytes = fbtest::StreamBytes(*stream);
  ASSERT_EQ(bytes.size(), 18u + 5 + 495 + 26);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 18, bytes.begin() + 23), std::vector<uint8_t>(5, 7));
}

TEST(TgaWrite, ParameterTables) {
  // The last argument of the calls selects the table: 0 gives the parameters a page can be written
  // with, 1 a longer list that adds values the reader reports, such as BPP and VER. Order is part
  // of the check, and ITYP must come first because table[0] is examined below.
  FormatParameterList list{};
  ASSERT_EQ(kTgaRegistration.parameters(&list, 0, 0), 0);
  ASSERT_EQ(list.count, 6u);
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < list.count; ++i) ids.push_back(list.table[i].id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{param::kITYP, param::kCOMP, param::TX(0), param::TX(1),
                                        param::TX(5), param::TX(9)}));
  const FormatParameter& type = list.table[0];
  // The values are an untyped pointer. The casts that follow hold only for this parameter type, so
  // a mismatch has to end the test here.
  ASSERT_EQ(type.type, kParamEnumSub);
  const auto* entries = static_cast<const FormatEnumSubEntry*>(type.values);
  EXPECT_EQ(static_cast<const FormatEnumSubEntry*>(type.default_value)->value, 21u);
  ASSERT_EQ(entries[0].value, 9u);
  ASSERT_EQ(entries[0].sub_count, 1u);
  EXPECT_EQ(entries[0].subs[0].id, param::kDITH);
  // The table offers dithering as the default for indexed pages, whereas prepare write does not
  // dither when DITH is missing from the page. A host has to pass the default on for it to take
  // effect.
  EXPECT_EQ(static_cast<const FormatEnumEntry*>(entries[0].subs[0].default_value)->value, 1u);
  // Every type the table offers can be prepared.
  for (uint32_t i = 0; i < type.value_count; ++i) {
    fbtest::Page page;
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, entries[i].value));
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCOMP, 1));
    FormatPageInfo* pages[] = {&page.info};
    FormatRequestList* requests[] = {&page.requests};
    int32_t statuses[1] = {-1};
    EXPECT_EQ(kTgaRegistration.prepare_write(1, nullptr, pages, requests, statuses), 0)
        << entries[i].value;
  }

  ASSERT_EQ(kTgaRegistration.parameters(&list, 0, 1), 0);
  ids.clear();
  for (uint32_t i = 0; i < list.count; ++i) ids.push_back(list.table[i].id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{param::kITYP, param::kCOMP, param::kBPP, param::kVER,
                                        param::kXorg, param::kYorg, param::TX(0), param::TX(1),
                                        param::TX(4), param::TX(5), param::TX(9)}));
}

}  // namespace
