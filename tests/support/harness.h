// Test harness: drives a format's entry points the way a host does, and
// reads oracle output (peer tools, reference PNGs) for pixel comparisons.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/corelib30.h"
#include "module/format_records.h"
#include "module/format_registration.h"
#include "platform/corelib30/test_hooks.h"
#include "tests/support/corpus.h"

namespace fbtest {

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// A memory stream holding a copy of bytes, positioned at 0.
std::unique_ptr<DSizedMemoryBlock> MemoryStream(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> StreamBytes(DSizedMemoryBlock& stream);

// A page record with its own value list and request list (released with the
// page). The record starts as a host prepares it: bitmap header size 40, one
// plane, no key or transparent colour (kNoColour), values attached.
struct Page {
  Page();
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  FormatPageInfo info{};
  FormatValueList values{};
  std::unique_ptr<DFrameBuffer> frame;
  FormatRequestList requests{};
  // Allocates a zeroed frame (a lock-checking one) of the given size and bit
  // count, stores it in the record and sets the record's width, height and
  // bits. Returns the frame buffer's status.
  int32_t CreateFrame(int32_t width, int32_t height, int32_t bits);
  // Row r of the frame (GetLineByteWidth() bytes).
  uint8_t* Row(int r);
  const uint8_t* Row(int r) const;
  // Lock bookkeeping of a frame made by CreateFrame (or Decode): true when
  // every lock was released and none was misused.
  bool LocksBalanced() const;
  uint32_t Integer(uint32_t id, uint32_t missing = 0xFFFFFFFFu) const;
  std::u16string Text(uint32_t id) const;  // empty when absent
  std::vector<FormatRequest> Requests() const;
};

struct Decoded {
  int32_t probe = 0;
  int32_t status = 0;  // first failing status, else the last warning, else 0
  uint32_t page_count = 0;
  std::vector<std::unique_ptr<Page>> pages;
};

// The host's calling order: probe (stream at 0), create, open (stream at 0
// again), then for each page (at most max_pages) page info, a frame of the
// size and bit count the record asks for, and read page with a fresh request
// list; a format with read all pages instead gets page info for every page
// first and then one read all pages call. Free last, whatever happened.
// Decoding goes on after any probe answer (a test may check how open
// rejects a file) and stops at the first failing status. The stream is
// read-only, as a file the host opens for reading: seeks past its end fail.
Decoded Decode(const FormatRegistration& format, const std::vector<uint8_t>& bytes,
               uint32_t max_pages = 1000, DCallback* callback = nullptr);
// The same through a stream that does not hand out its bytes in place (as
// a file stream), so that a reader takes them through its own buffer.
Decoded DecodeBuffered(const FormatRegistration& format, const std::vector<uint8_t>& bytes,
                       uint32_t max_pages = 1000, DCallback* callback = nullptr);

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

// Pixel-by-pixel comparison: same size, every channel within tolerance.
// The failure message names the first differing pixel and the count.
::testing::AssertionResult SameRgba(const Rgba& expected, const Rgba& actual, int tolerance = 0);

// Reference decoders, independent of the module.
// libpng, without gamma correction; 16-bit samples reduced to 8 by rounding
// (v * 255 / 65535), tRNS as alpha. An empty image (and a test failure) when
// the file cannot be read.
Rgba ReadPngFile(const std::string& path);
// Runs a shell command; returns its exit status and stdout.
int RunCommand(const std::string& command, std::string* output = nullptr);
// Starts argv[0] with those arguments, its stderr going to the file log;
// returns the child's pid (for signals and waitpid), -1 with a test failure
// when it cannot start.
pid_t StartCommand(std::vector<std::string> argv, const std::string& log);
// Decodes a PNM/PAM (P1-P7, maxval <= 65535 scaled to 8 bits) into RGBA.
Rgba ParsePnm(const std::vector<uint8_t>& bytes);
// Decodes the first image of any file with ImageMagick or Pillow, 8 bits per
// sample. An empty image (and a test failure) when the tool fails.
Rgba DecodeWithImageMagick(const std::string& path);
Rgba DecodeWithPillow(const std::string& path);
// The argument quoted for /bin/sh.
std::string ShellQuote(const std::string& s);
// A fresh temporary directory, removed when the test program exits.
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
// serve pages[i]->frame rows top first: (width x bits + 7) / 8 bytes of the
// frame's row each call), free. Requests appended by prepare write are left
// in pages[i]->requests for the test to inspect; the frames must already be
// in the requested layout. A failing prepare write ends the encoding (status
// is then prepare_status).
WriteResult Encode(const FormatRegistration& format, std::vector<Page*> pages,
                   DCallback* callback = nullptr);

}  // namespace fbtest
