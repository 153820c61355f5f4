// Test harness: drives a format's entry points the way a host does, and
// reads oracle output (peer tools, reference PNGs) for pixel comparisons.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/corelib30.h"
#include "module/format_records.h"
#include "module/format_registration.h"

namespace fbtest {

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// A memory stream holding a copy of bytes, positioned at 0.
std::unique_ptr<DSizedMemoryBlock> MemoryStream(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> StreamBytes(DSizedMemoryBlock& stream);

// A page record with its own value list (released with the page).
struct Page {
  Page();
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  FormatPageInfo info{};
  FormatValueList values{};
  std::unique_ptr<DFrameBuffer> frame;
  FormatRequestList requests{};
  // Row r of the frame (GetLineByteWidth() bytes).
  const uint8_t* Row(int r) const;
  uint32_t Integer(uint32_t id, uint32_t missing = 0xFFFFFFFFu) const;
  std::u16string Text(uint32_t id) const;  // empty when absent
};

struct Decoded {
  int32_t probe = 0;
  int32_t status = 0;  // first failing status, else the last warning, else 0
  uint32_t page_count = 0;
  std::vector<std::unique_ptr<Page>> pages;
};

// probe, create, open, page info and read page (or read all pages) for
// every page (at most max_pages), free. Stops at the first failing status.
Decoded Decode(const FormatRegistration& format, const std::vector<uint8_t>& bytes,
               uint32_t max_pages = 1000);

// An 8-bit-per-sample RGBA image, rows top first.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // r, g, b, a
  uint8_t* At(int x, int y) { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
  const uint8_t* At(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
};

// The decoded page as RGBA, applying the palette and the requests 2, 7, 8 and 9
// (gamma is not applied). Gray and indexed pages go through the palette;
// pages without alpha are opaque.
Rgba PageToRgba(const Page& page);

// Reference decoders, independent of the module.
Rgba ReadPngFile(const std::string& path);  // libpng, 16-bit reduced to 8
// Runs a shell command; returns its exit status and stdout.
int RunCommand(const std::string& command, std::string* output = nullptr);
// Decodes a PNM/PAM (P1-P7, maxval <= 65535 scaled to 8 bits) into RGBA.
Rgba ParsePnm(const std::vector<uint8_t>& bytes);
// Decodes any file with ImageMagick (convert FILE rgba:-) or Pillow.
Rgba DecodeWithImageMagick(const std::string& path);
Rgba DecodeWithPillow(const std::string& path);
// A fresh temporary directory for the running test, removed at exit.
std::string TempDir();

// Writing: one page from an RGBA-free raw description. Rows are given in the
// layout prepare write left in the record.
struct WriteResult {
  int32_t prepare_status = 0;
  std::vector<int32_t> page_statuses;
  int32_t status = 0;
  std::vector<uint8_t> bytes;
};
// Calls prepare write on the pages, then create, write pages (row providers
// serve pages[i]->frame rows top first), free. Requests appended by prepare
// write are left in pages[i]->requests for the test to inspect; the frames
// must already be in the requested layout.
WriteResult Encode(const FormatRegistration& format, std::vector<Page*> pages,
                   DCallback* callback = nullptr);

}  // namespace fbtest
