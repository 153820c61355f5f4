// Hand-made icons for what the peers' files do not reach: palette sizes,
// sizes that disagree, odd heights, cut and damaged files, the entry-point
// contract, progress and cancelling.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "module/status_codes.h"
#include "platform/corelib30/test_hooks.h"
#include "tests/ico/ico_fixture.h"

using fbtest::Rgba;
using icotest::DecodeIcon;
using icotest::Dib;
using icotest::Entry;
using icotest::Icon;
using icotest::kIco;

namespace {

int Index(int x, int y) { return (x + 2 * y) % 16; }
bool Masked(int x, int y) { return (x + y) % 5 == 0; }

// A 4-bit image with the 16-colour test palette.
Dib FourBitImage(int width, int height, int modulus = 16) {
  Dib d = icotest::FourBit(width, height, [&](int x, int y) { return Index(x, y) % modulus; }, Masked);
  d.palette = icotest::TestPalette(16);
  return d;
}

// What FourBitImage shows: palette colours, alpha 0 where masked.
Rgba Expected(int width, int height, int modulus = 16) {
  Rgba r;
  r.width = width;
  r.height = height;
  r.pixels.resize(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int i = Index(x, y) % modulus;
      uint8_t* p = r.At(x, y);
      p[0] = icotest::PaletteByte(i, 2);
      p[1] = icotest::PaletteByte(i, 1);
      p[2] = icotest::PaletteByte(i, 0);
      p[3] = Masked(x, y) ? 0 : 255;
    }
  return r;
}

std::vector<uint8_t> OneImage(const Dib& d, uint8_t width = 32, uint8_t height = 32, uint8_t colours = 0) {
  return Icon({Entry{width, height, colours, static_cast<uint16_t>(d.bits), d.Bytes()}});
}

// The palette read is the header's count of colours, else 16 for 4 bits,
// whatever the directory's colour count says; a 32 × 32 4-bit image takes
// 16-byte colour rows and 4-byte mask rows.
TEST(IcoImages, PaletteSizeComesFromTheHeader) {
  struct Case {
    const char* name;
    uint8_t directory_colours;
    uint32_t colours_used;  // 0: all the depth indexes
    int entries;            // stored palette entries
  };
  const Case cases[] = {
      {"directory 0", 0, 0, 16},
      {"directory 8, header 0", 8, 0, 16},
      {"header 8", 16, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dib d = FourBitImage(32, 32, c.entries);
    d.colours_used = c.colours_used;
    d.palette.resize(4 * c.entries);
    ASSERT_EQ(d.colour.size(), 32u * 16);
    ASSERT_EQ(d.mask.size(), 32u * 4);
    const icotest::OurIcon ours = DecodeIcon(OneImage(d, 32, 32, c.directory_colours));
    ASSERT_EQ(ours.decoded.status, 0) << std::hex << ours.decoded.status;
    ASSERT_EQ(ours.pages.size(), 1u);
    EXPECT_EQ(ours.decoded.pages[0]->Integer(param::kITYP), 5u);
    EXPECT_TRUE(fbtest::SameRgba(Expected(32, 32, c.entries), ours.pages[0]));
  }
}

// The page has the header's size; the directory's bytes (0 standing for
// 256) may disagree. An odd header height still puts the mask right after
// the colour rows of half that height.
TEST(IcoImages, PageSizeComesFromTheHeader) {
  struct Case {
    const char* name;
    uint8_t directory_width, directory_height;
    int width, height, header_height;
  };
  const Case cases[] = {
      {"directory 0 x 0", 0, 0, 20, 10, 20},
      {"directory larger", 48, 48, 20, 10, 20},
      {"directory smaller", 16, 16, 20, 10, 20},
      {"odd header height", 20, 3, 20, 3, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dib d = FourBitImage(c.width, c.height);
    d.height = c.header_height;
    const icotest::OurIcon ours = DecodeIcon(OneImage(d, c.directory_width, c.directory_height));
    ASSERT_EQ(ours.decoded.status, 0) << std::hex << ours.decoded.status;
    const fbtest::Page& page = *ours.decoded.pages[0];
    EXPECT_EQ(page.info.header.biWidth, c.width);
    EXPECT_EQ(page.info.header.biHeight, c.height);
    EXPECT_EQ(page.info.colour_class, static_cast<uint32_t>(kClassTrueColourAlpha));
    EXPECT_TRUE(fbtest::SameRgba(Expected(c.width, c.height), ours.pages[0]));
  }
}

// A mask that ends early masks the rows it reaches (the bottom ones) and
// leaves the rest as the colour rows made them, with a warning.
TEST(IcoImages, ShortMaskMasksTheRowsItHas) {
  for (const int mask_rows : {0, 1, 3}) {
    SCOPED_TRACE(mask_rows);
    Dib d = FourBitImage(8, 4);
    d.mask.resize(4 * mask_rows + (mask_rows == 3 ? 2 : 0));  // a part row is not used
    const icotest::OurIcon ours = DecodeIcon(OneImage(d, 8, 4));
    EXPECT_EQ(ours.decoded.status, status::kWarnTruncated);
    ASSERT_EQ(ours.pages.size(), 1u);
    Rgba want = Expected(8, 4);
    for (int y = 0; y < 4 - mask_rows; ++y)
      for (int x = 0; x < 8; ++x) want.At(x, y)[3] = 255;
    EXPECT_TRUE(fbtest::SameRgba(want, ours.pages[0]));
  }
}

// Files that are not icons, or whose images cannot be read. A damaged PNG
// image fails with whatever the PNG reader finds.
constexpr int32_t kAnyFailure = 1;

TEST(IcoImages, DamagedFilesAreRefused) {
  const Dib good = FourBitImage(8, 4);
  auto with = [&](auto change) {
    Dib d = good;
    change(d);
    return OneImage(d, 8, 4);
  };
  std::vector<uint8_t> cursor = OneImage(good, 8, 4);
  cursor[2] = 2;
  std::vector<uint8_t> reserved = OneImage(good, 8, 4);
  reserved[0] = 1;
  std::vector<uint8_t> planes = OneImage(good, 8, 4);
  planes[11] = 1;
  std::vector<uint8_t> far = OneImage(good, 8, 4);
  far[20] = 0x10;  // image offset 0x100016, past the end
  std::vector<uint8_t> cut_directory = OneImage(good, 8, 4);
  cut_directory[4] = 3;  // three entries, the data of one
  cut_directory.resize(40);
  std::vector<uint8_t> cut_header = OneImage(good, 8, 4);
  cut_header.resize(22 + 20);
  std::vector<uint8_t> cut_palette = OneImage(good, 8, 4);
  cut_palette.resize(22 + 40 + 30);
  std::vector<uint8_t> cut_colour = OneImage(good, 8, 4);
  cut_colour.resize(22 + 40 + 64 + 15);
  std::vector<uint8_t> bad_png = Icon({Entry{16, 16, 0, 32, {0x89, 'P', 'N', 'G', 13, 10, 26, 10}}});
  bad_png.resize(bad_png.size() + 40, 0x55);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t probe;
    int32_t status;
  };
  const Case cases[] = {
      {"cursor", cursor, 4, status::kNotThisFormat},
      {"reserved not 0", reserved, 4, status::kNotThisFormat},
      {"planes above 255", planes, 4, status::kNotThisFormat},
      {"shorter than 24 bytes", std::vector<uint8_t>(cursor.begin(), cursor.begin() + 23), 4,
       status::kNotThisFormat},
      {"directory cut", cut_directory, 1, status::kShortRead},
      {"offset past the end", far, 1, status::kDamaged},
      {"header cut", cut_header, 1, status::kShortRead},
      {"palette cut", cut_palette, 1, status::kDamaged},
      {"colour rows cut", cut_colour, 1, status::kDamaged},
      {"header size 12", with([](Dib& d) { d.header_size = 12; }), 1, status::kInvalidContent},
      {"compression 1", with([](Dib& d) { d.compression = 1; }), 1, status::kInvalidContent},
      {"2 bits per pixel", with([](Dib& d) { d.bits = 2; }), 1, status::kInvalidContent},
      {"width 0", with([](Dib& d) { d.width = 0; }), 1, status::kInvalidContent},
      {"height 1: no rows", with([](Dib& d) { d.height = 1; }), 1, status::kInvalidContent},
      {"top-down rows", with([](Dib& d) { d.height = -8; }), 1, status::kInvalidContent},
      {"huge width", with([](Dib& d) { d.width = 0x7FFFFFFF; }), 1, status::kDamaged},
      {"damaged PNG image", bad_png, 1, kAnyFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const icotest::OurIcon ours = DecodeIcon(c.bytes);
    EXPECT_EQ(ours.decoded.probe, c.probe);
    if (c.status == kAnyFailure) {
      EXPECT_TRUE(status::Failed(ours.decoded.status)) << std::hex << ours.decoded.status;
    } else {
      EXPECT_EQ(ours.decoded.status, c.status) << std::hex << ours.decoded.status;
    }
  }
}

// A text file with the Sun icon header opens with one page it cannot read.
TEST(IcoContract, TextIconHeaderOpensButHasNoPage) {
  std::string text = "/* Format_version=1, Width=16, Height=16, Depth=1, Valid_bits_per_item=16";
  ASSERT_EQ(text.size(), 73u);
  text += "\n */\n\t0x0000,0x0000,\n";
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  auto stream = fbtest::MemoryStream(bytes);
  EXPECT_EQ(kIco.probe(stream.get()), 1);
  void* handle = nullptr;
  ASSERT_EQ(kIco.create(0, &handle), 0);
  uint32_t pages = 0;
  ASSERT_EQ(kIco.open(handle, stream.get(), &pages), 0);
  EXPECT_EQ(pages, 1u);
  fbtest::Page page;
  ASSERT_EQ(page.CreateFrame(16, 16, 32), 0);
  EXPECT_EQ(kIco.page_info(handle, 0, stream.get(), &page.info), status::kDamaged);
  EXPECT_EQ(kIco.read_page(handle, 0, stream.get(), &page.info, &page.requests, nullptr),
            status::kNotThisFormat);
  kIco.free(handle);
}

TEST(IcoContract, EntryPointsRefuseWhatTheyCannotServe) {
  const std::vector<uint8_t> bytes = OneImage(FourBitImage(8, 4), 8, 4);
  auto stream = fbtest::MemoryStream(bytes);
  fbtest::Page page;
  ASSERT_EQ(page.CreateFrame(8, 4, 32), 0);
  EXPECT_EQ(kIco.open(nullptr, stream.get(), nullptr), status::kBadArgument);
  EXPECT_EQ(kIco.page_info(nullptr, 0, stream.get(), &page.info), status::kBadArgument);

  void* handle = nullptr;
  ASSERT_EQ(kIco.create(0, &handle), 0);
  // Before open, and after an open that failed.
  EXPECT_EQ(kIco.page_info(handle, 0, stream.get(), &page.info), status::kNotThisFormat);
  EXPECT_EQ(kIco.read_page(handle, 0, stream.get(), &page.info, &page.requests, nullptr),
            status::kNotThisFormat);
  uint32_t pages = 0;
  auto not_icon = fbtest::MemoryStream(std::vector<uint8_t>(64, 7));
  EXPECT_EQ(kIco.open(handle, not_icon.get(), &pages), status::kNotThisFormat);
  EXPECT_EQ(kIco.page_info(handle, 0, stream.get(), &page.info), status::kNotThisFormat);

  ASSERT_EQ(kIco.open(handle, stream.get(), &pages), 0);
  EXPECT_EQ(pages, 1u);
  EXPECT_EQ(kIco.page_info(handle, 1, stream.get(), &page.info), status::kOutOfRange);
  EXPECT_EQ(kIco.read_page(handle, 1, stream.get(), &page.info, &page.requests, nullptr),
            status::kOutOfRange);
  EXPECT_EQ(kIco.page_info(handle, 0, stream.get(), &page.info), 0);
  // Only a 32-bit frame that holds the whole page is written to.
  for (const auto& size : {std::array<int, 3>{7, 4, 32}, {8, 3, 32}, {8, 4, 24}}) {
    fbtest::Page small;
    ASSERT_EQ(small.CreateFrame(size[0], size[1], size[2]), 0);
    EXPECT_EQ(kIco.read_page(handle, 0, stream.get(), &small.info, &small.requests, nullptr),
              status::kBadArgument);
  }
  EXPECT_EQ(kIco.read_page(handle, 0, stream.get(), &page.info, &page.requests, nullptr), 0);
  EXPECT_TRUE(page.LocksBalanced());
  EXPECT_EQ(kIco.free(handle), 0);
}

// The two kinds of image: a DIB, and a palette PNG file (decoded through
// a frame of the module's own and widened to 32 bits) when ImageMagick is
// there to write one.
std::vector<std::vector<uint8_t>> BothKinds() {
  std::vector<std::vector<uint8_t>> files{OneImage(FourBitImage(8, 4), 8, 4)};
  const std::string png = fbtest::TempDir() + "/p.png";
  if (fbtest::RunCommand("convert -size 5x3 gradient:red-blue -colors 4 PNG8:" + fbtest::ShellQuote(png) +
                         " 2>/dev/null") == 0) {
    files.push_back(Icon({Entry{5, 3, 0, 32, fbtest::ReadFileBytes(png)}}));
  }
  return files;
}

// Memory that runs out at any allocation leaves nothing allocated; for a
// DIB it gives the out-of-memory status (a PNG image gives whatever the PNG
// reader makes of it).
TEST(IcoContract, EveryAllocationFailureIsReported) {
  const std::vector<std::vector<uint8_t>> files = BothKinds();
  for (size_t kind = 0; kind < files.size(); ++kind) {
    for (long n = 1; n < 40; ++n) {
      SCOPED_TRACE(testing::Message() << (kind == 0 ? "DIB" : "PNG") << ", allocation " << n);
      const long before = corelib_test::OutstandingAllocations();
      corelib_test::FailAllocationAt(n);
      const int32_t st = DecodeIcon(files[kind]).decoded.status;
      corelib_test::FailAllocationAt(0);
      if (kind == 0) {
        EXPECT_TRUE(st == 0 || st == status::kOutOfMemory) << std::hex << st;
      }
      EXPECT_EQ(corelib_test::OutstandingAllocations(), before);
    }
  }
}

// A stream that fails after any number of bytes never crashes the reader:
// each cut gives a failure or a warning.
TEST(IcoContract, StreamFailuresAtEveryByte) {
  for (const std::vector<uint8_t>& bytes : BothKinds()) {
    for (int64_t limit = 0; limit <= static_cast<int64_t>(bytes.size()); ++limit) {
      SCOPED_TRACE(testing::Message() << bytes.size() << " bytes, reads fail after " << limit);
      corelib_test::FailingStream stream(limit, -1);
      ASSERT_EQ(stream.Assign(bytes.data(), bytes.size()), 0);
      void* handle = nullptr;
      ASSERT_EQ(kIco.create(0, &handle), 0);
      uint32_t pages = 0;
      fbtest::Page page;
      ASSERT_EQ(page.CreateFrame(8, 4, 32), 0);  // holds either page
      int32_t st = kIco.open(handle, &stream, &pages);
      if (st == 0) st = kIco.page_info(handle, 0, &stream, &page.info);
      if (st == 0) st = kIco.read_page(handle, 0, &stream, &page.info, &page.requests, nullptr);
      if (limit < static_cast<int64_t>(bytes.size())) {
        EXPECT_NE(st, 0);
      }
      EXPECT_TRUE(page.LocksBalanced());
      kIco.free(handle);
    }
  }
}

// Progress counts the colour rows and then the mask rows; a Tick answered
// with 0 stops the page in either part.
TEST(IcoContract, ProgressAndCancel) {
  const std::vector<uint8_t> bytes = OneImage(FourBitImage(8, 4), 8, 4);
  corelib_test::CancellingCallback progress;
  EXPECT_EQ(DecodeIcon(bytes, &progress).decoded.status, 0);
  EXPECT_EQ(progress.starts, 1);
  EXPECT_EQ(progress.total, 8);
  EXPECT_EQ(progress.ticks, 8);
  EXPECT_EQ(progress.finishes, 1);
  for (const long at : {2L, 6L}) {
    corelib_test::CancellingCallback cancel(at);
    EXPECT_EQ(DecodeIcon(bytes, &cancel).decoded.status, status::kCancelled) << at;
    EXPECT_EQ(cancel.finishes, 1);
  }
}

}  // namespace
