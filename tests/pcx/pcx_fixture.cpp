/*
 * Builds PCX and DCX test files in memory, decodes them through the harness or command-line tools,
 * and supplies page rows to the writing entry points. Picture computes pixels by formula,
 * MakeWritePage turns them into a frame plus the image expected back, and DcxBook encodes such
 * pages into one file. Setup and tool failures are recorded without ending the test, so callers
 * carry on with an empty or partial result.
 */
#include "tests/pcx/pcx_fixture.h"

#include <algorithm>
#include <cstring>

namespace pcxtest {
namespace {

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Overwrites four bytes in place, so out must already reach at + 4.
void Put32At(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> PcxFile::Bytes() const {
  std::vector<uint8_t> out = {10, version, encoding, bits};
  for (uint32_t v : {xmin, ymin, xmax, ymax, hdpi, vdpi}) Put16(out, v);
  std::vector<uint8_t> pal = palette;
  // A shorter palette is padded with zeros and a longer one cut, which keeps the fields after it
  // at fixed offsets.
  pal.resize(48, 0);
  out.insert(out.end(), pal.begin(), pal.end());
  out.push_back(0);
  out.push_back(planes);
  Put16(out, bytes_per_line);
  // The fields so far take 4 + 12 + 48 + 4 = 68 bytes; zeros fill the header up to 128, where the
  // image data starts.
  out.resize(128, 0);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<uint8_t> TrailingPalette(uint8_t marker) {
  std::vector<uint8_t> out = {marker};
  for (int i = 0; i < 256; ++i) {
    const int c[3] = {i, 255 - i, i / 2};
    // With marker 10, entry 200 = (200, 55, 100) is stored as (50, 13, 25).
    for (int v : c) out.push_back(static_cast<uint8_t>(marker == 10 ? v / 4 : v));
  }
  return out;
}

std::vector<uint8_t> DcxFile(const std::vector<std::vector<uint8_t>>& pages) {
  // The table has one slot more than there are pages, and that last slot stays 0 to end it. Two
  // pages give 4 + 4 * 3 = 16 bytes, so page 0 starts at offset 16.
  std::vector<uint8_t> out(4 + 4 * (pages.size() + 1), 0);
  Put32At(out, 0, 987654321u);
  for (size_t i = 0; i < pages.size(); ++i) {
    // The offset must be taken before the insert below, while the size is still where this page
    // begins.
    Put32At(out, 4 + 4 * i, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), pages[i].begin(), pages[i].end());
  }
  return out;
}

OurDecode DecodeOurs(const FormatRegistration& format, const std::vector<uint8_t>& bytes,
                     DCallback* callback) {
  OurDecode d;
  d.decoded = fbtest::Decode(format, bytes, 1000, callback);
  // Pages without a frame are skipped, so indices here can differ from those in d.decoded.pages.
  for (const auto& page : d.decoded.pages)
    if (page->frame != nullptr) d.pages.push_back(fbtest::PageToRgba(*page));
  return d;
}

fbtest::Rgba Pcxtoppm(const std::string& path) {
  std::string ppm;
  if (fbtest::RunCommand("pcxtoppm " + fbtest::ShellQuote(path) + " 2>/dev/null", &ppm) != 0) {
    ADD_FAILURE() << "pcxtoppm failed on " << path;
    return {};
  }
  return fbtest::ParsePnm(std::vector<uint8_t>(ppm.begin(), ppm.end()));
}

std::vector<fbtest::Rgba> ImageMagickPages(const std::string& path) {
  std::string count;
  // identify prints the page count once per page, hence head. The pipeline's exit status is that
  // of head, so a failing identify shows up as empty output instead.
  if (fbtest::RunCommand("identify -format '%n\\n' " + fbtest::ShellQuote(path) +
                             " 2>/dev/null | head -1",
                         &count) != 0 ||
      count.empty()) {
    ADD_FAILURE() << "ImageMagick cannot identify " << path;
    return {};
  }
  std::vector<fbtest::Rgba> pages;
  const int n = std::stoi(count);
  for (int i = 0; i < n; ++i) {
    std::string out;
    const std::string frame = path + "[" + std::to_string(i) + "]";
    if (fbtest::RunCommand("convert " + fbtest::ShellQuote(frame) + " -depth 8 pam:- 2>/dev/null",
                           &out) != 0) {
      ADD_FAILURE() << "ImageMagick cannot decode " << frame;
      return pages;
    }
    pages.push_back(fbtest::ParsePnm(std::vector<uint8_t>(out.begin(), out.end())));
  }
  return pages;
}

void WritePpm(const std::string& path, const fbtest::Rgba& image) {
  const std::string head =
      "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  for (size_t i = 0; i < image.pixels.size(); i += 4)
    bytes.insert(bytes.end(), image.pixels.begin() + i, image.pixels.begin() + i + 3);
  fbtest::WriteFileBytes(path, bytes);
}

// The same arguments give the same pixels. The factor 97 is odd, so values of v from 0 to 255 give
// 256 different reds, and distinct v never share a colour.
fbtest::Rgba Picture(int width, int height, int colours, int seed) {
  fbtest::Rgba img;
  img.width = width;
  img.height = height;
  img.pixels.resize(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int v;
      // Rows cycle by y % 4. In run rows the length is y % 7 + 2, from 2 to 8: row 2 has runs of
      // 4, row 6 runs of 8.
      if (y % 4 == 1) v = (seed + y) % colours;                  // one value across the row
      else if (y % 4 == 2) v = (x / (y % 7 + 2) + seed) % colours;  // runs
      else v = (x * 13 + y * 7 + seed * 3) % colours;            // literals
      // Colour v: spread over the cube so neighbours differ in every channel.
      uint8_t* p = img.At(x, y);
      p[0] = static_cast<uint8_t>((v * 97 + seed) & 255);
      p[1] = static_cast<uint8_t>((v * 59 + 40) & 255);
      p[2] = static_cast<uint8_t>((255 - v * 23) & 255);
      p[3] = 255;
    }
  }
  return img;
}

std::unique_ptr<WritePage> MakeWritePage(uint32_t image_type, int width, int height,
                                         uint32_t format_id, int seed) {
  auto w = std::make_unique<WritePage>();
  // Type 16 also draws from 256 colours, but stores them as 24-bit pixels without a palette.
  const int colours = image_type == 1 ? 2 : image_type == 5 ? 16 : 256;
  fbtest::Rgba picture = Picture(width, height, colours, seed);
  const int bits = image_type == 1 ? 1 : image_type == 16 ? 24 : 8;
  fbtest::Page& page = w->page;
  EXPECT_EQ(page.CreateFrame(width, height, bits), 0);
  EXPECT_EQ(ValueList_SetInteger(&page.values, param::kITYP, image_type), 1);
  EXPECT_EQ(ValueList_SetInteger(&page.values, param::kFMT, format_id), 1);
  EXPECT_EQ(ValueList_SetInteger(&page.values, param::kDPIX, 150), 1);
  EXPECT_EQ(ValueList_SetInteger(&page.values, param::kDPIY, 300), 1);
  page.info.colour_class = image_type == 1 ? 1 : image_type == 16 ? 5 : 2;
  // Palette pages: the picture's colours in order of first appearance.
  std::vector<uint32_t> palette;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = page.Row(y);
    for (int x = 0; x < width; ++x) {
      uint8_t* p = picture.At(x, y);
      if (bits == 24) {
        // Frame rows hold blue, green, red, while the picture holds red first.
        row[3 * x] = p[2];
        row[3 * x + 1] = p[1];
        row[3 * x + 2] = p[0];
      } else if (bits == 1) {
        const bool white = p[1] >= 128;
        if (white) row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
        p[0] = p[1] = p[2] = white ? 255 : 0;
      } else {
        const uint32_t rgb = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
        auto it = std::find(palette.begin(), palette.end(), rgb);
        if (it == palette.end()) it = palette.insert(palette.end(), rgb);
        // The index fits a byte because Picture yields at most 256 colours.
        row[x] = static_cast<uint8_t>(it - palette.begin());
      }
    }
  }
  for (size_t i = 0; i < palette.size(); ++i)
    page.info.palette[i] = PaletteEntry{static_cast<uint8_t>(palette[i]),
                                        static_cast<uint8_t>(palette[i] >> 8),
                                        static_cast<uint8_t>(palette[i] >> 16), 0};
  // This is the nominal count, not palette.size(): a tiny type 5 picture still reports 16.
  page.info.header.biClrUsed = bits == 1 ? 2 : bits == 8 ? static_cast<uint32_t>(colours) : 0;
  // Only 8-bit pages fill the palette vector, so 1-bit pages set their two entries here: a clear
  // bit is black, a set bit white.
  if (bits == 1) {
    page.info.palette[0] = PaletteEntry{0, 0, 0, 0};
    page.info.palette[1] = PaletteEntry{255, 255, 255, 0};
  }
  // Copied last, because the loop has rewritten the pixels of 1-bit pages to pure black or white.
  w->expected = picture;
  return w;
}

Providers::Providers(const std::vector<fbtest::Page*>& pages, int fail_at_row) {
  sources_.reserve(pages.size());
  for (fbtest::Page* p : pages) {
    sources_.push_back(Source{p, 0, fail_at_row});
    infos.push_back(&p->info);
    functions.push_back(&Provide);
  }
  // The pointers are taken once sources_ is complete, so no growth can move its elements. A copied
  // Providers would still point into the original's sources_, and the pages must outlive the
  // calls.
  for (Source& s : sources_) contexts.push_back(&s);
}

// Hands out rows from 0 upwards, one per call. On failure next_row does not advance, so later
// calls fail too; a fail_at_row of -1 never matches.
int32_t Providers::Provide(uint8_t* row, void* context) {
  auto* s = static_cast<Source*>(context);
  if (s->next_row == s->fail_at_row) return status::kBadArgument;
  const DFrameBuffer* f = s->page->frame.get();
  if (f == nullptr || s->next_row >= f->GetHeight()) return status::kBadArgument;
  // Rounds up to whole bytes without row padding: 10 pixels at 1 bit give 17 / 8 = 2 bytes.
  const size_t bytes = (static_cast<size_t>(f->GetWidth()) * f->GetBitCount() + 7) / 8;
  std::memcpy(row, s->page->Row(s->next_row++), bytes);
  return 0;
}

DcxBook::DcxBook(const std::vector<PageShape>& file, const std::vector<PageShape>& extra) {
  const uint32_t dcx = FourCC("DCX ");
  int seed = 0;
  for (const PageShape& s : file) pages.push_back(MakeWritePage(s.image_type, s.width, s.height, dcx, ++seed));
  std::vector<fbtest::Page*> written;
  // These pointers stay valid when pages grows later, since each WritePage is a separate heap
  // object.
  for (auto& w : pages) written.push_back(&w->page);
  const fbtest::WriteResult r = fbtest::Encode(kDcxRegistration, written);
  EXPECT_EQ(r.status, 0);
  bytes = r.bytes;
  // Pages to insert go to the entry points directly, prepared as the host
  // prepares them.
  for (const PageShape& s : extra) {
    // Seeds continue from the file's pages, and the extra pages follow them in pages but are not
    // part of bytes.
    pages.push_back(MakeWritePage(s.image_type, s.width, s.height, dcx, ++seed));
    FormatPageInfo* info = &pages.back()->page.info;
    FormatRequestList* list = &pages.back()->page.requests;
    EXPECT_EQ(kDcxRegistration.prepare_write(1, nullptr, &info, &list, nullptr), 0);
  }
}

}  // namespace pcxtest
