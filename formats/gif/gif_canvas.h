// One page of an animation, written once, row by row. What page i shows
// before image i is drawn (its base) is page i - 1 with the disposal of
// image i - 1 applied: a restored rectangle over the page below. Rather
// than copying page i - 1 whole and drawing image i over the copy, every
// page row is put together in one pass from those sources: the parts beside
// the image copied from the base, the image's columns drawn from its
// indices, a transparent index taking the base's pixel. Rows the image
// does not reach (or that its data never delivered) get the base alone
// when the image is done.
#pragma once
#include <cstddef>
#include <cstdint>

namespace gif {

struct Rect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};

// A rectangle of pixels on the page: page pixel (x, y) of the rectangle lies
// at bits + (y - area.y) * stride + (x - area.x) * pixel bytes. A stride of
// 0 repeats one row for every row (a fill).
struct Layer {
  const uint8_t* bits = nullptr;
  size_t stride = 0;
  Rect area;
};

// A locked page: rows stride bytes apart.
struct Surface {
  uint8_t* bits = nullptr;
  size_t stride = 0;
  uint32_t width = 0, height = 0;
};

// The part of the rectangle that lies on the page, keeping its corner.
Rect ClipTo(Rect r, const Surface& page);

class GifCanvas {
 public:
  // The image on the page: its rectangle as the file places it, and how its
  // indices become pixels.
  struct Image {
    Rect rect;
    bool interlaced = false;
    const uint32_t* colours = nullptr;  // 256 entries; used on 4-byte pages
    int32_t transparent = -1;           // the transparent index, -1 for none
  };

  GifCanvas(const Surface& page, uint32_t pixel_bytes) : page_(page), pixel_bytes_(pixel_bytes) {}

  // The base: `under` where it covers the page and `restored` over it; the
  // page keeps its own pixels where neither lies. Both are clipped to the
  // page.
  void SetBase(const Layer& under, const Layer& restored);
  // Copies the base of the rectangle (clipped to the page) into out, rows
  // of the clipped width apart.
  void CopyBase(const Rect& r, uint8_t* out) const;
  // The image whose rows Put receives; without one every row is the base.
  void SetImage(const Image& image);

  // Takes index pixels in the order the image sends them, at most up to the
  // end of the current image row; returns how many were taken and sets
  // *row_done when they completed a row.
  uint32_t Put(const uint8_t* indices, uint32_t count, bool* row_done);
  // Every row of the image has been received.
  bool Finished() const { return finished_; }
  // Writes the base into every part of the page not yet written.
  void Finish();

 private:
  void Compose(uint32_t y, uint32_t x0, uint32_t x1, const uint8_t* indices);
  template <typename Fn>
  void ForEachSource(uint32_t y, uint32_t x0, uint32_t x1, Fn&& fn) const;
  bool Delivered(uint32_t image_row) const;
  bool AdvanceRow();

  Surface page_;
  uint32_t pixel_bytes_;
  Layer under_, restored_;
  Image image_;
  uint32_t row_ = 0;  // image row receiving pixels
  uint32_t pass_ = 0;
  uint32_t column_ = 0;
  bool finished_ = true;
};

}  // namespace gif
