// PNG-coded icon images. Since 2007 icons store their large images (256 ×
// 256 and up) as complete PNG files in place of a DIB. The module's PNG
// reader decodes them over a window of the stream that holds just that
// file; its page, whatever its colour type, becomes the icon's 32-bit
// blue, green, red, alpha page.
#include <cstring>

#include "formats/common/checked_size.h"
#include "formats/common/window_stream.h"
#include "formats/ico/ico_format.h"
#include "formats/png/png_format.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace ico {
namespace {

// A frame in the module's own memory, for PNG pages of fewer than 32 bits
// per pixel: the PNG reader decodes into it, and the rows are then widened
// into the host's frame. Only row locks are offered; that is all the PNG
// reader takes.
class ScratchFrame final : public DFrameBuffer {
 public:
  ScratchFrame() = default;
  ~ScratchFrame() override { MKfree(bits_); }

  int32_t Create(int32_t width, int32_t height, int32_t bits) override {
    uint64_t stride = 0, bytes = 0;
    if (width <= 0 || height <= 0 ||
        !fbsize::RowBytes(static_cast<uint32_t>(width), static_cast<uint32_t>(bits), &stride, 4) ||
        stride > INT32_MAX || !fbsize::Mul(stride, static_cast<uint32_t>(height), &bytes) ||
        bytes > SIZE_MAX) {
      return corelib::kTooLarge;
    }
    Destroy();
    bits_ = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(bytes), 255));
    if (bits_ == nullptr) return corelib::kOutOfMemory;
    width_ = width;
    height_ = height;
    bit_count_ = bits;
    stride_ = static_cast<int32_t>(stride);
    return 0;
  }
  int32_t GetWidth() const override { return width_; }
  int32_t GetHeight() const override { return height_; }
  int32_t GetBitCount() const override { return bit_count_; }
  int32_t GetLineByteWidth() const override { return stride_; }
  uint8_t* GetBits() override { return bits_; }
  const uint8_t* GetBits() const override { return bits_; }
  int32_t LockRect(int32_t, int32_t, int32_t, int32_t, int, DBitsData* bits) override {
    if (bits != nullptr) bits->bits = nullptr;
    return corelib::kNotSupported;
  }
  int32_t UnlockRect(DBitsData*) override { return 0; }
  uint8_t* LockRow(int32_t row, int mode, DBitsData* bits, int32_t* status) override {
    const bool ok = bits_ != nullptr && row >= 0 && row < height_ &&
                    (mode == kLockRead || mode == kLockWrite || mode == kLockReadWrite);
    uint8_t* address = ok ? Row(row) : nullptr;
    if (bits != nullptr) {
      bits->width = width_;
      bits->height = 1;
      bits->stride = stride_;
      bits->bits = address;
    }
    if (status != nullptr) *status = ok ? 0 : corelib::kOutOfRange;
    return address;
  }
  int32_t UnlockRow(DBitsData*) override { return 0; }
  int64_t GetByteCount() const override { return int64_t{stride_} * height_; }
  void Destroy() override {
    MKfree(bits_);
    bits_ = nullptr;
    width_ = height_ = bit_count_ = stride_ = 0;
  }

  uint8_t* Row(int32_t y) { return bits_ + int64_t{y} * stride_; }

 private:
  uint8_t* bits_ = nullptr;
  int32_t width_ = 0, height_ = 0, bit_count_ = 0, stride_ = 0;
};

// The PNG reader's context over the image's window, opened and described.
struct PngImage {
  explicit PngImage(DSIO* stream, const Image& image)
      : window(stream, image.position, image.length) {
    std::memset(&page, 0, sizeof(page));
    page.key_colour = kNoColour;
    page.transparent = kNoColour;
  }
  ~PngImage() {
    // Free fails only for a handle it does not know; this one it made.
    if (handle != nullptr) (void)png::Free(handle);
  }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;

  int32_t Describe() {
    if (png::Create(0, &handle) < 0 || handle == nullptr) return status::kOutOfMemory;
    uint32_t pages = 0;
    const int32_t st = png::Open(handle, &window, &pages);
    if (status::Failed(st)) return st;
    return png::PageInfo(handle, 0, &window, &page);
  }
  uint32_t Width() const { return static_cast<uint32_t>(page.header.biWidth); }
  uint32_t Height() const { return static_cast<uint32_t>(page.header.biHeight); }

  fbio::WindowStream window;
  void* handle = nullptr;
  FormatPageInfo page;  // no value list: the icon reports its own values
};

// Blue, green, red, alpha from one pixel of a PNG page of `bits` per pixel.
// Pages of 1 and 8 bits index the page's palette (a gray ramp for gray
// images); 16-bit pages are gray and alpha; 24-bit pages are red, green,
// blue when the reader asked for red and blue to be swapped.
void WidenRow(const uint8_t* in, uint8_t* out, uint32_t width, uint32_t bits,
              const PaletteEntry* palette, bool swap) {
  for (uint32_t x = 0; x < width; ++x, out += 4) {
    switch (bits) {
      case 1:
      case 8: {
        const uint32_t index = bits == 1 ? (in[x >> 3] >> (7 - (x & 7))) & 1u : in[x];
        const PaletteEntry& p = palette[index];
        out[0] = p.blue, out[1] = p.green, out[2] = p.red, out[3] = 255;
        break;
      }
      case 16:
        out[0] = out[1] = out[2] = in[2 * x];
        out[3] = in[2 * x + 1];
        break;
      default: {
        const uint8_t* p = in + 3 * x;
        out[0] = p[swap ? 2 : 0], out[1] = p[1], out[2] = p[swap ? 0 : 2], out[3] = 255;
        break;
      }
    }
  }
}

void SwapRedBlue(uint8_t* row, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, row += 4) {
    const uint8_t r = row[0];
    row[0] = row[2];
    row[2] = r;
  }
}

// Runs fn(y, row) on each 32-bit row of the frame's first height rows.
template <typename Fn>
int32_t EachRow(DFrameBuffer* frame, uint32_t height, Fn fn) {
  for (uint32_t y = 0; y < height; ++y) {
    DBitsData lock;
    int32_t st = 0;
    uint8_t* row = frame->LockRow(static_cast<int32_t>(y), kLockReadWrite, &lock, &st);
    if (row == nullptr) return status::Failed(st) ? st : status::kBadArgument;
    fn(y, row);
    frame->UnlockRow(&lock);
  }
  return 0;
}

bool Requested(const FormatRequestList& list, uint32_t op) {
  for (uint64_t i = 0; i < list.count; ++i) {
    if (list.first[i].op == op) return true;
  }
  return false;
}

}  // namespace

int32_t DescribePng(DSIO* stream, const Image& image, uint32_t* width, uint32_t* height) {
  PngImage png(stream, image);
  const int32_t st = png.Describe();
  if (status::Failed(st)) return st;
  *width = png.Width();
  *height = png.Height();
  return 0;
}

int32_t DecodePng(DSIO* stream, const Image& image, DFrameBuffer* frame, DCallback* callback) {
  PngImage png(stream, image);
  int32_t st = png.Describe();
  if (status::Failed(st)) return st;
  const uint32_t width = png.Width(), height = png.Height();
  if (!FrameFits(frame, width, height)) return status::kBadArgument;
  const uint32_t bits = png.page.header.biBitCount;
  ScratchFrame scratch;
  if (bits != 32) {
    st = scratch.Create(static_cast<int32_t>(width), static_cast<int32_t>(height),
                        static_cast<int32_t>(bits));
    if (st != 0) return st == corelib::kOutOfMemory ? status::kOutOfMemory : status::kInvalidContent;
  }
  png.page.frame = bits == 32 ? frame : &scratch;
  FormatRequestList requests;
  RequestList_Init(&requests, 0);
  st = png::ReadPage(png.handle, 0, &png.window, &png.page, &requests, callback);
  // The PNG reader leaves red and blue in file order and asks for a swap.
  const bool swap = Requested(requests, kRequestSwapRedBlue);
  RequestList_Clear(&requests);
  if (status::Failed(st)) return st;
  int32_t rows = 0;
  if (bits == 32) {
    if (swap) rows = EachRow(frame, height, [&](uint32_t, uint8_t* row) { SwapRedBlue(row, width); });
  } else {
    rows = EachRow(frame, height, [&](uint32_t y, uint8_t* row) {
      WidenRow(scratch.Row(static_cast<int32_t>(y)), row, width, bits, png.page.palette, swap);
    });
  }
  return status::Failed(rows) ? rows : st;
}

}  // namespace ico
