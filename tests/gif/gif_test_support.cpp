/*
 * Passes GIF data through the entry points of kGifRegistration in both directions and gives the
 * tests something to compare the results with. Decode and Encode each build Page records, hand raw
 * pointers to them to the entry points, and return the pages together with the status codes, so a
 * test can still inspect what was filled in. For comparison, PageRgba turns a decoded page and
 * MagickFrames turns ImageMagick's output into the same Rgba form, which CompareRgba then checks
 * pixel by pixel. Shell runs the external commands and shares one temporary folder, and one stderr
 * file in it, between calls.
 */
#include "gif_test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "module/status_codes.h"
#include "params/format_params.h"

namespace giftest {

// A file that cannot be opened gives an empty result, the same as an empty file.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string TempPath(const std::string& name) {
  // The initialiser runs once, on the first call, so all later names land in the same folder. If
  // no folder can be made, names fall back to /tmp itself.
  static std::string dir = [] {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a string literal.
    char templ[] = "/tmp/fb-gif-test-XXXXXX";
    const char* made = mkdtemp(templ);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir + "/" + name;
}

// Returns the exit status, or -1 if the command could not be started or did not exit normally, for
// example when a signal ended it.
int Shell(const std::string& command, std::string* output, std::string* errors) {
  const std::string err_path = TempPath("stderr.txt");
  // The redirection is appended to the text, so in a pipeline it catches the stderr of the last
  // command. Each call overwrites the same file.
  const std::string full = command + " 2>" + err_path;
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
  // Waits for the command to end, so its stderr file is complete before it is read below.
  const int rc = pclose(p);
  if (output != nullptr) *output = out;
  if (errors != nullptr) {
    const Bytes e = ReadFile(err_path);
    errors->assign(e.begin(), e.end());
  }
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

Page::Page() {
  ValueList_Init(&values, -4);
  RequestList_Init(&requests, -4);
  // The record points into this very object, so a Page must stay where it was built; that is why
  // copying is deleted and pages are held through unique_ptr.
  info.values = &values;
  info.transparent = kNoColour;
  info.key_colour = kNoColour;
}

Page::~Page() {
  ValueList_Clear(&values);
  RequestList_Clear(&requests);
}

uint32_t Page::Integer(uint32_t id, uint32_t missing) const {
  uint32_t v = 0;
  return ValueList_GetInteger(&values, id, &v) ? v : missing;
}

std::u16string Page::Text(uint32_t id) const {
  const DStringW* t = ValueList_GetText(&values, id);
  if (t == nullptr) return std::u16string();
  // The length is passed explicitly, so a zero character inside the text does not cut it short.
  return std::u16string(t->c_str(), static_cast<size_t>(t->GetLength()));
}

const uint8_t* Page::Row(int y) const {
  // Rows are stepped by the frame's line width in bytes, which may exceed the visible pixels. The
  // cast comes before the multiplication to keep the offset from overflowing int.
  return frame->GetBits() + static_cast<ptrdiff_t>(y) * frame->GetLineByteWidth();
}

Decoded Decode(const Bytes& file, const DecodeOptions& options) {
  Decoded d;
  const FormatRegistration& f = kGifRegistration;
  DSizedMemoryBlock stream;
  stream.Assign(file.data(), file.size());
  void* handle = nullptr;
  EXPECT_EQ(f.create(0, &handle), 0);
  if (handle == nullptr) return d;
  d.open_status = f.open(handle, &stream, &d.page_count);
  // A positive open status still goes on to decoding; a negative one leaves status at 0 and pages
  // empty, so callers need to look at open_status too.
  if (d.open_status >= 0 && d.page_count > 0) {
    const uint32_t n = d.page_count < options.max_pages ? d.page_count : options.max_pages;
    std::vector<FormatPageInfo*> records;
    for (uint32_t i = 0; i < n; ++i) {
      auto page = std::make_unique<Page>();
      // Has to come before the frame is created, because the frame takes its size and bit depth
      // from the header filled in here.
      EXPECT_EQ(f.page_info(handle, i, &stream, &page->info), 0);
      // The page takes ownership of the frame, so make_frame must return one allocated with new.
      page->frame.reset(options.make_frame != nullptr ? options.make_frame() : new DFrameBuffer());
      EXPECT_EQ(page->frame->Create(page->info.header.biWidth, page->info.header.biHeight,
                                    page->info.header.biBitCount),
                0);
      page->info.frame = page->frame.get();
      records.push_back(&page->info);
      d.pages.push_back(std::move(page));
    }
    // ask_zero wins over ask, and ask over the record count. With 3 pages in the file, max_pages 2
    // and ask left at 0, the call asks for 2.
    const uint32_t ask = options.ask_zero ? 0 : options.ask != 0 ? options.ask : n;
    d.status = f.read_all_pages(handle, ask, &stream, records.data(),
                                nullptr, options.callback);
  }
  EXPECT_EQ(f.free(handle), 0);
  return d;
}

Rgba PageRgba(const Page& page) {
  Rgba out;
  out.width = page.frame->GetWidth();
  out.height = page.frame->GetHeight();
  out.pixels.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4);
  // 32-bit rows hold blue, green, red, alpha and are reordered below; any other depth is read as
  // one palette index per byte.
  const bool colour = page.frame->GetBitCount() == 32;
  for (int y = 0; y < out.height; ++y) {
    const uint8_t* row = page.Row(y);
    for (int x = 0; x < out.width; ++x) {
      uint8_t* o = &out.pixels[(static_cast<size_t>(y) * static_cast<size_t>(out.width) + static_cast<size_t>(x)) * 4];
      if (colour) {
        o[0] = row[4 * x + 2];
        o[1] = row[4 * x + 1];
        o[2] = row[4 * x];
        o[3] = row[4 * x + 3];
      } else {
        const PaletteEntry& e = page.info.palette[row[x]];
        o[0] = e.red;
        o[1] = e.green;
        o[2] = e.blue;
        o[3] = page.info.transparent == row[x] ? 0 : 255;
      }
    }
  }
  return out;
}

std::vector<Rgba> MagickFrames(const std::string& path, bool coalesce) {
  std::vector<Rgba> frames;
  std::string info;
  const std::string opt = coalesce ? " -coalesce" : "";
  // Raw RGBA output carries no frame boundaries, so a first run lists the sizes and a second
  // fetches the pixels.
  if (Shell("convert '" + path + "'" + opt + " -format '%w %h\\n' info:", &info) != 0) return frames;
  std::istringstream lines(info);
  std::vector<std::pair<int, int>> sizes;
  int w, h;
  while (lines >> w >> h) sizes.emplace_back(w, h);
  std::string raw;
  if (Shell("convert '" + path + "'" + opt + " -depth 8 rgba:-", &raw) != 0) return frames;
  size_t at = 0;
  for (const auto& s : sizes) {
    Rgba f;
    f.width = s.first;
    f.height = s.second;
    const size_t bytes = static_cast<size_t>(s.first) * static_cast<size_t>(s.second) * 4;
    // Stops at the first frame the output cannot fill, so the result may hold fewer frames than
    // were listed. A 20 x 5 frame needs 400 bytes.
    if (at + bytes > raw.size()) break;
    f.pixels.assign(raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + bytes));
    at += bytes;
    frames.push_back(std::move(f));
  }
  return frames;
}

// Sizes are compared first because the loops run over our bounds and index both images.
std::string CompareRgba(const Rgba& ours, const Rgba& theirs) {
  std::ostringstream s;
  if (ours.width != theirs.width || ours.height != theirs.height) {
    s << "size " << ours.width << "x" << ours.height << " vs " << theirs.width << "x" << theirs.height;
    return s.str();
  }
  for (int y = 0; y < ours.height; ++y) {
    for (int x = 0; x < ours.width; ++x) {
      const uint8_t* a = ours.At(x, y);
      const uint8_t* b = theirs.At(x, y);
      // Fully transparent pixels have no colour to compare.
      const bool same = a[3] == b[3] && (a[3] == 0 || std::memcmp(a, b, 3) == 0);
      if (!same) {
        // The int conversions make the stream print numbers; a uint8_t would come out as a
        // character.
        s << "pixel " << x << "," << y << ": ours " << int(a[0]) << "," << int(a[1]) << ","
          << int(a[2]) << "," << int(a[3]) << " theirs " << int(b[0]) << "," << int(b[1]) << ","
          << int(b[2]) << "," << int(b[3]);
        return s.str();
      }
    }
  }
  return std::string();
}

namespace {
struct ProviderState {
  const SourcePage* source = nullptr;
  int row = 0;
  int width = 0;
  // Rows count from 0, so -1 never matches and the provider does not fail.
  int fail_row = -1;
  int32_t fail_status = 0;
};

// Called once per row without a row number, so the position lives in the context.
int32_t Provide(uint8_t* row, void* context) {
  auto* p = static_cast<ProviderState*>(context);
  // The row is not advanced on failure, so a repeated call fails again.
  if (p->row == p->fail_row) return p->fail_status;
  // Calls past the last source row succeed but leave the buffer untouched.
  if (p->row < p->source->height) {
    std::memcpy(row, &p->source->indices[static_cast<size_t>(p->row) * static_cast<size_t>(p->width)],
                static_cast<size_t>(p->width));
  }
  ++p->row;
  return 0;
}
}  // namespace

Written Encode(const std::vector<SourcePage>& sources, DCallback* callback,
               const std::u16string& comment, int fail_page, int fail_row, int32_t fail_status) {
  Written w;
  const FormatRegistration& f = kGifRegistration;
  std::vector<FormatPageInfo*> records;
  std::vector<FormatRequestList*> requests;
  for (const SourcePage& s : sources) {
    auto page = std::make_unique<Page>();
    page->info.header.biSize = 40;
    page->info.header.biWidth = s.width;
    page->info.header.biHeight = s.height;
    page->info.header.biPlanes = 1;
    page->info.header.biBitCount = 8;
    page->info.delay_ms = s.delay_ms;
    // Entries past 256 are dropped; a shorter palette leaves the remaining entries zero.
    for (size_t k = 0; k < s.palette.size() && k < 256; ++k) page->info.palette[k] = s.palette[k];
    ValueList_SetInteger(&page->values, param::kITYP, s.image_type);
    if (s.gray) ValueList_SetInteger(&page->values, param::kGRAY, 1);
    // records is still empty only while the first page is being built.
    if (!comment.empty() && records.empty()) {
      ValueList_SetTextW(&page->values, param::TX(9), comment.c_str(), static_cast<int>(comment.size()));
    }
    records.push_back(&page->info);
    requests.push_back(&page->requests);
    w.pages.push_back(std::move(page));
  }
  std::vector<int32_t> statuses(sources.size(), -1);
  w.prepare_status = f.prepare_write(static_cast<uint32_t>(sources.size()), nullptr, records.data(),
                                     requests.data(), statuses.data());
  // The pages are returned even on failure, with bytes empty and status still 0.
  if (w.prepare_status < 0) return w;

  // Sized once up front, because contexts keeps the addresses of the elements and growing the
  // vector would move them.
  std::vector<ProviderState> states(sources.size());
  std::vector<RowProviderFn> providers(sources.size(), &Provide);
  std::vector<void*> contexts;
  for (size_t i = 0; i < sources.size(); ++i) {
    states[i].source = &sources[i];
    states[i].width = sources[i].width;
    if (static_cast<int>(i) == fail_page) {
      states[i].fail_row = fail_row;
      states[i].fail_status = fail_status;
    }
    contexts.push_back(&states[i]);
  }
  DSizedMemoryBlock out;
  out.Create(0, 0xFFFFFFFEu);
  void* handle = nullptr;
  EXPECT_EQ(f.create(0, &handle), 0);
  if (handle == nullptr) {
    w.status = status::kOutOfMemory;
    return w;
  }
  // Receives the same records that prepare_write has just updated, so the two calls must stay in
  // this order.
  w.status = f.write_pages(handle, &out, records.data(), providers.data(), contexts.data(),
                           static_cast<uint32_t>(sources.size()), callback);
  EXPECT_EQ(f.free(handle), 0);
  // Copied whatever the status, so tests can examine the file left by a cancelled or failed write.
  w.bytes.assign(out.Data(), out.Data() + out.GetDataSize());
  return w;
}

}  // namespace giftest
