// The MQ coder: an adaptive binary arithmetic coder whose interval A is
// kept in [0x8000, 0x10000) by doubling, with a 47-state probability
// estimator and 0xFF bytes followed by a stuffed bit so that no marker
// (0xFF followed by a byte above 0x8F) appears inside the code.
#include "jbig2_mq.h"

namespace jbig2 {
namespace {

struct QeEntry {
  uint16_t qe;
  uint8_t nmps;
  uint8_t nlps;
  uint8_t swap;  // the more probable symbol changes sense on an LPS here
};

constexpr QeEntry kQe[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},
    {0x0521, 5, 29, 0},  {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},
    {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0}, {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0},
    {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1}, {0x5401, 16, 14, 0},
    {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0},
    {0x1C01, 25, 22, 0}, {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0},
    {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0}, {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0},
    {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0}, {0x02A1, 36, 33, 0},
    {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0},
    {0x0005, 45, 42, 0}, {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

}  // namespace

MqEncoder::MqEncoder(PodArray<uint8_t>* out) : out_(out) {}

void MqEncoder::Emit(uint32_t byte) {
  if (have_b_ && !out_->Push(static_cast<uint8_t>(b_))) failed_ = true;
  have_b_ = true;
  b_ = byte;
}

void MqEncoder::ByteOut() {
  if (b_ == 0xFF) {
    // After 0xFF only 7 bits go into the next byte: its top bit stays 0.
    Emit(c_ >> 20);
    c_ &= 0xFFFFF;
    ct_ = 7;
    return;
  }
  if (c_ >= 0x8000000) {
    // The carry reaches B.
    ++b_;
    c_ &= 0x7FFFFFF;
    if (b_ == 0xFF) {
      Emit(c_ >> 20);
      c_ &= 0xFFFFF;
      ct_ = 7;
      return;
    }
  }
  Emit(c_ >> 19);
  c_ &= 0x7FFFF;
  ct_ = 8;
}

void MqEncoder::Renormalise() {
  do {
    a_ <<= 1;
    c_ <<= 1;
    if (--ct_ == 0) ByteOut();
  } while ((a_ & 0x8000) == 0);
}

void MqEncoder::Encode(MqContext* cx, int bit) {
  const QeEntry& e = kQe[cx->index];
  const uint32_t qe = e.qe;
  a_ -= qe;
  if ((bit != 0) == (cx->mps != 0)) {
    if ((a_ & 0x8000) != 0) {
      c_ += qe;
      return;
    }
    // Conditional exchange: the smaller part of the interval is coded.
    if (a_ < qe) {
      a_ = qe;
    } else {
      c_ += qe;
    }
    cx->index = e.nmps;
  } else {
    if (a_ < qe) {
      c_ += qe;
    } else {
      a_ = qe;
    }
    if (e.swap != 0) cx->mps = static_cast<uint8_t>(1 - cx->mps);
    cx->index = e.nlps;
  }
  Renormalise();
}

bool MqEncoder::Finish() {
  // The value in [C, C + A) with the most trailing 1-bits.
  const uint32_t top = c_ + a_;
  c_ |= 0xFFFF;
  if (c_ >= top) c_ -= 0x8000;
  c_ <<= ct_;
  ByteOut();
  c_ <<= ct_;
  ByteOut();
  if (b_ != 0xFF) Emit(0xFF);
  Emit(0xAC);
  // The virtual byte before the code was never pushed (have_b_ was false
  // at the first Emit); push the last B.
  if (have_b_ && !out_->Push(static_cast<uint8_t>(b_))) failed_ = true;
  have_b_ = false;
  return !failed_;
}

bool IntegerCoder::Init() { return contexts_.Resize(512); }

void IntegerCoder::Bits(MqEncoder* mq, uint32_t value, int count, uint32_t* prev) {
  for (int i = count - 1; i >= 0; --i) {
    const int bit = static_cast<int>((value >> i) & 1u);
    mq->Encode(&contexts_[*prev], bit);
    // PREV keeps the last 8 bits coded, with bit 8 set once it is full.
    *prev = *prev < 256 ? (*prev << 1) | static_cast<uint32_t>(bit)
                        : ((((*prev << 1) | static_cast<uint32_t>(bit)) & 511u) | 256u);
  }
}

void IntegerCoder::Encode(MqEncoder* mq, int32_t value) {
  uint32_t prev = 1;
  const bool negative = value < 0;
  const uint32_t magnitude =
      negative ? static_cast<uint32_t>(-static_cast<int64_t>(value)) : static_cast<uint32_t>(value);
  Bits(mq, negative ? 1 : 0, 1, &prev);
  // Prefix bits pick a range; the offset in it follows.
  struct Range {
    uint32_t prefix;
    int prefix_bits;
    int value_bits;
    uint32_t low;
  };
  static constexpr Range kRanges[] = {
      {0x0, 1, 2, 0},     {0x2, 2, 4, 4},     {0x6, 3, 6, 20},
      {0xE, 4, 8, 84},    {0x1E, 5, 12, 340}, {0x1F, 5, 32, 4436},
  };
  for (const Range& r : kRanges) {
    const uint64_t high = r.value_bits == 32 ? UINT64_MAX : r.low + (uint64_t{1} << r.value_bits);
    if (magnitude < high || r.value_bits == 32) {
      Bits(mq, r.prefix, r.prefix_bits, &prev);
      Bits(mq, magnitude - r.low, r.value_bits, &prev);
      return;
    }
  }
}

void IntegerCoder::EncodeOob(MqEncoder* mq) {
  // A negative zero.
  uint32_t prev = 1;
  Bits(mq, 1, 1, &prev);
  Bits(mq, 0, 1, &prev);
  Bits(mq, 0, 2, &prev);
}

bool SymbolIdCoder::Init(uint32_t code_length) {
  length_ = code_length;
  return contexts_.Resize(size_t{1} << code_length);
}

void SymbolIdCoder::Encode(MqEncoder* mq, uint32_t id) {
  uint32_t prev = 1;
  for (uint32_t i = 0; i < length_; ++i) {
    const int bit = static_cast<int>((id >> (length_ - 1 - i)) & 1u);
    mq->Encode(&contexts_[prev], bit);
    prev = (prev << 1) | static_cast<uint32_t>(bit);
  }
}

}  // namespace jbig2
