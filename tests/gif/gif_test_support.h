// Drives the GIF entry points the way a host does, and runs the peer tools
// (ImageMagick, gifsicle, giflib's tools) that the tests compare with.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/corelib30.h"
#include "module/format_records.h"
#include "module/format_registration.h"

namespace giftest {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
std::string TempPath(const std::string& name);  // in a per-process temporary folder
int Shell(const std::string& command, std::string* output = nullptr, std::string* errors = nullptr);

// A page record with its value list, request list and frame buffer.
struct Page {
  Page();
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  FormatPageInfo info{};
  FormatValueList values{};
  FormatRequestList requests{};
  std::unique_ptr<DFrameBuffer> frame;
  uint32_t Integer(uint32_t id, uint32_t missing = 0xFFFFFFFFu) const;
  std::u16string Text(uint32_t id) const;
  const uint8_t* Row(int y) const;
};

struct Decoded {
  int32_t open_status = 0;
  int32_t status = 0;  // of decode pages
  uint32_t page_count = 0;
  std::vector<std::unique_ptr<Page>> pages;
};

// create, open, page info for the first max_pages pages, decode pages
// (asking for ask pages, 0: as many as there are records), free.
struct DecodeOptions {
  uint32_t max_pages = 100000;
  uint32_t ask = 0;
  bool ask_zero = false;  // pass 0 as the count
  DFrameBuffer* (*make_frame)() = nullptr;
  DCallback* callback = nullptr;
};
Decoded Decode(const Bytes& file, const DecodeOptions& options = DecodeOptions());

// A frame as 8-bit red, green, blue, alpha, rows top first.
struct Rgba {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  const uint8_t* At(int x, int y) const {
    return &pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
  }
};
// Indexed pages through their palette (and transparent index); colour pages as they are.
Rgba PageRgba(const Page& page);

// ImageMagick's frames of a file, each the size of the screen when coalesced.
std::vector<Rgba> MagickFrames(const std::string& path, bool coalesce);
// Number of the first pixel that differs, with a description; empty when equal.
std::string CompareRgba(const Rgba& ours, const Rgba& theirs);

// Writing: an 8-bit page of index pixels with a palette.
struct SourcePage {
  int width = 0, height = 0;
  std::vector<uint8_t> indices;          // width * height
  std::vector<PaletteEntry> palette;     // blue, green, red as the host leaves it
  uint32_t image_type = 9;
  uint32_t delay_ms = 0;
  bool gray = false;
};
struct Written {
  int32_t prepare_status = 0;
  int32_t status = 0;
  Bytes bytes;
  std::vector<std::unique_ptr<Page>> pages;  // after prepare pages
};
// prepare pages, then write pages with row providers over the sources'
// indices. A provider returns fail_status at row fail_row of page fail_page.
Written Encode(const std::vector<SourcePage>& sources, DCallback* callback = nullptr,
               const std::u16string& comment = u"", int fail_page = -1, int fail_row = -1,
               int32_t fail_status = 0);

}  // namespace giftest
