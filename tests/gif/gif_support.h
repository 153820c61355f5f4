// What the GIF tests need beyond the shared harness: every page of a file in
// one read-all call, pages built from index pixels for writing, and the peer
// tools' view of animations (ImageMagick's frames, the peers' complaints).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace giftest {

using Bytes = std::vector<uint8_t>;
using fbtest::Page;
using fbtest::Rgba;

// The host's calling order through the harness, with a record for every
// page: decode pages paints them all in one call. Checks that every row
// lock was released.
fbtest::Decoded Decode(const Bytes& file, DCallback* callback = nullptr);

// Open, page information for the first `records` pages and one decode-pages
// call asking for `ask` pages (0: all of them).
fbtest::Decoded DecodeAsking(const Bytes& file, uint32_t records, uint32_t ask);

// The page as RGBA through the harness; on an indexed page the transparent
// index is alpha 0, as a viewer shows it.
Rgba PageRgba(const Page& page);

// ImageMagick's frames of a file; coalesced, each the full screen.
std::vector<Rgba> MagickFrames(const std::string& path, bool coalesce);

// Pillow's frames of a file (ImageSequence, each converted to RGBA): the
// composed frames, each the full screen.
std::vector<Rgba> PillowFrames(const std::string& path);

// Runs a peer tool on a file; its exit status, and its complaints on stderr.
int RunPeer(const std::string& command, std::string* errors);

// A page for writing: 8-bit index pixels and the palette the host leaves.
struct SourcePage {
  int width = 0, height = 0;
  std::vector<uint8_t> indices;       // width * height
  std::vector<PaletteEntry> palette;  // blue, green, red
  uint32_t image_type = 9;
  uint32_t delay_ms = 0;
  bool gray = false;
};
std::unique_ptr<Page> MakePage(const SourcePage& source);

struct Written {
  fbtest::WriteResult result;
  std::vector<std::unique_ptr<Page>> pages;  // as prepare pages left them
};
// Prepare pages and write pages through the harness; the comment goes into
// the first page's values.
Written Encode(const std::vector<SourcePage>& sources, DCallback* callback = nullptr,
               const std::u16string& comment = u"");

}  // namespace giftest
