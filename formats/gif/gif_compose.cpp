// Painting GIF pages. Every page shows the complete animation frame at the
// size of the logical screen: page i is page i - 1 with the disposal of
// image i - 1 applied and image i drawn on top, its transparent pixels
// leaving what lies below. Page i is put together row by row from those
// sources (gif_canvas.h) in a page-sized stage that holds the animation as
// it stands and is then copied out, so that each page is written once and
// page i - 1 is read from the caches, not from memory.
//
// Pages hold palette indices while every image shows them through the same
// table with nothing transparent (or when there is a single image); then a
// copied index means the same colour on the next page. Otherwise pages hold
// blue, green, red, alpha and each image's pixels go through its own table.
#include <cstdint>
#include <cstring>

#include "formats/common/checked_size.h"
#include "gif_canvas.h"
#include "gif_context.h"
#include "gif_draw.h"
#include "gif_io.h"
#include "gif_page_decoder.h"
#include "host/frame_buffer.h"
#include "host/memory.h"
#include "module/status_codes.h"

namespace gif {
namespace {

Rect ImageRect(const GifImageRecord& r) {
  return Rect{r.descriptor.Left(), r.descriptor.Top(), r.descriptor.Width(), r.descriptor.Height()};
}

// A pixel value: one index byte, or four bytes blue, green, red, alpha.
struct Pixel {
  uint8_t bytes[4] = {};
  uint32_t size = 1;
  bool operator==(const Pixel& o) const {
    return size == o.size && std::memcmp(bytes, o.bytes, size) == 0;
  }
};

void FillPixels(uint8_t* out, uint32_t count, const Pixel& value) {
  if (value.size == 1) {
    std::memset(out, value.bytes[0], count);
    return;
  }
  for (uint32_t x = 0; x < count; ++x) std::memcpy(out + 4 * static_cast<size_t>(x), value.bytes, 4);
}

// A whole page locked once: the frame's rows lie stride bytes apart. A page
// that cannot be locked is an empty surface, on which nothing is drawn.
class LockedPage {
 public:
  LockedPage(DFrameBuffer* frame, int mode, uint32_t pixel_bytes) : frame_(frame) {
    if (frame == nullptr) return;
    const int32_t w = frame->GetWidth(), h = frame->GetHeight();
    if (w <= 0 || h <= 0 || frame->LockRect(0, 0, w, h, mode, &lock_) < 0) return;
    locked_ = true;
    const uint64_t row_bytes = static_cast<uint64_t>(w) * pixel_bytes;
    if (lock_.bits == nullptr || lock_.stride <= 0 || static_cast<uint64_t>(lock_.stride) < row_bytes) return;
    surface.bits = lock_.bits;
    surface.stride = static_cast<size_t>(lock_.stride);
    surface.width = static_cast<uint32_t>(w);
    surface.height = static_cast<uint32_t>(h);
  }
  ~LockedPage() {
    if (locked_) frame_->UnlockRect(&lock_);
  }
  LockedPage(const LockedPage&) = delete;
  LockedPage& operator=(const LockedPage&) = delete;

  Surface surface;

 private:
  DFrameBuffer* frame_;
  DBitsData lock_;
  bool locked_ = false;
};

// The state carried from page to page during one call.
struct Composer {
  GifContext* c = nullptr;
  uint32_t pixel_bytes = 1;
  // What image i - 1's rectangle looked like before image i - 1 was drawn,
  // kept when its disposal restores it.
  uint8_t* saved = nullptr;
  Rect saved_rect;
  bool have_saved = false;
  // One row of a fill value (a restore to background, page 0 where image 0
  // leaves it uncovered), the base wherever that value shows.
  uint8_t* fill = nullptr;
  uint32_t fill_width = 0;
  Pixel fill_value;
  // The animation as it stands, page i - 1 while page i is put together: a
  // page-sized buffer that stays in the caches, updated where image i and
  // the previous disposal change it and then copied out whole. Written
  // straight into the pages instead (each from the page before) when it
  // could not be had.
  uint8_t* stage = nullptr;
  Surface stage_surface;
  bool warning = false;

  ~Composer() {
    if (saved != nullptr) MKfree(saved);
    if (fill != nullptr) MKfree(fill);
    if (stage != nullptr) MKfree(stage);
  }
};

Layer SurfaceLayer(const Surface& s) { return Layer{s.bits, s.stride, Rect{0, 0, s.width, s.height}}; }

// The stage pays where there is more than one page and every page is the
// same size (a page of another size than the one before composes from it
// directly).
void MakeStage(Composer* k, uint32_t count, FormatPageInfo** pages) {
  if (count < 2) return;
  const DFrameBuffer* first = pages[0]->frame;
  for (uint32_t i = 0; i < count; ++i) {
    const DFrameBuffer* f = pages[i]->frame;
    if (k->c->images[i].data_offset == 0 || f->GetWidth() != first->GetWidth() ||
        f->GetHeight() != first->GetHeight() || f->GetWidth() <= 0 || f->GetHeight() <= 0) {
      return;
    }
  }
  Surface& s = k->stage_surface;
  s.width = static_cast<uint32_t>(first->GetWidth());
  s.height = static_cast<uint32_t>(first->GetHeight());
  uint64_t bytes = 0;
  if (!fbsize::Product({s.width, s.height, k->pixel_bytes}, &bytes, SIZE_MAX)) {
    s = Surface{};
    return;
  }
  k->stage = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(bytes), 255));
  if (k->stage == nullptr) {
    s = Surface{};
    return;
  }
  s.bits = k->stage;
  s.stride = static_cast<size_t>(s.width) * k->pixel_bytes;
}

// A layer of the fill value over the rectangle, or an empty layer when
// memory runs out.
Layer FillLayer(Composer* k, const Rect& area, uint32_t page_width, const Pixel& value) {
  if (page_width == 0) return Layer{};
  if (k->fill == nullptr || k->fill_width < page_width) {
    if (k->fill != nullptr) MKfree(k->fill);
    k->fill_width = 0;
    k->fill = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(page_width) * k->pixel_bytes, 255));
    if (k->fill == nullptr) return Layer{};
    k->fill_width = page_width;
    FillPixels(k->fill, page_width, value);
    k->fill_value = value;
  } else if (!(k->fill_value == value)) {
    FillPixels(k->fill, k->fill_width, value);
    k->fill_value = value;
  }
  return Layer{k->fill, 0, area};
}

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

// What the previous image's disposal puts back over page i - 1: the
// rectangle as it was before that image (or the background when it could
// not be kept), or the background. False when memory for the fill runs out.
bool Restored(Composer* k, uint32_t i, uint32_t page_width, Layer* restored) {
  *restored = Layer{};
  if (i == 0) return true;
  const GifImageRecord& previous = k->c->images[i - 1];
  if (previous.data_offset == 0) return true;
  if (previous.disposal == kDisposePrevious && k->have_saved) {
    *restored = Layer{k->saved, static_cast<size_t>(k->saved_rect.width) * k->pixel_bytes, k->saved_rect};
  } else if (previous.disposal == kDisposeBackground || previous.disposal == kDisposePrevious) {
    *restored = FillLayer(k, ImageRect(previous), page_width, Background(*k));
    return restored->bits != nullptr || page_width == 0;
  }
  return true;
}

// Keeps image i's rectangle as it is before the image is drawn, for a
// disposal that restores it: a new buffer, since the one kept for image
// i - 1 may be part of page i's base. Page 0 that was not filled holds
// nothing defined there, so the fill value is kept for page 0. False when
// memory runs out: the next page could not be composed as the file says.
bool SaveForRestore(Composer* k, uint32_t i, const GifCanvas& canvas, const Surface& page,
                    const Pixel& fill, uint8_t** saved, Rect* saved_rect) {
  const Rect r = ClipTo(ImageRect(k->c->images[i]), page);
  uint64_t bytes = 0;
  if (!fbsize::Product({r.width, r.height, k->pixel_bytes}, &bytes)) return false;
  *saved_rect = r;
  if (bytes == 0) return true;
  *saved = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(bytes), 255));
  if (*saved == nullptr) return false;
  if (i == 0) {
    for (uint64_t p = 0; p < bytes; p += fill.size) std::memcpy(*saved + p, fill.bytes, fill.size);
  } else {
    canvas.CopyBase(r, *saved);
  }
  return true;
}

// Replaces what the next page restores with what this page saved (or
// nothing when image i does not restore).
void KeepSaved(Composer* k, uint8_t* saved, const Rect& saved_rect) {
  if (k->saved != nullptr) MKfree(k->saved);
  k->saved = saved;
  k->saved_rect = saved_rect;
  k->have_saved = saved != nullptr;
}

// Reads image i's colour table and code size; false when the image cannot
// be read. On index pages the table becomes the page's palette; on colour
// pages each entry becomes an opaque pixel.
bool ReadImageStart(Composer* k, uint32_t i, FormatPageInfo* page, uint32_t colours[256], uint8_t* code_size) {
  GifContext* c = k->c;
  GifImageRecord& r = c->images[i];
  ColourTable table;
  GlobalTable(c, &table);
  bool readable = c->stream->Seek(kSeekBegin, static_cast<int64_t>(r.data_offset)) >= 0;
  r.has_local_table = 0;
  if (readable && r.descriptor.HasLocalTable()) {
    readable = ReadLocalTable(c, 2u << r.descriptor.TableBits(), &table);
    if (readable) r.has_local_table = 1;
  }
  r.colour_count = table.count;
  if (readable) readable = ContextRead(c, code_size, 1) == 1;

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
  return readable;
}

// Copies the stage out into the page. Nothing reads the page again during
// the call (page i + 1 is put together in the stage), so its bytes go past
// the caches that hold the stage: measured 2-5 % faster over a 30-page
// animation than plain copies.
void CopyOut(const Surface& stage, const Surface& page) {
  if (page.bits == nullptr || page.width != stage.width || page.height != stage.height) return;
  for (uint32_t y = 0; y < page.height; ++y) {
    CopyStreaming(page.bits + y * page.stride, stage.bits + y * stage.stride, stage.stride);
  }
  EndStreaming();
}

// Sets what page i shows before image i is drawn (page 0: the fill, or
// where image 0 covers it opaquely nothing but the page's own pixels; later
// pages: the page before, with the previous disposal over it) and keeps
// image i's rectangle of it when image i's disposal restores it. False
// when memory runs out.
bool PrepareBase(Composer* k, uint32_t i, uint32_t count, GifCanvas* canvas, const Surface& target,
                 const Surface& page, const Surface& below, uint8_t** saved, Rect* saved_rect) {
  const GifImageRecord& r = k->c->images[i];
  Pixel transparent;
  transparent.size = k->pixel_bytes;
  // Index pages are filled with the transparent index, colour pages with
  // alpha 0.
  if (k->pixel_bytes == 1) transparent.bytes[0] = r.transparent_index;
  const Pixel page0_fill = r.has_transparency != 0 ? transparent : Background(*k);
  const Rect whole = ImageRect(r);
  Layer under;
  if (i == 0) {
    const bool covers = whole.x == 0 && whole.y == 0 && whole.width >= target.width &&
                        whole.height >= target.height && r.has_transparency == 0;
    const Rect everything{0, 0, target.width, target.height};
    under = covers ? SurfaceLayer(page) : FillLayer(k, everything, target.width, page0_fill);
    if (!covers && under.bits == nullptr && target.width != 0) return false;
  } else if (k->stage == nullptr) {
    under = SurfaceLayer(below);
  }
  Layer restored;
  if (!Restored(k, i, target.width, &restored)) return false;
  canvas->SetBase(under, restored);
  return r.disposal != kDisposePrevious || i + 1 >= count ||
         SaveForRestore(k, i, *canvas, target, page0_fill, saved, saved_rect);
}

// Paints page i. Returns a failure that ends the call (cancel, out of
// memory); anything wrong with the image itself leaves the page as
// composed and sets the warning.
int32_t PaintPage(Composer* k, uint32_t i, FormatPageInfo** pages, uint32_t count) {
  const GifImageRecord& r = k->c->images[i];
  FormatPageInfo* page = pages[i];
  uint32_t colours[256];
  uint8_t code_size = 0;
  const bool readable = ReadImageStart(k, i, page, colours, &code_size);

  const LockedPage locked(page->frame, kLockReadWrite, k->pixel_bytes);
  const bool staged = k->stage != nullptr;
  const LockedPage below(i > 0 && !staged ? pages[i - 1]->frame : nullptr, kLockRead, k->pixel_bytes);
  const Surface& target = staged ? k->stage_surface : locked.surface;
  GifCanvas canvas(target, k->pixel_bytes);
  uint8_t* saved = nullptr;
  Rect saved_rect;
  if (!PrepareBase(k, i, count, &canvas, target, locked.surface, below.surface, &saved, &saved_rect)) {
    canvas.Finish();
    if (staged) CopyOut(target, locked.surface);
    if (saved != nullptr) MKfree(saved);
    return status::kOutOfMemory;
  }

  const Rect whole = ImageRect(r);
  const bool decodable = readable && code_size <= kMaxMinimumCodeSize && whole.width != 0 &&
                         whole.height != 0;
  page->decoded = 0xFFFFFFFFu;
  int32_t s = status::kOk;
  if (decodable) {
    GifCanvas::Image image;
    image.rect = whole;
    image.interlaced = r.descriptor.Interlaced();
    image.colours = colours;
    if (r.has_transparency != 0) image.transparent = r.transparent_index;
    canvas.SetImage(image);
    GifPageDecoder decoder(k->c->stream, k->c->spaces_as_zeros != 0, &canvas, k->c->callback);
    s = decoder.Decode(whole.width, code_size);
  }
  canvas.Finish();
  if (staged) CopyOut(target, locked.surface);
  KeepSaved(k, saved, saved_rect);
  if (s == status::kCancelled || s == status::kOutOfMemory) return s;
  if (!decodable || status::Failed(s) || !canvas.Finished()) k->warning = true;
  return status::kOk;
}

// The page of a file with a global table and no image: the background.
int32_t PaintBackgroundPage(GifContext* c, FormatPageInfo* page) {
  ColourTable table;
  GlobalTable(c, &table);
  const LockedPage locked(page->frame, kLockWrite, 1);
  const Surface& s = locked.surface;
  for (uint32_t y = 0; y < s.height; ++y) std::memset(s.bits + y * s.stride, c->screen.Background(), s.width);
  std::memcpy(page->palette, table.entries, sizeof(table.entries));
  page->header.biClrUsed = table.count;
  if (c->callback != nullptr && c->callback->Tick(1) == 0) return status::kCancelled;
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
    MakeStage(&k, count, pages);

    for (uint32_t i = 0; i < count; ++i) {
      result = c->images[i].data_offset == 0 ? PaintBackgroundPage(c, pages[i])
                                             : PaintPage(&k, i, pages, count);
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
