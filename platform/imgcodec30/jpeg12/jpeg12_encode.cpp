// Encoding of 12-bit extended sequential JPEG (SOF1) with Huffman tables
// made for the image.
//
// The standard's example Huffman tables cover the categories of 8-bit data
// only, so the encoder makes two passes over the quantised blocks: one
// counting the symbols, one writing them with the code lengths the counts
// give (the procedure of the standard's annex on optimal tables, with its
// 16-bit length limit).
#include <cmath>

#include "platform/imgcodec30/jpeg12/jpeg12.h"
#include "platform/imgcodec30/jpeg12/jpeg12_internal.h"

namespace jpeg12 {
namespace {

// Turns 8-bit grey or colour rows into 12-bit samples, passes them through a DCT and quantiser,
// and writes a single Huffman-coded scan to a sink. Run fixes the order: samples fill the planes,
// each plane becomes zigzag coefficients, and the same block walk is then made twice, first to
// fill the counts and then to emit bits. The planes and the Huffman tables are the state these
// steps share. Both walks must yield identical symbols, since a symbol that was not counted gets
// no code.
constexpr int32_t kCentre = 2048;
constexpr int32_t kTop = 4095;

struct Plane {
  uint32_t blocks_w = 0, blocks_h = 0;  // whole MCUs
  uint32_t h = 1, v = 1;
  uint32_t table = 0;  // quantisation and Huffman table: 0 luma, 1 chroma
  Buffer<uint16_t> samples;  // blocks_w × 8 by blocks_h × 8
  Buffer<int32_t> coef;      // quantised, zigzag order
  // Quantised DC value of the block last visited in this plane; the next block codes its
  // difference from it.
  int32_t dc_pred = 0;
  // With 4:2:0 this fits a chroma plane only after ReadSamples has halved it; until then its rows
  // are twice as long.
  size_t stride() const { return size_t{blocks_w} * 8; }
};

// Counts or codes of one table class.
struct HuffmanCode {
  // One slot more than there are byte symbols, because MakeOptimalCode gives its reserved symbol
  // index 256 in a local copy.
  uint32_t freq[257] = {};
  // Number of codes of each length from 1 to 16; index 0 stays zero.
  uint8_t bits[17] = {};
  uint8_t values[256] = {};
  uint32_t count = 0;
  // Codes and lengths are indexed by symbol, whereas values lists the symbols in code order.
  uint16_t code[256] = {};
  uint8_t length[256] = {};
};

// Code lengths from the symbol counts, limited to 16 bits; a reserved
// symbol keeps any code from being all ones.
void MakeOptimalCode(HuffmanCode* t) {
  uint32_t freq[257];
  std::memcpy(freq, t->freq, sizeof freq);
  // The count of 1 also makes a lone symbol codable: with only category 0 counted, it pairs with
  // 256 and gets the 1-bit code 0. At least one real symbol must have been counted, or the search
  // for the longest length below finds none; every block supplies one to each class.
  freq[256] = 1;
  int codesize[257] = {};
  // Links the symbols of one subtree into a list, with -1 at its end.
  int others[257];
  for (int& o : others) o = -1;
  for (;;) {
    int c1 = -1, c2 = -1;
    uint32_t v1 = UINT32_MAX, v2 = UINT32_MAX;
    // The two least frequent symbols; on ties the higher one is taken.
    for (int i = 0; i <= 256; ++i) {
      if (freq[i] != 0 && freq[i] <= v1) {
        v2 = v1;
        c2 = c1;
        v1 = freq[i];
        c1 = i;
      } else if (freq[i] != 0 && freq[i] <= v2) {
        v2 = freq[i];
        c2 = i;
      }
    }
    // A single remaining weight means that the tree is complete.
    if (c2 < 0) break;
    freq[c1] += freq[c2];
    freq[c2] = 0;
    // Joining two subtrees puts each of their symbols one level deeper, so both lists are walked
    // and every length grows by one. The first walk ends at the tail, where the second list is
    // attached.
    ++codesize[c1];
    while (others[c1] >= 0) {
      c1 = others[c1];
      ++codesize[c1];
    }
    others[c1] = c2;
    ++codesize[c2];
    while (others[c2] >= 0) {
      c2 = others[c2];
      ++codesize[c2];
    }
  }
  uint32_t bits[33] = {};
  for (int i = 0; i <= 256; ++i) {
    if (codesize[i] != 0) ++bits[codesize[i] <= 32 ? codesize[i] : 32];
  }
  // Lengths above 16: move pairs of codes up the tree.
  for (int i = 32; i > 16; --i) {
    while (bits[i] > 0) {
      // Example with two codes of length 17 and one of 15: one of the pair takes over their 16-bit
      // prefix, and the 15-bit code becomes the prefix of two 16-bit codes, for the other symbol
      // and the displaced one. Three codes of length 16 result, filling the same code space.
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  int i = 16;
  while (bits[i] == 0) --i;
  bits[i] -= 1;  // the reserved symbol's code
  t->count = 0;
  for (int l = 1; l <= 16; ++l) t->bits[l] = static_cast<uint8_t>(bits[l]);
  // Sorted by the lengths before limiting, hence the bound of 32. The limited counts in bits then
  // deal out the final lengths in this order, so frequent symbols keep the shorter codes. Symbol
  // 256 is left out.
  for (int size = 1; size <= 32; ++size) {
    for (int s = 0; s < 256; ++s) {
      if (codesize[s] == size && t->count < 256) t->values[t->count++] = static_cast<uint8_t>(s);
    }
  }
  // Canonical codes in value order.
  uint32_t code = 0, k = 0;
  for (int l = 1; l <= 16; ++l) {
    for (uint32_t n = 0; n < t->bits[l]; ++n, ++k, ++code) {
      t->code[t->values[k]] = static_cast<uint16_t>(code);
      t->length[t->values[k]] = static_cast<uint8_t>(l);
    }
    // One code of length 1 and one of length 2 give 0 and then, after the increment and this
    // shift, binary 10.
    code <<= 1;
  }
}

// Number of bits in the magnitude: 0 gives 0, while 5 and -5 both give 3.
int Category(int32_t v) {
  uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
  int n = 0;
  while (a != 0) {
    ++n;
    a >>= 1;
  }
  return n;
}

class Writer {
 public:
  explicit Writer(ByteSink* sink) : sink_(sink) {}
  bool ok() const { return ok_; }
  void Byte(uint32_t b) {
    buffer_[used_++] = static_cast<uint8_t>(b);
    if (used_ == sizeof buffer_) Flush();
  }
  void Word(uint32_t w) {
    Byte(w >> 8);
    Byte(w);
  }
  // Entropy-coded bits, most significant first, with a 0x00 after every
  // 0xFF byte so that no marker appears in the data.
  void Bits(uint32_t value, int count) {
    // Fewer than 8 bits are pending between calls, so codes of up to 16 bits fit easily; bits
    // already written merely shift out at the top.
    acc_ = (acc_ << count) | (value & ((1u << count) - 1));
    nbits_ += count;
    while (nbits_ >= 8) {
      const uint32_t b = (acc_ >> (nbits_ - 8)) & 0xFF;
      Byte(b);
      if (b == 0xFF) Byte(0);
      nbits_ -= 8;
    }
  }
  // Pads the last byte with 1 bits.
  void Align() {
    if (nbits_ > 0) Bits(0x7F, 8 - nbits_);
  }
  void Flush() {
    // A failed write is remembered and later data is dropped, so callers need to check ok() only
    // once, after the last Flush.
    if (used_ != 0 && ok_) ok_ = sink_->Write(buffer_, used_);
    used_ = 0;
  }

 private:
  ByteSink* sink_;
  uint8_t buffer_[4096];
  size_t used_ = 0;
  uint64_t acc_ = 0;
  int nbits_ = 0;
  bool ok_ = true;
};

class Encoder {
 public:
  // Grey images have no chroma to reduce, so subsampling is ignored for them.
  Encoder(uint32_t width, uint32_t height, bool colour, bool subsample)
      : width_(width), height_(height), ncomp_(colour ? 3 : 1), sub_(colour && subsample) {}
  int32_t Run(int quality, RowSource* source, ByteSink* sink);

 private:
  int32_t ReadSamples(RowSource* source);
  void Quantise(Plane& p, const uint16_t* table);
  template <typename Visit>
  void ForEachBlock(Visit visit);
  void CodeBlock(Plane& p, const int32_t* block, Writer* w);
  void CountBlock(Plane& p, const int32_t* block);
  void WriteHeaders(Writer* w, const uint16_t quant[2][64]);

  uint32_t width_, height_, ncomp_;
  bool sub_;
  uint32_t mcux_ = 0, mcuy_ = 0;
  Plane planes_[3];
  HuffmanCode dc_[2], ac_[2];
};

int32_t Encoder::ReadSamples(RowSource* source) {
  const uint32_t mcu = sub_ ? 16 : 8;
  // Rounds up to whole MCUs: a width of 17 with 16-pixel MCUs gives 2, and so a stride of 32.
  mcux_ = (width_ + mcu - 1) / mcu;
  mcuy_ = (height_ + mcu - 1) / mcu;
  for (uint32_t i = 0; i < ncomp_; ++i) {
    Plane& p = planes_[i];
    p.h = p.v = (sub_ && i == 0) ? 2 : 1;
    p.table = i == 0 ? 0 : 1;
    p.blocks_w = mcux_ * p.h;
    p.blocks_h = mcuy_ * p.v;
    // Full resolution first for every plane; chroma is reduced below.
    const size_t full = size_t{mcux_} * mcu * mcuy_ * mcu;
    if (!p.samples.Allocate(full)) return kOutOfMemory;
  }
  const size_t stride = size_t{mcux_} * mcu;
  const size_t rows = size_t{mcuy_} * mcu;
  Buffer<uint8_t> row;
  if (!row.Allocate(size_t{width_} * ncomp_)) return kOutOfMemory;
  for (uint32_t y = 0; y < height_; ++y) {
    if (!source->GetRow(y, row.get())) return kStopped;
    for (uint32_t x = 0; x < width_; ++x) {
      const size_t at = y * stride + x;
      if (ncomp_ == 1) {
        // Scales 0..255 to 0..4095 with rounding: 128 becomes 2056 and 255 becomes 4095.
        planes_[0].samples[at] = static_cast<uint16_t>((row[x] * 4095 + 127) / 255);
        continue;
      }
      // Colour rows arrive in the order blue, green, red.
      const double b = (row[3 * x] * 4095 + 127) / 255;
      const double g = (row[3 * x + 1] * 4095 + 127) / 255;
      const double r = (row[3 * x + 2] * 4095 + 127) / 255;
      const double yv = 0.299 * r + 0.587 * g + 0.114 * b;
      const double cb = -0.168735892 * r - 0.331264108 * g + 0.5 * b + kCentre;
      const double cr = 0.5 * r - 0.418687589 * g - 0.081312411 * b + kCentre;
      planes_[0].samples[at] = static_cast<uint16_t>(Clamp(static_cast<int32_t>(std::lround(yv)), 0, kTop));
      // The clamp is needed at the top: pure blue gives 2047.5 + 2048, which rounds to 4096.
      planes_[1].samples[at] = static_cast<uint16_t>(Clamp(static_cast<int32_t>(std::lround(cb)), 0, kTop));
      planes_[2].samples[at] = static_cast<uint16_t>(Clamp(static_cast<int32_t>(std::lround(cr)), 0, kTop));
    }
  }
  // The padding repeats the last column and row, which costs the fewest bits.
  for (uint32_t i = 0; i < ncomp_; ++i) {
    uint16_t* s = planes_[i].samples.get();
    for (size_t y = 0; y < rows; ++y) {
      uint16_t* line = s + y * stride;
      // Rows are padded from top to bottom, so the last real row already has its right edge filled
      // when it is copied.
      if (y >= height_) std::memcpy(line, s + (height_ - 1) * stride, stride * sizeof(uint16_t));
      for (size_t x = width_; x < stride; ++x) line[x] = line[width_ - 1];
    }
  }
  if (sub_) {
    // 4:2:0: each chroma sample is the mean of a 2 × 2 square.
    for (uint32_t i = 1; i < 3; ++i) {
      uint16_t* s = planes_[i].samples.get();
      const size_t half = stride / 2;
      for (size_t y = 0; y < rows / 2; ++y) {
        for (size_t x = 0; x < half; ++x) {
          const uint32_t sum = s[2 * y * stride + 2 * x] + s[2 * y * stride + 2 * x + 1] +
                               s[(2 * y + 1) * stride + 2 * x] + s[(2 * y + 1) * stride + 2 * x + 1];
          // The reduction works in place, as each write lands at or before the samples just read.
          // The rounding term alternates between 1 and 2 so that halves do not all round the same
          // way: a sum of 10 gives 2 in even columns and 3 in odd ones.
          s[y * half + x] = static_cast<uint16_t>((sum + 1 + (x & 1)) / 4);
        }
      }
    }
  }
  return 0;
}

void Encoder::Quantise(Plane& p, const uint16_t* table) {
  float in[64], out[64];
  const size_t stride = p.stride();
  for (uint32_t by = 0; by < p.blocks_h; ++by) {
    for (uint32_t bx = 0; bx < p.blocks_w; ++bx) {
      const uint16_t* s = p.samples.get() + size_t{by} * 8 * stride + size_t{bx} * 8;
      for (int y = 0; y < 8; ++y) {
        // Centres the samples on zero before the transform.
        for (int x = 0; x < 8; ++x) in[y * 8 + x] = static_cast<float>(s[y * stride + x] - kCentre);
      }
      ForwardDct(in, out);
      int32_t* block = p.coef.get() + (size_t{by} * p.blocks_w + bx) * 64;
      for (int k = 0; k < 64; ++k) {
        // The DCT output and the table are both in natural order; only the stored block is in
        // zigzag order.
        const int n = kZigzag[k];
        block[k] = static_cast<int32_t>(std::lround(out[n] / table[n]));
      }
    }
  }
}

template <typename Visit>
void Encoder::ForEachBlock(Visit visit) {
  // Both passes must start from the same predictors, or the DC differences coded would not be
  // those counted.
  for (uint32_t i = 0; i < ncomp_; ++i) planes_[i].dc_pred = 0;
  for (uint32_t my = 0; my < mcuy_; ++my) {
    for (uint32_t mx = 0; mx < mcux_; ++mx) {
      for (uint32_t i = 0; i < ncomp_; ++i) {
        Plane& p = planes_[i];
        // An MCU holds all blocks of one component before the next: with 4:2:0, four luma blocks,
        // then one of each chroma plane.
        for (uint32_t v = 0; v < p.v; ++v) {
          for (uint32_t h = 0; h < p.h; ++h) {
            const size_t index = size_t{my * p.v + v} * p.blocks_w + mx * p.h + h;
            visit(p, p.coef.get() + index * 64);
          }
        }
      }
    }
  }
}

void Encoder::CountBlock(Plane& p, const int32_t* block) {
  const int32_t diff = block[0] - p.dc_pred;
  p.dc_pred = block[0];
  ++dc_[p.table].freq[Category(diff)];
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    if (block[k] == 0) {
      ++run;
      continue;
    }
    // The run has only four bits in the symbol, so 16 zeros at a time go out as 0xF0. Twenty zeros
    // before a 3 count one 0xF0 and then 0x42.
    while (run > 15) {
      ++ac_[p.table].freq[0xF0];
      run -= 16;
    }
    ++ac_[p.table].freq[(run << 4) | Category(block[k])];
    run = 0;
  }
  // Trailing zeros, however many, take one end-of-block symbol; a block whose last coefficient is
  // nonzero has none.
  if (run > 0) ++ac_[p.table].freq[0x00];
}

// Has to mirror CountBlock symbol for symbol.
void Encoder::CodeBlock(Plane& p, const int32_t* block, Writer* w) {
  auto put = [&](const HuffmanCode& t, int symbol, int32_t value, int size) {
    w->Bits(t.code[symbol], t.length[symbol]);
    // Negative values are sent as value − 1 in size bits.
    if (size > 0) w->Bits(static_cast<uint32_t>(value < 0 ? value - 1 : value), size);
  };
  const int32_t diff = block[0] - p.dc_pred;
  p.dc_pred = block[0];
  const int dsize = Category(diff);
  put(dc_[p.table], dsize, diff, dsize);
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    if (block[k] == 0) {
      ++run;
      continue;
    }
    while (run > 15) {
      put(ac_[p.table], 0xF0, 0, 0);
      run -= 16;
    }
    const int size = Category(block[k]);
    put(ac_[p.table], (run << 4) | size, block[k], size);
    run = 0;
  }
  if (run > 0) put(ac_[p.table], 0x00, 0, 0);
}

// Needs the finished Huffman tables and the sampling factors set by ReadSamples. Each segment
// length counts its own two bytes but not the marker.
void Encoder::WriteHeaders(Writer* w, const uint16_t quant[2][64]) {
  const uint32_t tables = ncomp_ == 3 ? 2 : 1;
  w->Word(0xFFD8);
  // JFIF 1.01, aspect ratio 1:1.
  static const uint8_t kJfif[] = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  for (uint8_t b : kJfif) w->Byte(b);
  for (uint32_t t = 0; t < tables; ++t) {
    w->Word(0xFFDB);
    w->Word(2 + 1 + 128);
    w->Byte(0x10 | t);  // 16-bit entries: 12-bit steps may pass 255
    for (int k = 0; k < 64; ++k) w->Word(quant[t][kZigzag[k]]);
  }
  w->Word(0xFFC1);
  w->Word(8 + 3 * ncomp_);
  w->Byte(12);
  w->Word(height_);
  w->Word(width_);
  w->Byte(ncomp_);
  for (uint32_t i = 0; i < ncomp_; ++i) {
    w->Byte(i + 1);
    w->Byte((planes_[i].h << 4) | planes_[i].v);
    w->Byte(planes_[i].table);
  }
  for (uint32_t t = 0; t < tables; ++t) {
    for (int cls = 0; cls < 2; ++cls) {
      const HuffmanCode& h = cls == 0 ? dc_[t] : ac_[t];
      w->Word(0xFFC4);
      w->Word(2 + 17 + h.count);
      w->Byte((cls << 4) | t);
      for (int l = 1; l <= 16; ++l) w->Byte(h.bits[l]);
      for (uint32_t k = 0; k < h.count; ++k) w->Byte(h.values[k]);
    }
  }
  w->Word(0xFFDA);
  w->Word(6 + 2 * ncomp_);
  w->Byte(ncomp_);
  for (uint32_t i = 0; i < ncomp_; ++i) {
    w->Byte(i + 1);
    w->Byte((planes_[i].table << 4) | planes_[i].table);
  }
  // The scan covers coefficients 0 to 63 in one go, without successive approximation.
  w->Byte(0);
  w->Byte(63);
  w->Byte(0);
}

// Meant for one call per object, because the symbol counts are not cleared.
int32_t Encoder::Run(int quality, RowSource* source, ByteSink* sink) {
  int32_t st = ReadSamples(source);
  if (st != 0) return st;
  uint16_t quant[2][64];
  ScaledQuantTable(false, quality, quant[0]);
  ScaledQuantTable(true, quality, quant[1]);
  for (uint32_t i = 0; i < ncomp_; ++i) {
    Plane& p = planes_[i];
    if (!p.coef.Allocate(size_t{p.blocks_w} * p.blocks_h * 64)) return kOutOfMemory;
    Quantise(p, quant[p.table]);
    // Frees the samples before the next plane's coefficients are allocated, which lowers peak
    // memory.
    p.samples.Release();
  }
  ForEachBlock([&](Plane& p, const int32_t* block) { CountBlock(p, block); });
  for (uint32_t t = 0; t < (ncomp_ == 3 ? 2u : 1u); ++t) {
    MakeOptimalCode(&dc_[t]);
    MakeOptimalCode(&ac_[t]);
  }
  Writer w(sink);
  WriteHeaders(&w, quant);
  ForEachBlock([&](Plane& p, const int32_t* block) { CodeBlock(p, block, &w); });
  // Must precede the end marker, since Word goes straight to the byte buffer and would overtake
  // pending bits.
  w.Align();
  w.Word(0xFFD9);
  w.Flush();
  return w.ok() ? 0 : kStopped;
}

}  // namespace

// Returns 0 on success, kUnsupported for bad arguments, kOutOfMemory when a buffer cannot be
// allocated, and kStopped when the source or the sink returns false. On kStopped the sink may
// already hold part of the image.
int32_t Encode(uint32_t width, uint32_t height, bool colour, int quality, bool subsample,
               RowSource* source, ByteSink* sink) {
  if (source == nullptr || sink == nullptr) return kUnsupported;
  // The frame header holds 16-bit sizes.
  if (width == 0 || height == 0 || width > 65535 || height > 65535) return kUnsupported;
  Encoder e(width, height, colour, subsample);
  return e.Run(quality, source, sink);
}

}  // namespace jpeg12
