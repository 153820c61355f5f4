/*
 * Chooses a palette for a page and maps rows of RGBA onto a palette. ChoosePalette reads the rows
 * once, collecting distinct colours and a 5-bit histogram side by side; if the distinct colours
 * fit they are the palette, otherwise MedianCut splits the histogram cells into boxes and Refine
 * adjusts the box means. RowQuantizer maps pixels through a table of levels when the palette is
 * gray, and through PaletteMatcher otherwise. With dithering it carries errors from one MapRow
 * call to the next, so rows must be passed in order.
 */
#include "hostapp/lib/pixel_quantize.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <unordered_set>

namespace fbhost {
namespace {

// A non-empty cell of the 5-bit histogram: its pixel count and the mean of
// the exact colours that fell into it.
struct Cell {
  // Above 0, since ChoosePalette leaves out empty cells; the divisions by a box's total weight
  // rely on it.
  uint64_t count;
  double c[3];
};

// A split sorts only the box's own slice of the cells, so the boxes stay disjoint and together
// cover all cells.
struct Box {
  size_t begin, end;  // cells [begin, end)
  double score;       // count-weighted variance along the widest channel
  int channel;        // that channel
};

// Red means 10 and 20 with counts 1 and 3 give n = 4, sum = 70 and sq = 1300, so the score is 1300
// - 4900 / 4 = 75. Weighting by count makes large areas of the page count for more than rare
// colours.
void ScoreBox(const std::vector<Cell>& cells, Box& box) {
  double n = 0, sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
  for (size_t i = box.begin; i < box.end; ++i) {
    const double w = static_cast<double>(cells[i].count);
    n += w;
    for (int k = 0; k < 3; ++k) {
      sum[k] += w * cells[i].c[k];
      sq[k] += w * cells[i].c[k] * cells[i].c[k];
    }
  }
  // A box of one cell keeps this score, which MedianCut reads as not splittable.
  box.score = -1;
  box.channel = 0;
  if (box.end - box.begin < 2) return;
  for (int k = 0; k < 3; ++k) {
    const double variance = sq[k] - sum[k] * sum[k] / n;  // n times the variance
    if (variance > box.score) {
      box.score = variance;
      box.channel = k;
    }
  }
}

Rgb MeanOf(const std::vector<Cell>& cells, size_t begin, size_t end) {
  double n = 0, sum[3] = {0, 0, 0};
  for (size_t i = begin; i < end; ++i) {
    const double w = static_cast<double>(cells[i].count);
    n += w;
    for (int k = 0; k < 3; ++k) sum[k] += w * cells[i].c[k];
  }
  auto q = [&](int k) {
    return static_cast<uint8_t>(std::clamp(static_cast<int>(sum[k] / n + 0.5), 0, 255));
  };
  return Rgb{q(0), q(1), q(2)};
}

// Reorders cells, which must not be empty. Gives fewer than max_colours entries when no box is
// left to split.
std::vector<Rgb> MedianCut(std::vector<Cell>& cells, int max_colours) {
  std::vector<Box> boxes;
  Box all{0, cells.size(), 0, 0};
  ScoreBox(cells, all);
  boxes.push_back(all);
  while (static_cast<int>(boxes.size()) < max_colours) {
    size_t pick = 0;
    for (size_t i = 1; i < boxes.size(); ++i)
      if (boxes[i].score > boxes[pick].score) pick = i;
    Box box = boxes[pick];
    if (box.score <= 0) break;  // every box is a single colour
    const int k = box.channel;
    std::sort(cells.begin() + static_cast<ptrdiff_t>(box.begin),
              cells.begin() + static_cast<ptrdiff_t>(box.end),
              [k](const Cell& a, const Cell& b) { return a.c[k] < b.c[k]; });
    uint64_t total = 0;
    for (size_t i = box.begin; i < box.end; ++i) total += cells[i].count;
    // Split at the pixel median, keeping both halves non-empty.
    uint64_t running = 0;
    // The loop stops one cell short of the end, so the upper half keeps at least one. Counts 5, 1,
    // 1, 1 split after the first cell (10 >= 8); counts 1, 1, 1, 5 never reach half and split
    // before the last.
    size_t split = box.begin + 1;
    for (size_t i = box.begin; i < box.end - 1; ++i) {
      running += cells[i].count;
      split = i + 1;
      if (running * 2 >= total) break;
    }
    Box low{box.begin, split, 0, 0}, high{split, box.end, 0, 0};
    ScoreBox(cells, low);
    ScoreBox(cells, high);
    boxes[pick] = low;
    boxes.push_back(high);
  }
  std::vector<Rgb> palette;
  for (const Box& b : boxes) palette.push_back(MeanOf(cells, b.begin, b.end));
  return palette;
}

// The result is cut to a whole number, so a distance below 1 counts as 0 and ends the search in
// Refine early.
int Distance(const Rgb& p, double r, double g, double b) {
  const double dr = p.r - r, dg = p.g - g, db = p.b - b;
  return static_cast<int>(dr * dr + dg * dg + db * db);
}

int Distance(const Rgb& p, int r, int g, int b) {
  const int dr = p.r - r, dg = p.g - g, db = p.b - b;
  return dr * dr + dg * dg + db * db;
}

// Lloyd iterations over the histogram cells: each palette colour moves to
// the mean of the cells nearest to it.
void Refine(const std::vector<Cell>& cells, std::vector<Rgb>& palette, int rounds) {
  const size_t n = palette.size();
  std::vector<double> sums(n * 4);
  for (int round = 0; round < rounds; ++round) {
    // Four numbers per palette entry: the weight of its cells, then the weighted sums of red,
    // green and blue.
    std::fill(sums.begin(), sums.end(), 0.0);
    for (const Cell& cell : cells) {
      size_t best = 0;
      int best_d = Distance(palette[0], cell.c[0], cell.c[1], cell.c[2]);
      for (size_t i = 1; i < n && best_d > 0; ++i) {
        const int d = Distance(palette[i], cell.c[0], cell.c[1], cell.c[2]);
        if (d < best_d) {
          best_d = d;
          best = i;
        }
      }
      const double w = static_cast<double>(cell.count);
      sums[best * 4] += w;
      for (int k = 0; k < 3; ++k) sums[best * 4 + 1 + k] += w * cell.c[k];
    }
    for (size_t i = 0; i < n; ++i) {
      const double w = sums[i * 4];
      // An entry that no cell is nearest to keeps its colour; there is no weight to divide by.
      if (w <= 0) continue;
      auto q = [&](int k) {
        return static_cast<uint8_t>(
            std::clamp(static_cast<int>(sums[i * 4 + 1 + k] / w + 0.5), 0, 255));
      };
      palette[i] = Rgb{q(0), q(1), q(2)};
    }
  }
}

uint32_t Pack(int r, int g, int b) {
  return static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b);
}

}  // namespace

ChosenPalette ChoosePalette(int width, int height, const RgbaRowFn& rows, int max_colours,
                            bool skip_transparent) {
  ChosenPalette result;
  // At most 256 entries, so that an index fits into a byte.
  max_colours = std::clamp(max_colours, 1, 256);
  // Exact colours while there are few enough, and the 5-bit histogram.
  std::unordered_set<uint32_t> exact;
  bool too_many = false;
  struct Sum {
    uint64_t count = 0;
    uint64_t c[3] = {0, 0, 0};
  };
  std::vector<Sum> histogram(32768);
  std::vector<uint8_t> row(static_cast<size_t>(std::max(width, 0)) * 4);
  // Pack leaves the top byte 0, so no colour equals this starting value and the first pixel is
  // looked up.
  uint32_t last = 0xFFFFFFFFu;  // neighbours are mostly alike: one look-up per run
  for (int y = 0; y < height; ++y) {
    // A row that cannot be read ends the work before any colour is put into the result.
    if (!rows(y, row.data())) return result;
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &row[static_cast<size_t>(x) * 4];
      if (skip_transparent && p[3] < 128) continue;
      const uint32_t colour = Pack(p[0], p[1], p[2]);
      if (!too_many && colour != last) {
        exact.insert(colour);
        // From here on the set no longer grows, so it holds at most max_colours + 1 colours. The
        // histogram counts every pixel not skipped, including those before this point, and is
        // complete if it is needed.
        too_many = static_cast<int>(exact.size()) > max_colours;
        last = colour;
      }
      // Five bits per channel: colour (200, 100, 50) falls into cell 25 * 1024 + 12 * 32 + 6 =
      // 25990.
      Sum& s = histogram[(p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3)];
      ++s.count;
      for (int k = 0; k < 3; ++k) s.c[k] += p[k];
    }
  }
  if (!too_many) {
    std::vector<uint32_t> sorted(exact.begin(), exact.end());
    // The set's order is unspecified; sorting gives the same palette for the same colours.
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t c : sorted)
      result.colours.push_back(Rgb{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                                   static_cast<uint8_t>(c)});
    // Reached when there are no pixels or all were skipped as transparent: the palette still gets
    // one entry.
    if (result.colours.empty()) result.colours.push_back(Rgb{0, 0, 0});
    result.exact = true;
    return result;
  }
  std::vector<Cell> cells;
  for (const Sum& s : histogram) {
    if (!s.count) continue;
    const double n = static_cast<double>(s.count);
    cells.push_back(Cell{s.count, {static_cast<double>(s.c[0]) / n, static_cast<double>(s.c[1]) / n,
                                   static_cast<double>(s.c[2]) / n}});
  }
  result.colours = MedianCut(cells, max_colours);
  Refine(cells, result.colours, 4);
  return result;
}

PaletteMatcher::PaletteMatcher(std::vector<Rgb> palette)
    : palette_(std::move(palette)), cells_(32768), built_(32768, false) {
  // Nearest reads the first candidate unasked, so there must be an entry; indices are bytes, so
  // there can be no more than 256.
  if (palette_.empty()) palette_.push_back(Rgb{0, 0, 0});
  if (palette_.size() > 256) palette_.resize(256);
}

// Lists are built at the first look-up of a cell and kept. They hold for the palette given at
// construction.
const std::vector<uint8_t>& PaletteMatcher::Candidates(int cell) {
  std::vector<uint8_t>& list = cells_[static_cast<size_t>(cell)];
  if (built_[static_cast<size_t>(cell)]) return list;
  built_[static_cast<size_t>(cell)] = true;
  // Cell 25990 starts at (200, 96, 48) and ends 7 higher in each channel, at (207, 103, 55).
  const int low[3] = {(cell >> 10) << 3, ((cell >> 5) & 31) << 3, (cell & 31) << 3};
  // Squared distance from an entry to the nearest and the farthest point of
  // the cell: an entry whose nearest point is farther than some entry's
  // farthest point can never win inside the cell.
  std::vector<int> near(palette_.size());
  int bound = 1 << 30;
  for (size_t i = 0; i < palette_.size(); ++i) {
    const int c[3] = {palette_[i].r, palette_[i].g, palette_[i].b};
    int dn = 0, df = 0;
    for (int k = 0; k < 3; ++k) {
      const int lo = low[k], hi = low[k] + 7;
      // For the range 200 to 207, an entry value of 190 has nearest distance 10 and farthest 17; a
      // value inside the range has nearest distance 0.
      const int n = c[k] < lo ? lo - c[k] : (c[k] > hi ? c[k] - hi : 0);
      const int f = std::max(std::abs(c[k] - lo), std::abs(c[k] - hi));
      dn += n * n;
      df += f * f;
    }
    near[i] = dn;
    bound = std::min(bound, df);
  }
  // The entry that set the bound passes its own test, as its nearest point is no farther than its
  // farthest, so the list is never empty. Indices are added in rising order.
  for (size_t i = 0; i < palette_.size(); ++i)
    if (near[i] <= bound) list.push_back(static_cast<uint8_t>(i));
  return list;
}

// The channels must lie within 0 to 255, as they form the cell number.
uint8_t PaletteMatcher::Nearest(int r, int g, int b) {
  const std::vector<uint8_t>& list = Candidates((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
  uint8_t best = list[0];
  int best_d = Distance(palette_[best], r, g, b);
  for (size_t i = 1; i < list.size() && best_d > 0; ++i) {
    const int d = Distance(palette_[list[i]], r, g, b);
    // Ties go to the lower index, as a scan of the whole palette would.
    if (d < best_d || (d == best_d && list[i] < best)) {
      best_d = d;
      best = list[i];
    }
  }
  return best;
}

RowQuantizer::RowQuantizer(std::vector<Rgb> palette, int width, bool dither)
    : matcher_(std::move(palette)), width_(std::max(width, 0)), dither_(dither), gray_(true) {
  for (const Rgb& p : matcher_.palette())
    if (p.r != p.g || p.g != p.b) gray_ = false;
  // A gray palette needs just one search per level, done here. Equal distances keep the lower
  // index: between entries 0 and 2, level 1 takes whichever comes first.
  if (gray_) {
    for (int v = 0; v < 256; ++v) {
      size_t best = 0;
      int best_d = 1 << 30;
      for (size_t i = 0; i < matcher_.palette().size(); ++i) {
        const int d = std::abs(matcher_.palette()[i].r - v);
        if (d < best_d) {
          best_d = d;
          best = i;
        }
      }
      gray_lut_[v] = static_cast<uint8_t>(best);
    }
  }
  const size_t channels = gray_ ? 1 : 3;
  if (dither_) {
    // One spare slot at each end lets the first and last pixel pass errors sideways without a test
    // for the edge.
    error_now_.assign((static_cast<size_t>(width_) + 2) * channels, 0);
    error_next_.assign((static_cast<size_t>(width_) + 2) * channels, 0);
  }
}

// With a gray palette both the choice and exact go by the Luma value: exact then says whether that
// level is in the palette.
uint8_t RowQuantizer::MapColour(int r, int g, int b, bool* exact) {
  const std::vector<Rgb>& pal = matcher_.palette();
  if (gray_) {
    const uint8_t v = Luma(r, g, b);
    const uint8_t index = gray_lut_[v];
    *exact = pal[index].r == v;
    return index;
  }
  const uint8_t index = matcher_.Nearest(r, g, b);
  *exact = pal[index].r == r && pal[index].g == g && pal[index].b == b;
  return index;
}

void RowQuantizer::MapRow(const uint8_t* rgba, uint8_t* indices) {
  const std::vector<Rgb>& pal = matcher_.palette();
  if (!dither_) {
    for (int x = 0; x < width_; ++x) {
      const uint8_t* p = rgba + static_cast<size_t>(x) * 4;
      // A negative transparent_ means no entry is set aside, and pixels are mapped by colour
      // whatever their alpha.
      if (transparent_ >= 0 && p[3] < 128) {
        indices[x] = static_cast<uint8_t>(transparent_);
        continue;
      }
      indices[x] = gray_ ? gray_lut_[Luma(p[0], p[1], p[2])] : matcher_.Nearest(p[0], p[1], p[2]);
    }
    return;
  }
  const int channels = gray_ ? 1 : 3;
  for (int x = 0; x < width_; ++x) {
    const uint8_t* p = rgba + static_cast<size_t>(x) * 4;
    if (transparent_ >= 0 && p[3] < 128) {
      indices[x] = static_cast<uint8_t>(transparent_);
      // A transparent pixel passes no error on, and the error that reached it is dropped.
      continue;
    }
    int v[3];
    if (gray_) {
      v[0] = Luma(p[0], p[1], p[2]);
    } else {
      v[0] = p[0];
      v[1] = p[1];
      v[2] = p[2];
    }
    // Slot x + 1 belongs to pixel x, because of the spare slot in front.
    int32_t* now = &error_now_[static_cast<size_t>(x + 1) * channels];
    // Errors are stored in sixteenths and divided only here. The clamp keeps the value valid as an
    // index for the gray table and for Nearest.
    for (int k = 0; k < channels; ++k) v[k] = std::clamp(v[k] + now[k] / 16, 0, 255);
    const uint8_t index = gray_ ? gray_lut_[v[0]] : matcher_.Nearest(v[0], v[1], v[2]);
    indices[x] = index;
    const int chosen[3] = {pal[index].r, pal[index].g, pal[index].b};
    for (int k = 0; k < channels; ++k) {
      // Level 100 with entries 0 and 255 takes 0, leaving an error of 100. The right neighbour
      // gets 700 / 16 = 43, so a level of 100 there becomes 143 and takes 255.
      const int32_t e = v[k] - chosen[k];
      now[channels + k] += e * 7;
      // This is slot x, pixel x - 1 of the next row; one and two pixels further on are x and x +
      // 1. The weights 7, 3, 5 and 1 add up to 16, as in Floyd-Steinberg dithering.
      int32_t* next = &error_next_[static_cast<size_t>(x) * channels + k];
      next[0] += e * 3;
      next[channels] += e * 5;
      next[2 * channels] += e;
    }
  }
  // The errors gathered for the next row become current, and the used row is cleared to gather for
  // the one after it.
  error_now_.swap(error_next_);
  std::fill(error_next_.begin(), error_next_.end(), 0);
}

}  // namespace fbhost
