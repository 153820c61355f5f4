// Painting GIF pages. Every page shows the complete animation frame at the
// size of the logical screen: page i starts as a copy of page i - 1, the
// disposal of image i - 1 is applied to it, and image i is decoded on top,
// its transparent pixels leaving what lies below.
//
// Pages hold palette indices while every image shows them through the same
// table with nothing transparent (or when there is a single image); then a
// copied index means the same colour on the next page. Otherwise pages hold
// blue, green, red, alpha and each image's pixels go through its own table.
#include <cstdint>
#include <cstring>

#include "formats/common/checked_size.h"
#include "gif_context.h"
#include "gif_io.h"
#include "gif_page_decoder.h"
#include "host/frame_buffer.h"
#include "host/memory.h"
#include "module/status_codes.h"

namespace gif {
namespace {

struct Rect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};

uint32_t FrameWidth(const DFrameBuffer* f) {
  return f->GetWidth() > 0 ? static_cast<uint32_t>(f->GetWidth()) : 0;
}
uint32_t FrameHeight(const DFrameBuffer* f) {
  return f->GetHeight() > 0 ? static_cast<uint32_t>(f->GetHeight()) : 0;
}

// The part of the rectangle that lies on the frame.
Rect Clip(Rect r, const DFrameBuffer* f) {
  const uint32_t fw = FrameWidth(f), fh = FrameHeight(f);
  if (r.x >= fw || r.y >= fh) return Rect{};
  if (r.width > fw - r.x) r.width = fw - r.x;
  if (r.height > fh - r.y) r.height = fh - r.y;
  return r;
}

Rect ImageRect(const GifImageRecord& r) {
  return Rect{r.descriptor.Left(), r.descriptor.Top(), r.descriptor.Width(), r.descriptor.Height()};
}

// A pixel value: one index byte, or four bytes blue, green, red, alpha.
struct Pixel {
  uint8_t bytes[4] = {};
  uint32_t size = 1;
};

void FillRect(DFrameBuffer* f, Rect r, const Pixel& value) {
  r = Clip(r, f);
  if (r.width == 0) return;
  for (uint32_t y = r.y; y < r.y + r.height; ++y) {
    DBitsData lock;
    uint8_t* row = f->LockRow(static_cast<int32_t>(y), kLockWrite, &lock, nullptr);
    if (row == nullptr) return;
    uint8_t* p = row + static_cast<size_t>(r.x) * value.size;
    if (value.size == 1) {
      std::memset(p, value.bytes[0], r.width);
    } else {
      for (uint32_t x = 0; x < r.width; ++x, p += 4) std::memcpy(p, value.bytes, 4);
    }
    f->UnlockRow(&lock);
  }
}

void CopyPage(DFrameBuffer* to, DFrameBuffer* from, uint32_t pixel_bytes) {
  uint32_t width = FrameWidth(to), height = FrameHeight(to);
  if (FrameWidth(from) < width) width = FrameWidth(from);
  if (FrameHeight(from) < height) height = FrameHeight(from);
  const size_t bytes = static_cast<size_t>(width) * pixel_bytes;
  for (uint32_t y = 0; y < height; ++y) {
    DBitsData out_lock, in_lock;
    uint8_t* out = to->LockRow(static_cast<int32_t>(y), kLockWrite, &out_lock, nullptr);
    if (out == nullptr) return;
    uint8_t* in = from->LockRow(static_cast<int32_t>(y), kLockRead, &in_lock, nullptr);
    if (in == nullptr) {
      to->UnlockRow(&out_lock);
      return;
    }
    std::memcpy(out, in, bytes);
    from->UnlockRow(&in_lock);
    to->UnlockRow(&out_lock);
  }
}

// Moves a clipped rectangle between the frame and a buffer of
// width * height * pixel_bytes bytes.
void TransferRect(DFrameBuffer* f, const Rect& r, uint8_t* buffer, uint32_t pixel_bytes,
                  bool to_frame) {
  const size_t bytes = static_cast<size_t>(r.width) * pixel_bytes;
  for (uint32_t y = 0; y < r.height; ++y) {
    DBitsData lock;
    uint8_t* row = f->LockRow(static_cast<int32_t>(r.y + y), to_frame ? kLockWrite : kLockRead,
                              &lock, nullptr);
    if (row == nullptr) return;
    uint8_t* p = row + static_cast<size_t>(r.x) * pixel_bytes;
    uint8_t* b = buffer + bytes * y;
    if (to_frame) {
      std::memcpy(p, b, bytes);
    } else {
      std::memcpy(b, p, bytes);
    }
    f->UnlockRow(&lock);
  }
}

// The state carried from page to page during one call.
struct Composer {
  GifContext* c = nullptr;
  uint32_t pixel_bytes = 1;
  // What image i - 1's rectangle looked like before image i - 1 was drawn,
  // kept when its disposal restores it.
  uint8_t* saved = nullptr;
  Rect saved_rect;
  bool have_saved = false;
  bool warning = false;

  ~Composer() {
    if (saved != nullptr) MKfree(saved);
  }
};

// The colour table of one image: up to 256 entries of blue, green, red, 0.
struct ColourTable {
  PaletteEntry entries[256];
  uint32_t count = 0;
};

void GrayRamp(ColourTable* t) {
  for (uint32_t k = 0; k < 256; ++k) {
    const uint8_t v = static_cast<uint8_t>(k);
    t->entries[k] = PaletteEntry{v, v, v, 0};
  }
  t->count = 256;
}

void GlobalTable(const GifContext* c, ColourTable* t) {
  std::memset(t->entries, 0, sizeof(t->entries));
  if (c->global_colour_count == 0 || c->global_palette == nullptr) {
    GrayRamp(t);
    return;
  }
  t->count = c->global_colour_count;
  std::memcpy(t->entries, c->global_palette, static_cast<size_t>(t->count) * 4);
}

bool ReadLocalTable(GifContext* c, uint32_t count, ColourTable* t) {
  uint8_t rgb[3 * 256];
  if (ContextRead(c, rgb, 3 * count) != 3 * count) return false;
  std::memset(t->entries, 0, sizeof(t->entries));
  for (uint32_t k = 0; k < count; ++k) {
    t->entries[k] = PaletteEntry{rgb[3 * k + 2], rgb[3 * k + 1], rgb[3 * k], 0};
  }
  t->count = count;
  return true;
}

int32_t LoadGlobalPalette(GifContext* c) {
  if (c->global_table_offset == 0 || c->global_colour_count == 0) return status::kOk;
  const uint32_t count = c->global_colour_count;  // at most 256
  const int64_t at = c->stream->Seek(kSeekBegin, static_cast<int64_t>(c->global_table_offset));
  if (at < 0) return status::Failed(SeekStatus(at)) ? SeekStatus(at) : status::kDamaged;
  c->global_palette = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(count) * 4, 255));
  uint8_t rgb[3 * 256];
  if (c->global_palette == nullptr) return status::kOutOfMemory;
  if (ContextRead(c, rgb, 3 * count) != 3 * count) {
    const int32_t s = IoStatus(c->last_result);
    return status::Failed(s) ? s : status::kDamaged;
  }
  for (uint32_t k = 0; k < count; ++k) {
    c->global_palette[4 * k] = rgb[3 * k + 2];
    c->global_palette[4 * k + 1] = rgb[3 * k + 1];
    c->global_palette[4 * k + 2] = rgb[3 * k];
  }
  return status::kOk;
}

// What a restore to background paints, and what the part of page 0 that
// image 0 leaves uncovered shows. Indexed pages hold the background index.
// On colour pages it is transparent (alpha 0): the logical screen's
// background colour is a hint that viewers do not paint, and an animation
// optimised into small frames relies on the cleared area showing whatever
// lies behind the image.
Pixel Background(const Composer& k) {
  Pixel p;
  p.size = k.pixel_bytes;
  if (k.pixel_bytes == 1) p.bytes[0] = k.c->screen.Background();
  return p;
}

// Page i before image i is drawn: page 0 filled, later pages a copy of the
// page before with the previous image's disposal applied.
void ComposeBase(Composer* k, uint32_t i, FormatPageInfo** pages, const Pixel& background,
                 const Pixel& page0_fill, bool fill_page0) {
  DFrameBuffer* f = pages[i]->frame;
  const Rect everything{0, 0, FrameWidth(f), FrameHeight(f)};
  if (i == 0) {
    if (fill_page0) FillRect(f, everything, page0_fill);
    return;
  }
  CopyPage(f, pages[i - 1]->frame, k->pixel_bytes);
  const GifImageRecord& previous = k->c->images[i - 1];
  if (previous.data_offset == 0) return;
  if (previous.disposal == kDisposeBackground) {
    FillRect(f, ImageRect(previous), background);
  } else if (previous.disposal == kDisposePrevious) {
    if (k->have_saved) {
      TransferRect(f, k->saved_rect, k->saved, k->pixel_bytes, true);
    } else {
      FillRect(f, ImageRect(previous), background);
    }
  }
}

// Keeps image i's rectangle as it is before the image is drawn, for a
// disposal that restores it. Page 0 that was not filled holds nothing
// defined there, so its fill value is kept instead. False when memory runs
// out: the next page could not be composed as the file says.
bool SaveForRestore(Composer* k, uint32_t i, DFrameBuffer* f, const Pixel& fill, bool filled) {
  k->have_saved = false;
  const Rect r = Clip(ImageRect(k->c->images[i]), f);
  if (k->saved != nullptr) MKfree(k->saved);
  k->saved = nullptr;
  uint64_t bytes = 0;
  if (!fbsize::Product({r.width, r.height, k->pixel_bytes}, &bytes)) return false;
  if (bytes == 0) return true;
  k->saved = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(bytes), 255));
  if (k->saved == nullptr) return false;
  k->saved_rect = r;
  k->have_saved = true;
  if (i == 0 && !filled) {
    for (uint64_t p = 0; p < bytes; p += fill.size) std::memcpy(k->saved + p, fill.bytes, fill.size);
  } else {
    TransferRect(f, r, k->saved, k->pixel_bytes, false);
  }
  return true;
}

// Paints page i. Returns a failure that ends the call (cancel, out of
// memory); anything wrong with the image itself leaves the page as
// composed and sets the warning.
int32_t PaintPage(Composer* k, uint32_t i, FormatPageInfo** pages, uint32_t count) {
  GifContext* c = k->c;
  GifImageRecord& r = c->images[i];
  FormatPageInfo* page = pages[i];
  DFrameBuffer* f = page->frame;

  ColourTable table;
  GlobalTable(c, &table);
  bool readable = c->stream->Seek(kSeekBegin, static_cast<int64_t>(r.data_offset)) >= 0;
  r.has_local_table = 0;
  if (readable && r.descriptor.HasLocalTable()) {
    readable = ReadLocalTable(c, 2u << r.descriptor.TableBits(), &table);
    if (readable) r.has_local_table = 1;
  }
  r.colour_count = table.count;
  uint8_t code_size = 0;
  if (readable) readable = ContextRead(c, &code_size, 1) == 1;

  uint32_t colours[256];
  if (k->pixel_bytes == 1) {
    std::memcpy(page->palette, table.entries, sizeof(table.entries));
    page->header.biClrUsed = table.count;
  } else {
    for (uint32_t e = 0; e < 256; ++e) {
      const PaletteEntry p = table.entries[e];
      const uint8_t bgra[4] = {p.blue, p.green, p.red, 255};
      std::memcpy(&colours[e], bgra, 4);
    }
  }

  const Pixel background = Background(*k);
  Pixel transparent;
  transparent.size = k->pixel_bytes;
  // Index pages are filled with the transparent index, colour pages with
  // alpha 0.
  if (k->pixel_bytes == 1) transparent.bytes[0] = r.transparent_index;
  const Pixel& page0_fill = r.has_transparency != 0 ? transparent : background;
  const Rect whole = ImageRect(r);
  const bool covers = whole.x == 0 && whole.y == 0 && whole.width >= FrameWidth(f) &&
                      whole.height >= FrameHeight(f) && r.has_transparency == 0;
  ComposeBase(k, i, pages, background, page0_fill, !covers);
  if (r.disposal == kDisposePrevious && i + 1 < count && !SaveForRestore(k, i, f, page0_fill, !covers)) {
    return status::kOutOfMemory;
  }

  const bool decodable = readable && code_size <= kMaxMinimumCodeSize && whole.width != 0 &&
                         whole.height != 0;
  page->decoded = 0xFFFFFFFFu;
  if (!decodable) {
    k->warning = true;
    return status::kOk;
  }
  GifPageDecoder::Placement placement;
  placement.left = whole.x;
  placement.top = whole.y;
  placement.width = whole.width;
  placement.height = whole.height;
  placement.interlaced = r.descriptor.Interlaced();
  placement.pixel_bytes = k->pixel_bytes;
  placement.colours = colours;
  GifPageDecoder decoder(c->stream, c->spaces_as_zeros != 0, f, c->callback, placement);
  if (r.has_transparency != 0) decoder.SetTransparentIndex(r.transparent_index);
  const int32_t s = decoder.Decode(whole.width, code_size);
  decoder.ReleaseRow();
  if (s == status::kCancelled || s == status::kOutOfMemory) return s;
  if (status::Failed(s) || !decoder.Complete()) k->warning = true;
  return status::kOk;
}

bool PagesUsable(const GifContext* c, uint32_t count, FormatPageInfo** pages, int32_t bits) {
  for (uint32_t i = 0; i < count; ++i) {
    if (pages[i] == nullptr || pages[i]->frame == nullptr) return false;
    if (pages[i]->frame->GetBitCount() != bits) return false;
    if (c->images[i].data_offset == 0 && bits != 8) return false;
  }
  return true;
}

}  // namespace

int32_t DecodePages(void* handle, uint32_t count, DSIO* stream, FormatPageInfo** pages, void*,
                    DCallback* callback) {
  if (CheckedContext(handle) == nullptr) return status::kBadArgument;
  auto* c = static_cast<GifContext*>(handle);
  if (stream == nullptr || pages == nullptr) return status::kBadArgument;
  c->stream = stream;
  c->callback = callback;
  // The host's records cover every page; a count of 0 (the host passes its
  // page index 0 here) asks for all of them.
  if (count == 0 || count > c->image_count) count = c->image_count;
  if (count == 0) return status::kOk;

  Composer k;
  k.c = c;
  k.pixel_bytes = c->true_colour != 0 ? 4 : 1;
  if (!PagesUsable(c, count, pages, k.pixel_bytes == 4 ? 32 : 8)) return status::kBadArgument;

  int32_t result = LoadGlobalPalette(c);
  if (!status::Failed(result)) {
    int64_t total = 0, widths = 0;
    for (uint32_t i = 0; i < count; ++i) {
      total += c->images[i].descriptor.Height();
      widths += c->images[i].descriptor.Width();
    }
    if (callback != nullptr) callback->Start(total, widths, total);

    for (uint32_t i = 0; i < count; ++i) {
      FormatPageInfo* page = pages[i];
      if (c->images[i].data_offset == 0) {
        // The file has a global table and no image: the page is the
        // background.
        ColourTable table;
        GlobalTable(c, &table);
        Pixel background;
        background.bytes[0] = c->screen.Background();
        FillRect(page->frame, Rect{0, 0, FrameWidth(page->frame), FrameHeight(page->frame)},
                 background);
        std::memcpy(page->palette, table.entries, sizeof(table.entries));
        page->header.biClrUsed = table.count;
        if (callback != nullptr && callback->Tick(1) == 0) {
          result = status::kCancelled;
          break;
        }
        continue;
      }
      result = PaintPage(&k, i, pages, count);
      if (status::Failed(result)) break;
    }
    if (callback != nullptr) callback->Finish();
  }
  if (c->global_palette != nullptr) MKfree(c->global_palette);
  c->global_palette = nullptr;
  if (status::Failed(result)) return result;
  return k.warning ? status::kWarnTruncated : status::kOk;
}

}  // namespace gif
