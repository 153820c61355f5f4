#include "gif_canvas.h"

#include <cstring>

#include "gif_draw.h"

namespace gif {
namespace {

// Interlaced images send every 8th row from row 0, every 8th from row 4,
// every 4th from row 2 and every 2nd from row 1.
constexpr uint32_t kPassStart[4] = {0, 4, 2, 1};
constexpr uint32_t kPassStep[4] = {8, 8, 4, 2};

uint32_t PassOf(uint32_t row) {
  if (row % 8 == 0) return 0;
  if (row % 8 == 4) return 1;
  return row % 4 == 2 ? 2 : 3;
}

bool CoversRow(const Layer& l, uint32_t y) {
  return l.bits != nullptr && l.area.width != 0 && y >= l.area.y && y - l.area.y < l.area.height;
}

}  // namespace

Rect ClipTo(Rect r, const Surface& page) {
  if (r.x >= page.width || r.y >= page.height) return Rect{r.x, r.y, 0, 0};
  if (r.width > page.width - r.x) r.width = page.width - r.x;
  if (r.height > page.height - r.y) r.height = page.height - r.y;
  return r;
}

void GifCanvas::SetBase(const Layer& under, const Layer& restored) {
  under_ = under;
  under_.area = ClipTo(under.area, page_);
  restored_ = restored;
  restored_.area = ClipTo(restored.area, page_);
}

void GifCanvas::SetImage(const Image& image) {
  image_ = image;
  row_ = pass_ = column_ = 0;
  finished_ = image.rect.width == 0 || image.rect.height == 0;
  // An image without pixels delivers no row.
  if (finished_) image_.rect.height = 0;
}

// Calls fn(x0, x1, source) for each run of row y's columns [x0, x1) whose
// base comes from one place: the restored rectangle, the layer under it, or
// the page's own pixels.
template <typename Fn>
void GifCanvas::ForEachSource(uint32_t y, uint32_t x0, uint32_t x1, Fn&& fn) const {
  const bool in_restored = CoversRow(restored_, y), in_under = CoversRow(under_, y);
  const uint8_t* own = page_.bits + y * page_.stride;
  while (x0 < x1) {
    const Layer* from = nullptr;
    uint32_t end = x1;
    const auto take = [&](const Layer& l) {
      const Rect& a = l.area;
      if (x0 < a.x) {
        if (a.x < end) end = a.x;
        return false;
      }
      if (x0 - a.x >= a.width) return false;
      if (a.x + a.width < end) end = a.x + a.width;
      from = &l;
      return true;
    };
    if (!(in_restored && take(restored_)) && in_under) take(under_);
    const uint8_t* source =
        from == nullptr ? own + static_cast<size_t>(x0) * pixel_bytes_
                        : from->bits + (y - from->area.y) * from->stride +
                              static_cast<size_t>(x0 - from->area.x) * pixel_bytes_;
    fn(x0, end, source);
    x0 = end;
  }
}

// Writes page row y over [x0, x1): the base, or with indices (those of
// column x0 first) the image's pixels over it.
void GifCanvas::Compose(uint32_t y, uint32_t x0, uint32_t x1, const uint8_t* indices) {
  if (y >= page_.height) return;
  if (x1 > page_.width) x1 = page_.width;
  if (x0 >= x1) return;
  uint8_t* const row = page_.bits + y * page_.stride;
  const uint32_t pb = pixel_bytes_;
  const int32_t t = image_.transparent;
  if (indices != nullptr && t < 0) {
    // Opaque: nothing below shows.
    if (pb == 1) {
      DrawIndexRow(row + x0, nullptr, indices, x1 - x0, t);
    } else {
      DrawColourRow(row + static_cast<size_t>(x0) * 4, nullptr, indices, x1 - x0, image_.colours, t);
    }
    return;
  }
  ForEachSource(y, x0, x1, [&](uint32_t a, uint32_t b, const uint8_t* source) {
    uint8_t* out = row + static_cast<size_t>(a) * pb;
    if (indices == nullptr) {
      if (source != out) std::memcpy(out, source, static_cast<size_t>(b - a) * pb);
    } else if (pb == 1) {
      DrawIndexRow(out, source, indices + (a - x0), b - a, t);
    } else {
      DrawColourRow(out, source, indices + (a - x0), b - a, image_.colours, t);
    }
  });
}

void GifCanvas::CopyBase(const Rect& rect, uint8_t* out) const {
  const Rect r = ClipTo(rect, page_);
  const size_t row_bytes = static_cast<size_t>(r.width) * pixel_bytes_;
  for (uint32_t y = 0; y < r.height; ++y) {
    uint8_t* to = out + row_bytes * y;
    ForEachSource(r.y + y, r.x, r.x + r.width, [&](uint32_t a, uint32_t b, const uint8_t* source) {
      std::memcpy(to + static_cast<size_t>(a - r.x) * pixel_bytes_, source,
                  static_cast<size_t>(b - a) * pixel_bytes_);
    });
  }
}

bool GifCanvas::AdvanceRow() {
  if (!image_.interlaced) {
    ++row_;
    return row_ < image_.rect.height;
  }
  row_ += kPassStep[pass_];
  while (row_ >= image_.rect.height) {
    if (++pass_ >= 4) return false;
    row_ = kPassStart[pass_];
  }
  return true;
}

uint32_t GifCanvas::Put(const uint8_t* indices, uint32_t count, bool* row_done) {
  *row_done = false;
  if (finished_) return 0;
  const Rect& r = image_.rect;
  uint32_t n = r.width - column_;
  if (n > count) n = count;
  const uint32_t y = r.y + row_;  // at most 2 * 65535
  if (column_ == 0) Compose(y, 0, r.x, nullptr);
  Compose(y, r.x + column_, r.x + column_ + n, indices);
  column_ += n;
  if (column_ == r.width) {
    Compose(y, r.x + r.width, page_.width, nullptr);
    column_ = 0;
    *row_done = true;
    if (!AdvanceRow()) finished_ = true;
  }
  return n;
}

bool GifCanvas::Delivered(uint32_t image_row) const {
  if (finished_) return true;
  if (!image_.interlaced) return image_row < row_;
  const uint32_t pass = PassOf(image_row);
  return pass < pass_ || (pass == pass_ && image_row < row_);
}

void GifCanvas::Finish() {
  const Rect& r = image_.rect;
  for (uint32_t y = 0; y < page_.height; ++y) {
    uint32_t from = 0;
    if (y >= r.y && y - r.y < r.height) {
      const uint32_t image_row = y - r.y;
      if (Delivered(image_row)) continue;
      // The row the data ended in: its left part and first columns are drawn.
      if (image_row == row_ && column_ != 0) from = r.x + column_;
    }
    Compose(y, from, page_.width, nullptr);
  }
  EndStreaming();
}

}  // namespace gif
