// Decoding of sequential and progressive Huffman-coded JPEG at 8 or 12
// bits per sample.
//
// A sequential file whose first scan holds every component (nearly all of
// them) is decoded as a pipeline, one MCU row at a time: its blocks are
// transformed as they are decoded into a ring of three MCU rows of samples
// (the chroma filter needs the rows above and below), from which the
// caller's rows are made before the next MCU row is decoded. Other files
// (progressive, or one scan per component) keep every coefficient until the
// markers end and then go through the same ring.
#include <algorithm>
#include <new>

#include "platform/imgcodec30/jpeg12/jpeg12.h"
#include "platform/imgcodec30/jpeg12/jpeg12_internal.h"

namespace jpeg12 {
namespace {

// Each code's bits are shifted out of the buffer by its length, a variable
// shift in the chain of steps that depend on each other; processors with
// BMI2 do it in one cycle instead of two or three, so the block decoder is
// built for them as well and the loader picks the variant.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define JPEG12_SHIFTS_BY_REGISTER __attribute__((target_clones("bmi2", "default")))
#else
#define JPEG12_SHIFTS_BY_REGISTER
#endif

// Limits that keep a hostile file from asking for unbounded work: the
// coefficient arrays of all components together, and the number of scans.
constexpr uint64_t kMaxCoefficientBytes = uint64_t{1} << 30;
constexpr uint32_t kMaxScans = 256;

// Where the k-th coefficient in zigzag order goes in a block kept by
// columns (horizontal frequency major), as the inverse DCT takes it.
struct ColumnOrder {
  uint8_t at[64];
  ColumnOrder() {
    for (int k = 0; k < 64; ++k) at[k] = static_cast<uint8_t>((kZigzag[k] & 7) * 8 + (kZigzag[k] >> 3));
  }
};
const ColumnOrder kColumnOrder;

struct Huffman {
  bool defined = false;
  uint8_t values[256] = {};
  uint32_t count = 0;
  // Look-up of codes up to kFastBits long by the next kFastBits bits:
  // (length << 8) | value, 0 when the code is longer. At 12 bits per
  // sample the extra bits after a code are four more than at 8; 11 bits
  // take most codes with their extra bits in one probe while the tables
  // stay in the first-level cache.
  static constexpr int kFastBits = 11;
  uint16_t fast[1 << kFastBits] = {};
  // For AC tables, a code and its extra bits together when both fit in
  // kFastBits: value << 16 | run << 8 | total length; 0 otherwise (longer
  // codes, end of block, runs of sixteen zeros).
  int32_t ac_fast[1 << kFastBits] = {};
  int32_t maxcode[18] = {};  // largest code of each length, −1 for none
  int32_t valptr[17] = {};   // index into values of the first code of a length
  int32_t mincode[17] = {};
};

// The value of s extra bits: a leading 0 bit means a negative value.
inline int32_t Extend(uint32_t v, int s) {
  const int32_t x = static_cast<int32_t>(v);
  return x < (1 << (s - 1)) ? x - (1 << s) + 1 : x;
}

// A ring of three MCU rows of one component's samples: MCU row k lives in
// slot k mod 3.
struct Component {
  uint32_t id = 0;
  uint32_t h = 1, v = 1;
  uint32_t tq = 0;
  uint32_t td = 0, ta = 0;  // Huffman tables of the current scan
  uint32_t blocks_w = 0, blocks_h = 0;  // padded to whole MCUs
  uint32_t real_w = 0, real_h = 0;      // samples that hold image data
  int32_t dc_pred = 0;
  Buffer<int32_t> coef;  // blocks_w × blocks_h × 64, by columns
  int32_t* Block(uint32_t bx, uint32_t by) {
    return coef.get() + (static_cast<size_t>(by) * blocks_w + bx) * 64;
  }
  float scale[64] = {};  // dequantisation for the inverse DCT
  Buffer<uint16_t> ring;
  size_t stride = 0;
  uint32_t slot_rows = 0;
  bool AllocateRing() {
    stride = size_t{blocks_w} * 8;
    slot_rows = 8 * v;
    return ring.Allocate(stride * slot_rows * 3);
  }
  // Sample row r (component rows) of an MCU row still in the ring.
  uint16_t* Row(uint32_t r) {
    return ring.get() + (size_t{r / slot_rows % 3} * slot_rows + r % slot_rows) * stride;
  }
  uint16_t* BlockAt(uint32_t bx, uint32_t by) { return Row(by * 8) + size_t{bx} * 8; }
};

// One block of coefficients (null: all zero; dc_only: no AC terms) into
// 8 × 8 samples. The block is left zero, ready to be decoded into again.
void TransformBlock(int32_t* block, bool dc_only, const float* scale, uint32_t precision, uint16_t* dst,
                    size_t stride) {
  const int32_t centre = 1 << (precision - 1);
  const int32_t top = (1 << precision) - 1;
  if (block == nullptr || dc_only) {
    // A flat block: the transform of the DC term alone is its value / 8,
    // which the scale holds.
    const float dc = block != nullptr ? static_cast<float>(block[0]) * scale[0] : 0.0f;
    if (block != nullptr) block[0] = 0;
    const float shifted = dc + static_cast<float>(centre) + 0.5f;
    const int32_t whole = shifted <= 0.0f ? 0 : (shifted >= static_cast<float>(top) ? top : static_cast<int32_t>(shifted));
    const uint16_t v = static_cast<uint16_t>(whole);
    for (int y = 0; y < 8; ++y) std::fill(dst + y * stride, dst + y * stride + 8, v);
    return;
  }
  InverseDct(block, scale, centre, top, dst, stride);
}

class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Reads markers up to the frame (stop_at_frame), else up to the end of
  // the image or up to a scan that is decoded as the rows are made.
  int32_t ReadHeaders(bool stop_at_frame);
  int32_t Output(bool colour_out, RowSink* sink);
  const FrameInfo& info() const { return info_; }
  // The data ended early, or a scan broke off at a bad code or a marker.
  bool incomplete() const { return data_ended_ || corrupt_; }

 private:
  // Marker segments.
  int32_t ReadMarkers(bool stop_at_frame);
  int32_t NextMarker(uint32_t* marker);
  int32_t SegmentLength(size_t* length);
  int32_t ReadFrame(uint32_t marker, size_t length);
  int32_t ReadHuffman(size_t length);
  int32_t ReadQuant(size_t length);
  int32_t ReadApp(uint32_t marker, size_t length);
  int32_t ReadScan(size_t length);
  int32_t DecodeStoredScan();

  // Entropy-coded data.
  void Fill();
  void FillSlowly() __attribute__((noinline));
  bool Starved() const { return bitcnt_ < fake_bits_; }
  uint32_t Bits(int n);
  int32_t Receive(int s);
  int DecodeSymbol(const Huffman& table);
  int Symbol(const Huffman& table);
  void Restart();
  bool DecodeSequential(Component& c, int32_t* block, bool* dc_only);
  bool DecodeProgressive(Component& c, int32_t* block);

  // Samples of one MCU row into the ring.
  void DecodeMcuRow(uint32_t row);
  void TransformMcuRow(uint32_t row);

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
  // A scan decoded MCU row by MCU row as the rows are made; its restart
  // countdown carries over from row to row.
  bool pipelined_ = false;
  uint32_t until_restart_ = 0;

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
  if (n == 1) {
    // A lone component is coded block by block, whatever its sampling
    // factors say.
    comp_[0].h = comp_[0].v = hmax_ = vmax_ = 1;
  }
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
    if (tc == 1) {
      for (uint32_t peek = 0; peek < (1u << Huffman::kFastBits); ++peek) {
        const uint32_t f = t.fast[peek];
        const int l = static_cast<int>(f >> 8), rs = static_cast<int>(f & 0xFF), size = rs & 15;
        if (f == 0 || size == 0 || l + size > Huffman::kFastBits) continue;
        const uint32_t extra = (peek >> (Huffman::kFastBits - l - size)) & ((1u << size) - 1);
        const uint32_t value = static_cast<uint32_t>(Extend(extra, size));
        t.ac_fast[peek] = static_cast<int32_t>((value << 16) | static_cast<uint32_t>((rs >> 4) << 8 | (l + size)));
      }
    }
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

inline uint64_t LoadBe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return kLittleEndian ? __builtin_bswap64(v) : v;
}

// Tops the bit buffer up to at least 57 bits. Most of the time the next
// eight bytes hold no 0xFF (neither a stuffed byte nor a marker) and as many
// whole bytes as fit are taken at once.
inline void Decoder::Fill() {
  if (!at_marker_ && size_ - pos_ >= 8) {
    const uint64_t w = LoadBe64(data_ + pos_);
    const int n = (64 - bitcnt_) >> 3;
    const uint64_t taken = n == 8 ? ~uint64_t{0} : ~(~uint64_t{0} >> (8 * n));
    // Bytes of ~w that are zero, flagged in their top bits; a flag may also
    // be set above a true one, which only sends us the slow way.
    const uint64_t x = ~w;
    const uint64_t ff = (x - 0x0101010101010101u) & ~x & 0x8080808080808080u;
    if ((ff & taken) == 0) {
      bitbuf_ |= (w & taken) >> bitcnt_;
      bitcnt_ += 8 * n;
      pos_ += static_cast<size_t>(n);
      return;
    }
  }
  FillSlowly();
}

void Decoder::FillSlowly() {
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

inline int32_t Decoder::Receive(int s) { return s == 0 ? 0 : Extend(Bits(s), s); }

// One Huffman symbol, with at least 16 bits in the buffer; −1 for a code
// the table does not have.
inline int Decoder::Symbol(const Huffman& t) {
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

inline int Decoder::DecodeSymbol(const Huffman& t) {
  if (bitcnt_ < 16) Fill();
  return Symbol(t);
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

// A sequential block into a zeroed block (by columns). A code with its
// extra bits takes at most 16 + 15 bits, so one top-up of the buffer to 32
// bits or more serves each coefficient. The bit buffer is worked on in
// locals, which stay in registers (stores into the block could otherwise
// alias the members).
JPEG12_SHIFTS_BY_REGISTER
bool Decoder::DecodeSequential(Component& c, int32_t* block, bool* dc_only) {
  uint64_t buf = bitbuf_;
  int cnt = bitcnt_;
  auto sync = [&] {
    bitbuf_ = buf;
    bitcnt_ = cnt;
  };
  auto refill = [&] {
    if (cnt < 32) {
      sync();
      Fill();
      buf = bitbuf_;
      cnt = bitcnt_;
    }
  };
  auto take = [&](int n) {
    const uint32_t v = static_cast<uint32_t>(buf >> (64 - n));
    buf <<= n;
    cnt -= n;
    return v;
  };
  auto symbol = [&](const Huffman& t) {
    const uint16_t f = t.fast[buf >> (64 - Huffman::kFastBits)];
    if (f != 0) {
      take(f >> 8);
      return f & 0xFF;
    }
    sync();
    const int s = Symbol(t);  // a long code
    buf = bitbuf_;
    cnt = bitcnt_;
    return s;
  };
  refill();
  const int s = symbol(dc_[c.td]);
  if (s < 0 || s > 15) {
    sync();
    return false;
  }
  c.dc_pred = ClampCoefficient(c.dc_pred + (s != 0 ? Extend(take(s), s) : 0));
  block[0] = c.dc_pred;
  const Huffman& ac = ac_[c.ta];
  // The table by a pointer of its own: left to itself the compiler indexes
  // it from the decoder with an extra addition in the chain of dependent
  // steps that each code is.
  const int32_t* ac_fast = ac.ac_fast;
  asm("" : "+r"(ac_fast));
  const uint8_t* at = kColumnOrder.at;
  uint32_t k = 1;
  bool ok = true;
  while (k < 64) {
    refill();
    const int32_t e = ac_fast[buf >> (64 - Huffman::kFastBits)];
    if (e != 0) {
      // A short code and its value in one look-up.
      k += static_cast<uint32_t>((e >> 8) & 0xFF);  // the run: bits 12 to 15 are clear
      take(e & 0xFF);
      if (k > 63) {
        ok = false;
        break;
      }
      block[at[k++]] = e >> 16;
      continue;
    }
    const int rs = symbol(ac);
    const int r = rs >> 4, size = rs & 15;
    if (rs < 0) {
      ok = false;
      break;
    }
    if (size == 0) {
      if (r != 15) break;  // end of block
      k += 16;
      continue;
    }
    k += static_cast<uint32_t>(r);
    if (k > 63) {
      ok = false;
      break;
    }
    block[at[k++]] = Extend(take(size), size);
  }
  sync();
  *dc_only = k == 1;
  return ok;
}

// A block of a progressive scan: the DC term or its refinement bit, or a
// band of AC terms or their refinement.
bool Decoder::DecodeProgressive(Component& c, int32_t* block) {
  const uint8_t* at = kColumnOrder.at;
  const uint32_t p1 = 1u << al_;
  if (ss_ == 0 && ah_ == 0) {
    const int s = DecodeSymbol(dc_[c.td]);
    if (s < 0 || s > 15) return false;
    c.dc_pred = ClampCoefficient(c.dc_pred + Receive(s));
    block[0] = static_cast<int32_t>(static_cast<uint32_t>(c.dc_pred) << al_);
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
      block[at[k]] = static_cast<int32_t>(static_cast<uint32_t>(Receive(size)) << al_);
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
        int32_t* coef = &block[at[k]];
        if (*coef != 0) {
          refine(coef);
        } else if (--r < 0) {
          break;
        }
        ++k;
      }
      if (value != 0 && k <= se_) block[at[k]] = value;
    }
  }
  if (eobrun_ > 0) {
    for (; k <= se_; ++k) {
      int32_t* coef = &block[at[k]];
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
  // The first sequential scan holding every component is decoded as the
  // rows are made, without keeping coefficients.
  const bool pipelined = !progressive_ && !any_scan_ && n == ncomp_;
  for (uint32_t i = 0; i < n; ++i) {
    Component* c = scan_comp_[i];
    if (needs_dc && !(progressive_ && ah_ != 0) && !dc_[c->td].defined) return kUnsupported;
    if (needs_ac && !ac_[c->ta].defined) return kUnsupported;
    if (pipelined) {
      if (!quant_defined_[c->tq]) return kUnsupported;
    } else if (c->coef.get() == nullptr && !c->coef.Allocate(size_t{c->blocks_w} * c->blocks_h * 64)) {
      return kOutOfMemory;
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
  until_restart_ = restart_interval_;
  pipelined_ = pipelined;
  return pipelined ? 0 : DecodeStoredScan();
}

// A scan whose coefficients are kept. One component alone is coded in its
// own raster order of blocks that hold image data; several are interleaved
// by MCU.
int32_t Decoder::DecodeStoredScan() {
  const bool single = scan_ncomp_ == 1;
  Component& first = *scan_comp_[0];
  const uint32_t units_w = single ? (first.real_w + 7) / 8 : mcux_;
  const uint32_t units_h = single ? (first.real_h + 7) / 8 : mcuy_;
  bool dc_only = false;
  for (uint32_t uy = 0; uy < units_h; ++uy) {
    for (uint32_t ux = 0; ux < units_w; ++ux) {
      if (restart_interval_ != 0) {
        if (until_restart_ == 0) {
          Restart();
          until_restart_ = restart_interval_;
        }
        --until_restart_;
      }
      auto decode = [&](Component& c, uint32_t bx, uint32_t by) {
        return progressive_ ? DecodeProgressive(c, c.Block(bx, by)) : DecodeSequential(c, c.Block(bx, by), &dc_only);
      };
      bool ok = true;
      if (single) {
        ok = decode(first, ux, uy);
      } else {
        for (uint32_t i = 0; i < scan_ncomp_ && ok; ++i) {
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

// The next MCU row of the scan that is decoded as rows are made. Blocks a
// damaged scan never reaches are mid-grey, as coefficients of zero give.
void Decoder::DecodeMcuRow(uint32_t row) {
  alignas(16) int32_t block[64] = {};
  for (uint32_t ux = 0; ux < mcux_; ++ux) {
    bool ok = !corrupt_;
    if (ok && restart_interval_ != 0) {
      if (until_restart_ == 0) {
        Restart();
        until_restart_ = restart_interval_;
      }
      --until_restart_;
    }
    for (uint32_t i = 0; i < scan_ncomp_; ++i) {
      Component& c = *scan_comp_[i];
      for (uint32_t by = 0; by < c.v; ++by) {
        for (uint32_t bx = 0; bx < c.h; ++bx) {
          bool dc_only = false;
          if (ok) ok = DecodeSequential(c, block, &dc_only);
          TransformBlock(ok ? block : nullptr, dc_only, c.scale, info_.precision,
                         c.BlockAt(ux * c.h + bx, row * c.v + by), c.stride);
        }
      }
    }
    if (!ok || Starved()) corrupt_ = true;
  }
}

// An MCU row of samples from stored coefficients (the blocks that hold
// image data; a component no scan reached is mid-grey).
void Decoder::TransformMcuRow(uint32_t row) {
  for (uint32_t i = 0; i < ncomp_; ++i) {
    Component& c = comp_[i];
    const uint32_t bw = (c.real_w + 7) / 8, bh = (c.real_h + 7) / 8;
    for (uint32_t by = row * c.v; by < (row + 1) * c.v && by < bh; ++by) {
      for (uint32_t bx = 0; bx < bw; ++bx) {
        int32_t* block = c.coef.get() != nullptr ? c.Block(bx, by) : nullptr;
        int32_t ac = 0;
        for (int k = 1; block != nullptr && k < 64; ++k) ac |= block[k];
        TransformBlock(block, ac == 0, c.scale, info_.precision, c.BlockAt(bx, by), c.stride);
      }
    }
  }
}

int32_t Decoder::ReadHeaders(bool stop_at_frame) {
  if (size_ < 4 || data_[0] != 0xFF || data_[1] != 0xD8) return kUnsupported;
  pos_ = 2;
  return ReadMarkers(stop_at_frame);
}

int32_t Decoder::ReadMarkers(bool stop_at_frame) {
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
        // Once a scan is decoded as the rows are made, a sequential frame
        // has no more components to code: later scans are skipped.
        if (pipelined_) break;
        st = ReadScan(length);
        if (st != 0) return st;
        if (pipelined_) return 0;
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

int32_t Decoder::Output(bool colour_out, RowSink* sink) {
  RowOutput::Setup setup;
  setup.precision = info_.precision;
  setup.width = info_.width;
  setup.components = ncomp_;
  setup.colour_out = colour_out;
  // Three components are YCbCr unless the file says RGB (an Adobe marker
  // with transform 0, or components named R, G, B).
  setup.rgb = ncomp_ == 3 && ((adobe_transform_ == 0 && !jfif_) ||
                              (comp_[0].id == 'R' && comp_[1].id == 'G' && comp_[2].id == 'B'));
  for (uint32_t i = 0; i < ncomp_; ++i) {
    Component& c = comp_[i];
    if (!quant_defined_[c.tq]) return kUnsupported;
    InverseDctScale(quant_[c.tq], c.scale);
    if (!c.AllocateRing()) return kOutOfMemory;
    setup.fx[i] = hmax_ / c.h;
    setup.fy[i] = vmax_ / c.v;
    setup.component_width[i] = c.real_w;
  }
  RowOutput out;
  if (!out.Init(setup)) return kOutOfMemory;
  auto produce = [&](uint32_t row) {
    if (pipelined_) {
      DecodeMcuRow(row);
    } else {
      TransformMcuRow(row);
    }
  };
  // MCU row k + 1 is made before the rows of k, whose first and last rows
  // the chroma filter blends with their neighbours in k − 1 and k + 1.
  produce(0);
  for (uint32_t k = 0; k < mcuy_; ++k) {
    if (k + 1 < mcuy_) produce(k + 1);
    const uint32_t y_end = std::min(info_.height, (k + 1) * 8 * vmax_);
    for (uint32_t y = k * 8 * vmax_; y < y_end; ++y) {
      const uint16_t* rows[3] = {};
      const uint16_t* others[3] = {};
      for (uint32_t i = 0; i < ncomp_; ++i) {
        Component& c = comp_[i];
        const uint32_t r = y / setup.fy[i];
        uint32_t other = r;
        if (setup.fy[i] == 2) {
          other = (y & 1) != 0 ? std::min(r + 1, c.real_h - 1) : (r == 0 ? 0 : r - 1);
        }
        rows[i] = c.Row(r);
        others[i] = c.Row(other);
      }
      if (!sink->PutRow(y, out.Convert(rows, others))) return kStopped;
    }
  }
  // What follows the scan only tells whether the file is whole.
  if (pipelined_ && ReadMarkers(false) != 0) corrupt_ = true;
  return 0;
}

// The decoder with its Huffman tables (some 50 KiB) from the host
// allocator rather than the caller's stack.
template <typename Work>
int32_t WithDecoder(const uint8_t* data, size_t size, Work work) {
  void* memory = MKallocI(sizeof(Decoder), 255);
  if (memory == nullptr) return kOutOfMemory;
  Decoder* d = new (memory) Decoder(data, size);
  const int32_t st = work(*d);
  d->~Decoder();
  MKfree(memory);
  return st;
}

}  // namespace

int32_t ReadFrameInfo(const uint8_t* data, size_t size, FrameInfo* info) {
  if (data == nullptr || info == nullptr) return kUnsupported;
  return WithDecoder(data, size, [&](Decoder& d) {
    const int32_t st = d.ReadHeaders(true);
    if (st == 0) *info = d.info();
    return st;
  });
}

int32_t Decode(const uint8_t* data, size_t size, bool colour_out, RowSink* sink) {
  if (data == nullptr || sink == nullptr) return kUnsupported;
  return WithDecoder(data, size, [&](Decoder& d) {
    int32_t st = d.ReadHeaders(false);
    if (st == 0) st = d.Output(colour_out, sink);
    if (st == 0 && d.incomplete()) st = kDataEnded;
    return st;
  });
}

}  // namespace jpeg12
