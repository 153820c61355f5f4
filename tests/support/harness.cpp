// Test harness: the host side of the entry points, and reference decoders.
#include "harness.h"

#include "module/status_codes.h"
#include "platform/corelib30/test_hooks.h"

#include <png.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace fbtest {

// ---- Files and streams ------------------------------------------------------

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::unique_ptr<DSizedMemoryBlock> MemoryStream(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<DSizedMemoryBlock> stream(new DSizedMemoryBlock());
  if (!stream) {
    ADD_FAILURE() << "no memory for a stream";
    return stream;
  }
  if (!bytes.empty() && stream->Assign(bytes.data(), bytes.size()) < 0)
    ADD_FAILURE() << "cannot fill a memory stream of " << bytes.size() << " bytes";
  // Rewinds, so the reader starts at the first byte wherever Assign left the position.
  stream->Seek(kSeekBegin, 0);
  return stream;
}

std::vector<uint8_t> StreamBytes(DSizedMemoryBlock& stream) {
  const int64_t size = stream.GetDataSize();
  if (size <= 0 || stream.Data() == nullptr) return {};
  return std::vector<uint8_t>(stream.Data(), stream.Data() + size);
}

// ---- Page records -------------------------------------------------------------

Page::Page() {
  ValueList_Init(&values, -4);
  RequestList_Init(&requests, -4);
  info.values = &values;
  info.header.biSize = sizeof(BitmapInfoHeader);
  info.header.biPlanes = 1;
  // Both colours start as none, so a format that sets neither does not seem to have named one.
  info.key_colour = kNoColour;
  info.transparent = kNoColour;
}

Page::~Page() {
  ValueList_Clear(&values);
  RequestList_Clear(&requests);
}

int32_t Page::CreateFrame(int32_t width, int32_t height, int32_t bits) {
  // The checked kind of frame is what lets LocksBalanced read the lock counts later; a plain
  // DFrameBuffer would pass there unexamined.
  std::unique_ptr<DFrameBuffer> fb(new corelib_test::CheckedFrameBuffer());
  const int32_t st = fb->Create(width, height, bits);
  // On failure the page keeps the frame and header it had, which for a new page means no frame at
  // all.
  if (st < 0) return st;
  frame = std::move(fb);
  // A borrowed pointer: the page owns the frame, so the record must not be used after the page is
  // gone.
  info.frame = frame.get();
  info.header.biWidth = width;
  info.header.biHeight = height;
  info.header.biBitCount = static_cast<uint16_t>(bits);
  return st;
}

// Needs a frame and a row inside it; nothing is checked here. The row number is widened first, so
// the offset is computed in ptrdiff_t and not in int.
uint8_t* Page::Row(int r) {
  return frame->GetBits() + static_cast<ptrdiff_t>(r) * frame->GetLineByteWidth();
}
const uint8_t* Page::Row(int r) const {
  return frame->GetBits() + static_cast<ptrdiff_t>(r) * frame->GetLineByteWidth();
}

bool Page::LocksBalanced() const {
  const auto* checked = dynamic_cast<const corelib_test::CheckedFrameBuffer*>(frame.get());
  // The cast gives null for a missing frame as well as for one of another type, and both count as
  // balanced.
  return checked == nullptr || (checked->held() == 0 && checked->misuse() == 0);
}

uint32_t Page::Integer(uint32_t id, uint32_t missing) const {
  uint32_t v = missing;
  return ValueList_GetInteger(&values, id, &v) ? v : missing;
}

std::u16string Page::Text(uint32_t id) const {
  const DStringW* t = ValueList_GetText(&values, id);
  if (t == nullptr || t->c_str() == nullptr) return {};
  return std::u16string(t->c_str(), static_cast<size_t>(t->GetLength()));
}

std::vector<FormatRequest> Page::Requests() const {
  return std::vector<FormatRequest>(requests.first, requests.first + requests.count);
}

// ---- Decoding -----------------------------------------------------------------

namespace {

// First failure wins; otherwise the last success with something to say.
void Note(int32_t* overall, int32_t st) {
  if (*overall < 0) return;
  // A later success replaces an earlier one, but zero replaces nothing. Statuses 0, 3, 0, -5, 2
  // leave the overall value at 0, 3, 3, -5, -5.
  if (st < 0 || st > 0) *overall = st;
}

}  // namespace

namespace {
// Runs the entry points in the host's order: probe, create, open, then page info and pixels, then
// free. Every step after the probe feeds its status through Note, so the result carries the first
// failure along with the pages made up to then.
Decoded DecodeStream(const FormatRegistration& format, std::unique_ptr<DSizedMemoryBlock> stream,
                     uint32_t max_pages, DCallback* callback) {
  Decoded out;
  if (!stream) {
    out.status = status::kOutOfMemory;
    return out;
  }
  // The host reads files opened for reading only: a seek past the end fails
  // there instead of leaving the position beyond the data.
  stream->SetAccessFlags(kAccessRead);
  if (format.probe != nullptr) {
    stream->Seek(kSeekBegin, 0);
    // The answer is recorded but not acted on: decoding goes on even when the probe turns the data
    // down, so tests can look at both results.
    out.probe = format.probe(stream.get());
  }
  if (format.create == nullptr || format.open == nullptr || format.page_info == nullptr ||
      (format.read_page == nullptr && format.read_all_pages == nullptr)) {
    ADD_FAILURE() << "the format has no reading entry points";
    out.status = status::kBadArgument;
    return out;
  }
  void* handle = nullptr;
  int32_t st = format.create(0, &handle);
  Note(&out.status, st);
  // No free here: when create fails, the handle is not taken to be live.
  if (st < 0) return out;

  // The probe may have moved the position, and open expects the start of the data.
  stream->Seek(kSeekBegin, 0);
  st = format.open(handle, stream.get(), &out.page_count);
  Note(&out.status, st);
  const uint32_t pages = std::min(out.page_count, max_pages);

  // Page info, then the frame the record describes.
  auto prepare = [&](uint32_t index) -> bool {
    // A page whose info fails is dropped, but one whose frame cannot be made is still added,
    // without a frame. PageToRgba turns such a page into an empty image.
    auto page = std::make_unique<Page>();
    st = format.page_info(handle, index, stream.get(), &page->info);
    Note(&out.status, st);
    if (st < 0) return false;
    st = page->CreateFrame(page->info.header.biWidth, page->info.header.biHeight,
                           page->info.header.biBitCount);
    Note(&out.status, st);
    out.pages.push_back(std::move(page));
    return st >= 0;
  };

  // A format with both readers is read page by page. A failure on page 2 stops the loop, and pages
  // 0 and 1 stay in the result, with page 2 as far as it got.
  if (out.status >= 0 && format.read_page != nullptr) {
    for (uint32_t i = 0; i < pages; ++i) {
      if (!prepare(i)) break;
      Page& page = *out.pages.back();
      st = format.read_page(handle, i, stream.get(), &page.info, &page.requests, callback);
      Note(&out.status, st);
      if (st < 0) break;
    }
  } else if (out.status >= 0) {
    // Here every page needs its record and frame before any pixels are read, because one call
    // fills them all. A failed prepare therefore means no page is decoded.
    bool ready = true;
    for (uint32_t i = 0; i < pages && ready; ++i) ready = prepare(i);
    if (ready && !out.pages.empty()) {
      // The pointers lead into pages held by unique_ptr, so they stay good for the call. The page
      // request lists are not handed over on this path and stay empty.
      std::vector<FormatPageInfo*> infos;
      for (auto& p : out.pages) infos.push_back(&p->info);
      // The count of records handed over: GIF decodes that many pages.
      st = format.read_all_pages(handle, static_cast<uint32_t>(infos.size()), stream.get(),
                                 infos.data(), nullptr, callback);
      Note(&out.status, st);
    }
  }
  // Reached after a failed open, page or read too, so a handle that was created is given back.
  if (format.free != nullptr) {
    st = format.free(handle);
    // Only a failure is noted; a positive result from free must not replace what decoding
    // reported.
    if (st < 0) Note(&out.status, st);
  }
  return out;
}
}  // namespace

Decoded Decode(const FormatRegistration& format, const std::vector<uint8_t>& bytes,
               uint32_t max_pages, DCallback* callback) {
  return DecodeStream(format, MemoryStream(bytes), max_pages, callback);
}

Decoded DecodeBuffered(const FormatRegistration& format, const std::vector<uint8_t>& bytes,
                       uint32_t max_pages, DCallback* callback) {
  std::unique_ptr<DSizedMemoryBlock> stream(new corelib_test::FailingStream(-1, -1));
  if (stream && !bytes.empty() && stream->Assign(bytes.data(), bytes.size()) < 0)
    ADD_FAILURE() << "cannot fill a stream of " << bytes.size() << " bytes";
  return DecodeStream(format, std::move(stream), max_pages, callback);
}

// ---- Page to RGBA ---------------------------------------------------------------

Rgba PageToRgba(const Page& page) {
  Rgba img;
  if (!page.frame || page.frame->GetBits() == nullptr) return img;
  const FormatPageInfo& info = page.info;
  img.width = page.frame->GetWidth();
  img.height = page.frame->GetHeight();
  // Everything starts at 255, so a pixel is opaque unless a case below writes its alpha.
  img.pixels.assign(static_cast<size_t>(img.width) * img.height * 4, 255);
  const int bits = page.frame->GetBitCount();
  const uint32_t cls = info.colour_class;
  // Only zero or not matters below: with no colours in use, 1-bit pixels become black or white,
  // and 8-bit values are taken as gray levels.
  const uint32_t entries = std::min<uint32_t>(info.header.biClrUsed, 256);
  const bool has_alpha = cls == kClassTrueColourAlpha || cls == kClassGrayAlpha;

  auto from_index = [&](uint8_t* px, uint32_t index) {
    if (entries != 0) {
      const PaletteEntry& e = info.palette[index];
      px[0] = e.red;
      px[1] = e.green;
      px[2] = e.blue;
    } else if (bits == 1) {
      px[0] = px[1] = px[2] = index != 0 ? 255 : 0;
    } else {
      px[0] = px[1] = px[2] = static_cast<uint8_t>(index);  // gray without a ramp
    }
  };

  bool swap = false;
  // Two swap requests cancel each other, so it is the odd or even count that decides.
  for (const FormatRequest& r : page.Requests())
    if (r.op == kRequestSwapRedBlue) swap = !swap;

  for (int y = 0; y < img.height; ++y) {
    const uint8_t* row = page.Row(y);
    for (int x = 0; x < img.width; ++x) {
      uint8_t* px = img.At(x, y);
      switch (bits) {
        case 1:
          // The leftmost pixel is the top bit. For x = 10 that is byte 1 (10 >> 3), shifted right
          // by 5 (7 - 2).
          from_index(px, (row[x >> 3] >> (7 - (x & 7))) & 1u);
          break;
        case 8:
          from_index(px, row[x]);
          break;
        case 16:  // gray, alpha
          px[0] = px[1] = px[2] = row[2 * x];
          px[3] = has_alpha ? row[2 * x + 1] : 255;
          break;
        case 24:
        case 32: {
          // Pixels are stored blue, green, red, so without a swap request p[2] is the red. At 24
          // bits, x = 5 starts at byte 15.
          const uint8_t* p = row + static_cast<ptrdiff_t>(x) * (bits / 8);
          px[0] = swap ? p[0] : p[2];
          px[1] = p[1];
          px[2] = swap ? p[2] : p[0];
          // Without an alpha class the fourth byte is ignored and the pixel stays opaque, whatever
          // that byte holds.
          if (bits == 32 && has_alpha) px[3] = p[3];
          break;
        }
        default:
          break;
      }
    }
  }

  // Orientation requests, in the order given.
  auto pixel_swap = [&](int x0, int y0, int x1, int y1) {
    std::swap_ranges(img.At(x0, y0), img.At(x0, y0) + 4, img.At(x1, y1));
  };
  for (const FormatRequest& r : page.Requests()) {
    if (r.op == kRequestMirror) {
      // Going only to half the width keeps pairs from being swapped back. At width 5, columns 0
      // and 4 and columns 1 and 3 trade places, and column 2 stays.
      for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width / 2; ++x) pixel_swap(x, y, img.width - 1 - x, y);
    } else if (r.op == kRequestFlip) {
      for (int y = 0; y < img.height / 2; ++y)
        for (int x = 0; x < img.width; ++x) pixel_swap(x, y, x, img.height - 1 - y);
    } else if (r.op == kRequestRotate180) {
      // Half a turn is the pixel sequence reversed. In a 3x2 image, pixel 0 at (0,0) trades with
      // pixel 5 at (2,1), and so on to the middle.
      const size_t n = static_cast<size_t>(img.width) * img.height;
      for (size_t i = 0; i < n / 2; ++i)
        std::swap_ranges(&img.pixels[i * 4], &img.pixels[i * 4] + 4, &img.pixels[(n - 1 - i) * 4]);
    }
  }
  return img;
}

::testing::AssertionResult SameRgba(const Rgba& expected, const Rgba& actual, int tolerance) {
  if (expected.width != actual.width || expected.height != actual.height)
    return ::testing::AssertionFailure() << "size " << actual.width << "x" << actual.height
                                         << ", expected " << expected.width << "x"
                                         << expected.height;
  // Counts pixels, not channels: one that differs in red and alpha adds one. Only the first is
  // described, to keep the message short.
  long differing = 0;
  std::ostringstream first;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      const uint8_t* e = expected.At(x, y);
      const uint8_t* a = actual.At(x, y);
      bool same = true;
      // The tolerance is inclusive and holds for each channel by itself, alpha too: with 2, values
      // 100 and 102 match and 100 and 103 do not.
      for (int c = 0; c < 4; ++c)
        if (std::abs(int{e[c]} - int{a[c]}) > tolerance) same = false;
      if (same) continue;
      if (differing++ == 0)
        first << "first at (" << x << "," << y << "): rgba " << int{a[0]} << "," << int{a[1]} << ","
              << int{a[2]} << "," << int{a[3]} << ", expected " << int{e[0]} << "," << int{e[1]}
              << "," << int{e[2]} << "," << int{e[3]};
    }
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differing << " pixels differ; " << first.str();
}

// ---- Reference decoders -----------------------------------------------------------

namespace {

// Plain data only: libpng reports errors by longjmp, so nothing with a
// destructor lives in the frame that calls setjmp.
struct PngRead {
  FILE* file;
  png_structp png;
  png_infop info;
  png_bytep pixels;
  png_bytepp rows;
  png_uint_32 width, height;
};

// libpng requires that an error handler does not return, so this jumps back to the setjmp in
// ReadPngRaw.
void PngError(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }
void PngWarning(png_structp, png_const_charp) {}

bool ReadPngRaw(PngRead* r) {
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (r->png == nullptr) return false;
  r->info = png_create_info_struct(r->png);
  // Any libpng error further down lands here a second time and gives false. What was allocated is
  // reachable through r, not through locals, so ReadPngFile can still release it.
  if (r->info == nullptr || setjmp(png_jmpbuf(r->png))) return false;
  png_init_io(r->png, r->file);
  png_read_info(r->png, r->info);
  png_set_expand(r->png);            // palette, low gray depths, tRNS to alpha
  png_set_scale_16(r->png);          // 16 to 8 bits, rounded
  png_set_gray_to_rgb(r->png);
  // Adds an opaque alpha only where the image has none after the expansion, so each pixel comes
  // out as four bytes.
  png_set_add_alpha(r->png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(r->png);
  // Must follow all the transformations: it updates the info, so the row size read below is that
  // of the converted rows.
  png_read_update_info(r->png, r->info);
  r->width = png_get_image_width(r->png, r->info);
  r->height = png_get_image_height(r->png, r->info);
  // The buffers are sized for four bytes a pixel, so any other row size must stop here; a row 10
  // pixels wide has to take 40 bytes.
  if (png_get_rowbytes(r->png, r->info) != static_cast<size_t>(r->width) * 4) return false;
  r->pixels = static_cast<png_bytep>(std::malloc(static_cast<size_t>(r->width) * r->height * 4));
  // At least one entry is asked for, since malloc may return null for a size of zero and that
  // would look like running out of memory.
  r->rows = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * std::max<png_uint_32>(r->height, 1)));
  if (r->pixels == nullptr || r->rows == nullptr) return false;
  for (png_uint_32 y = 0; y < r->height; ++y) r->rows[y] = r->pixels + static_cast<size_t>(y) * r->width * 4;
  png_read_image(r->png, r->rows);
  // Reads on to the end chunk, so a file cut off after its pixels is refused too.
  png_read_end(r->png, nullptr);
  return true;
}

}  // namespace

Rgba ReadPngFile(const std::string& path) {
  Rgba img;
  // Zeroed, so the clean-up below can tell what was made, however early the read gave up.
  PngRead r{};
  r.file = std::fopen(path.c_str(), "rb");
  if (r.file == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return img;
  }
  const bool ok = ReadPngRaw(&r);
  if (ok) {
    img.width = static_cast<int>(r.width);
    img.height = static_cast<int>(r.height);
    img.pixels.assign(r.pixels, r.pixels + static_cast<size_t>(r.width) * r.height * 4);
  } else {
    ADD_FAILURE() << "libpng cannot read " << path;
  }
  // Success and failure share this clean-up. The info pointer is passed only if it was created,
  // and free accepts the null buffers of an early failure.
  if (r.png != nullptr) png_destroy_read_struct(&r.png, r.info != nullptr ? &r.info : nullptr, nullptr);
  std::free(r.pixels);
  std::free(r.rows);
  std::fclose(r.file);
  return img;
}

// Returns the exit status, or -1 when the pipe cannot be opened or closed. Output is read to its
// end before pclose waits, so a command that prints much does not stall on a full pipe.
int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string data;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) data.append(buffer, n);
  const int st = pclose(pipe);
  if (output != nullptr) *output = std::move(data);
  if (st == -1) return -1;
  // A command killed by a signal is reported the way shells do it: signal 9 gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

// Returns without waiting; the caller has to reap the child. The first argument must be there and
// be a path, since posix_spawn does not search PATH.
pid_t StartCommand(std::vector<std::string> argv, const std::string& log) {
  std::vector<char*> args;
  // The pointers lead into this function's own copy of argv, which lives until the spawn is done.
  // The list has to end with a null pointer.
  for (std::string& a : argv) args.push_back(&a[0]);
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // Only the child's standard error goes to the log, which is emptied first; standard output stays
  // shared with the test.
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, args[0], &files, nullptr, args.data(), environ), 0) << argv[0];
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// is closed, escaped and reopened: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// ---- PNM / PAM ----------------------------------------------------------------

namespace {

// A cursor over bytes owned by the caller. A failed number, bit or sample clears ok and returns 0;
// ok is not set again, so ParsePnm can read several fields and check once.
struct PnmReader {
  const std::vector<uint8_t>& bytes;
  size_t pos = 0;
  bool ok = true;

  void SkipSpaceAndComments() {
    while (pos < bytes.size()) {
      const uint8_t c = bytes[pos];
      if (c == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n' && bytes[pos] != '\r') ++pos;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++pos;
      } else {
        break;
      }
    }
  }
  // Leaves the position right after the last digit, which matters because the single whitespace
  // byte before a binary raster must not be skipped here.
  uint32_t Number() {
    SkipSpaceAndComments();
    if (pos >= bytes.size() || bytes[pos] < '0' || bytes[pos] > '9') {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9') {
      v = v * 10 + (bytes[pos++] - '0');
      // The remaining digits are still consumed. Once ok is false it stays so, even if a very long
      // number wraps v.
      if (v > 0xFFFFFFFFu) ok = false;
    }
    return static_cast<uint32_t>(v);
  }
  // One ASCII bit of P1: digits need not be separated.
  uint32_t Bit() {
    SkipSpaceAndComments();
    if (pos >= bytes.size() || (bytes[pos] != '0' && bytes[pos] != '1')) {
      ok = false;
      return 0;
    }
    return bytes[pos++] - '0';
  }
  // Samples take two bytes, high byte first, once maxval is over 255: with maxval 1023, bytes 01
  // FF give 511.
  uint32_t Binary(uint32_t maxval) {
    const size_t width = maxval > 255 ? 2 : 1;
    if (pos + width > bytes.size()) {
      ok = false;
      return 0;
    }
    uint32_t v = bytes[pos];
    if (width == 2) v = (v << 8) | bytes[pos + 1];
    pos += width;
    return v;
  }
  std::string Token() {
    SkipSpaceAndComments();
    std::string t;
    while (pos < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[pos]))) t += static_cast<char>(bytes[pos++]);
    // Empty only when the data has run out, which is how the PAM header loop notices a missing
    // ENDHDR.
    return t;
  }
};

uint8_t Scale(uint32_t v, uint32_t maxval) {
  if (v > maxval) v = maxval;
  // Adding half of maxval rounds to nearest: 20 of 31 gives (5100 + 15) / 31 = 165. The maxval
  // must not be zero, which ParsePnm checks before any sample is scaled.
  return static_cast<uint8_t>((static_cast<uint64_t>(v) * 255 + maxval / 2) / maxval);
}

}  // namespace

Rgba ParsePnm(const std::vector<uint8_t>& bytes) {
  Rgba img;
  PnmReader r{bytes};
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '7') {
    ADD_FAILURE() << "not a PNM file";
    return img;
  }
  const int kind = bytes[1] - '0';
  r.pos = 2;
  uint32_t width = 0, height = 0, maxval = 1, depth = 1;
  std::string tupltype;
  if (kind == 7) {
    // Fields may come in any order and unknown words are passed over. A bad number does not end
    // the loop, but it leaves ok false for the check below.
    for (;;) {
      const std::string key = r.Token();
      if (key.empty()) {
        r.ok = false;
        break;
      }
      if (key == "ENDHDR") break;
      if (key == "WIDTH") width = r.Number();
      else if (key == "HEIGHT") height = r.Number();
      else if (key == "DEPTH") depth = r.Number();
      else if (key == "MAXVAL") maxval = r.Number();
      else if (key == "TUPLTYPE") tupltype = r.Token();
    }
  } else {
    width = r.Number();
    height = r.Number();
    // The bitmap kinds 1 and 4 have no maxval in their header; reading one would eat into the
    // pixels.
    if (kind != 1 && kind != 4) maxval = r.Number();
    depth = (kind == 3 || kind == 6) ? 3 : 1;
  }
  // The pixel cap is 2^28, so 16384x16384 is the largest square accepted and the RGBA buffer stays
  // within 1 GiB. It also makes the casts to int below fit.
  if (!r.ok || width == 0 || height == 0 || maxval == 0 || maxval > 65535 || depth == 0 ||
      depth > 4 || static_cast<uint64_t>(width) * height > (uint64_t{1} << 28)) {
    ADD_FAILURE() << "bad PNM header";
    return img;
  }
  // Binary rasters start after exactly one whitespace byte (PAM: the end of
  // the ENDHDR line).
  if (kind >= 4 && kind <= 6) ++r.pos;
  if (kind == 7) {
    while (r.pos < bytes.size() && bytes[r.pos] != '\n') ++r.pos;
    ++r.pos;
  }
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.pixels.assign(static_cast<size_t>(width) * height * 4, 255);
  for (uint32_t y = 0; y < height && r.ok; ++y) {
    if (kind == 4) {
      // Each P4 row is padded to a whole byte: a width of 10 takes 2 bytes, and the last 6 bits
      // are skipped.
      const size_t stride = (width + 7) / 8;
      if (r.pos + stride > bytes.size()) {
        r.ok = false;
        break;
      }
      for (uint32_t x = 0; x < width; ++x) {
        // In a PNM bitmap a set bit is black, the reverse of the 1-bit case without a palette in
        // PageToRgba.
        const bool black = (bytes[r.pos + x / 8] >> (7 - x % 8)) & 1;
        uint8_t* px = img.At(static_cast<int>(x), static_cast<int>(y));
        px[0] = px[1] = px[2] = black ? 0 : 255;
      }
      r.pos += stride;
      continue;
    }
    for (uint32_t x = 0; x < width && r.ok; ++x) {
      uint8_t* px = img.At(static_cast<int>(x), static_cast<int>(y));
      if (kind == 1) {
        px[0] = px[1] = px[2] = r.Bit() ? 0 : 255;
        continue;
      }
      uint32_t s[4] = {0, 0, 0, maxval};
      // Kinds 2 and 3 hold decimal text, kinds 5 to 7 binary samples. A depth of 2 is gray and
      // alpha, 4 is RGB and alpha.
      for (uint32_t c = 0; c < depth; ++c) s[c] = kind <= 3 ? r.Number() : r.Binary(maxval);
      if (depth <= 2) {
        px[0] = px[1] = px[2] = Scale(s[0], maxval);
        if (depth == 2) px[3] = Scale(s[1], maxval);
      } else {
        px[0] = Scale(s[0], maxval);
        px[1] = Scale(s[1], maxval);
        px[2] = Scale(s[2], maxval);
        if (depth == 4) px[3] = Scale(s[3], maxval);
      }
    }
  }
  // The image is still returned at full size, with the pixels that were not reached left white.
  if (!r.ok) ADD_FAILURE() << "PNM raster ends early";
  return img;
}

// ---- Peer tools -----------------------------------------------------------------

Rgba DecodeWithImageMagick(const std::string& path) {
  std::string out;
  // The [0] picks the first image of a file with several. It is quoted together with the path, so
  // the shell does not take it for a pattern.
  const int st = RunCommand("convert " + ShellQuote(path + "[0]") + " -depth 8 pam:- 2>/dev/null", &out);
  if (st != 0 || out.empty()) {
    ADD_FAILURE() << "ImageMagick cannot decode " << path << " (exit " << st << ")";
    return {};
  }
  return ParsePnm(std::vector<uint8_t>(out.begin(), out.end()));
}

Rgba DecodeWithPillow(const std::string& path) {
  // Writes the PAM header that ParsePnm reads, then raw RGBA. With -c, sys.argv[1] is the first
  // argument after the script, the path.
  static const char kScript[] =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1]).convert('RGBA')\n"
      "out = sys.stdout.buffer\n"
      "out.write(b'P7\\nWIDTH %d\\nHEIGHT %d\\nDEPTH 4\\nMAXVAL 255\\nTUPLTYPE RGB_ALPHA\\nENDHDR\\n'"
      " % im.size)\n"
      "out.write(im.tobytes())\n";
  // The distribution's interpreter, the one python3-pil installs Pillow
  // for; another python3 earlier on PATH may lack it.
  std::string out;
  const int st = RunCommand("/usr/bin/python3 -c " + ShellQuote(kScript) + " " + ShellQuote(path) + " 2>/dev/null", &out);
  if (st != 0 || out.empty()) {
    ADD_FAILURE() << "Pillow cannot decode " << path << " (exit " << st << ")";
    return {};
  }
  return ParsePnm(std::vector<uint8_t>(out.begin(), out.end()));
}

// ---- Temporary directories ------------------------------------------------------

namespace {

struct TempDirs {
  std::mutex mutex;
  std::vector<std::string> paths;
  // Runs at normal process exit and removes the directories with all they hold. The error code
  // keeps a failed removal from throwing out of a destructor; a crashed run leaves its directories
  // behind.
  ~TempDirs() {
    std::error_code ec;
    for (const std::string& p : paths) std::filesystem::remove_all(p, ec);
  }
};

TempDirs& AllTempDirs() {
  static TempDirs dirs;
  return dirs;
}

}  // namespace

std::string TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fbtest-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a null
  // byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return std::string();
  }
  std::string path(buffer.data());
  TempDirs& dirs = AllTempDirs();
  // The lock covers just the shared list; mkdtemp itself makes each name unique.
  std::lock_guard<std::mutex> lock(dirs.mutex);
  dirs.paths.push_back(path);
  return path;
}

// ---- Encoding -------------------------------------------------------------------

namespace {

// One per page in Encode; it remembers between calls which row comes next.
struct RowSource {
  const Page* page;
  int next_row;
};

// The host's row provider: the next frame row, top first.
int32_t ProvideRow(uint8_t* row, void* context) {
  auto* source = static_cast<RowSource*>(context);
  const Page* page = source->page;
  // A writer that asks for more rows than the frame has gets an error and not memory past the last
  // row.
  if (!page->frame || source->next_row >= page->frame->GetHeight()) return status::kBadArgument;
  // Bits are rounded up to whole bytes, without the frame's row padding: 10 pixels at 1 bit take 2
  // bytes, 5 pixels at 24 bits take 15.
  const int64_t bytes = (static_cast<int64_t>(page->frame->GetWidth()) * page->frame->GetBitCount() + 7) / 8;
  // A page 0 pixels wide has rows of no bytes (and a frame without bits).
  if (bytes != 0) {
    if (row == nullptr) return status::kBadArgument;
    std::memcpy(row, page->Row(source->next_row), static_cast<size_t>(bytes));
  }
  // Moves on only after a row was delivered, so a refused call does not lose one.
  ++source->next_row;
  return 0;
}

}  // namespace

// prepare_write sees all the pages before a handle exists and may refuse them; only then do
// create, write_pages and free run. The pages stay the caller's and must outlive the call.
WriteResult Encode(const FormatRegistration& format, std::vector<Page*> pages, DCallback* callback) {
  WriteResult result;
  if (format.prepare_write == nullptr || format.create == nullptr || format.write_pages == nullptr) {
    ADD_FAILURE() << "the format has no writing entry points";
    result.status = result.prepare_status = status::kBadArgument;
    return result;
  }
  const uint32_t count = static_cast<uint32_t>(pages.size());
  // At least one entry, so prepare_write gets a real array even for no pages. The page statuses
  // are sized the same way and cut back to the true count afterwards.
  std::vector<uint64_t> per_page(std::max<size_t>(count, 1), 0);
  std::vector<FormatPageInfo*> infos;
  std::vector<FormatRequestList*> requests;
  for (Page* p : pages) {
    infos.push_back(&p->info);
    requests.push_back(&p->requests);
  }
  result.page_statuses.assign(std::max<size_t>(count, 1), 0);
  result.prepare_status = format.prepare_write(count, per_page.data(), infos.data(),
                                               requests.data(), result.page_statuses.data());
  result.page_statuses.resize(count);
  if (result.prepare_status < 0) {
    result.status = result.prepare_status;
    return result;
  }

  void* handle = nullptr;
  result.status = format.create(0, &handle);
  if (result.status < 0) return result;
  std::unique_ptr<DSizedMemoryBlock> stream(new DSizedMemoryBlock());
  // Sized once and not grown, because contexts keeps pointers to its elements.
  std::vector<RowSource> sources(count);
  std::vector<RowProviderFn> providers(count, ProvideRow);
  std::vector<void*> contexts(count);
  for (uint32_t i = 0; i < count; ++i) {
    sources[i] = RowSource{pages[i], 0};
    contexts[i] = &sources[i];
  }
  result.status = format.write_pages(handle, stream.get(), infos.data(), providers.data(),
                                     contexts.data(), count, callback);
  if (format.free != nullptr) {
    const int32_t st = format.free(handle);
    // A failure from free counts only if writing went well; otherwise the earlier failure is kept.
    if (st < 0 && result.status >= 0) result.status = st;
  }
  // Taken after free and whatever the status, so a failed write still shows the bytes it had
  // produced.
  result.bytes = StreamBytes(*stream);
  return result;
}

}  // namespace fbtest
