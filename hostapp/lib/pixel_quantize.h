// Colour reduction: choosing a palette for a page and mapping pixels to a
// palette, with or without Floyd-Steinberg error diffusion.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace fbhost {

struct Rgb {
  uint8_t r, g, b;
};

// Delivers row y of an image as width RGBA pixels (r, g, b, a); false stops
// the work (the caller cancelled).
using RgbaRowFn = std::function<bool(int y, uint8_t* rgba)>;

struct ChosenPalette {
  std::vector<Rgb> colours;
  bool exact = false;  // every colour of the image is in the palette
};

// Chooses at most max_colours (1..256) colours for the image. An image with no
// more distinct colours than that gets exactly its own colours. Otherwise
// median cut on a 5-bit-per-channel histogram picks the boxes, and a few
// rounds of k-means over the histogram move each colour to the centre of
// the pixels it serves. Alpha is not considered, unless skip_transparent
// leaves out the pixels of alpha below half (they get an entry of their
// own). No colours when rows stopped the work.
ChosenPalette ChoosePalette(int width, int height, const RgbaRowFn& rows, int max_colours,
                            bool skip_transparent = false);

// Maps RGB colours to the nearest entry of a palette (squared distance),
// exact colours of the palette always to themselves. The colour cube is cut
// into 32768 cells of 8 x 8 x 8; for each cell met, the entries that can be
// nearest to some colour in it are listed once, so that a look-up scans a
// handful of entries instead of the whole palette.
class PaletteMatcher {
 public:
  explicit PaletteMatcher(std::vector<Rgb> palette);
  uint8_t Nearest(int r, int g, int b);
  const std::vector<Rgb>& palette() const { return palette_; }

 private:
  const std::vector<uint8_t>& Candidates(int cell);
  std::vector<Rgb> palette_;
  std::vector<std::vector<uint8_t>> cells_;
  std::vector<bool> built_;
};

// Maps an image row by row to palette indices. Error diffusion (Floyd-Steinberg,
// left to right, 7/16 right, 3/16 below left, 5/16 below, 1/16 below right)
// carries the error of each pixel to its neighbours when dither is on. When
// every palette entry is gray, matching and diffusion work on the Rec. 601
// luma, so colour images reduce to a gray ramp or black and white by
// brightness.
class RowQuantizer {
 public:
  RowQuantizer(std::vector<Rgb> palette, int width, bool dither);
  // Maps the next row (top first) of width RGBA pixels to indices.
  void MapRow(const uint8_t* rgba, uint8_t* indices);
  // The index one colour maps to without dithering; exact tells whether the
  // entry equals the colour as matching sees it (its luma on a gray palette),
  // so that diffusion would have no error to carry.
  uint8_t MapColour(int r, int g, int b, bool* exact);
  // From now on pixels of alpha below half map to index, and their colour
  // spreads no error (it is not shown).
  void SetTransparentIndex(int index) { transparent_ = index; }

 private:
  int transparent_ = -1;
  PaletteMatcher matcher_;
  int width_;
  bool dither_;
  bool gray_;
  uint8_t gray_lut_[256];
  // Errors (x16) of the current and next row, per channel, with a pixel of
  // margin on each side.
  std::vector<int32_t> error_now_, error_next_;
};

// Rec. 601 luma of an 8-bit colour, rounded.
inline uint8_t Luma(int r, int g, int b) {
  return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

}  // namespace fbhost
