// Helpers of the PCX and DCX tests: hand-made files, pictures to write,
// our decode of every page, the peer decoders, and writing pages straight
// through the entry points.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module/status_codes.h"
#include "tests/support/harness.h"

namespace pcxtest {

// A PCX file assembled field by field (little-endian on output).
struct PcxFile {
  uint8_t version = 5;
  uint8_t encoding = 1;
  uint8_t bits = 8;  // per plane
  uint8_t planes = 1;
  uint16_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  uint16_t hdpi = 72, vdpi = 72;
  uint16_t bytes_per_line = 1;
  std::vector<uint8_t> palette;  // header palette, up to 48 bytes
  std::vector<uint8_t> data;     // image data as stored
  std::vector<uint8_t> tail;     // after the data (a trailing palette, padding)
  std::vector<uint8_t> Bytes() const;
};

// A trailing 256-colour palette: the marker and entry i = (i, 255 - i, i / 2),
// or 6-bit values i / 4 ... with marker 10.
std::vector<uint8_t> TrailingPalette(uint8_t marker = 12);

// A DCX file from whole PCX pages, the table in page order.
std::vector<uint8_t> DcxFile(const std::vector<std::vector<uint8_t>>& pages);

// Every page, decoded by the harness, as RGBA.
struct OurDecode {
  fbtest::Decoded decoded;
  std::vector<fbtest::Rgba> pages;
};
OurDecode DecodeOurs(const FormatRegistration& format, const std::vector<uint8_t>& bytes,
                     DCallback* callback = nullptr);

// netpbm's decode of a PCX file; ImageMagick's decode of every page of a file.
fbtest::Rgba Pcxtoppm(const std::string& path);
std::vector<fbtest::Rgba> ImageMagickPages(const std::string& path);
// Writes an image as a binary PPM (alpha dropped).
void WritePpm(const std::string& path, const fbtest::Rgba& image);

// A picture with `colours` distinct colours (at most 256), long runs, runs
// of one and two, and literals.
fbtest::Rgba Picture(int width, int height, int colours, int seed = 0);

// A page in the layout prepare write asks for with the image type, holding
// the picture (indices into a palette of its colours; 1-bit pages black and
// white by the picture's green channel). Values: ITYP, FMT, DPIX, DPIY.
struct WritePage {
  fbtest::Page page;
  fbtest::Rgba expected;  // what a reader of the written file must see
};
std::unique_ptr<WritePage> MakeWritePage(uint32_t image_type, int width, int height,
                                         uint32_t format_id, int seed = 0);

// A DCX file to edit: pages made with seeds 1, 2, ... — those of `file`
// written as one DCX file into bytes, then those of `extra` prepared for
// writing, to be inserted.
struct PageShape {
  uint32_t image_type;
  int width, height;
};
struct DcxBook {
  explicit DcxBook(const std::vector<PageShape>& file, const std::vector<PageShape>& extra = {});
  std::vector<std::unique_ptr<WritePage>> pages;
  std::vector<uint8_t> bytes;
};

// Row providers over pages (the host's part of writing), for calling the
// writing and editing entry points directly.
struct Providers {
  explicit Providers(const std::vector<fbtest::Page*>& pages, int fail_at_row = -1);
  std::vector<FormatPageInfo*> infos;
  std::vector<RowProviderFn> functions;
  std::vector<void*> contexts;

 private:
  struct Source {
    const fbtest::Page* page;
    int next_row;
    int fail_at_row;
  };
  std::vector<Source> sources_;
  static int32_t Provide(uint8_t* row, void* context);
};

}  // namespace pcxtest
