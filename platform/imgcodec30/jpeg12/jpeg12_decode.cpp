// Decoding of sequential and progressive Huffman-coded JPEG at 8 or 12
// bits per sample.
//
// Every scan's coefficients go into one array per component (progressive
// scans refine them in turn); when the markers end, the blocks are
// dequantised, transformed, level-shifted and clamped into sample planes,
// chroma is upsampled and converted, and rows are delivered top first.
#include <algorithm>
#include <cmath>
#include <new>

#include "platform/imgcodec30/jpeg12/jpeg12.h"
#include "platform/imgcodec30/jpeg12/jpeg12_internal.h"

namespace jpeg12 {
namespace {

// Limits that keep a hostile file from asking for unbounded work: the
// coefficient arrays of all components together, and the number of scans.
constexpr uint64_t kMaxCoefficientBytes = uint64_t{1} << 30;
constexpr uint32_t kMaxScans = 256;

struct Huffman {
  bool defined = false;
  uint8_t values[256] = {};
  uint32_t count = 0;
  // Fast look-up of codes up to kFastBits long: (length << 8) | value, 0 when
  // the code is longer.
  static constexpr int kFastBits = 9;
  uint16_t fast[1 << kFastBits] = {};
  int32_t maxcode[18] = {};  // largest code of each length, −1 for none
  int32_t valptr[17] = {};   // index into values of the first code of a length
  int32_t mincode[17] = {};
};

struct Component {
  uint32_t id = 0;
  uint32_t h = 1, v = 1;
  uint32_t tq = 0;
  uint32_t td = 0, ta = 0;  // Huffman tables of the current scan
  uint32_t blocks_w = 0, blocks_h = 0;  // padded to whole MCUs
  uint32_t real_w = 0, real_h = 0;      // samples that hold image data
  int32_t dc_pred = 0;
  Buffer<int32_t> coef;  // blocks_w × blocks_h × 64, natural order
  int32_t* Block(uint32_t bx, uint32_t by) {
    return coef.get() + (static_cast<size_t>(by) * blocks_w + bx) * 64;
  }
  // Samples, blocks_w × 8 by blocks_h × 8. A sequential scan that holds
  // every component transforms each block as it is decoded, so such files
  // never keep their coefficients.
  Buffer<uint16_t> plane;
  size_t stride = 0;
  bool transformed = false;
  bool AllocatePlane() {
    stride = size_t{blocks_w} * 8;
    return plane.Allocate(stride * blocks_h * 8);
  }
  uint16_t* PlaneAt(uint32_t bx, uint32_t by) { return plane.get() + size_t{by} * 8 * stride + size_t{bx} * 8; }
};

// A transformed value, level-shifted, rounded and clamped. Below 0 the
// truncation goes the wrong way, but such values clamp to 0 anyway.
inline uint16_t Sample(float v, int32_t centre, int32_t top) {
  const float shifted = v + static_cast<float>(centre) + 0.5f;
  if (shifted <= 0.0f) return 0;
  const int32_t i = static_cast<int32_t>(shifted);
  return static_cast<uint16_t>(i > top ? top : i);
}

// One block of coefficients (null: all zero) into 8 × 8 samples.
void TransformBlock(const int32_t* block, const uint16_t* quant, uint32_t precision, uint16_t* dst,
                    size_t stride) {
  const int32_t centre = 1 << (precision - 1);
  const int32_t top = (1 << precision) - 1;
  uint32_t rows = 0, columns = 0;
  if (block != nullptr) {
    int32_t any_in_column[8] = {};
    for (int v = 0; v < 8; ++v) {
      int32_t any = 0;
      for (int u = 0; u < 8; ++u) {
        any |= block[v * 8 + u];
        any_in_column[u] |= block[v * 8 + u];
      }
      if (any != 0) rows |= 1u << v;
    }
    for (int u = 0; u < 8; ++u) {
      if (any_in_column[u] != 0) columns |= 1u << u;
    }
  }
  if (rows <= 1 && columns <= 1) {
    // Only a DC term: the block is flat.
    const float dc = rows != 0 ? static_cast<float>(block[0]) * quant[0] / 8.0f : 0.0f;
    const uint16_t v = Sample(dc, centre, top);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) dst[y * stride + x] = v;
    }
    return;
  }
  float in[64], out[64];
  for (int k = 0; k < 64; ++k) in[k] = static_cast<float>(block[k]) * quant[k];
  InverseDct(in, rows, columns, out);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) dst[y * stride + x] = Sample(out[y * 8 + x], centre, top);
  }
}

// Samples of one component, transformed: real_w × real_h after clamping.
class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  int32_t ReadHeaders(bool stop_at_frame);
  int32_t Output(bool colour_out, RowSink* sink);
  const FrameInfo& info() const { return info_; }
  // The data ended early, or a scan broke off at a bad code or a marker.
  bool incomplete() const { return data_ended_ || corrupt_; }

 private:
  // Marker segments.
  int32_t NextMarker(uint32_t* marker);
  int32_t SegmentLength(size_t* length);
  int32_t ReadFrame(uint32_t marker, size_t length);
  int32_t ReadHuffman(size_t length);
  int32_t ReadQuant(size_t length);
  int32_t ReadApp(uint32_t marker, size_t length);
  int32_t ReadScan(size_t length);

  // Entropy-coded data.
  void Fill() __attribute__((noinline));
  bool Starved() const { return bitcnt_ < fake_bits_; }
  uint32_t Bits(int n);
  int32_t Receive(int s);
  int DecodeSymbol(const Huffman& table);
  void Restart();
  bool DecodeBlock(Component& c, int32_t* block);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  FrameInfo info_;
  bool frame_seen_ = false;
  bool progressive_ = false;
  bool any_scan_ = false;
  bool data_ended_ = false;
  int adobe_transform_ = -1;
  bool jfif_ = false;
  uint32_t scans_ = 0;
  uint32_t restart_interval_ = 0;
  uint32_t hmax_ = 1, vmax_ = 1, mcux_ = 0, mcuy_ = 0;
  Component comp_[3];
  uint32_t ncomp_ = 0;
  uint16_t quant_[4][64] = {};
  bool quant_defined_[4] = {};
  Huffman dc_[4], ac_[4];

  // The current scan.
  Component* scan_comp_[3] = {};
  uint32_t scan_ncomp_ = 0;
  uint32_t ss_ = 0, se_ = 63, ah_ = 0, al_ = 0;
  uint32_t eobrun_ = 0;
  bool corrupt_ = false;

  // Bit reader: bits enter at the top of bitbuf_. At a marker or the end of
  // the data zero bytes are fed instead; fake_bits_ counts them, so that
  // consuming one shows the data ran short.
  uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  int fake_bits_ = 0;
  bool at_marker_ = false;
};

int32_t Decoder::NextMarker(uint32_t* marker) {
  // Anything between segments that is not a marker is skipped, including
  // the entropy-coded bytes a scan left unread and stuffed 0xFF 0x00 pairs.
  while (pos_ + 1 < size_) {
    if (data_[pos_] == 0xFF && data_[pos_ + 1] != 0x00 && data_[pos_ + 1] != 0xFF) {
      *marker = data_[pos_ + 1];
      pos_ += 2;
      return 0;
    }
    ++pos_;
  }
  pos_ = size_;
  return kDataEnded;
}

int32_t Decoder::SegmentLength(size_t* length) {
  if (size_ - pos_ < 2) return kDataEnded;
  const size_t n = (size_t{data_[pos_]} << 8) | data_[pos_ + 1];
  if (n < 2) return kUnsupported;
  if (n > size_ - pos_) return kDataEnded;
  *length = n - 2;
  pos_ += 2;
  return 0;
}

int32_t Decoder::ReadFrame(uint32_t marker, size_t length) {
  const uint8_t* p = data_ + pos_;
  if (frame_seen_ || length < 6) return kUnsupported;
  const uint32_t precision = p[0];
  const uint32_t height = (uint32_t{p[1]} << 8) | p[2];
  const uint32_t width = (uint32_t{p[3]} << 8) | p[4];
  const uint32_t n = p[5];
  // A height of 0 would be set by a later DNL marker, which this decoder
  // does not support.
  if ((precision != 8 && precision != 12) || width == 0 || height == 0) return kUnsupported;
  if ((n != 1 && n != 3) || length < 6 + 3 * size_t{n}) return kUnsupported;
  for (uint32_t i = 0; i < n; ++i) {
    Component& c = comp_[i];
    c.id = p[6 + 3 * i];
    c.h = p[7 + 3 * i] >> 4;
    c.v = p[7 + 3 * i] & 15;
    c.tq = p[8 + 3 * i];
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.tq > 3) return kUnsupported;
    for (uint32_t j = 0; j < i; ++j) {
      if (comp_[j].id == c.id) return kUnsupported;
    }
    if (c.h > hmax_) hmax_ = c.h;
    if (c.v > vmax_) vmax_ = c.v;
  }
  ncomp_ = n;
  mcux_ = (width + 8 * hmax_ - 1) / (8 * hmax_);
  mcuy_ = (height + 8 * vmax_ - 1) / (8 * vmax_);
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    Component& c = comp_[i];
    // Sampling factors that do not divide the largest ones are legal but
    // leave components of odd sizes that no encoder writes.
    if (hmax_ % c.h != 0 || vmax_ % c.v != 0) return kUnsupported;
    c.blocks_w = mcux_ * c.h;
    c.blocks_h = mcuy_ * c.v;
    c.real_w = (width * c.h + hmax_ - 1) / hmax_;
    c.real_h = (height * c.v + vmax_ - 1) / vmax_;
    total += uint64_t{c.blocks_w} * c.blocks_h * 64 * sizeof(int32_t);
  }
  if (total > kMaxCoefficientBytes) return kUnsupported;
  info_.width = width;
  info_.height = height;
  info_.components = n;
  info_.precision = precision;
  info_.frame_marker = marker;
  info_.colour = n == 3;
  progressive_ = marker == 0xC2;
  frame_seen_ = true;
  return 0;
}

int32_t Decoder::ReadHuffman(size_t length) {
  const uint8_t* p = data_ + pos_;
  const uint8_t* end = p + length;
  while (p < end) {
    if (end - p < 17) return kUnsupported;
    const uint32_t tc = p[0] >> 4, th = p[0] & 15;
    if (tc > 1 || th > 3) return kUnsupported;
    uint32_t total = 0;
    for (int l = 1; l <= 16; ++l) total += p[l];
    if (total > 256 || static_cast<size_t>(end - p - 17) < total) return kUnsupported;
    Huffman& t = tc == 0 ? dc_[th] : ac_[th];
    t = Huffman();
    std::memcpy(t.values, p + 17, total);
    t.count = total;
    // Codes of each length follow those of the previous length, counting up;
    // a table whose codes do not fit their lengths is corrupt.
    int32_t code = 0;
    uint32_t k = 0;
    for (int l = 1; l <= 16; ++l) {
      const uint32_t n = p[l];
      t.valptr[l] = static_cast<int32_t>(k);
      t.mincode[l] = code;
      for (uint32_t i = 0; i < n; ++i, ++k, ++code) {
        if (code >= (1 << l)) return kUnsupported;
        if (l <= Huffman::kFastBits) {
          const int shift = Huffman::kFastBits - l;
          for (int f = 0; f < (1 << shift); ++f) {
            t.fast[(code << shift) | f] = static_cast<uint16_t>((l << 8) | t.values[k]);
          }
        }
      }
      t.maxcode[l] = n != 0 ? code - 1 : -1;
      code <<= 1;
    }
    t.maxcode[17] = 0x7FFFFFFF;
    t.defined = true;
    p += 17 + total;
  }
  return 0;
}

int32_t Decoder::ReadQuant(size_t length) {
  const uint8_t* p = data_ + pos_;
  const uint8_t* end = p + length;
  while (p < end) {
    const uint32_t pq = p[0] >> 4, tq = p[0] & 15;
    const size_t need = 1 + (pq ? 128 : 64);
    if (pq > 1 || tq > 3 || static_cast<size_t>(end - p) < need) return kUnsupported;
    for (int k = 0; k < 64; ++k) {
      const uint32_t q = pq ? (uint32_t{p[1 + 2 * k]} << 8) | p[2 + 2 * k] : p[1 + k];
      quant_[tq][kZigzag[k]] = static_cast<uint16_t>(q);
    }
    quant_defined_[tq] = true;
    p += need;
  }
  return 0;
}

int32_t Decoder::ReadApp(uint32_t marker, size_t length) {
  const uint8_t* p = data_ + pos_;
  if (marker == 0xE0 && length >= 12 && std::memcmp(p, "JFIF\0", 5) == 0) {
    jfif_ = true;
    info_.density_unit = p[7];
    info_.density_x = (uint32_t{p[8]} << 8) | p[9];
    info_.density_y = (uint32_t{p[10]} << 8) | p[11];
  } else if (marker == 0xEE && length >= 12 && std::memcmp(p, "Adobe", 5) == 0) {
    adobe_transform_ = p[11];
  }
  return 0;
}

void Decoder::Fill() {
  while (bitcnt_ <= 56) {
    uint64_t byte = 0;
    if (at_marker_ || pos_ >= size_) {
      if (!at_marker_) data_ended_ = true;
      fake_bits_ += 8;
    } else if (data_[pos_] == 0xFF) {
      const uint32_t next = pos_ + 1 < size_ ? data_[pos_ + 1] : 0x100;
      if (next == 0x00) {
        byte = 0xFF;
        pos_ += 2;
      } else if (next == 0xFF) {
        ++pos_;  // fill byte before a marker
        continue;
      } else {
        // A marker ends the scan's data; it stays for the marker loop.
        at_marker_ = true;
        if (next == 0x100) data_ended_ = true;
        fake_bits_ += 8;
      }
    } else {
      byte = data_[pos_++];
    }
    bitbuf_ |= byte << (56 - bitcnt_);
    bitcnt_ += 8;
  }
}

inline uint32_t Decoder::Bits(int n) {
  if (n == 0) return 0;
  if (bitcnt_ < n) Fill();
  const uint32_t v = static_cast<uint32_t>(bitbuf_ >> (64 - n));
  bitbuf_ <<= n;
  bitcnt_ -= n;
  return v;
}

inline int32_t Decoder::Receive(int s) {
  // s bits, then the sign extension of the standard: a leading 0 bit means
  // a negative value.
  if (s == 0) return 0;
  const int32_t v = static_cast<int32_t>(Bits(s));
  return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
}

inline int Decoder::DecodeSymbol(const Huffman& t) {
  if (bitcnt_ < 16) Fill();
  const uint16_t f = t.fast[bitbuf_ >> (64 - Huffman::kFastBits)];
  if (f != 0) {
    const int l = f >> 8;
    bitbuf_ <<= l;
    bitcnt_ -= l;
    return f & 0xFF;
  }
  for (int l = Huffman::kFastBits + 1; l <= 16; ++l) {
    const int32_t code = static_cast<int32_t>(bitbuf_ >> (64 - l));
    if (code <= t.maxcode[l]) {
      bitbuf_ <<= l;
      bitcnt_ -= l;
      const int32_t index = t.valptr[l] + code - t.mincode[l];
      if (index < 0 || static_cast<uint32_t>(index) >= t.count) return -1;
      return t.values[index];
    }
  }
  return -1;
}

void Decoder::Restart() {
  // Bits left before a restart marker are padding.
  bitbuf_ = 0;
  bitcnt_ = 0;
  fake_bits_ = 0;
  if (!at_marker_) {
    while (pos_ + 1 < size_ && !(data_[pos_] == 0xFF && data_[pos_ + 1] != 0 && data_[pos_ + 1] != 0xFF)) {
      ++pos_;
    }
  }
  if (pos_ + 1 < size_ && data_[pos_] == 0xFF && data_[pos_ + 1] >= 0xD0 && data_[pos_ + 1] <= 0xD7) {
    pos_ += 2;
    at_marker_ = false;
  } else {
    at_marker_ = pos_ + 1 < size_;  // another marker: the rest of the scan is missing
  }
  for (uint32_t i = 0; i < scan_ncomp_; ++i) scan_comp_[i]->dc_pred = 0;
  eobrun_ = 0;
}

inline int32_t ClampCoefficient(int32_t v) { return Clamp(v, -(1 << 20), 1 << 20); }

bool Decoder::DecodeBlock(Component& c, int32_t* block) {
  const uint32_t p1 = 1u << al_;
  if (!progressive_ || (ss_ == 0 && ah_ == 0)) {
    // DC, and for sequential scans the AC coefficients after it.
    const int s = DecodeSymbol(dc_[c.td]);
    if (s < 0 || s > 15) return false;
    c.dc_pred = ClampCoefficient(c.dc_pred + Receive(s));
    block[0] = progressive_ ? static_cast<int32_t>(static_cast<uint32_t>(c.dc_pred) << al_) : c.dc_pred;
    if (progressive_) return true;
    for (uint32_t k = 1; k < 64; ++k) {
      const int rs = DecodeSymbol(ac_[c.ta]);
      if (rs < 0) return false;
      const int r = rs >> 4, size = rs & 15;
      if (size == 0) {
        if (r != 15) break;
        k += 15;
        continue;
      }
      k += r;
      if (k > 63) return false;
      block[kZigzag[k]] = Receive(size);
    }
    return true;
  }
  if (ss_ == 0) {  // DC refinement: one bit
    if (Bits(1)) block[0] = static_cast<int32_t>(static_cast<uint32_t>(block[0]) | p1);
    return true;
  }
  if (ah_ == 0) {  // first AC scan of a band
    if (eobrun_ > 0) {
      --eobrun_;
      return true;
    }
    for (uint32_t k = ss_; k <= se_; ++k) {
      const int rs = DecodeSymbol(ac_[c.ta]);
      if (rs < 0) return false;
      const int r = rs >> 4, size = rs & 15;
      if (size == 0) {
        if (r < 15) {
          eobrun_ = (1u << r) - 1 + static_cast<uint32_t>(Bits(r));
          break;
        }
        k += 15;
        continue;
      }
      k += r;
      if (k > se_) return false;
      block[kZigzag[k]] = static_cast<int32_t>(static_cast<uint32_t>(Receive(size)) << al_);
    }
    return true;
  }
  // AC refinement: nonzero coefficients get one correction bit each; new
  // coefficients of magnitude 1 are placed after r zero-history ones.
  const int32_t plus = static_cast<int32_t>(p1), minus = -static_cast<int32_t>(p1);
  uint32_t k = ss_;
  auto refine = [&](int32_t* coef) {
    if (Bits(1) && (*coef & plus) == 0) *coef += *coef >= 0 ? plus : minus;
  };
  if (eobrun_ == 0) {
    for (; k <= se_; ++k) {
      const int rs = DecodeSymbol(ac_[c.ta]);
      if (rs < 0) return false;
      int r = rs >> 4;
      const int size = rs & 15;
      int32_t value = 0;
      if (size != 0) {
        if (size != 1) return false;
        value = Bits(1) ? plus : minus;
      } else if (r != 15) {
        eobrun_ = (1u << r) + static_cast<uint32_t>(Bits(r));
        break;
      }
      while (k <= se_) {
        int32_t* coef = &block[kZigzag[k]];
        if (*coef != 0) {
          refine(coef);
        } else if (--r < 0) {
          break;
        }
        ++k;
      }
      if (value != 0 && k <= se_) block[kZigzag[k]] = value;
    }
  }
  if (eobrun_ > 0) {
    for (; k <= se_; ++k) {
      int32_t* coef = &block[kZigzag[k]];
      if (*coef != 0) refine(coef);
    }
    --eobrun_;
  }
  return true;
}

int32_t Decoder::ReadScan(size_t length) {
  const uint8_t* p = data_ + pos_;
  if (!frame_seen_ || length < 1) return kUnsupported;
  if (++scans_ > kMaxScans) return kUnsupported;
  const uint32_t n = p[0];
  if (n < 1 || n > ncomp_ || length != 4 + 2 * size_t{n}) return kUnsupported;
  uint32_t blocks_in_mcu = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t id = p[1 + 2 * i];
    Component* c = nullptr;
    for (uint32_t j = 0; j < ncomp_; ++j) {
      if (comp_[j].id == id) c = &comp_[j];
    }
    if (c == nullptr) return kUnsupported;
    for (uint32_t j = 0; j < i; ++j) {
      if (scan_comp_[j] == c) return kUnsupported;
    }
    c->td = p[2 + 2 * i] >> 4;
    c->ta = p[2 + 2 * i] & 15;
    if (c->td > 3 || c->ta > 3) return kUnsupported;
    scan_comp_[i] = c;
    blocks_in_mcu += c->h * c->v;
  }
  scan_ncomp_ = n;
  ss_ = p[1 + 2 * n];
  se_ = p[2 + 2 * n];
  ah_ = p[3 + 2 * n] >> 4;
  al_ = p[3 + 2 * n] & 15;
  if (n > 1 && blocks_in_mcu > 10) return kUnsupported;
  if (progressive_) {
    if (ss_ > se_ || se_ > 63 || al_ > 13 || ah_ > 13) return kUnsupported;
    if ((ss_ == 0) != (se_ == 0) || (ss_ != 0 && n != 1)) return kUnsupported;
  } else {
    ss_ = 0;
    se_ = 63;
    ah_ = al_ = 0;
  }
  const bool needs_dc = !progressive_ || ss_ == 0;
  const bool needs_ac = !progressive_ || ss_ != 0;
  // The first sequential scan holding every component decodes straight
  // into the sample planes.
  const bool direct = !progressive_ && !any_scan_ && n == ncomp_;
  for (uint32_t i = 0; i < n; ++i) {
    Component* c = scan_comp_[i];
    if (needs_dc && !(progressive_ && ah_ != 0) && !dc_[c->td].defined) return kUnsupported;
    if (needs_ac && !ac_[c->ta].defined) return kUnsupported;
    if (direct) {
      if (!quant_defined_[c->tq]) return kUnsupported;
      if (!c->AllocatePlane()) return kOutOfMemory;
      // Blocks a damaged scan never reaches stay mid-grey, as stored
      // coefficients of zero would give.
      const uint16_t grey = static_cast<uint16_t>(1u << (info_.precision - 1));
      std::fill(c->plane.get(), c->plane.get() + c->plane.size(), grey);
      c->transformed = true;
    } else {
      if (c->coef.get() == nullptr && !c->coef.Allocate(size_t{c->blocks_w} * c->blocks_h * 64)) {
        return kOutOfMemory;
      }
      c->transformed = false;
    }
    c->dc_pred = 0;
  }
  pos_ += length;
  bitbuf_ = 0;
  bitcnt_ = 0;
  fake_bits_ = 0;
  at_marker_ = false;
  eobrun_ = 0;
  any_scan_ = true;

  // One component alone is coded in its own raster order of blocks that hold
  // image data; several are interleaved by MCU.
  const bool single = n == 1;
  Component& first = *scan_comp_[0];
  const uint32_t units_w = single ? (first.real_w + 7) / 8 : mcux_;
  const uint32_t units_h = single ? (first.real_h + 7) / 8 : mcuy_;
  uint32_t until_restart = restart_interval_;
  for (uint32_t uy = 0; uy < units_h; ++uy) {
    for (uint32_t ux = 0; ux < units_w; ++ux) {
      if (restart_interval_ != 0) {
        if (until_restart == 0) {
          Restart();
          until_restart = restart_interval_;
        }
        --until_restart;
      }
      bool ok = true;
      auto decode = [&](Component& c, uint32_t bx, uint32_t by) {
        if (!direct) return DecodeBlock(c, c.Block(bx, by));
        int32_t block[64] = {};
        if (!DecodeBlock(c, block)) return false;
        TransformBlock(block, quant_[c.tq], info_.precision, c.PlaneAt(bx, by), c.stride);
        return true;
      };
      if (single) {
        ok = decode(first, ux, uy);
      } else {
        for (uint32_t i = 0; i < n && ok; ++i) {
          Component& c = *scan_comp_[i];
          for (uint32_t by = 0; by < c.v && ok; ++by) {
            for (uint32_t bx = 0; bx < c.h && ok; ++bx) ok = decode(c, ux * c.h + bx, uy * c.v + by);
          }
        }
      }
      // A bad code, or data that ran out (a marker or the end of the file
      // before the scan was complete): the rest of the scan is left as it is.
      if (!ok || Starved()) {
        corrupt_ = true;
        return 0;
      }
    }
  }
  return 0;
}

int32_t Decoder::ReadHeaders(bool stop_at_frame) {
  if (size_ < 4 || data_[0] != 0xFF || data_[1] != 0xD8) return kUnsupported;
  pos_ = 2;
  for (;;) {
    uint32_t marker = 0;
    if (NextMarker(&marker) != 0) break;
    if (marker == 0xD9) return 0;                     // end of image
    if (marker >= 0xD0 && marker <= 0xD7) continue;  // stray restart marker
    if (marker == 0x01) continue;                     // TEM has no length
    size_t length = 0;
    int32_t st = SegmentLength(&length);
    if (st != 0) break;
    switch (marker) {
      case 0xC0:
      case 0xC1:
      case 0xC2:
        st = ReadFrame(marker, length);
        if (st == 0 && stop_at_frame) return 0;
        break;
      case 0xC3: case 0xC5: case 0xC6: case 0xC7: case 0xC8: case 0xC9: case 0xCA:
      case 0xCB: case 0xCC: case 0xCD: case 0xCE: case 0xCF:
        return kUnsupported;  // lossless, hierarchical, arithmetic coding
      case 0xC4:
        st = ReadHuffman(length);
        break;
      case 0xDB:
        st = ReadQuant(length);
        break;
      case 0xDD:
        if (length < 2) return kUnsupported;
        restart_interval_ = (uint32_t{data_[pos_]} << 8) | data_[pos_ + 1];
        break;
      case 0xDA:
        st = ReadScan(length);
        if (st != 0) return st;
        continue;  // the scan moved pos_ itself
      default:
        if (marker >= 0xE0 && marker <= 0xEF) st = ReadApp(marker, length);
        break;
    }
    if (st != 0) return st;
    pos_ += length;
  }
  // The data ended before the end-of-image marker.
  if (!frame_seen_ || (!stop_at_frame && !any_scan_)) return kUnsupported;
  data_ended_ = true;
  return 0;
}

// Samples of one component from its stored coefficients (the blocks that
// hold image data; a component no scan reached is mid-grey).
int32_t Transform(Component& c, const uint16_t* quant, uint32_t precision) {
  if (c.transformed) return 0;
  if (!c.AllocatePlane()) return kOutOfMemory;
  const uint32_t bw = (c.real_w + 7) / 8, bh = (c.real_h + 7) / 8;
  for (uint32_t by = 0; by < bh; ++by) {
    for (uint32_t bx = 0; bx < bw; ++bx) {
      const int32_t* block = c.coef.get() != nullptr ? c.Block(bx, by) : nullptr;
      TransformBlock(block, quant, precision, c.PlaneAt(bx, by), c.stride);
    }
  }
  return 0;
}

// One row of a component at full resolution. A component that is not
// subsampled is read in place; two-to-one chroma is interpolated with the
// 3:1 triangle filter that common decoders use (so our colours agree with
// theirs); other ratios are replicated. out has room for width + 2 × hmax.
const uint16_t* UpsampleRow(const Component& c, const uint16_t* plane, uint32_t stride,
                            uint32_t hmax, uint32_t vmax, uint32_t y, uint32_t width, uint16_t* out) {
  const uint32_t fx = hmax / c.h, fy = vmax / c.v;
  const uint32_t n = c.real_w;
  const uint32_t r = y / fy;
  const uint16_t* row = plane + size_t{r} * stride;
  if (fx == 1 && fy == 1) return row;
  if (fx == 2 && (fy == 1 || fy == 2) && n >= 2) {
    if (fy == 1) {
      out[0] = row[0];
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t v3 = 3u * row[i];
        if (i > 0) out[2 * i] = static_cast<uint16_t>((v3 + row[i - 1] + 1) >> 2);
        if (i + 1 < n) out[2 * i + 1] = static_cast<uint16_t>((v3 + row[i + 1] + 2) >> 2);
      }
      out[2 * n - 1] = row[n - 1];
      return out;
    }
    int64_t near_row = (y & 1) ? int64_t{r} + 1 : int64_t{r} - 1;
    if (near_row < 0) near_row = 0;
    if (near_row >= c.real_h) near_row = c.real_h - 1;
    const uint16_t* other = plane + static_cast<size_t>(near_row) * stride;
    auto sum = [&](uint32_t i) { return 3u * row[i] + other[i]; };
    out[0] = static_cast<uint16_t>((4 * sum(0) + 8) >> 4);
    uint32_t previous = sum(0), current = sum(0);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t next = i + 1 < n ? sum(i + 1) : 0;
      if (i > 0) out[2 * i] = static_cast<uint16_t>((3 * current + previous + 8) >> 4);
      if (i + 1 < n) out[2 * i + 1] = static_cast<uint16_t>((3 * current + next + 7) >> 4);
      previous = current;
      current = next;
    }
    out[2 * n - 1] = static_cast<uint16_t>((4 * sum(n - 1) + 7) >> 4);
    return out;
  }
  if (fy > 1 && fx == 1) return row;
  for (uint32_t x = 0, i = 0; x < width; x += fx, ++i) {
    for (uint32_t k = 0; k < fx && x + k < width; ++k) out[x + k] = row[i];
  }
  return out;
}

// YCbCr to RGB in 16-bit fixed point, rounding as common decoders do, by
// tables indexed by the chroma samples; and the reduction to 8 bits by a
// table that also clamps, indexed from kBelow under 0.
struct ColourTables {
  static constexpr int32_t kBelow = 4096;
  int32_t cr_red[4096], cb_blue[4096], cb_green[4096], cr_green[4096];
  uint8_t eight[kBelow + 4096 + 4096];
  ColourTables(uint32_t precision) {
    const int32_t top = (1 << precision) - 1, centre = 1 << (precision - 1);
    const int32_t half = 1 << 15;
    for (int32_t i = 0; i <= top; ++i) {
      const int32_t x = i - centre;
      cr_red[i] = (91881 * x + half) >> 16;
      cb_blue[i] = (116130 * x + half) >> 16;
      cb_green[i] = -22554 * x;
      cr_green[i] = -46802 * x + half;
    }
    for (int32_t v = -kBelow; v < 4096 + 4096; ++v) {
      const int32_t c = Clamp(v, 0, top);
      eight[v + kBelow] = static_cast<uint8_t>(precision == 12 ? (c * 255 + 2047) / 4095 : c);
    }
  }
  uint8_t To8(int32_t v) const { return eight[v + kBelow]; }
};

int32_t Decoder::Output(bool colour_out, RowSink* sink) {
  const uint32_t precision = info_.precision;
  for (uint32_t i = 0; i < ncomp_; ++i) {
    if (!quant_defined_[comp_[i].tq]) return kUnsupported;
    const int32_t st = Transform(comp_[i], quant_[comp_[i].tq], precision);
    if (st != 0) return st;
  }
  const uint32_t width = info_.width;
  Buffer<uint16_t> rows;
  Buffer<uint8_t> out;
  Buffer<ColourTables> tables;
  const size_t row_room = size_t{width} + 2 * hmax_ + 8;
  if (!rows.Allocate(row_room * 3) || !out.Allocate(size_t{width} * 3) || !tables.Allocate(1)) {
    return kOutOfMemory;
  }
  new (tables.get()) ColourTables(precision);
  const ColourTables& t = *tables.get();
  // Three components are YCbCr unless the file says RGB (an Adobe marker
  // with transform 0, or components named R, G, B).
  const bool rgb = ncomp_ == 3 && ((adobe_transform_ == 0 && !jfif_) ||
                                   (comp_[0].id == 'R' && comp_[1].id == 'G' && comp_[2].id == 'B'));
  const uint32_t used = colour_out && ncomp_ == 3 ? 3 : 1;
  for (uint32_t y = 0; y < info_.height; ++y) {
    const uint16_t* r[3] = {};
    for (uint32_t i = 0; i < used; ++i) {
      r[i] = UpsampleRow(comp_[i], comp_[i].plane.get(), static_cast<uint32_t>(comp_[i].stride), hmax_, vmax_, y, width,
                         rows.get() + i * row_room);
    }
    uint8_t* o = out.get();
    if (!colour_out) {
      for (uint32_t x = 0; x < width; ++x) o[x] = t.To8(r[0][x]);  // the luma, or the one component
    } else if (ncomp_ == 1) {
      for (uint32_t x = 0; x < width; ++x, o += 3) o[0] = o[1] = o[2] = t.To8(r[0][x]);
    } else if (rgb) {
      for (uint32_t x = 0; x < width; ++x, o += 3) {
        o[0] = t.To8(r[2][x]);
        o[1] = t.To8(r[1][x]);
        o[2] = t.To8(r[0][x]);
      }
    } else {
      for (uint32_t x = 0; x < width; ++x, o += 3) {
        const int32_t yv = r[0][x], cb = r[1][x], cr = r[2][x];
        o[0] = t.To8(yv + t.cb_blue[cb]);
        o[1] = t.To8(yv + ((t.cb_green[cb] + t.cr_green[cr]) >> 16));
        o[2] = t.To8(yv + t.cr_red[cr]);
      }
    }
    if (!sink->PutRow(y, out.get())) return kStopped;
  }
  return 0;
}

}  // namespace

int32_t ReadFrameInfo(const uint8_t* data, size_t size, FrameInfo* info) {
  if (data == nullptr || info == nullptr) return kUnsupported;
  Decoder d(data, size);
  const int32_t st = d.ReadHeaders(true);
  if (st != 0) return st;
  *info = d.info();
  return 0;
}

int32_t Decode(const uint8_t* data, size_t size, bool colour_out, RowSink* sink) {
  if (data == nullptr || sink == nullptr) return kUnsupported;
  Decoder d(data, size);
  int32_t st = d.ReadHeaders(false);
  if (st != 0) return st;
  st = d.Output(colour_out, sink);
  if (st != 0) return st;
  return d.incomplete() ? kDataEnded : 0;
}

}  // namespace jpeg12
