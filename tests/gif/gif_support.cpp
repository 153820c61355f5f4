/*
 * Support code for GIF tests: it runs files and pages through the codec behind kGifRegistration
 * and gets reference frames from ImageMagick and Pillow to compare with. Decoding goes either
 * through the shared fbtest host or through a hand-driven create, open, page_info, read_all_pages,
 * free sequence. Codec pages and reference frames both end up as Rgba images. In the other
 * direction, SourcePage descriptions become 8-bit pages, which are then encoded. Failed checks and
 * failed reference tools are reported as gtest failures, and the helpers still return what they
 * have.
 */
#include "tests/gif/gif_support.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "module/status_codes.h"
#include "params/format_params.h"

namespace giftest {

fbtest::Decoded Decode(const Bytes& file, DCallback* callback) {
  // Decode pages takes the host's 0 as every page and paints into as many
  // records as the file has images, so no page may be left without one.
  fbtest::Decoded d =
      fbtest::Decode(kGifRegistration, file, std::numeric_limits<uint32_t>::max(), callback);
  // Whatever the file held, every row locked while painting was released.
  for (const auto& page : d.pages) EXPECT_TRUE(page->LocksBalanced());
  return d;
}

// Calls the codec directly so that the number of records supplied and the number of pages asked
// for can disagree. With a three-image file, records 1 and ask 3, one page is prepared but
// read_all_pages is told 3.
fbtest::Decoded DecodeAsking(const Bytes& file, uint32_t records, uint32_t ask) {
  const FormatRegistration& f = kGifRegistration;
  fbtest::Decoded d;
  std::unique_ptr<DSizedMemoryBlock> stream = fbtest::MemoryStream(file);
  void* handle = nullptr;
  d.status = f.create(0, &handle);
  if (handle == nullptr) return d;
  d.status = f.open(handle, stream.get(), &d.page_count);
  std::vector<FormatPageInfo*> infos;
  // The first negative status ends the loop and also skips the read below. The page that failed is
  // still appended, so d.pages can end with one that has no usable frame.
  for (uint32_t i = 0; d.status >= 0 && i < records && i < d.page_count; ++i) {
    auto page = std::make_unique<Page>();
    d.status = f.page_info(handle, i, stream.get(), &page->info);
    if (d.status >= 0) {
      d.status = page->CreateFrame(page->info.header.biWidth, page->info.header.biHeight,
                                   page->info.header.biBitCount);
    }
    infos.push_back(&page->info);
    d.pages.push_back(std::move(page));
  }
  if (d.status >= 0 && !infos.empty()) {
    d.status = f.read_all_pages(handle, ask, stream.get(), infos.data(), nullptr, nullptr);
  }
  for (const auto& page : d.pages) EXPECT_TRUE(page->LocksBalanced());
  f.free(handle);
  return d;
}

// An index above 255 cannot occur in an 8-bit row, so such a value of transparent leaves the
// converted page as it is. Otherwise matching pixels lose only their alpha and keep their palette
// colour.
Rgba PageRgba(const Page& page) {
  Rgba out = fbtest::PageToRgba(page);
  if (page.frame->GetBitCount() != 8 || page.info.transparent > 255) return out;
  for (int y = 0; y < out.height; ++y) {
    const uint8_t* row = page.Row(y);
    for (int x = 0; x < out.width; ++x) {
      if (row[x] == page.info.transparent) out.At(x, y)[3] = 0;
    }
  }
  return out;
}

// Runs convert twice on the same input: once for the frame sizes as text, once for the pixels. Raw
// rgba output has no headers, so the sizes are needed to cut it up; a 2 by 3 frame takes the next
// 24 bytes.
std::vector<Rgba> MagickFrames(const std::string& path, bool coalesce) {
  std::vector<Rgba> frames;
  const std::string input = fbtest::ShellQuote(path) + (coalesce ? " -coalesce" : "");
  std::string sizes;
  if (fbtest::RunCommand("convert " + input + " -format '%w %h\\n' info: 2>/dev/null", &sizes) != 0) {
    ADD_FAILURE() << "ImageMagick cannot read " << path;
    return frames;
  }
  std::string raw;
  if (fbtest::RunCommand("convert " + input + " -depth 8 rgba:- 2>/dev/null", &raw) != 0) {
    ADD_FAILURE() << "ImageMagick cannot decode " << path;
    return frames;
  }
  std::istringstream lines(sizes);
  size_t at = 0;
  int w = 0, h = 0;
  while (lines >> w >> h) {
    Rgba f;
    f.width = w;
    f.height = h;
    const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
    // Short pixel data ends the list at the last complete frame, without a test failure.
    if (at + bytes > raw.size()) break;
    f.pixels.assign(raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + bytes));
    at += bytes;
    frames.push_back(std::move(f));
  }
  return frames;
}

std::vector<Rgba> PillowFrames(const std::string& path) {
  // Each frame as a PAM, one after the other.
  static const char kScript[] =
      "import sys\n"
      "from PIL import Image, ImageSequence\n"
      "out = sys.stdout.buffer\n"
      "for f in ImageSequence.Iterator(Image.open(sys.argv[1])):\n"
      "    f = f.convert('RGBA')\n"
      "    out.write(b'P7\\nWIDTH %d\\nHEIGHT %d\\nDEPTH 4\\nMAXVAL 255\\nTUPLTYPE RGB_ALPHA\\nENDHDR\\n'"
      " % f.size)\n"
      "    out.write(f.tobytes())\n";
  std::vector<Rgba> frames;
  std::string out;
  // The distribution's interpreter, which python3-pil installs Pillow for.
  if (fbtest::RunCommand("/usr/bin/python3 -c " + fbtest::ShellQuote(kScript) + " " +
                             fbtest::ShellQuote(path) + " 2>/dev/null",
                         &out) != 0) {
    ADD_FAILURE() << "Pillow cannot decode " << path;
    return frames;
  }
  // Split at each header: the pixels of one frame are width * height * 4
  // bytes after its ENDHDR line.
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find("ENDHDR\n", at);
    if (end == std::string::npos) break;
    int w = 0, h = 0;
    if (std::sscanf(out.c_str() + at, "P7\nWIDTH %d\nHEIGHT %d", &w, &h) != 2 || w <= 0 || h <= 0) break;
    // 7 is the length of "ENDHDR" plus its newline. Jumping by the computed pixel size, rather
    // than searching for the next header, keeps pixel bytes that happen to spell a header from
    // splitting a frame.
    const size_t start = end + 7;
    const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
    if (start + bytes > out.size()) break;
    Rgba f;
    f.width = w;
    f.height = h;
    f.pixels.assign(out.begin() + static_cast<ptrdiff_t>(start),
                    out.begin() + static_cast<ptrdiff_t>(start + bytes));
    frames.push_back(std::move(f));
    at = start + bytes;
  }
  return frames;
}

// Returns the command's status and replaces the contents of errors with what it wrote to stderr.
// Every call reuses one file, so the text is read back before returning. The redirections are
// appended to the end, so in a pipeline they cover only the last command.
int RunPeer(const std::string& command, std::string* errors) {
  static const std::string err_path = fbtest::TempDir() + "/stderr.txt";
  const int st = fbtest::RunCommand(command + " >/dev/null 2>" + fbtest::ShellQuote(err_path));
  const Bytes e = fbtest::ReadFileBytes(err_path);
  errors->assign(e.begin(), e.end());
  return st;
}

std::unique_ptr<Page> MakePage(const SourcePage& s) {
  auto page = std::make_unique<Page>();
  EXPECT_GE(page->CreateFrame(s.width, s.height, 8), 0);
  for (int y = 0; y < s.height; ++y) {
    // The source indices are packed with no padding between rows, and must hold at least width *
    // height bytes. Going through Row(y) leaves the frame free to lay out its own rows.
    std::memcpy(page->Row(y), &s.indices[static_cast<size_t>(y) * static_cast<size_t>(s.width)],
                static_cast<size_t>(s.width));
  }
  // Entries past 256 are dropped, and a shorter palette leaves the remaining entries as the new
  // page had them.
  for (size_t k = 0; k < s.palette.size() && k < 256; ++k) page->info.palette[k] = s.palette[k];
  page->info.delay_ms = s.delay_ms;
  EXPECT_TRUE(ValueList_SetInteger(&page->values, param::kITYP, s.image_type));
  if (s.gray) { EXPECT_TRUE(ValueList_SetInteger(&page->values, param::kGRAY, 1)); }
  return page;
}

Written Encode(const std::vector<SourcePage>& sources, DCallback* callback,
               const std::u16string& comment) {
  Written w;
  std::vector<Page*> pages;
  for (const SourcePage& s : sources) {
    w.pages.push_back(MakePage(s));
    // The raw pointer stays valid when w.pages grows, because only the owning pointers move, not
    // the pages. Returning w keeps the pages alive for the caller to compare with the result.
    pages.push_back(w.pages.back().get());
  }
  // The comment is attached to the first page only, with its length given in UTF-16 units.
  if (!comment.empty() && !pages.empty()) {
    EXPECT_TRUE(ValueList_SetTextW(&pages[0]->values, param::TX(9), comment.c_str(), static_cast<int>(comment.size())));
  }
  w.result = fbtest::Encode(kGifRegistration, pages, callback);
  return w;
}

}  // namespace giftest
