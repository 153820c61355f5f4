#include "hostapp/lib/pixel_convert.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "host/callback.h"
#include "host/corelib_status.h"
#include "host/frame_buffer.h"
#include "module/status_codes.h"
#include "hostapp/lib/formatbase_host.h"
#include "hostapp/lib/pixel_ops.h"
#include "hostapp/lib/pixel_quantize.h"

namespace fbhost {

PixelSource::PixelSource(const FormatPageInfo& page) : page_(page) {
  DFrameBuffer* frame = page.frame;
  if (!frame) return;
  bit_count_ = frame->GetBitCount();
  if (bit_count_ != 1 && bit_count_ != 8 && bit_count_ != 16 && bit_count_ != 24 &&
      bit_count_ != 32)
    return;
  bits_ = frame->GetBits();
  stride_ = frame->GetLineByteWidth();
  width_ = frame->GetWidth();
  height_ = frame->GetHeight();
  // An empty page (a width or height of 0) has no bits; it converts to an
  // empty page without reading a row.
  const bool empty = width_ == 0 || height_ == 0;
  valid_ = width_ >= 0 && height_ >= 0 && (empty || bits_ != nullptr);
  // A transparent colour only means something for pages without alpha of
  // their own; for palette pages it is an index.
  const bool own_alpha = bit_count_ == 16 || (bit_count_ == 32 && page.colour_class == kClassTrueColourAlpha);
  if (page.transparent != kNoColour && !own_alpha) {
    transparent_ = page.transparent;
    const bool palette = bit_count_ == 1 || (bit_count_ == 8 && page.colour_class != kClassGray);
    use_transparent_ = palette ? transparent_ < (bit_count_ == 1 ? 2u : 256u)
                               : transparent_ <= 0xFFFFFFu;
  }
  has_alpha_ = own_alpha || use_transparent_;
}

void PixelSource::Row(int y, uint8_t* rgba) const {
  if (width_ <= 0) return;
  const uint8_t* row = bits_ + stride_ * y;
  const PaletteEntry* pal = page_.palette;
  // A bilevel page without palette reads 0 as black and 1 as white.
  static const PaletteEntry kBlackWhite[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  const bool gray = page_.colour_class == kClassGray;
  for (int x = 0; x < width_; ++x) {
    uint8_t* out = rgba + static_cast<size_t>(x) * 4;
    uint32_t key = 0;
    uint8_t alpha = 255;
    switch (bit_count_) {
      case 1: {
        const int index = (row[x >> 3] >> (7 - (x & 7))) & 1;
        const PaletteEntry& e = page_.header.biClrUsed ? pal[index] : kBlackWhite[index];
        out[0] = e.red;
        out[1] = e.green;
        out[2] = e.blue;
        key = static_cast<uint32_t>(index);
        break;
      }
      case 8:
        if (gray) {
          out[0] = out[1] = out[2] = row[x];
          key = row[x] * 0x010101u;
        } else {
          const PaletteEntry& e = pal[row[x]];
          out[0] = e.red;
          out[1] = e.green;
          out[2] = e.blue;
          key = row[x];
        }
        break;
      case 16:
        out[0] = out[1] = out[2] = row[x * 2];
        alpha = row[x * 2 + 1];
        break;
      case 24: {
        const uint8_t* p = row + x * 3;
        out[0] = p[2];
        out[1] = p[1];
        out[2] = p[0];
        key = p[2] | p[1] << 8 | p[0] << 16;
        break;
      }
      default: {
        const uint8_t* p = row + x * 4;
        out[0] = p[2];
        out[1] = p[1];
        out[2] = p[0];
        key = p[2] | p[1] << 8 | p[0] << 16;
        if (page_.colour_class == kClassTrueColourAlpha) alpha = p[3];
        break;
      }
    }
    if (use_transparent_ && key == transparent_) alpha = 0;
    out[3] = alpha;
  }
}

namespace {

enum class Target { kPackedIndex, kIndex, kGrayRamp, kGray, kGrayAlpha, kColour, kColourAlpha };

struct WriteRequests {
  bool swap = false;
  int palette_mode = -1;  // -1: no request 13
  bool reduce = false;
  bool dither = false;
  bool transparent_entry = false;  // request 15
};

bool ParseRequests(const FormatRequestList* list, WriteRequests* out) {
  if (!list) return true;
  for (uint64_t i = 0; i < list->count; ++i) {
    const FormatRequest& r = list->first[i];
    switch (r.op) {
      case kRequestSwapRedBlue: out->swap = true; break;
      case kRequestTransparentEntry: out->transparent_entry = true; break;
      case kRequestPalette: out->palette_mode = r.param.integer ? 1 : 0; break;
      case kRequestReduce:
        out->reduce = true;
        out->dither = r.param.integer != 0;
        break;
      default: return false;
    }
  }
  return true;
}

bool Degenerate(const PaletteEntry* palette, int count) {
  for (int i = 1; i < count; ++i)
    if (palette[i].red != palette[0].red || palette[i].green != palette[0].green ||
        palette[i].blue != palette[0].blue)
      return false;
  return true;
}

uint8_t* RowOf(DFrameBuffer& frame, int y) {
  return frame.GetBits() + static_cast<ptrdiff_t>(y) * frame.GetLineByteWidth();
}

// "1 colour", "2 colours" (what is the plural).
std::string Count(const std::string& what, int n) {
  return std::to_string(n) + " " + (n == 1 ? what.substr(0, what.size() - 1) : what);
}

// A page whose pixels are palette indices (1 or 8 bits) or gray levels
// (8 bits): the colour each value stands for, as PixelSource reads it, and
// which values occur. Such a page converts into another palette layout by a
// table from value to index, without looking at a colour per pixel.
struct IndexedPage {
  int bits = 0;
  Rgb colours[256] = {};
  bool used[256] = {};
};

bool IsIndexed(const FormatPageInfo& src) {
  const int bits = src.frame ? src.frame->GetBitCount() : 0;
  return bits == 1 || bits == 8;
}

// Fills page with src's colours and the values its pixels use; false when
// cancelled.
bool ScanIndexed(const FormatPageInfo& src, DCallback* progress, IndexedPage* page) {
  DFrameBuffer& frame = *src.frame;
  page->bits = frame.GetBitCount();
  const int values = page->bits == 1 ? 2 : 256;
  static const Rgb kBlackWhite[2] = {{0, 0, 0}, {255, 255, 255}};
  for (int i = 0; i < values; ++i) {
    const PaletteEntry& e = src.palette[i];
    if (page->bits == 8 && src.colour_class == kClassGray)
      page->colours[i] = Rgb{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
    else if (page->bits == 1 && src.header.biClrUsed == 0)
      page->colours[i] = kBlackWhite[i];
    else
      page->colours[i] = Rgb{e.red, e.green, e.blue};
  }
  const int width = frame.GetWidth();
  if (width <= 0) return true;
  RowProgress pass(progress, frame.GetHeight());
  int found = 0;
  for (int y = 0; y < frame.GetHeight() && found < values; ++y) {
    if (!pass.Row()) return false;
    const uint8_t* row = RowOf(frame, y);
    if (page->bits == 8) {
      for (int x = 0; x < width; ++x) page->used[row[x]] = true;
    } else {
      // Whole bytes, then the pixels of the last one.
      const int full = width / 8;
      for (int k = 0; k < full && !(page->used[0] && page->used[1]); ++k) {
        page->used[1] = page->used[1] || row[k] != 0x00;
        page->used[0] = page->used[0] || row[k] != 0xFF;
      }
      for (int x = full * 8; x < width; ++x) page->used[(row[x >> 3] >> (7 - (x & 7))) & 1] = true;
    }
    found = 0;
    for (int i = 0; i < values; ++i) found += page->used[i];
  }
  return true;
}

// The distinct colours an indexed page uses, sorted as ChoosePalette sorts
// an image's exact colours.
std::vector<Rgb> UsedColours(const IndexedPage& page) {
  std::set<uint32_t> colours;
  for (int i = 0; i < (page.bits == 1 ? 2 : 256); ++i)
    if (page.used[i])
      colours.insert(static_cast<uint32_t>(page.colours[i].r << 16 | page.colours[i].g << 8 | page.colours[i].b));
  std::vector<Rgb> out;
  for (uint32_t c : colours)
    out.push_back(Rgb{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
  if (out.empty()) out.push_back(Rgb{0, 0, 0});
  return out;
}

// The index each value of the page maps to, as RowQuantizer maps its
// colour. With dithering the table serves only when every used colour is
// met exactly: the error to spread is zero at every pixel then.
bool BuildIndexTable(const IndexedPage& page, const std::vector<Rgb>& palette, bool dither, uint8_t table[256]) {
  RowQuantizer quantizer(palette, 1, false);
  for (int i = 0; i < 256; ++i) {
    table[i] = 0;
    if (!page.used[i]) continue;
    bool exact = false;
    table[i] = quantizer.MapColour(page.colours[i].r, page.colours[i].g, page.colours[i].b, &exact);
    if (dither && !exact) return false;
  }
  return true;
}

// Maps the values of an indexed page through table into out (1 or 8 bits).
bool MapThroughTable(const FormatPageInfo& src, const uint8_t table[256], DFrameBuffer& out, DCallback* progress) {
  const DFrameBuffer& frame = *src.frame;
  const int width = frame.GetWidth(), in_bits = frame.GetBitCount(), out_bits = out.GetBitCount();
  if (width <= 0) return true;
  const size_t packed = (static_cast<size_t>(width) + 7) / 8;
  // The unused bits of a packed row's last byte stay zero.
  const uint8_t last_mask = static_cast<uint8_t>(0xFF << ((8 - width % 8) % 8));
  RowProgress pass(progress, frame.GetHeight());
  for (int y = 0; y < frame.GetHeight(); ++y) {
    if (!pass.Row()) return false;
    const uint8_t* in = RowOf(const_cast<DFrameBuffer&>(frame), y);
    uint8_t* row = RowOf(out, y);
    if (in_bits == 1 && out_bits == 1) {
      const uint8_t zero = table[0] & 1, one = table[1] & 1;
      for (size_t k = 0; k < packed; ++k) {
        const uint8_t b = in[k];
        row[k] = static_cast<uint8_t>((one ? b : 0) | (zero ? static_cast<uint8_t>(~b) : 0));
      }
      row[packed - 1] &= last_mask;
    } else if (out_bits == 1) {
      std::memset(row, 0, packed);
      for (int x = 0; x < width; ++x) {
        const int v = in_bits == 1 ? (in[x >> 3] >> (7 - (x & 7))) & 1 : in[x];
        if (table[v] & 1) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
    } else if (in_bits == 1) {
      for (int x = 0; x < width; ++x) row[x] = table[(in[x >> 3] >> (7 - (x & 7))) & 1];
    } else {
      for (int x = 0; x < width; ++x) row[x] = table[in[x]];
    }
  }
  return true;
}

}  // namespace

namespace {

// The layout of the target's pixels, from its bit count and colour class.
bool ResolveTarget(const FormatPageInfo& dst, Target* target, int* max_entries) {
  *max_entries = 256;
  switch (dst.header.biBitCount) {
    case 1:
      *target = Target::kPackedIndex;
      *max_entries = 2;
      return true;
    case 8:
      if (dst.colour_class == kClassGray) {
        // A gray page with fewer than 256 levels holds indices into a ramp.
        const uint32_t n = dst.header.biClrUsed;
        *target = n >= 2 && n < 256 ? Target::kGrayRamp : Target::kGray;
      } else {
        *target = Target::kIndex;
      }
      return true;
    case 16: *target = Target::kGrayAlpha; return true;
    case 24: *target = Target::kColour; return true;
    case 32: *target = Target::kColourAlpha; return true;
    default: return false;
  }
}

// The n entries of the palette the record carries, or, when it carries none
// (all entries alike), black and white or an even gray ramp.
std::vector<Rgb> FixedPalette(const FormatPageInfo& dst, int n) {
  std::vector<Rgb> palette;
  const bool none = Degenerate(dst.palette, n);
  for (int k = 0; k < n; ++k) {
    if (none) {
      const uint8_t v = static_cast<uint8_t>(n > 1 ? k * 255 / (n - 1) : 0);
      palette.push_back(Rgb{v, v, v});
    } else {
      palette.push_back(Rgb{dst.palette[k].red, dst.palette[k].green, dst.palette[k].blue});
    }
  }
  return palette;
}

// The palette a palette target is reduced to: chosen from the page's
// colours, or the one the record carries (an even ramp standing in for an
// empty one). Written into dst.
// An indexed source (indexed, may be null) offers its used colours, which
// are the exact choice when they fit. Empty when cancelled.
std::vector<Rgb> TargetPalette(const PixelSource& source, const IndexedPage* indexed, Target target,
                               int max_entries, const WriteRequests& wr, FormatPageInfo& dst,
                               ConvertReport& rep, DCallback* progress) {
  int n = static_cast<int>(dst.header.biClrUsed);
  if (n <= 0 || n > max_entries) n = max_entries;
  dst.header.biClrUsed = static_cast<uint32_t>(n);
  bool choose = target == Target::kIndex;
  if (wr.palette_mode >= 0) choose = wr.palette_mode == 1 && target != Target::kGrayRamp;
  std::vector<Rgb> palette;
  if (choose) {
    ChosenPalette chosen;
    if (indexed != nullptr) chosen.colours = UsedColours(*indexed);
    if (indexed != nullptr && static_cast<int>(chosen.colours.size()) <= n) {
      chosen.exact = true;
    } else {
      RowProgress pass(progress, source.height());
      auto rows = [&source, &pass](int y, uint8_t* buffer) {
        source.Row(y, buffer);
        return pass.Row();
      };
      chosen = ChoosePalette(source.width(), source.height(), rows, n);
      if (chosen.colours.empty()) return {};
    }
    palette = chosen.colours;
    rep.palette_exact = chosen.exact;
    // The page uses as many entries as were chosen: writers store no more.
    dst.header.biClrUsed = static_cast<uint32_t>(palette.size());
    for (int i = 0; i < 256; ++i) dst.palette[i] = PaletteEntry{0, 0, 0, 0};
    for (size_t i = 0; i < palette.size(); ++i)
      dst.palette[i] = PaletteEntry{palette[i].b, palette[i].g, palette[i].r, 0};
    rep.steps.push_back("chose a palette of " + Count("colours", static_cast<int>(palette.size())) +
                        (chosen.exact ? " (exact)" : " (median cut)") + " for " + Count("entries", n));
  } else {
    const bool none = Degenerate(dst.palette, n);
    palette = FixedPalette(dst, n);
    if (none)
      for (int k = 0; k < n; ++k) dst.palette[k] = PaletteEntry{palette[k].b, palette[k].g, palette[k].r, 0};
    rep.steps.push_back("mapped to the record's palette of " + Count("entries", n));
  }
  rep.palette_size = static_cast<int>(palette.size());
  return palette;
}

// False when cancelled.
// transparent, when not negative, is the index of pixels of alpha below half.
bool ReduceToPalette(const PixelSource& source, Target target, const std::vector<Rgb>& palette,
                     bool dither, DFrameBuffer& out, DCallback* progress, int transparent = -1) {
  const int width = source.width();
  if (width <= 0) return true;  // an empty page: no row has bytes
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * 4);
  std::vector<uint8_t> indices(static_cast<size_t>(width));
  RowQuantizer quantizer(palette, width, dither);
  if (transparent >= 0) quantizer.SetTransparentIndex(transparent);
  RowProgress pass(progress, source.height());
  for (int y = 0; y < source.height(); ++y) {
    if (!pass.Row()) return false;
    source.Row(y, rgba.data());
    quantizer.MapRow(rgba.data(), indices.data());
    uint8_t* row = RowOf(out, y);
    if (target == Target::kPackedIndex) {
      std::memset(row, 0, static_cast<size_t>(out.GetLineByteWidth()));
      for (int x = 0; x < width; ++x)
        if (indices[x] & 1) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    } else {
      std::memcpy(row, indices.data(), indices.size());
    }
  }
  return true;
}

enum class Reserved { kDone, kNoTransparentPixel, kCancelled };

// An indexed target whose format stores a transparent index: when the page
// has pixels of alpha below half, the palette is chosen from the other
// pixels with one entry fewer, and the entry after it, black, holds the
// transparent pixels and is named in dst.transparent.
Reserved ReduceKeepingTransparency(const PixelSource& source, bool dither, FormatPageInfo& dst,
                                   DFrameBuffer& out, ConvertReport& rep, DCallback* progress) {
  int n = static_cast<int>(dst.header.biClrUsed);
  if (n <= 0 || n > 256) n = 256;
  const int width = source.width();
  if (n < 2 || width <= 0) return Reserved::kNoTransparentPixel;
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * 4);
  bool any = false;
  {
    RowProgress pass(progress, source.height());
    for (int y = 0; y < source.height() && !any; ++y) {
      if (!pass.Row()) return Reserved::kCancelled;
      source.Row(y, rgba.data());
      for (int x = 0; x < width && !any; ++x) any = rgba[static_cast<size_t>(x) * 4 + 3] < 128;
    }
  }
  if (!any) return Reserved::kNoTransparentPixel;
  RowProgress pass(progress, source.height());
  auto rows = [&source, &pass](int y, uint8_t* buffer) {
    source.Row(y, buffer);
    return pass.Row();
  };
  const ChosenPalette chosen = ChoosePalette(width, source.height(), rows, n - 1, true);
  if (chosen.colours.empty()) return Reserved::kCancelled;
  const int t = static_cast<int>(chosen.colours.size());
  for (int i = 0; i < 256; ++i) dst.palette[i] = PaletteEntry{0, 0, 0, 0};
  for (int i = 0; i < t; ++i)
    dst.palette[i] = PaletteEntry{chosen.colours[i].b, chosen.colours[i].g, chosen.colours[i].r, 0};
  dst.transparent = static_cast<uint32_t>(t);
  dst.header.biClrUsed = static_cast<uint32_t>(t + 1);
  rep.palette_exact = chosen.exact;
  rep.palette_size = t + 1;
  rep.steps.push_back("chose a palette of " + Count("colours", t) + (chosen.exact ? " (exact)" : " (median cut)") +
                      " and entry " + std::to_string(t) + " for transparent pixels, for " + Count("entries", n));
  if (dither) rep.steps.push_back("Floyd-Steinberg dithering");
  return ReduceToPalette(source, Target::kIndex, chosen.colours, dither, out, progress, t) ? Reserved::kDone
                                                                                         : Reserved::kCancelled;
}

enum class Keyed { kDone, kNotPossible, kCancelled };

// The value of a gray (its level) or colour target pixel, packed as the
// record's transparent field packs it: red + green × 256 + blue × 65536.
uint32_t TargetValue(const uint8_t* rgba, Target target) {
  if (target == Target::kGray) return Luma(rgba[0], rgba[1], rgba[2]) * 0x010101u;
  return static_cast<uint32_t>(rgba[0] | rgba[1] << 8 | rgba[2] << 16);
}

// A gray or colour target that stores one transparent value: when every
// pixel of the page is transparent or opaque, the transparent pixels all
// get one value that no opaque pixel has (their own, when they share one),
// named in key. Their colour is not shown, so nothing visible changes.
Keyed KeyTransparentPixels(const PixelSource& source, Target target, DFrameBuffer& out, uint32_t* key,
                           DCallback* progress) {
  const int width = source.width();
  if (width <= 0) return Keyed::kNotPossible;
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * 4);
  std::vector<bool> opaque(target == Target::kGray ? 256 : 1u << 24, false);
  const auto slot = [target](uint32_t v) { return target == Target::kGray ? v & 0xFF : v; };
  uint32_t first = kNoColour;
  {
    RowProgress pass(progress, source.height());
    for (int y = 0; y < source.height(); ++y) {
      if (!pass.Row()) return Keyed::kCancelled;
      source.Row(y, rgba.data());
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = &rgba[static_cast<size_t>(x) * 4];
        if (p[3] != 0 && p[3] != 255) return Keyed::kNotPossible;
        const uint32_t v = TargetValue(p, target);
        if (p[3] == 255) opaque[slot(v)] = true;
        else if (first == kNoColour) first = v;
      }
    }
  }
  if (first == kNoColour) return Keyed::kNotPossible;
  uint32_t chosen = first;
  if (opaque[slot(first)]) {
    size_t free = 0;
    while (free < opaque.size() && opaque[free]) ++free;
    if (free == opaque.size()) return Keyed::kNotPossible;
    chosen = target == Target::kGray ? static_cast<uint32_t>(free) * 0x010101u : static_cast<uint32_t>(free);
  }
  RowProgress pass(progress, source.height());
  for (int y = 0; y < source.height(); ++y) {
    if (!pass.Row()) return Keyed::kCancelled;
    source.Row(y, rgba.data());
    uint8_t* row = RowOf(out, y);
    for (int x = 0; x < width; ++x) {
      if (rgba[static_cast<size_t>(x) * 4 + 3] != 0) continue;
      if (target == Target::kGray) {
        row[x] = static_cast<uint8_t>(chosen);
      } else {
        // Frame order: blue, green, red.
        uint8_t* q = row + static_cast<ptrdiff_t>(x) * 3;
        q[0] = static_cast<uint8_t>(chosen >> 16);
        q[1] = static_cast<uint8_t>(chosen >> 8);
        q[2] = static_cast<uint8_t>(chosen);
      }
    }
  }
  *key = chosen;
  return Keyed::kDone;
}

// Whether the target's pixels are the source's bytes as they are: same bit
// count and the same meaning of each sample.
bool SameDirectLayout(const FormatPageInfo& src, Target target, const FormatPageInfo& dst) {
  const int bits = src.frame->GetBitCount();
  const bool gray_dst = dst.colour_class == kClassGray || dst.colour_class == kClassGrayAlpha;
  switch (target) {
    case Target::kGray: return bits == 8 && src.colour_class == kClassGray;
    case Target::kGrayAlpha: return bits == 16;
    case Target::kColour: return bits == 24 && !gray_dst;
    case Target::kColourAlpha: return bits == 32 && src.colour_class == kClassTrueColourAlpha && !gray_dst;
    default: return false;
  }
}

// Copies the rows, swapping red and blue in each row while it is at hand
// when swap is set (24 and 32 bits).
bool CopyRows(const FormatPageInfo& src, DFrameBuffer& out, bool swap, DCallback* progress) {
  DFrameBuffer& frame = *src.frame;
  const int size = frame.GetBitCount() / 8;
  const size_t bytes = static_cast<size_t>(frame.GetWidth()) * static_cast<size_t>(size);
  if (bytes == 0) return true;
  RowProgress pass(progress, frame.GetHeight());
  for (int y = 0; y < frame.GetHeight(); ++y) {
    if (!pass.Row()) return false;
    std::memcpy(RowOf(out, y), RowOf(frame, y), bytes);
    if (swap) SwapRedBlueRow(RowOf(out, y), frame.GetWidth(), size);
  }
  return true;
}

// Gray, gray + alpha, true colour and true colour + alpha: no choice to make.
// Gray comes from colour by Rec. 601 weights; alpha is dropped or added as
// opaque; a colour frame of a gray class holds the gray level thrice.
bool ConvertDirect(const PixelSource& source, Target target, bool gray_class, DFrameBuffer& out,
                   DCallback* progress) {
  const int width = source.width();
  if (width <= 0) return true;  // an empty page: no row has bytes
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * 4);
  RowProgress pass(progress, source.height());
  for (int y = 0; y < source.height(); ++y) {
    if (!pass.Row()) return false;
    source.Row(y, rgba.data());
    uint8_t* row = RowOf(out, y);
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &rgba[static_cast<size_t>(x) * 4];
      const uint8_t luma = Luma(p[0], p[1], p[2]);
      switch (target) {
        case Target::kGray: row[x] = luma; break;
        case Target::kGrayAlpha:
          row[x * 2] = luma;
          row[x * 2 + 1] = p[3];
          break;
        case Target::kColour:
        case Target::kColourAlpha: {
          const int size = target == Target::kColour ? 3 : 4;
          uint8_t* q = row + static_cast<ptrdiff_t>(x) * size;
          q[0] = gray_class ? luma : p[2];
          q[1] = gray_class ? luma : p[1];
          q[2] = gray_class ? luma : p[0];
          if (size == 4) q[3] = p[3];
          break;
        }
        default: break;
      }
    }
  }
  return true;
}

// Sets rep's alpha findings: the alpha the converted page (dst's layout
// over out, before any swap of red and blue, as its transparent colour is
// packed) shows beside the source's. False when cancelled.
bool CompareAlpha(const PixelSource& source, FormatPageInfo& dst, DFrameBuffer& out, ConvertReport& rep,
                  DCallback* progress) {
  const int width = source.width();
  if (width <= 0) return true;
  DFrameBuffer* saved = dst.frame;
  dst.frame = &out;
  const PixelSource written(dst);
  std::vector<uint8_t> before(static_cast<size_t>(width) * 4), after(before.size());
  RowProgress pass(progress, source.height());
  for (int y = 0; written.valid() && y < source.height() && pass.Row(); ++y) {
    source.Row(y, before.data());
    written.Row(y, after.data());
    for (size_t i = 3; i < before.size(); i += 4) {
      rep.alpha_changed = rep.alpha_changed || before[i] != after[i];
      rep.alpha_left = rep.alpha_left || after[i] < 255;
    }
  }
  dst.frame = saved;
  return !pass.cancelled();
}

// Distinct 24-bit colours, counted up to kManyColours: a small open-address
// set, since a page worth a palette has at most 256 of them.
class ColourCounter {
 public:
  ColourCounter() : slots_(1024, kEmpty) {}
  void Add(uint32_t colour) {
    if (count_ >= kManyColours || colour == last_) return;
    last_ = colour;
    size_t i = (colour * 2654435761u) >> 22;
    while (slots_[i] != kEmpty && slots_[i] != colour) i = (i + 1) & 1023;
    if (slots_[i] == kEmpty) {
      slots_[i] = colour;
      ++count_;
    }
  }
  int count() const { return count_; }
  bool full() const { return count_ >= kManyColours; }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // no 24-bit colour
  std::vector<uint32_t> slots_;
  uint32_t last_ = kEmpty;
  int count_ = 0;
};

}  // namespace

PageSurvey SurveyPage(const FormatPageInfo& page) {
  PageSurvey survey;
  PixelSource source(page);
  if (!source.valid() || source.width() <= 0) return survey;
  ColourCounter shown, all;
  auto add = [&](const uint8_t* p) {
    const uint32_t colour = static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]);
    all.Add(colour);
    if (p[3] < 255) survey.transparent = true;
    if (p[3] < 128) {
      survey.hidden = true;
    } else {
      shown.Add(colour);
      survey.coloured = survey.coloured || p[0] != p[1] || p[1] != p[2];
    }
  };
  if (IsIndexed(page)) {
    // Every value once, through the colour the palette gives it.
    IndexedPage indexed;
    ScanIndexed(page, nullptr, &indexed);
    const bool gray = indexed.bits == 8 && page.colour_class == kClassGray;
    for (uint32_t v = 0; v < 256; ++v) {
      if (!indexed.used[v]) continue;
      const Rgb& c = indexed.colours[v];
      const uint8_t p[4] = {c.r, c.g, c.b, source.IsTransparentKey(gray ? v * 0x010101u : v) ? uint8_t{0} : uint8_t{255}};
      add(p);
    }
  } else {
    std::vector<uint8_t> rgba(static_cast<size_t>(source.width()) * 4);
    for (int y = 0; y < source.height(); ++y) {
      // Once the colours are past counting, only alpha is left to learn.
      if (all.full() && survey.coloured && (!source.has_alpha() || survey.hidden)) break;
      source.Row(y, rgba.data());
      for (int x = 0; x < source.width(); ++x) add(&rgba[static_cast<size_t>(x) * 4]);
    }
  }
  survey.shown_colours = shown.count();
  survey.all_colours = all.count();
  return survey;
}

bool LosesTransparency(const PageSurvey& survey, const FormatPageInfo& dst, const FormatRequestList* requests) {
  if (!survey.transparent) return false;
  if (dst.colour_class == kClassGrayAlpha || dst.colour_class == kClassTrueColourAlpha) return false;
  WriteRequests wr;
  return !ParseRequests(requests, &wr) || !wr.transparent_entry;
}

bool LosesColoursToFixedPalette(const FormatPageInfo& src, const FormatPageInfo& dst,
                                const FormatRequestList* requests) {
  WriteRequests wr;
  Target target;
  int max_entries = 0;
  if (!ParseRequests(requests, &wr) || wr.palette_mode != 0 || !ResolveTarget(dst, &target, &max_entries))
    return false;
  if (target != Target::kPackedIndex && target != Target::kIndex && target != Target::kGrayRamp) return false;
  PixelSource source(src);
  if (!source.valid()) return false;
  int n = static_cast<int>(dst.header.biClrUsed);
  if (n <= 0 || n > max_entries) n = max_entries;
  std::set<uint32_t> colours;
  for (const Rgb& c : FixedPalette(dst, n)) colours.insert(static_cast<uint32_t>(c.r << 16 | c.g << 8 | c.b));
  if (IsIndexed(src)) {
    IndexedPage page;
    ScanIndexed(src, nullptr, &page);
    for (int i = 0; i < 256; ++i) {
      const Rgb& c = page.colours[i];
      if (page.used[i] && !colours.count(static_cast<uint32_t>(c.r << 16 | c.g << 8 | c.b))) return true;
    }
    return false;
  }
  std::vector<uint8_t> rgba(static_cast<size_t>(source.width()) * 4);
  uint32_t last = colours.empty() ? 0 : *colours.begin();  // neighbours are mostly alike
  for (int y = 0; y < source.height(); ++y) {
    source.Row(y, rgba.data());
    for (int x = 0; x < source.width(); ++x) {
      const uint8_t* p = &rgba[static_cast<size_t>(x) * 4];
      const uint32_t colour = static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]);
      if (colour == last) continue;
      if (!colours.count(colour)) return true;
      last = colour;
    }
  }
  return false;
}

namespace {

// The record fields a converted page gets whatever its pixels: its size and
// the line -v shows.
void SetConvertedHeader(const FormatPageInfo& src, FormatPageInfo& dst, int width, int height,
                        ConvertReport& rep) {
  dst.header.biSize = 40;
  dst.header.biWidth = width;
  dst.header.biHeight = height;
  dst.header.biPlanes = 1;
  rep.steps.push_back(std::string("convert ") + ColourClassName(src.colour_class) + " " +
                      std::to_string(src.frame->GetBitCount()) + " bits to " +
                      ColourClassName(dst.colour_class) + " " + std::to_string(dst.header.biBitCount) + " bits");
}

// Gray pages carry a ramp: some writers store the record's palette as the
// file's colour table whatever the class.
void SetGrayRamp(FormatPageInfo& dst) {
  for (int k = 0; k < 256; ++k) {
    const uint8_t v = static_cast<uint8_t>(k);
    dst.palette[k] = PaletteEntry{v, v, v, 0};
  }
}

}  // namespace

bool TakesPageAsIs(const FormatPageInfo& src, const FormatPageInfo& dst, const FormatRequestList* requests) {
  const PixelSource source(src);
  WriteRequests wr;
  Target target;
  int max_entries = 0;
  if (!source.valid() || !ParseRequests(requests, &wr) || wr.swap || !ResolveTarget(dst, &target, &max_entries))
    return false;
  if (src.colour_class != dst.colour_class || !SameDirectLayout(src, target, dst)) return false;
  // A transparent colour of a page without alpha samples is dropped or
  // keyed by the conversion: its pixels may change.
  const bool alpha_target = target == Target::kGrayAlpha || target == Target::kColourAlpha;
  return alpha_target || !source.has_alpha();
}

void AdoptPage(const FormatPageInfo& src, FormatPageInfo& dst, ConvertReport* report) {
  ConvertReport local;
  ConvertReport& rep = report ? *report : local;
  SetConvertedHeader(src, dst, src.frame->GetWidth(), src.frame->GetHeight(), rep);
  if (dst.header.biBitCount == 8 || dst.header.biBitCount == 16) SetGrayRamp(dst);
  rep.steps.push_back("wrote the decoded rows as they are");
}

int32_t ConvertPage(const FormatPageInfo& src, FormatPageInfo& dst, const FormatRequestList* requests,
                    DFrameBuffer& out, ConvertReport* report, DCallback* progress) {
  ConvertReport local;
  ConvertReport& rep = report ? *report : local;
  PixelSource source(src);
  if (!source.valid()) return corelib::kNotSupported;
  WriteRequests wr;
  if (!ParseRequests(requests, &wr)) return corelib::kNotSupported;
  Target target;
  int max_entries = 0;
  if (!ResolveTarget(dst, &target, &max_entries)) return corelib::kNotSupported;

  const int bits = dst.header.biBitCount;
  const int32_t status = out.Create(source.width(), source.height(), bits);
  if (status < 0) return status;
  SetConvertedHeader(src, dst, source.width(), source.height(), rep);

  const bool dither = wr.reduce && wr.dither;
  // A target with alpha takes every pixel's alpha as it is; others may not.
  const bool alpha_target = target == Target::kGrayAlpha || target == Target::kColourAlpha;
  bool swapped = false;  // red and blue swapped already
  Reserved reserved = Reserved::kNoTransparentPixel;
  if (wr.transparent_entry && target == Target::kIndex && wr.palette_mode != 0 && source.has_alpha())
    reserved = ReduceKeepingTransparency(source, dither, dst, out, rep, progress);
  if (reserved == Reserved::kCancelled) return ::status::kCancelled;
  if (reserved == Reserved::kDone) {
    // The page is written.
  } else if (target == Target::kPackedIndex || target == Target::kIndex || target == Target::kGrayRamp) {
    // A page of indices or gray levels needs no colour search per pixel.
    IndexedPage page;
    const bool indexed = IsIndexed(src);
    if (indexed && !ScanIndexed(src, progress, &page)) return ::status::kCancelled;
    const std::vector<Rgb> palette =
        TargetPalette(source, indexed ? &page : nullptr, target, max_entries, wr, dst, rep, progress);
    if (palette.empty()) return ::status::kCancelled;
    uint8_t table[256];
    if (indexed && BuildIndexTable(page, palette, dither, table)) {
      rep.steps.push_back("mapped the page's values through a table");
      if (!MapThroughTable(src, table, out, progress)) return ::status::kCancelled;
    } else {
      if (dither) rep.steps.push_back("Floyd-Steinberg dithering");
      if (!ReduceToPalette(source, target, palette, dither, out, progress)) return ::status::kCancelled;
    }
  } else {
    if (SameDirectLayout(src, target, dst)) {
      // Red and blue are swapped in the copy unless the transparent pixels
      // are to be keyed or compared in frame order first.
      const bool colour = target == Target::kColour || target == Target::kColourAlpha;
      swapped = wr.swap && colour && (alpha_target || !source.has_alpha());
      rep.steps.push_back(swapped ? "copied the rows, swapping red and blue" : "copied the rows");
      if (!CopyRows(src, out, swapped, progress)) return ::status::kCancelled;
    } else {
      const bool gray_class = dst.colour_class == kClassGray || dst.colour_class == kClassGrayAlpha;
      if (!ConvertDirect(source, target, gray_class, out, progress)) return ::status::kCancelled;
    }
    if (target == Target::kGray || target == Target::kGrayAlpha) SetGrayRamp(dst);
  }
  if (wr.transparent_entry && source.has_alpha() &&
      ((target == Target::kColour && dst.colour_class != kClassGray) || target == Target::kGray)) {
    const Keyed keyed = KeyTransparentPixels(source, target, out, &dst.transparent, progress);
    if (keyed == Keyed::kCancelled) return ::status::kCancelled;
    if (keyed == Keyed::kDone) rep.steps.push_back("gave the transparent pixels a colour of their own");
  }
  if (source.has_alpha() && !alpha_target && !CompareAlpha(source, dst, out, rep, progress))
    return ::status::kCancelled;
  if (wr.swap && !swapped) {
    DFrameBuffer* saved = dst.frame;
    dst.frame = &out;
    RowProgress pass(progress, out.GetHeight());
    SwapRedBlue(dst, &pass);
    dst.frame = saved;
    if (pass.cancelled()) return ::status::kCancelled;
    rep.steps.push_back("swapped red and blue");
  }
  return 0;
}

}  // namespace fbhost
