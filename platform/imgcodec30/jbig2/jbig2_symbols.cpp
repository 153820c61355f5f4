#include "jbig2_symbols.h"

#include <algorithm>
#include <cstring>

namespace jbig2 {
namespace {

// Beyond this many components (a noisy scan, a halftone) the text region
// costs more than the generic region it replaces.
constexpr size_t kMaxComponents = size_t{1} << 20;
// The search keeps a byte per pixel; larger pages are coded as generic
// regions.
constexpr size_t kMaxPixels = size_t{1} << 28;

struct Point {
  uint32_t x;
  uint32_t y;
};

struct Symbol {
  uint32_t width;
  uint32_t height;
  uint32_t stride;
  size_t offset;  // of its rows in the bitmap pool
  uint64_t hash;
  uint32_t id;    // position in the dictionary
};

struct Instance {
  uint32_t x;       // left column
  uint32_t bottom;  // bottom row
  uint32_t symbol;
};

struct Work {
  PodArray<uint8_t> seen;  // one byte per pixel: visited
  PodArray<Point> stack;
  PodArray<Point> pixels;
  PodArray<uint8_t> pool;  // symbol bitmaps
  PodArray<Symbol> symbols;
  PodArray<uint32_t> table;  // hash table of symbol indices + 1
  PodArray<Instance> instances;
};

inline bool Black(const Bitmap& b, uint32_t x, uint32_t y) {
  return ((b.bits[static_cast<size_t>(y) * b.stride + (x >> 3)] >> (7 - (x & 7))) & 1u) != 0;
}

uint64_t Hash(const uint8_t* bits, size_t n, uint32_t w, uint32_t h) {
  uint64_t v = 0xcbf29ce484222325ull ^ (uint64_t{w} << 32 | h);
  for (size_t i = 0; i < n; ++i) v = (v ^ bits[i]) * 0x100000001b3ull;
  return v;
}

// Collects the component that holds (x, y) into work->pixels, with its
// bounding box.
bool Flood(const Bitmap& page, Work* work, uint32_t x, uint32_t y, Point* low, Point* high) {
  work->pixels.Clear();
  work->stack.Clear();
  const size_t w = page.width;
  work->seen[y * w + x] = 1;
  if (!work->stack.Push({x, y})) return false;
  *low = {x, y};
  *high = {x, y};
  while (!work->stack.empty()) {
    const Point p = work->stack.back();
    work->stack.Truncate(work->stack.size() - 1);
    if (!work->pixels.Push(p)) return false;
    low->x = std::min(low->x, p.x);
    low->y = std::min(low->y, p.y);
    high->x = std::max(high->x, p.x);
    high->y = std::max(high->y, p.y);
    const uint32_t x0 = p.x > 0 ? p.x - 1 : 0, x1 = p.x + 1 < page.width ? p.x + 1 : p.x;
    const uint32_t y0 = p.y > 0 ? p.y - 1 : 0, y1 = p.y + 1 < page.height ? p.y + 1 : p.y;
    for (uint32_t ny = y0; ny <= y1; ++ny)
      for (uint32_t nx = x0; nx <= x1; ++nx) {
        uint8_t& s = work->seen[ny * w + nx];
        if (s == 0 && Black(page, nx, ny)) {
          s = 1;
          if (!work->stack.Push({nx, ny})) return false;
        }
      }
  }
  return true;
}

// Adds the component in work->pixels as a symbol, or finds the equal symbol
// already there; returns its index, or UINT32_MAX when memory runs out.
uint32_t AddSymbol(Work* work, Point low, Point high) {
  const uint32_t sw = high.x - low.x + 1, sh = high.y - low.y + 1;
  const uint32_t stride = (sw + 7) / 8;
  const size_t bytes = size_t{stride} * sh;
  const size_t offset = work->pool.size();
  if (!work->pool.Resize(offset + bytes)) return UINT32_MAX;
  uint8_t* bits = work->pool.data() + offset;
  for (size_t i = 0; i < work->pixels.size(); ++i) {
    const Point p = work->pixels[i];
    const uint32_t x = p.x - low.x;
    bits[size_t{p.y - low.y} * stride + (x >> 3)] |= static_cast<uint8_t>(0x80u >> (x & 7));
  }
  const uint64_t hash = Hash(bits, bytes, sw, sh);
  // Open addressing; the table is kept at most half full.
  PodArray<uint32_t>& table = work->table;
  if (work->symbols.size() * 2 >= table.size()) {
    const size_t size = table.size() < 1024 ? 1024 : table.size() * 2;
    if (!table.Resize(0) || !table.Resize(size)) return UINT32_MAX;
    for (size_t i = 0; i < work->symbols.size(); ++i) {
      size_t slot = work->symbols[i].hash & (size - 1);
      while (table[slot] != 0) slot = (slot + 1) & (size - 1);
      table[slot] = static_cast<uint32_t>(i + 1);
    }
  }
  const size_t mask = table.size() - 1;
  size_t slot = hash & mask;
  for (; table[slot] != 0; slot = (slot + 1) & mask) {
    const Symbol& s = work->symbols[table[slot] - 1];
    if (s.hash == hash && s.width == sw && s.height == sh &&
        std::memcmp(work->pool.data() + s.offset, bits, bytes) == 0) {
      work->pool.Truncate(offset);
      return table[slot] - 1;
    }
  }
  const auto index = static_cast<uint32_t>(work->symbols.size());
  if (!work->symbols.Push({sw, sh, stride, offset, hash, 0})) return UINT32_MAX;
  table[slot] = index + 1;
  return index;
}

bool FindComponents(const Bitmap& page, Work* work) {
  const size_t pixels = size_t{page.width} * page.height;
  if (pixels > kMaxPixels || !work->seen.Resize(pixels)) return false;
  for (uint32_t y = 0; y < page.height; ++y) {
    const uint8_t* row = page.bits + static_cast<size_t>(y) * page.stride;
    for (uint32_t x = 0; x < page.width; ++x) {
      if (row[x >> 3] == 0) {
        x |= 7;  // a white byte
        continue;
      }
      if (work->seen[size_t{y} * page.width + x] != 0 || !Black(page, x, y)) continue;
      Point low, high;
      if (!Flood(page, work, x, y, &low, &high)) return false;
      const uint32_t symbol = AddSymbol(work, low, high);
      if (symbol == UINT32_MAX || work->instances.size() >= kMaxComponents) return false;
      if (!work->instances.Push({low.x, high.y, symbol})) return false;
    }
  }
  work->seen.Release();
  return true;
}

void PutBe32(PodArray<uint8_t>* out, uint32_t v, bool* ok) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  if (!out->Append(b, 4)) *ok = false;
}

// The dictionary in height classes of rising height, widths rising within
// each; the position in that order is a symbol's ID.
bool EncodeDictionary(Work* work, PodArray<uint8_t>* out) {
  const size_t n = work->symbols.size();
  PodArray<uint32_t> order;
  if (!order.Resize(n)) return false;
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  const Symbol* s = work->symbols.data();
  std::sort(order.data(), order.data() + n, [s](uint32_t a, uint32_t b) {
    return s[a].height != s[b].height ? s[a].height < s[b].height : s[a].width < s[b].width;
  });
  bool ok = true;
  // Flags: arithmetic coding, no refinement, template 0; then its adaptive
  // pixels and the numbers of exported and new symbols.
  const uint8_t flags[2] = {0, 0};
  ok = out->Append(flags, 2) && out->Append(reinterpret_cast<const uint8_t*>(kTemplate0At), 8);
  PutBe32(out, static_cast<uint32_t>(n), &ok);
  PutBe32(out, static_cast<uint32_t>(n), &ok);
  PodArray<MqContext> generic;
  IntegerCoder height_delta, width_delta, export_runs;
  if (!ok || !generic.Resize(kGenericContexts) || !height_delta.Init() || !width_delta.Init() ||
      !export_runs.Init())
    return false;
  MqEncoder mq(out);
  uint32_t height = 0;
  for (size_t i = 0; i < n;) {
    const uint32_t class_height = s[order[i]].height;
    height_delta.Encode(&mq, static_cast<int32_t>(class_height - height));
    height = class_height;
    uint32_t width = 0;
    for (; i < n && s[order[i]].height == class_height; ++i) {
      Symbol& symbol = work->symbols[order[i]];
      symbol.id = static_cast<uint32_t>(i);
      width_delta.Encode(&mq, static_cast<int32_t>(symbol.width - width));
      width = symbol.width;
      const Bitmap bitmap = {work->pool.data() + symbol.offset, symbol.width, symbol.height,
                             symbol.stride};
      EncodeGenericRegion(&mq, generic.data(), bitmap, false);
    }
    width_delta.EncodeOob(&mq);
  }
  // Export flags as runs, starting with the (empty) run of symbols not
  // exported: every new symbol is exported.
  export_runs.Encode(&mq, 0);
  export_runs.Encode(&mq, static_cast<int32_t>(n));
  return mq.Finish();
}

uint32_t CodeLength(size_t symbols) {
  uint32_t length = 0;
  while ((size_t{1} << length) < symbols) ++length;
  return length;
}

// The text region: one strip per bottom row (references at the bottom left
// corner of each symbol, so the letters of a line share their strip),
// instances left to right within a strip.
bool EncodeTextRegion(const Bitmap& page, Work* work, PodArray<uint8_t>* out) {
  Instance* inst = work->instances.data();
  const size_t n = work->instances.size();
  std::sort(inst, inst + n, [](const Instance& a, const Instance& b) {
    return a.bottom != b.bottom ? a.bottom < b.bottom : a.x < b.x;
  });
  bool ok = true;
  // Region: the whole page at 0, 0, combined with OR.
  PutBe32(out, page.width, &ok);
  PutBe32(out, page.height, &ok);
  PutBe32(out, 0, &ok);
  PutBe32(out, 0, &ok);
  // Region flags, then text region flags: arithmetic coding, no
  // refinement, strips of one row, reference corner bottom left, OR.
  const uint8_t flags[3] = {0, 0x00, 0x00};
  ok = ok && out->Append(flags, 3);
  PutBe32(out, static_cast<uint32_t>(n), &ok);
  IntegerCoder strip_t, first_s, delta_s;
  SymbolIdCoder ids;
  if (!ok || !strip_t.Init() || !first_s.Init() || !delta_s.Init() ||
      !ids.Init(CodeLength(work->symbols.size())))
    return false;
  MqEncoder mq(out);
  // STRIPT starts at minus the first value coded: 0.
  strip_t.Encode(&mq, 0);
  int64_t strip = 0, first = 0;
  for (size_t i = 0; i < n;) {
    const uint32_t bottom = inst[i].bottom;
    strip_t.Encode(&mq, static_cast<int32_t>(bottom - strip));
    strip = bottom;
    int64_t cursor = 0;
    for (bool head = true; i < n && inst[i].bottom == bottom; ++i, head = false) {
      const Symbol& symbol = work->symbols[inst[i].symbol];
      if (head) {
        first_s.Encode(&mq, static_cast<int32_t>(inst[i].x - first));
        first = inst[i].x;
      } else {
        delta_s.Encode(&mq, static_cast<int32_t>(inst[i].x - cursor));
      }
      ids.Encode(&mq, symbol.id);
      // The cursor moves to the symbol's right edge.
      cursor = int64_t{inst[i].x} + symbol.width - 1;
    }
    delta_s.EncodeOob(&mq);
  }
  return mq.Finish();
}

}  // namespace

bool EncodeSymbols(const Bitmap& page, SymbolSegments* out) {
  Work work;
  if (!FindComponents(page, &work)) return false;
  return EncodeDictionary(&work, &out->dictionary) && EncodeTextRegion(page, &work, &out->text_region);
}

}  // namespace jbig2
