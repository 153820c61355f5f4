// Writing GIF files: one image per page, each with its own colour table, so
// that several pages make an animation. The host reduces each page to the
// indexed layout prepare pages asks for and hands over index rows.
#include <cstring>

#include "formats/common/byte_reader.h"
#include "formats/common/format_rules.h"
#include "gif_context.h"
#include "gif_io.h"
#include "gif_lzw.h"
#include "host/memory.h"
#include "module/status_codes.h"
#include "params/format_params.h"

namespace gif {
namespace {

constexpr uint32_t kMaxSide = 0xFFFF;

// The writing side of the LZW coder: index pixels from the host's row
// provider, compressed sub-blocks to the stream.
class GifPageEncoder : public GifLzwCoder {
 public:
  GifPageEncoder(DSIO* stream, RowProviderFn provider, void* argument, DCallback* callback,
                 uint8_t* row, uint32_t width, uint32_t height)
      : stream_(stream),
        provider_(provider),
        argument_(argument),
        callback_(callback),
        row_(row),
        width_(width),
        height_(height) {}

  // Negative when the row provider failed; the image was ended there.
  int32_t provider_status() const { return provider_status_; }
  bool cancelled() const { return cancelled_; }

  uint32_t GetInput(uint8_t* buffer, uint32_t count) override {
    if (!started_) {
      started_ = true;
      if (height_ == 0 || !NextRow()) stopped_ = true;
    }
    if (stopped_) return 0;
    uint32_t done = 0;
    while (done < count) {
      uint32_t n = width_ - position_;
      if (n > count - done) n = count - done;
      std::memcpy(buffer + done, row_ + position_, n);
      position_ += n;
      done += n;
      if (position_ < width_) break;
      // The row is used up.
      position_ = 0;
      if (callback_ != nullptr && callback_->Tick(1) == 0) {
        cancelled_ = true;
        stopped_ = true;
        break;
      }
      if (++current_row_ >= height_ || !NextRow()) {
        stopped_ = true;
        break;
      }
    }
    return done;
  }

  int32_t PutOutput(const uint8_t* buffer, uint32_t count) override {
    return fbio::WriteAll(stream_, buffer, count);
  }

 private:
  bool NextRow() {
    const int32_t s = provider_(row_, argument_);
    if (status::Failed(s)) {
      provider_status_ = s;
      return false;
    }
    return true;
  }

  DSIO* stream_;
  RowProviderFn provider_;
  void* argument_;
  DCallback* callback_;
  uint8_t* row_;
  uint32_t width_, height_;
  uint32_t position_ = 0, current_row_ = 0;
  bool started_ = false, stopped_ = false, cancelled_ = false;
  int32_t provider_status_ = 0;
};

// Bits per pixel for an image type: 1 for black and white, ITYP - 1 for the
// indexed types; 0 for anything GIF cannot store.
uint32_t BitsForType(uint32_t type) {
  if (type == 1) return 1;
  if (type >= 2 && type <= 9) return type - 1;
  return 0;
}

uint32_t PageWidth(const FormatPageInfo* p) {
  return p->header.biWidth > 0 ? static_cast<uint32_t>(p->header.biWidth) : 0;
}
uint32_t PageHeight(const FormatPageInfo* p) {
  return p->header.biHeight > 0 ? static_cast<uint32_t>(p->header.biHeight) : 0;
}
uint32_t Limit(uint32_t v) { return v > kMaxSide ? kMaxSide : v; }

// The comment as one comment extension, in sub-blocks of at most 255 bytes.
int32_t WriteComment(DSIO* stream, const FormatValueList* values) {
  const DStringW* text = values != nullptr ? ValueList_GetText(values, param::TX(9)) : nullptr;
  if (text == nullptr || text->GetLength() == 0) return status::kOk;
  DString narrow(*text);
  const auto* bytes = reinterpret_cast<const uint8_t*>(narrow.c_str());
  uint32_t left = narrow.GetLength() > 0 ? static_cast<uint32_t>(narrow.GetLength()) : 0;
  if (left == 0 || bytes == nullptr) return status::kOk;
  static const uint8_t kIntro[2] = {kExtensionIntroducer, kLabelComment};
  int32_t s = fbio::WriteAll(stream, kIntro, 2);
  while (!status::Failed(s) && left != 0) {
    const uint8_t n = static_cast<uint8_t>(left > 255 ? 255 : left);
    s = fbio::WriteAll(stream, &n, 1);
    if (!status::Failed(s)) s = fbio::WriteAll(stream, bytes, n);
    bytes += n;
    left -= n;
  }
  static const uint8_t kTerminator = 0;
  if (!status::Failed(s)) s = fbio::WriteAll(stream, &kTerminator, 1);
  return s;
}

// The looping extension after the logical screen when LOOP is given:
// viewers play the animation that many more times, 0 forever.
int32_t WriteLoopCount(DSIO* stream, const FormatValueList* values) {
  uint32_t loops = 0;
  if (values == nullptr || !ValueList_GetInteger(values, param::kLOOP, &loops) || loops > 0xFFFF) {
    return status::kOk;
  }
  uint8_t block[19] = {kExtensionIntroducer, kLabelApplication, kApplicationBlockSize};
  std::memcpy(block + 3, kNetscapeLoop, kApplicationBlockSize);
  block[14] = 3;
  block[15] = 1;
  fbio::StoreLe16(block + 16, loops);
  block[18] = 0;
  return fbio::WriteAll(stream, block, sizeof(block));
}

struct ImageResult {
  int32_t status = 0;
  bool cancelled = false;
};

ImageResult WriteImage(GifContext* c, const FormatPageInfo* page, uint32_t bits,
                       RowProviderFn provider, void* argument) {
  ImageResult out;
  DSIO* stream = c->stream;
  const uint32_t width = PageWidth(page) < c->screen_width ? PageWidth(page) : c->screen_width;
  const uint32_t height = PageHeight(page) < c->screen_height ? PageHeight(page) : c->screen_height;

  // Graphic control: disposal 2 (restore to background), delay in
  // hundredths of a second, and the transparent index when the page names
  // one of its table's entries.
  uint32_t delay = page->delay_ms / 10;
  if (delay > 0xFFFF) delay = 0xFFFF;
  static const uint8_t kControlIntro[3] = {kExtensionIntroducer, kLabelGraphicControl, 4};
  uint8_t control[4] = {0x08, 0, 0, 0};
  fbio::StoreLe16(control + 1, delay);
  if (page->transparent < (1u << bits)) {
    control[0] |= 1;
    control[3] = static_cast<uint8_t>(page->transparent);
  }
  static const uint8_t kTerminator = 0;
  if ((out.status = fbio::WriteAll(stream, kControlIntro, 3)) < 0 ||
      (out.status = fbio::WriteAll(stream, control, 4)) < 0 ||
      (out.status = fbio::WriteAll(stream, &kTerminator, 1)) < 0) {
    return out;
  }

  ImageDescriptor d{};
  d.bytes[0] = kImageSeparator;
  fbio::StoreLe16(d.bytes + 5, width);
  fbio::StoreLe16(d.bytes + 7, height);
  d.bytes[9] = static_cast<uint8_t>(0x80 | (bits - 1));
  if ((out.status = fbio::WriteAll(stream, d.bytes, sizeof(d.bytes))) < 0) return out;

  // The local table, then the minimum code size. A gray page carries no
  // palette of its own; its table is the ramp its values index.
  uint8_t table[3 * 256 + 1];
  const uint32_t entries = 1u << bits;
  const bool gray = page->colour_class == kClassGray;
  for (uint32_t k = 0; k < entries; ++k) {
    const PaletteEntry& e = page->palette[k];
    table[3 * k] = gray ? static_cast<uint8_t>(k) : e.red;
    table[3 * k + 1] = gray ? static_cast<uint8_t>(k) : e.green;
    table[3 * k + 2] = gray ? static_cast<uint8_t>(k) : e.blue;
  }
  const uint32_t code_size = bits < 2 ? 2 : bits;
  table[3 * entries] = static_cast<uint8_t>(code_size);
  if ((out.status = fbio::WriteAll(stream, table, 3 * entries + 1)) < 0) return out;

  // The provider fills whole page rows, also when the image is cropped.
  const uint64_t row_bytes = (static_cast<uint64_t>(PageWidth(page)) + 3) & ~uint64_t{3};
  auto* row = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(row_bytes), 255));
  if (row == nullptr) {
    out.status = status::kOutOfMemory;
    return out;
  }
  {
    GifPageEncoder encoder(stream, provider, argument, c->callback, row, width, height);
    out.status = encoder.Encode(code_size);
    out.cancelled = encoder.cancelled();
    if (!status::Failed(out.status) && status::Failed(encoder.provider_status())) {
      out.status = encoder.provider_status();
    }
  }
  MKfree(row);
  return out;
}

}  // namespace

int32_t PreparePages(uint32_t page_count, uint64_t*, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses) {
  if (page_count == 0) return status::kOutOfRange;
  if (pages == nullptr) return status::kBadArgument;
  for (uint32_t i = 0; i < page_count; ++i) {
    FormatPageInfo* page = pages[i];
    if (page == nullptr) return status::kBadArgument;
    const FormatValueList* values = page->values;
    uint32_t type = 0;
    if (values == nullptr || values->count == 0 || !ValueList_GetInteger(values, param::kITYP, &type)) {
      return fbrules::PageOutcome(statuses, i, status::kTypeNotWritable);
    }
    bool gray = fbrules::Flag(values, param::kGRAY);
    const bool dither = fbrules::Flag(values, param::kDITH);
    const uint32_t bits = BitsForType(type);
    if (bits == 0) return fbrules::PageOutcome(statuses, i, status::kTypeNotWritable);
    if (type == 1) gray = true;  // black and white is the 1-bit gray ramp
    page->header.biBitCount = 8;
    page->header.biClrUsed = 1u << bits;
    page->colour_class = kClassIndexed;
    FormatRequestList* list = requests != nullptr ? requests[i] : nullptr;
    // Without its requests the host would hand over rows it never reduced
    // to this layout, so a request that cannot be recorded fails the call.
    fbrules::RequestWriter out(list);
    if (gray) {
      if (bits < 8) {
        const uint32_t top = (1u << bits) - 1;
        for (uint32_t k = 0; k <= top; ++k) {
          const uint8_t v = static_cast<uint8_t>(k * 255 / top);
          page->palette[k].red = page->palette[k].green = page->palette[k].blue = v;
        }
        if (list != nullptr) out.Add(kRequestPalette, 0);
      } else {
        page->colour_class = kClassGray;
      }
    }
    if (list != nullptr) out.Add(kRequestReduce, dither ? 1 : 0);
    // A colour page keeps its transparent pixels in an entry of its own.
    if (list != nullptr && page->colour_class == kClassIndexed && !gray) out.Add(kRequestTransparentEntry, 0);
    if (out.status() != 0) return fbrules::PageOutcome(statuses, i, out.status());
    if (statuses != nullptr) statuses[i] = status::kOk;
  }
  return status::kOk;
}

int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback) {
  if (CheckedContext(handle) == nullptr) return status::kBadArgument;
  if (stream == nullptr || pages == nullptr || providers == nullptr) return status::kBadArgument;
  if (page_count == 0) return status::kOutOfRange;
  auto* c = static_cast<GifContext*>(handle);
  c->stream = stream;
  c->callback = callback;

  uint32_t width = 0, height = 0;
  int64_t total = 0;
  for (uint32_t i = 0; i < page_count; ++i) {
    if (pages[i] == nullptr || providers[i] == nullptr) return status::kBadArgument;
    if (PageWidth(pages[i]) == 0 || PageHeight(pages[i]) == 0) return status::kOutOfRange;
    if (PageWidth(pages[i]) > width) width = PageWidth(pages[i]);
    if (PageHeight(pages[i]) > height) height = PageHeight(pages[i]);
    total += Limit(PageHeight(pages[i]));
  }
  width = Limit(width);
  height = Limit(height);
  c->screen_width = width;
  c->screen_height = height;

  // No global table, colour resolution 8 bits, background 0, no aspect.
  static const char kHeader[6] = {'G', 'I', 'F', '8', '9', 'a'};
  int32_t s = fbio::WriteAll(stream, kHeader, 6);
  if (status::Failed(s)) return s;
  fbio::StoreLe16(c->screen.bytes, width);
  fbio::StoreLe16(c->screen.bytes + 2, height);
  c->screen.bytes[4] = 0x70;
  c->screen.bytes[5] = 0;
  c->screen.bytes[6] = 0;
  s = fbio::WriteAll(stream, c->screen.bytes, sizeof(c->screen.bytes));
  if (status::Failed(s)) return s;
  s = WriteLoopCount(stream, pages[0]->values);
  if (status::Failed(s)) return s;
  s = WriteComment(stream, pages[0]->values);
  if (status::Failed(s)) return s;

  if (callback != nullptr) callback->Start(total, width, total);
  bool cancelled = false;
  // The screen and image sizes are 16-bit fields: larger pages are cut to
  // 65535, and the caller is told.
  bool cropped = false;
  for (uint32_t i = 0; i < page_count; ++i) {
    uint32_t type = 0;
    const uint32_t bits = pages[i]->values != nullptr &&
                                  ValueList_GetInteger(pages[i]->values, param::kITYP, &type)
                              ? BitsForType(type)
                              : 0;
    if (bits == 0) {
      if (callback != nullptr) callback->Finish();
      return status::kTypeNotWritable;
    }
    const ImageResult r =
        WriteImage(c, pages[i], bits, providers[i], contexts != nullptr ? contexts[i] : nullptr);
    if (status::Failed(r.status)) {
      if (callback != nullptr) callback->Finish();
      return r.status;
    }
    cancelled = cancelled || r.cancelled;
    cropped = cropped || PageWidth(pages[i]) > width || PageHeight(pages[i]) > height;
  }
  static const uint8_t kTrailerByte = kTrailer;
  s = fbio::WriteAll(stream, &kTrailerByte, 1);
  if (callback != nullptr) callback->Finish();
  if (status::Failed(s)) return s;
  if (cancelled) return status::kCancelled;
  return cropped ? status::kWarnCropped : s;
}

}  // namespace gif
