// Reading and composing GIF pages: the corpus' reference frames, ImageMagick's
// coalesced frames of animations that gifsicle assembles, and hand-made files
// for the structure's corner cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/gif/gif_fixture.h"
#include "tests/gif/gif_support.h"
#include "host/corelib_status.h"
#include "module/status_codes.h"
#include "params/format_params.h"
#include "platform/corelib30/test_hooks.h"

namespace {
using namespace giftest;

std::string Suite() { return fbtest::CorpusPath("gif-suite/"); }

// The colour the file's global table gives its background index, if any.
bool BackgroundColour(const Bytes& file, uint8_t rgb[3]) {
  if (file.size() < 13 || (file[10] & 0x80) == 0) return false;
  const size_t at = 13 + 3 * static_cast<size_t>(file[11]);
  if (at + 3 > file.size() || file[11] >= (2u << (file[10] & 7))) return false;
  std::memcpy(rgb, &file[at], 3);
  return true;
}

// Our page against a peer's frame. Where nothing is drawn (a cleared area,
// or the part of the first frame that image 0 does not cover) viewers show
// either nothing or the screen's background colour. An indexed page holds
// the background index there, so where the peer shows nothing it may show
// the background colour; a colour page is transparent there, so where the
// peer shows the background colour it may show nothing. Elsewhere, alpha
// included, the pixels must be the same.
std::string CompareWithPeer(const Page& page, const Rgba& theirs, const Bytes& file) {
  const Rgba ours = PageRgba(page);
  const bool indexed = page.info.header.biBitCount == 8;
  uint8_t bg[3] = {0, 0, 0};
  const bool has_bg = BackgroundColour(file, bg);
  if (ours.width != theirs.width || ours.height != theirs.height) {
    return "size " + std::to_string(ours.width) + "x" + std::to_string(ours.height) + ", theirs " +
           std::to_string(theirs.width) + "x" + std::to_string(theirs.height);
  }
  for (int y = 0; y < ours.height; ++y) {
    for (int x = 0; x < ours.width; ++x) {
      const uint8_t* a = ours.At(x, y);
      const uint8_t* b = theirs.At(x, y);
      const auto background = [&](const uint8_t* p) {
        return p[3] == 255 && (!has_bg || std::memcmp(p, bg, 3) == 0);
      };
      bool same = a[3] == b[3] && (a[3] == 0 || std::memcmp(a, b, 3) == 0);
      if (!same && indexed) same = b[3] == 0 && background(a);
      if (!same && !indexed) same = a[3] == 0 && background(b);
      if (!same) {
        return "pixel " + std::to_string(x) + "," + std::to_string(y) + ": ours " +
               std::to_string(a[0]) + "," + std::to_string(a[1]) + "," + std::to_string(a[2]) + "," +
               std::to_string(a[3]) + " theirs " + std::to_string(b[0]) + "," + std::to_string(b[1]) +
               "," + std::to_string(b[2]) + "," + std::to_string(b[3]);
      }
    }
  }
  return std::string();
}

TEST(GifCorpus, AnimationsDecodeToTheReferenceFrames) {
  FB_REQUIRE_CORPUS();
  const char* files[] = {
      "animated_loop",
      "animated_loop_interlaced",
      "animated_loop_variable_delay",
      "animated_noloop",
      "animated_transparent_firstframerestoreprev_loop",
      "animated_transparent_frame_norestore_loop",
      "animated_transparent_frame_restorebackground_loop",
      "animated_transparent_frame_restoreprev_loop",
      "animated_transparent_loop",
      "animated_transparent_loop_frames_out_of_bounds",
      "animated_transparent_restoreprev_loop",
      "static_nontransparent",
      "static_transparent",
  };
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const Bytes file = fbtest::ReadFileBytes(Suite() + name + ".gif");
    ASSERT_FALSE(file.empty());
    const fbtest::Decoded d = Decode(file);
    EXPECT_EQ(d.probe, 1);
    EXPECT_EQ(d.status, 0);
    std::vector<Rgba> expected;
    const bool animated = std::string(name).rfind("animated", 0) == 0;
    for (uint32_t i = 0; i < d.page_count; ++i) {
      const std::string ref = Suite() + "frames/" + name + (animated ? "-" + std::to_string(i) : "") + ".png";
      expected.push_back(fbtest::ReadPngFile(ref));
    }
    ASSERT_EQ(d.pages.size(), animated ? 4u : 1u);
    for (size_t i = 0; i < d.pages.size(); ++i) {
      EXPECT_EQ(CompareWithPeer(*d.pages[i], expected[i], file), "") << "page " << i;
    }
  }
}

// Source frames drawn by ImageMagick, assembled by gifsicle with the options
// that each case gives, and compared with ImageMagick's coalesced frames.
TEST(GifCorpus, GifsicleAnimationsMatchCoalescedFrames) {
  const std::string dir = fbtest::TempDir();
  const std::string a = dir + "/a.gif", b = dir + "/b.gif", c = dir + "/c.gif";
  ASSERT_EQ(fbtest::RunCommand("convert -size 40x30 xc:'#ff0000' -fill '#0000ff' -draw 'rectangle 5,5 20,20' " + a), 0);
  ASSERT_EQ(fbtest::RunCommand("convert -size 20x10 xc:'#00ff00' -fill '#ffff00' -draw 'rectangle 2,2 8,8' " + b), 0);
  ASSERT_EQ(fbtest::RunCommand("convert -size 12x12 xc:'#ff00ff' -fill '#00ff00' -draw 'rectangle 0,0 5,5' " + c), 0);
  // A frame of many colours forces a local table of its own.
  const std::string d = dir + "/d.gif";
  ASSERT_EQ(fbtest::RunCommand("convert -size 16x16 gradient:'#102030-#f0e0d0' -colors 200 " + d), 0);
  std::string many;
  for (int i = 0; i < 14; ++i) {
    many += std::string(" --disposal=") + (i % 3 == 0 ? "background" : i % 3 == 1 ? "previous" : "none") +
            " -p " + std::to_string(i * 2) + "," + std::to_string(i) + " " + (i % 2 ? c : b);
  }
  struct Case {
    const char* name;
    std::string arguments;
  };
  const Case cases[] = {
      {"disposals at offsets", "--disposal=background " + a + " --disposal=background -p 5,4 " + b +
                                   " --disposal=previous -p 20,10 " + c + " --disposal=none -p 1,1 " + c},
      {"transparency", a + " --transparent '#00ff00' --disposal=previous -p 20,10 " + c +
                           " --transparent '#00ff00' -p 3,3 " + b + " -p 25,15 " + c},
      {"interlaced", "-i " + a + " -i -p 5,4 " + b + " -i --disposal=background -p 20,10 " + c + " -i " + b},
      {"local tables", a + " -p 4,4 " + d + " --disposal=previous -p 20,8 " + d + " -p 2,2 " + b},
      {"small first frame", "--logical-screen 40x30 -p 10,10 " + b + " " + c},
      {"many frames", a + many},
      // Optimised: frames cropped to what changes, unchanged pixels transparent.
      {"optimised", "-O3 " + a + " " + b + " -p 3,3 " + d + " " + a},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string out = dir + "/anim.gif";
    ASSERT_EQ(fbtest::RunCommand("gifsicle " + k.arguments + " -o " + out), 0);
    const Bytes file = fbtest::ReadFileBytes(out);
    const std::vector<Rgba> theirs = MagickFrames(out, true);
    const fbtest::Decoded ours = Decode(file);
    EXPECT_EQ(ours.status, 0);
    ASSERT_EQ(ours.pages.size(), theirs.size());
    for (size_t i = 0; i < theirs.size(); ++i) {
      EXPECT_EQ(CompareWithPeer(*ours.pages[i], theirs[i], file), "") << "page " << i;
    }
  }
}

// Frames with a transparent index compose in colour: a restore to
// background clears to transparent, and so does the part of page 0 that
// image 0 leaves uncovered, as ImageMagick's coalesced frames and Pillow's
// frames show them.
TEST(GifCorpus, RestoreToBackgroundClearsColourPagesToTransparent) {
  const std::string dir = fbtest::TempDir();
  const std::string t = dir + "/t.gif";
  ASSERT_EQ(fbtest::RunCommand("convert -size 20x20 xc:none -fill '#0000ff' -draw 'circle 10,10 15,10' "
                               "-fill '#00ff00' -draw 'rectangle 0,0 4,4' " + t), 0);
  // A small square and a bar moving over a transparent field, each frame
  // cleared after it is shown; -O3 crops the frames to what changes.
  std::string moving;
  for (int i = 0; i < 4; ++i) {
    const std::string f = dir + "/m" + std::to_string(i) + ".gif";
    ASSERT_EQ(fbtest::RunCommand("convert -size 30x20 xc:none -fill '#ff0000' -draw 'rectangle " +
                                 std::to_string(i * 5) + ",5 " + std::to_string(i * 5 + 8) +
                                 ",13' -fill '#0000ff' -draw 'rectangle 20," + std::to_string(i * 3) +
                                 ",25," + std::to_string(i * 3 + 4) + "' " + f), 0);
    moving += " " + f;
  }
  struct Case {
    const char* name;
    std::string arguments;
  };
  const Case cases[] = {
      {"two images on a wider screen",
       "--disposal background --logical-screen 60x20 -p 0,0 " + t + " -p 40,0 " + t},
      {"optimised animation", "--disposal background -O3" + moving},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string out = dir + "/anim.gif";
    ASSERT_EQ(fbtest::RunCommand("gifsicle " + k.arguments + " -o " + out), 0);
    const Bytes file = fbtest::ReadFileBytes(out);
    const fbtest::Decoded ours = Decode(file);
    EXPECT_EQ(ours.status, 0);
    const std::vector<Rgba> magick = MagickFrames(out, true), pillow = PillowFrames(out);
    ASSERT_EQ(ours.pages.size(), magick.size());
    ASSERT_EQ(ours.pages.size(), pillow.size());
    for (size_t i = 0; i < ours.pages.size(); ++i) {
      ASSERT_EQ(ours.pages[i]->info.header.biBitCount, 32);
      EXPECT_EQ(CompareWithPeer(*ours.pages[i], magick[i], file), "") << "ImageMagick, page " << i;
      EXPECT_EQ(CompareWithPeer(*ours.pages[i], pillow[i], file), "") << "Pillow, page " << i;
    }
    // The peers do show cleared areas: the last page has transparent pixels.
    const Rgba last = PageRgba(*ours.pages.back());
    size_t clear = 0;
    for (size_t p = 3; p < last.pixels.size(); p += 4) clear += last.pixels[p] == 0 ? 1 : 0;
    EXPECT_NE(clear, 0u);
  }
}

const std::vector<Rgb> kFour = {{10, 20, 30}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}};

std::vector<uint8_t> Pattern(uint32_t w, uint32_t h, uint32_t colours) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>((i * 7 + i / w) % colours);
  return p;
}

// Index pixels of a page in its rectangle.
std::vector<uint8_t> Indices(const Page& page, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out;
  for (uint32_t y = y0; y < y0 + h; ++y) {
    const uint8_t* row = page.Row(static_cast<int>(y));
    out.insert(out.end(), row + x0, row + x0 + w);
  }
  return out;
}

// Hand-made animations whose rectangles, disposals and transparent pixels
// reach the places where a page is put together from several sources: the
// page edges, one-pixel images, rows that start or end with a transparent
// pixel, restores after interlaced images. Compared with ImageMagick's
// coalesced frames and Pillow's frames.
std::vector<std::pair<std::string, Bytes>> CompositionCases() {
  std::vector<std::pair<std::string, Bytes>> cases;
  const auto full = Pattern(9, 7, 4);
  {
    GifBuilder g(9, 7, kFour);
    g.Control(1, 0, 3).Image(0, 0, 9, 7, full);
    g.Control(2, 0, 3).Image(0, 0, 3, 2, {1, 3, 2, 3, 2, 1});         // top left
    g.Control(3, 0, 3).Image(6, 5, 3, 2, {2, 2, 3, 1, 3, 3});         // bottom right
    g.Control(2, 0, 3).Image(8, 0, 1, 1, {0});                        // one pixel, top right
    g.Control(3, 0, 3).Image(0, 6, 1, 1, {3});                        // one transparent pixel
    g.Control(1, 0, 3).Image(7, 2, 4, 3, Pattern(4, 3, 4));           // past the right edge
    cases.push_back({"edges", g.Finish()});
  }
  {
    GifBuilder g(8, 9, kFour);
    g.Control(1, 0, 3).Image(0, 0, 8, 9, Pattern(8, 9, 3));
    g.Control(2, 0, 3).Image(1, 0, 5, 9, Pattern(5, 9, 4), {}, true);
    g.Control(3, 0, 3).Image(2, 1, 6, 7, Pattern(6, 7, 4), {}, true);
    g.Control(3, 0, 3).Image(0, 2, 8, 5, Pattern(8, 5, 4), {}, true);
    g.Control(1, 0, 3).Image(3, 3, 2, 2, {1, 2, 2, 1});
    cases.push_back({"restores after interlaced images", g.Finish()});
  }
  {
    // Rows that begin and end transparent, over a restore of the same
    // rectangle and over one that overlaps it.
    std::vector<uint8_t> framed = Pattern(6, 4, 3);
    for (uint32_t y = 0; y < 4; ++y) framed[y * 6] = framed[y * 6 + 5] = 3;
    GifBuilder g(8, 6, kFour);
    g.Control(1, 0, 3).Image(0, 0, 8, 6, Pattern(8, 6, 3));
    g.Control(3, 0, 3).Image(1, 1, 6, 4, framed);
    g.Control(2, 0, 3).Image(2, 0, 6, 4, framed);
    g.Control(3, 0, 3).Image(0, 2, 6, 4, framed);
    g.Control(1, 0, 3).Image(1, 1, 6, 4, std::vector<uint8_t>(24, 3));
    cases.push_back({"transparent row ends", g.Finish()});
  }
  return cases;
}

TEST(GifRead, PagesMatchThePeersAtRectangleEdges) {
  const std::string dir = fbtest::TempDir();
  for (const auto& [name, file] : CompositionCases()) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/edges.gif";
    fbtest::WriteFileBytes(path, file);
    const fbtest::Decoded ours = Decode(file);
    EXPECT_EQ(ours.status, 0);
    const std::vector<Rgba> magick = MagickFrames(path, true), pillow = PillowFrames(path);
    ASSERT_EQ(ours.pages.size(), magick.size());
    ASSERT_EQ(ours.pages.size(), pillow.size());
    for (size_t i = 0; i < ours.pages.size(); ++i) {
      EXPECT_EQ(CompareWithPeer(*ours.pages[i], magick[i], file), "") << "ImageMagick, page " << i;
      EXPECT_EQ(CompareWithPeer(*ours.pages[i], pillow[i], file), "") << "Pillow, page " << i;
    }
  }
}

// Pages are put together in a page-sized buffer and copied out, or, when
// that buffer cannot be had, each straight from the page before: the same
// pages either way. (Every other allocation that fails fails the call.)
TEST(GifRead, PagesAreTheSameWithoutTheStagingBuffer) {
  for (const auto& [name, file] : CompositionCases()) {
    SCOPED_TRACE(name);
    const fbtest::Decoded normal = Decode(file);
    ASSERT_EQ(normal.status, 0);
    uint32_t absorbed = 0;
    for (long n = 1;; ++n) {
      corelib_test::FailAllocationAt(n);
      const fbtest::Decoded d = Decode(file);
      const bool reached = corelib_test::AllocationFailureReached();
      corelib_test::FailAllocationAt(0);
      if (!reached) break;
      if (d.status != 0) continue;
      ++absorbed;
      ASSERT_EQ(d.pages.size(), normal.pages.size());
      for (size_t i = 0; i < d.pages.size(); ++i) {
        EXPECT_EQ(PageRgba(*d.pages[i]).pixels, PageRgba(*normal.pages[i]).pixels)
            << "allocation " << n << ", page " << i;
      }
    }
    EXPECT_GE(absorbed, 1u);
  }
}

TEST(GifRead, PageInformationDescribesTheScreen) {
  GifBuilder g(8, 6, kFour, 1);
  g.Comment("first ").Comment("second");
  g.Control(0, 25).Image(2, 1, 4, 3, Pattern(4, 3, 4), {}, true);
  g.Image(0, 0, 2, 2, Pattern(2, 2, 4), {{1, 2, 3}, {4, 5, 6}});
  const fbtest::Decoded d = Decode(g.Finish());
  ASSERT_EQ(d.status, 0);
  ASSERT_EQ(d.page_count, 2u);
  const Page& p0 = *d.pages[0];
  const Page& p1 = *d.pages[1];
  EXPECT_EQ(p0.info.header.biWidth, 8);
  EXPECT_EQ(p0.info.header.biHeight, 6);
  EXPECT_EQ(p1.info.header.biWidth, 8);
  EXPECT_EQ(p0.Integer(param::kFMT), FourCC("GIF "));
  EXPECT_EQ(p0.Integer(param::kCOMP), 5u);
  EXPECT_EQ(p0.Integer(param::kINRL), 1u);
  EXPECT_EQ(p1.Integer(param::kINRL), 0u);
  EXPECT_EQ(p0.Integer(param::kITYP), 3u);  // 4 colours: 2 bits
  EXPECT_EQ(p0.Integer(param::kBPP), 2u);
  EXPECT_EQ(p1.Integer(param::kITYP), 2u);  // its own 2-colour table
  EXPECT_EQ(p0.Text(param::TX(9)), u"first second");
  // An image without a graphic control keeps the delay of the last one.
  EXPECT_EQ(p0.info.delay_ms, 250u);
  EXPECT_EQ(p1.info.delay_ms, 250u);
}

TEST(GifRead, SingleImageKeepsIndicesAndPalette) {
  GifBuilder g(6, 5, kFour, 2);
  g.Control(0, 0, 3).Image(1, 1, 3, 2, {0, 1, 3, 3, 2, 1});
  const fbtest::Decoded d = Decode(g.Finish());
  ASSERT_EQ(d.pages.size(), 1u);
  const Page& p = *d.pages[0];
  EXPECT_EQ(p.info.colour_class, kClassIndexed);
  EXPECT_EQ(p.info.header.biBitCount, 8);
  EXPECT_EQ(p.info.transparent, 3u);
  EXPECT_EQ(p.info.palette[1].red, 200);
  // Outside the image and under its transparent pixels: the transparent index.
  EXPECT_EQ(Indices(p, 0, 0, 6, 1), std::vector<uint8_t>(6, 3));
  EXPECT_EQ(Indices(p, 1, 1, 3, 2), (std::vector<uint8_t>{0, 1, 3, 3, 2, 1}));
}

TEST(GifRead, InterlacedRowsLandInPlace) {
  for (uint32_t h : {1u, 2u, 3u, 4u, 5u, 9u, 17u}) {
    SCOPED_TRACE(h);
    // Row y holds the value y; the data send the rows in pass order.
    std::vector<uint8_t> sent;
    for (uint32_t pass = 0; pass < 4; ++pass) {
      static const uint32_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (uint32_t y = start[pass]; y < h; y += step[pass]) sent.insert(sent.end(), 3, static_cast<uint8_t>(y));
    }
    GifBuilder g(3, h, kFour);
    g.Image(0, 0, 3, h, sent, {}, true);
    const fbtest::Decoded d = Decode(g.Finish());
    ASSERT_EQ(d.pages.size(), 1u);
    EXPECT_EQ(d.status, 0);
    for (uint32_t y = 0; y < h; ++y) EXPECT_EQ(d.pages[0]->Row(static_cast<int>(y))[1], y) << "row " << y;
  }
}

TEST(GifRead, StructureCornerCases) {
  const auto pixels = Pattern(4, 4, 4);
  struct Case {
    const char* name;
    Bytes file;
    uint32_t pages;
    int32_t status;  // of decode pages
  };
  std::vector<Case> cases;
  {
    // Surplus pixels after the last row are dropped.
    GifBuilder g(4, 4, kFour);
    std::vector<uint8_t> more = pixels;
    more.insert(more.end(), 30, 1);
    g.Image(0, 0, 4, 4, more);
    cases.push_back({"surplus data", g.Finish(), 1, 0});
  }
  {
    // A missing terminator before a graphic control still yields the next image.
    GifBuilder g(4, 4, kFour);
    const Bytes data = LiteralLzw(8, pixels, true, false);
    g.Image(0, 0, 4, 4, pixels, {}, false, 8, &data);
    g.Control(0, 0).Image(0, 0, 4, 4, pixels);
    cases.push_back({"missing terminator", g.Finish(), 2, 0});
  }
  {
    // Application blocks whose sub-blocks are 33, 44 and 59 bytes long.
    GifBuilder g(4, 4, kFour);
    g.Image(0, 0, 4, 4, pixels);
    Bytes app = {0x21, 0xFF, 11};
    app.insert(app.end(), 11, 'A');
    for (int n : {33, 44, 59}) {
      app.push_back(static_cast<uint8_t>(n));
      app.insert(app.end(), static_cast<size_t>(n), static_cast<uint8_t>(n));
    }
    app.push_back(0);
    g.Raw(app).Image(0, 0, 4, 4, pixels);
    cases.push_back({"sub-blocks like introducers", g.Finish(), 2, 0});
  }
  {
    // Data cut off in the middle of the second image.
    GifBuilder g(4, 4, kFour);
    g.Image(0, 0, 4, 4, pixels);
    Bytes file = g.Image(0, 0, 4, 4, Pattern(4, 4, 3)).bytes;
    file.resize(file.size() - 6);
    cases.push_back({"cut short", file, 2, status::kWarnTruncated});
  }
  {
    // A code size of 12 and an empty image are not decoded; later pages are.
    GifBuilder g(4, 4, kFour);
    const Bytes junk = {2, 0xFF, 0xFF, 0};
    g.Image(0, 0, 4, 4, pixels, {}, false, 12, &junk).Image(0, 0, 0, 4, {}).Image(0, 0, 4, 4, pixels);
    cases.push_back({"undecodable images", g.Finish(), 3, status::kWarnTruncated});
  }
  {
    // An image right of the screen and one below it paint nothing.
    GifBuilder g(4, 4, kFour);
    g.Image(0, 0, 4, 4, pixels).Image(9, 0, 4, 4, pixels).Image(0, 7, 4, 4, pixels);
    cases.push_back({"off the screen", g.Finish(), 3, 0});
  }
  {
    Bytes file = GifBuilder(4, 4, kFour).bytes;
    file.insert(file.end(), 1 << 20, 0);
    cases.push_back({"endless zero bytes", file, 1, 0});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fbtest::Decoded d = Decode(c.file);
    ASSERT_EQ(d.page_count, c.pages);
    EXPECT_EQ(d.status, c.status);
    // Every page that has the pattern's image shows it; pages whose image
    // could not be drawn keep the page before (here the background 0).
    if (c.pages > 1) {
      for (const auto& page : d.pages) EXPECT_EQ(page->info.decoded, 0xFFFFFFFFu);
    }
  }
  // Pixel checks of the cases whose pages are fully defined.
  {
    const fbtest::Decoded d = Decode(cases[0].file);
    EXPECT_EQ(Indices(*d.pages[0], 0, 0, 4, 4), pixels);
  }
  {
    const fbtest::Decoded d = Decode(cases[4].file);
    EXPECT_EQ(Indices(*d.pages[0], 0, 0, 4, 4), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(Indices(*d.pages[2], 0, 0, 4, 4), pixels);
  }
  {
    const fbtest::Decoded d = Decode(cases[5].file);
    EXPECT_EQ(Indices(*d.pages[2], 0, 0, 4, 4), pixels);
  }
  {
    // The cut image keeps what was decoded; the rest shows the page before.
    const fbtest::Decoded d = Decode(cases[3].file);
    const auto second = Pattern(4, 4, 3);
    EXPECT_EQ(Indices(*d.pages[1], 0, 0, 4, 1), std::vector<uint8_t>(second.begin(), second.begin() + 4));
  }
}

// A memory stream whose seeks from the start fail, with the stream's own
// status, once armed.
class SeekFailingStream : public DSizedMemoryBlock {
 public:
  bool armed = false;
  int64_t Seek(int origin, int64_t offset) override {
    if (armed && origin == kSeekBegin) return MakeSeekError(corelib::kIoError);
    return DSizedMemoryBlock::Seek(origin, offset);
  }
};

TEST(GifRead, AFailedSeekToTheGlobalTableReportsTheStreamStatus) {
  GifBuilder g(4, 4, kFour);
  const Bytes file = g.Image(0, 0, 4, 4, Pattern(4, 4, 4)).Finish();
  SeekFailingStream stream;
  ASSERT_GE(stream.Assign(file.data(), file.size()), 0);
  const FormatRegistration& f = kGifRegistration;
  void* handle = nullptr;
  ASSERT_EQ(f.create(0, &handle), 0);
  uint32_t pages = 0;
  ASSERT_EQ(f.open(handle, &stream, &pages), 0);
  ASSERT_EQ(pages, 1u);
  Page page;
  ASSERT_EQ(f.page_info(handle, 0, &stream, &page.info), 0);
  ASSERT_GE(page.CreateFrame(4, 4, 8), 0);
  FormatPageInfo* records[] = {&page.info};
  stream.armed = true;
  EXPECT_EQ(f.read_all_pages(handle, 0, &stream, records, nullptr, nullptr), corelib::kIoError);
  EXPECT_TRUE(page.LocksBalanced());
  EXPECT_EQ(f.free(handle), 0);
}

// A stream whose first read that touches [from, to) fails, once armed.
class ReadFailingOnce : public DSizedMemoryBlock {
 public:
  bool armed = false;
  int64_t from = 0, to = 0;
  IoResult Read(void* buffer, uint32_t count) override {
    const int64_t at = GetCurPos();
    if (armed && at < to && at + count > from) {
      armed = false;
      return MakeIoResult(corelib::kIoError, 0);
    }
    return DSizedMemoryBlock::Read(buffer, count);
  }
};

// A read that fails inside one image's data ends that image only: its page
// keeps what was decoded, the later pages are composed, and the call
// reports the damage as a warning.
TEST(GifRead, AFailedReadInsideAnImageSparesTheLaterPages) {
  GifBuilder g(4, 2, kFour);
  g.Image(0, 0, 4, 2, Pattern(4, 2, 4));
  const int64_t second = static_cast<int64_t>(g.bytes.size());
  g.Image(0, 0, 4, 2, {3, 3, 3, 3, 2, 2, 2, 2});
  const Bytes file = g.Finish();
  ReadFailingOnce stream;
  ASSERT_GE(stream.Assign(file.data(), file.size()), 0);
  // Past the screen, the table, image 0's descriptor and code size: the
  // first sub-block of its data.
  stream.from = 13 + 12 + 10 + 1;
  stream.to = second;
  const FormatRegistration& f = kGifRegistration;
  void* handle = nullptr;
  ASSERT_EQ(f.create(0, &handle), 0);
  uint32_t count = 0;
  ASSERT_EQ(f.open(handle, &stream, &count), 0);
  ASSERT_EQ(count, 2u);
  Page pages[2];
  FormatPageInfo* records[] = {&pages[0].info, &pages[1].info};
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(f.page_info(handle, i, &stream, &pages[i].info), 0);
    ASSERT_GE(pages[i].CreateFrame(4, 2, 8), 0);
  }
  stream.armed = true;
  EXPECT_EQ(f.read_all_pages(handle, 0, &stream, records, nullptr, nullptr), status::kWarnTruncated);
  EXPECT_FALSE(stream.armed) << "the read failed";
  EXPECT_EQ(Indices(pages[1], 0, 0, 4, 2), (std::vector<uint8_t>{3, 3, 3, 3, 2, 2, 2, 2}));
  for (const Page& p : pages) EXPECT_TRUE(p.LocksBalanced());
  EXPECT_EQ(f.free(handle), 0);
}

// A comment's sub-blocks are read by their sizes and joined, even one of
// 0x21 bytes starting with 0xF9, which a scan for a missing image-data
// terminator would take for a graphic control extension.
TEST(GifRead, CommentSubBlocksAreReadAsAChain) {
  GifBuilder g(4, 2, kFour);
  Bytes comment = {0x21, 0xFE, 5, 'H', 'e', 'l', 'l', 'o', 0x21, 0xF9};
  comment.insert(comment.end(), 32, 0x2C);
  comment.push_back(0);
  g.Raw(comment);
  g.Image(0, 0, 4, 2, Pattern(4, 2, 4));
  const fbtest::Decoded d = Decode(g.Finish());
  EXPECT_EQ(d.status, 0);
  ASSERT_EQ(d.pages.size(), 1u);
  EXPECT_EQ(Indices(*d.pages[0], 0, 0, 4, 2), Pattern(4, 2, 4));
  // The second sub-block (33 bytes that look like blocks) is comment text.
  EXPECT_EQ(d.pages[0]->Text(param::TX(9)), u"Hello\u00F9" + std::u16string(32, u','));
  EXPECT_EQ(d.pages[0]->info.delay_ms, 0u);

  // A comment that runs past the 1 MiB a text keeps is cut there, and the
  // first page says so.
  GifBuilder big(4, 2, kFour);
  Bytes chain = {0x21, 0xFE};
  const size_t blocks = (1u << 20) / 255 + 2;
  for (size_t i = 0; i < blocks; ++i) {
    chain.push_back(255);
    chain.insert(chain.end(), 255, static_cast<uint8_t>('a' + i % 26));
  }
  chain.push_back(0);
  big.Raw(chain).Image(0, 0, 4, 2, Pattern(4, 2, 4)).Image(0, 0, 1, 1, {1});
  const fbtest::Decoded cut = Decode(big.Finish());
  EXPECT_EQ(cut.status, status::kWarnTextCut);
  ASSERT_EQ(cut.pages.size(), 2u);
  EXPECT_EQ(cut.pages[0]->Text(param::TX(9)).size(), size_t{1} << 20);
  EXPECT_EQ(cut.pages[1]->Text(param::TX(9)).size(), size_t{1} << 20);
}

TEST(GifRead, LoopCountOfTheLoopingExtensions) {
  auto app = [](const char* id, Bytes data) {
    Bytes b;
    b.push_back(0x21);
    b.push_back(0xFF);
    b.push_back(11);
    for (int i = 0; i < 11; ++i) b.push_back(static_cast<uint8_t>(id[i]));
    b.push_back(static_cast<uint8_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    b.push_back(0);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> blocks;
    uint32_t loop;  // 0xFFFFFFFF: no LOOP
  };
  const Case cases[] = {
      {"forever", {app("NETSCAPE2.0", {1, 0, 0})}, 0},
      {"three times", {app("ANIMEXTS1.0", {1, 3, 0})}, 3},
      {"the first counts", {app("NETSCAPE2.0", {1, 0x34, 0x12}), app("NETSCAPE2.0", {1, 7, 0})}, 0x1234},
      {"buffering sub-block", {app("NETSCAPE2.0", {2, 0, 0x10, 0, 0})}, 0xFFFFFFFF},
      {"short sub-block", {app("NETSCAPE2.0", {1, 0})}, 0xFFFFFFFF},
      {"other application", {app("XMP DataXMP", {1, 5, 0})}, 0xFFFFFFFF},
      {"none", {}, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GifBuilder g(4, 2, kFour);
    for (const Bytes& b : c.blocks) g.Raw(b);
    g.Image(0, 0, 4, 2, Pattern(4, 2, 4));
    const fbtest::Decoded d = Decode(g.Finish());
    EXPECT_EQ(d.status, 0);
    ASSERT_EQ(d.pages.size(), 1u);
    EXPECT_EQ(Indices(*d.pages[0], 0, 0, 4, 2), Pattern(4, 2, 4));
    EXPECT_EQ(d.pages[0]->Integer(param::kLOOP), c.loop);
  }
}

TEST(GifRead, FilesWithoutImages) {
  // A global table and no image: one page of the background.
  const fbtest::Decoded with_table = Decode(GifBuilder(3, 2, kFour, 2).Finish());
  ASSERT_EQ(with_table.page_count, 1u);
  EXPECT_EQ(with_table.status, 0);
  EXPECT_EQ(Indices(*with_table.pages[0], 0, 0, 3, 2), std::vector<uint8_t>(6, 2));
  EXPECT_EQ(with_table.pages[0]->info.palette[3].blue, 200);
  EXPECT_EQ(with_table.pages[0]->info.decoded, 0u);
  // Neither: no page, and no failure.
  const fbtest::Decoded bare = Decode(GifBuilder(3, 2).Finish());
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.page_count, 0u);
  // Not a GIF.
  Bytes wrong = GifBuilder(3, 2).Finish();
  wrong[4] = '8';
  const fbtest::Decoded not_gif = Decode(wrong);
  EXPECT_EQ(not_gif.probe, 4);
  EXPECT_EQ(not_gif.status, status::kInvalidContent);
}

TEST(GifRead, RepairModeReadsSpacesAsZeros) {
  // A file with zero bytes and without genuine spaces.
  Bytes good;
  uint32_t width = 3;
  for (; width < 40; ++width) {
    GifBuilder g(width, 4, {{10, 40, 60}, {1, 2, 3}, {0, 9, 0}, {7, 0, 7}}, 0);
    g.Control(0, 0).Image(0, 0, width, 4, Pattern(width, 4, 4), {}, false, 2);
    good = g.Finish();
    if (std::count(good.begin(), good.end(), 0x20) == 0) break;
  }
  ASSERT_LT(width, 40u);
  Bytes spaced = good;
  std::replace(spaced.begin(), spaced.end(), uint8_t{0}, uint8_t{0x20});
  const fbtest::Decoded a = Decode(good), b = Decode(spaced);
  ASSERT_EQ(b.page_count, 1u);
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(Indices(*b.pages[0], 0, 0, width, 4), Indices(*a.pages[0], 0, 0, width, 4));
  EXPECT_EQ(b.pages[0]->info.palette[2].green, 9);
}

TEST(GifRead, SpacePositionOutsideTheScreenIsZero) {
  GifBuilder g(4, 4, kFour);
  g.Image(0x2020, 0x2020, 4, 4, Pattern(4, 4, 4));
  const fbtest::Decoded d = Decode(g.Finish());
  ASSERT_EQ(d.pages.size(), 1u);
  EXPECT_EQ(Indices(*d.pages[0], 0, 0, 4, 4), Pattern(4, 4, 4));
}

TEST(GifRead, DisposalsComposeOnThePreviousPage) {
  // One table, no transparency: pages stay indexed.
  GifBuilder g(6, 4, kFour, 0);
  g.Control(1, 0).Image(0, 0, 6, 4, std::vector<uint8_t>(24, 1));
  g.Control(2, 0).Image(1, 1, 2, 2, {2, 2, 2, 2});     // then restore to background
  g.Image(3, 0, 3, 2, std::vector<uint8_t>(6, 3));    // inherits disposal 2
  g.Control(3, 0).Image(2, 1, 3, 3, std::vector<uint8_t>(9, 2));  // then restore to previous
  g.Control(0, 0).Image(0, 3, 1, 1, {3});
  const fbtest::Decoded d = Decode(g.Finish());
  ASSERT_EQ(d.pages.size(), 5u);
  ASSERT_EQ(d.pages[0]->info.colour_class, kClassIndexed);
  const std::vector<uint8_t> page3_before = {1, 1, 1, 0, 0, 0,  //
                                             1, 0, 0, 0, 0, 0,  //
                                             1, 0, 0, 1, 1, 1,  //
                                             1, 1, 1, 1, 1, 1};
  // Page 3 shows image 3 on page 2 after image 2's rectangle was cleared.
  std::vector<uint8_t> page3 = page3_before;
  for (int y = 1; y < 4; ++y) {
    for (int x = 2; x < 5; ++x) page3[static_cast<size_t>(y * 6 + x)] = 2;
  }
  EXPECT_EQ(Indices(*d.pages[3], 0, 0, 6, 4), page3);
  // Page 4: image 3's rectangle is back as it was before image 3 was drawn.
  std::vector<uint8_t> page4 = page3_before;
  page4[18] = 3;
  EXPECT_EQ(Indices(*d.pages[4], 0, 0, 6, 4), page4);
}

TEST(GifRead, LocalTablesAndTransparencyComposeInColour) {
  // Image 1 has its own table; its transparent pixel shows page 0.
  GifBuilder g(3, 1, kFour, 0);
  g.Image(0, 0, 3, 1, {1, 2, 3});
  g.Control(0, 0, 0).Image(1, 0, 2, 1, {1, 0}, {{0, 0, 0}, {9, 8, 7}});
  const fbtest::Decoded d = Decode(g.Finish());
  ASSERT_EQ(d.pages.size(), 2u);
  EXPECT_EQ(d.pages[1]->info.colour_class, kClassTrueColourAlpha);
  EXPECT_EQ(d.pages[1]->info.header.biBitCount, 32);
  const Rgba p1 = PageRgba(*d.pages[1]);
  const uint8_t expected[] = {200, 0, 0, 255, 9, 8, 7, 255, 0, 0, 200, 255};
  EXPECT_EQ(std::vector<uint8_t>(p1.pixels.begin(), p1.pixels.end()),
            std::vector<uint8_t>(std::begin(expected), std::end(expected)));
}

TEST(GifRead, FilesWithoutGlobalTableOrScreenSize) {
  // No global table, only local ones: colour pages, transparent where
  // nothing was drawn or where a restore to background cleared.
  {
    GifBuilder g(3, 1, {}, 1);
    g.Control(2, 0).Image(0, 0, 1, 1, {0}, {{1, 1, 1}, {50, 60, 70}});
    g.Image(2, 0, 1, 1, {0}, {{2, 2, 2}, {90, 80, 70}});
    const fbtest::Decoded d = Decode(g.Finish());
    ASSERT_EQ(d.pages.size(), 2u);
    EXPECT_EQ(d.status, 0);
    const Rgba p0 = PageRgba(*d.pages[0]), p1 = PageRgba(*d.pages[1]);
    EXPECT_EQ(p0.pixels, (std::vector<uint8_t>{1, 1, 1, 255, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(p1.pixels, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 255}));
  }
  // No global table, whatever the size bits of the screen say: an image
  // without a table of its own is an 8-bit page over the 256-level gray
  // ramp.
  {
    GifBuilder g(2, 1);
    g.bytes[10] = 0x71;  // no table, "size" 1
    g.Image(0, 0, 2, 1, {0, 200});
    const fbtest::Decoded d = Decode(g.Finish());
    ASSERT_EQ(d.pages.size(), 1u);
    EXPECT_EQ(d.status, 0);
    const Page& p = *d.pages[0];
    EXPECT_EQ(p.Integer(param::kITYP), 9u);
    EXPECT_EQ(p.info.header.biClrUsed, 256u);
    EXPECT_EQ(PageRgba(p).pixels, (std::vector<uint8_t>{0, 0, 0, 255, 200, 200, 200, 255}));
  }
  // A logical screen of 0 by 0 takes the extent of the images.
  {
    GifBuilder g(0, 0, kFour);
    g.Image(2, 1, 3, 2, Pattern(3, 2, 4)).Image(0, 0, 1, 1, {3});
    const fbtest::Decoded d = Decode(g.Finish());
    ASSERT_EQ(d.pages.size(), 2u);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.pages[1]->info.header.biWidth, 5);
    EXPECT_EQ(d.pages[1]->info.header.biHeight, 3);
    EXPECT_EQ(Indices(*d.pages[1], 2, 1, 3, 2), Pattern(3, 2, 4));
    EXPECT_EQ(d.pages[1]->Row(0)[0], 3);
  }
}

TEST(GifRead, ImageWithoutControlInheritsDelayAndDisposalButNotTransparency) {
  GifBuilder g(2, 1, kFour, 0);
  g.Control(2, 30, 1).Image(0, 0, 2, 1, {1, 2});
  g.Image(0, 0, 1, 1, {1});  // index 1 is drawn; disposal 2 follows it
  g.Image(1, 0, 1, 1, {3});
  const fbtest::Decoded d = Decode(g.Finish());
  ASSERT_EQ(d.pages.size(), 3u);
  EXPECT_EQ(d.pages[1]->info.delay_ms, 300u);
  EXPECT_EQ(d.pages[2]->info.delay_ms, 300u);
  const Rgba p1 = PageRgba(*d.pages[1]), p2 = PageRgba(*d.pages[2]);
  // Page 1: image 0's rectangle was cleared, then image 1 painted index 1
  // opaque.
  EXPECT_EQ(std::vector<uint8_t>(p1.pixels.begin(), p1.pixels.end()),
            (std::vector<uint8_t>{200, 0, 0, 255, 0, 0, 0, 0}));
  // Page 2: image 1's pixel cleared as well.
  EXPECT_EQ(std::vector<uint8_t>(p2.pixels.begin(), p2.pixels.end()),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 200, 255}));
}

TEST(GifRead, DecodesAsManyPagesAsAskedAndThereAre) {
  GifBuilder g(2, 2, kFour);
  for (int i = 0; i < 10; ++i) g.Image(0, 0, 2, 2, std::vector<uint8_t>(4, static_cast<uint8_t>(i % 4)));
  const Bytes file = g.Finish();
  const fbtest::Decoded d2 = DecodeAsking(file, 2, 2);
  ASSERT_EQ(d2.pages.size(), 2u);
  EXPECT_EQ(d2.pages[1]->Row(0)[0], 1);
  const fbtest::Decoded d20 = DecodeAsking(file, 10, 20);
  ASSERT_EQ(d20.pages.size(), 10u);
  EXPECT_EQ(d20.status, 0);
  EXPECT_EQ(d20.pages[9]->Row(1)[1], 1);
  // 0 stands for all pages.
  const fbtest::Decoded d0 = DecodeAsking(file, 10, 0);
  ASSERT_EQ(d0.pages.size(), 10u);
  EXPECT_EQ(d0.pages[9]->Row(1)[1], 1);
}

TEST(GifRead, RowsAreReleasedOnEveryPath) {
  GifBuilder g(5, 5, kFour);
  g.Control(3, 0, 2).Image(0, 0, 5, 5, Pattern(5, 5, 4), {}, true);
  g.Image(3, 3, 4, 4, Pattern(4, 4, 4), {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}});
  Bytes more = LiteralLzw(8, std::vector<uint8_t>(40, 1));
  g.Image(1, 1, 2, 2, {}, {}, false, 8, &more);  // surplus pixels
  const Bytes file = g.Finish();
  for (long cancel_at : {0L, 1L, 3L, 7L, 10L}) {
    SCOPED_TRACE(cancel_at);
    corelib_test::CancellingCallback callback(cancel_at);
    const fbtest::Decoded d = Decode(file, &callback);
    EXPECT_EQ(d.status, cancel_at == 0 ? 0 : status::kCancelled);
    EXPECT_EQ(callback.starts, 1);
    EXPECT_EQ(callback.finishes, 1);
    // One tick per image row: an uncancelled run reaches the total.
    if (cancel_at == 0) {
      EXPECT_EQ(callback.ticked, callback.total);
    }
  }
}

TEST(GifRead, FailedAllocationsLeaveNothingBehind) {
  GifBuilder g(5, 5, kFour);
  g.Comment("note").Control(3, 0, 2).Image(0, 0, 5, 5, Pattern(5, 5, 4));
  g.Image(3, 3, 4, 4, Pattern(4, 4, 4), {{1, 1, 1}, {2, 2, 2}});
  const Bytes file = g.Finish();
  for (long n = 1; n < 40; ++n) {
    SCOPED_TRACE(n);
    const long before = corelib_test::OutstandingAllocations();
    {
      corelib_test::FailAllocationAt(n);
      const fbtest::Decoded d = Decode(file);
      corelib_test::FailAllocationAt(0);
      if (d.page_count == 2) {
        EXPECT_TRUE(d.status == 0 || d.status == status::kOutOfMemory)
            << std::hex << d.status;
      }
      // Success means every page was described: the global table's 2 bits,
      // then the local table's 1 bit.
      if (d.status == 0 && d.pages.size() == 2) {
        for (uint32_t i = 0; i < 2; ++i) {
          const Page& p = *d.pages[i];
          EXPECT_EQ(p.Integer(param::kFMT), FourCC("GIF "));
          EXPECT_EQ(p.Integer(param::kITYP), 3u - i);
          EXPECT_EQ(p.Integer(param::kBPP), 2u - i);
          EXPECT_EQ(p.Integer(param::kCOMP), 5u);
          EXPECT_EQ(p.Integer(param::kINRL), 0u);
        }
      }
    }
    EXPECT_EQ(corelib_test::OutstandingAllocations(), before);
  }
}

}  // namespace

namespace {

// Damaged files: bytes changed, blocks cut. Whatever the file says, decoding
// ends, stays inside the pages and releases every row (the sanitizer build
// checks the memory side).
TEST(GifRead, DamagedFilesAreReadSafely) {
  FB_REQUIRE_CORPUS();
  const std::vector<Bytes> originals = {
      fbtest::ReadFileBytes(Suite() + "animated_transparent_frame_restoreprev_loop.gif"),
      fbtest::ReadFileBytes(Suite() + "animated_loop_interlaced.gif"),
      fbtest::ReadFileBytes(Suite() + "animated_transparent_loop_frames_out_of_bounds.gif"),
  };
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  for (size_t f = 0; f < originals.size(); ++f) {
    ASSERT_FALSE(originals[f].empty());
    for (int round = 0; round < 400; ++round) {
      Bytes file = originals[f];
      const int changes = 1 + static_cast<int>(next() % 8);
      for (int k = 0; k < changes; ++k) {
        // Mostly the first hundred bytes, where the structure is.
        const size_t span = next() % 4 == 0 ? file.size() : std::min<size_t>(file.size(), 100);
        file[next() % span] = static_cast<uint8_t>(next() >> 24);
      }
      // The screen size stays, so that the pages remain small.
      std::copy(originals[f].begin() + 6, originals[f].begin() + 10, file.begin() + 6);
      if (round % 5 == 0) file.resize(10 + next() % (file.size() - 10));
      SCOPED_TRACE("file " + std::to_string(f) + " round " + std::to_string(round));
      Decode(file);  // which checks the row locks
    }
  }
}

}  // namespace
