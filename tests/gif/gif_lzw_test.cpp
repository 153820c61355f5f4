// The LZW coder on its own: our encoder against our decoder over images
// that exercise the table, and hand-packed code streams against the
// decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "formats/gif/gif_lzw.h"
#include "tests/gif/gif_fixture.h"
#include "module/status_codes.h"

namespace {
using giftest::CodeStream;

// Decodes sub-blocks from memory; pixels are collected up to a limit, past
// which deliveries report the overrun warning as the page decoder does.
class MemoryDecoder : public GifLzwCoder {
 public:
  explicit MemoryDecoder(std::vector<uint8_t> data, size_t limit = SIZE_MAX)
      : data_(std::move(data)), limit_(limit) {}
  uint32_t GetInput(uint8_t* buffer, uint32_t count) override {
    const size_t n = data_.size() - at_ < count ? data_.size() - at_ : count;
    if (n != 0) std::memcpy(buffer, data_.data() + at_, n);
    at_ += n;
    return static_cast<uint32_t>(n);
  }
  int32_t PutOutput(const uint8_t* buffer, uint32_t count) override {
    largest_piece = count > largest_piece ? count : largest_piece;
    for (uint32_t i = 0; i < count; ++i) {
      if (pixels.size() == limit_) return status::kWarnSurplusData;
      pixels.push_back(buffer[i]);
    }
    return 0;
  }
  std::vector<uint8_t> pixels;
  uint32_t largest_piece = 0;
  size_t consumed() const { return at_; }

 private:
  std::vector<uint8_t> data_;
  size_t at_ = 0;
  size_t limit_;
};

class MemoryEncoder : public GifLzwCoder {
 public:
  explicit MemoryEncoder(const std::vector<uint8_t>& pixels) : pixels_(pixels) {}
  uint32_t GetInput(uint8_t* buffer, uint32_t count) override {
    const size_t n = pixels_.size() - at_ < count ? pixels_.size() - at_ : count;
    if (n != 0) std::memcpy(buffer, pixels_.data() + at_, n);
    at_ += n;
    return static_cast<uint32_t>(n);
  }
  int32_t PutOutput(const uint8_t* buffer, uint32_t count) override {
    out.insert(out.end(), buffer, buffer + count);
    return 0;
  }
  std::vector<uint8_t> out;

 private:
  const std::vector<uint8_t>& pixels_;
  size_t at_ = 0;
};

std::vector<uint8_t> Noise(size_t n, uint32_t bits, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& p : v) p = static_cast<uint8_t>(rng() & ((1u << bits) - 1));
  return v;
}

std::vector<uint8_t> Decode(const std::vector<uint8_t>& data, uint32_t m, int32_t* status,
                            uint32_t capacity = 64) {
  MemoryDecoder d(data);
  *status = d.Decode(capacity, m);
  EXPECT_LE(d.largest_piece, capacity);
  return d.pixels;
}

// A sequence in which every pair of 8-bit values occurs exactly once, so no
// string of two pixels ever repeats: every code is a single pixel, the table
// fills with nothing but literals pending.
std::vector<uint8_t> DistinctPairs() {
  std::vector<uint8_t> out;
  std::vector<uint32_t> a(3 * 256, 0);
  // The classic recursive construction of a de Bruijn sequence B(256, 2).
  struct Gen {
    std::vector<uint32_t>& a;
    std::vector<uint8_t>& out;
    void Run(uint32_t t, uint32_t p) {
      if (t > 2) {
        if (2 % p == 0) {
          for (uint32_t j = 1; j <= p; ++j) out.push_back(static_cast<uint8_t>(a[j]));
        }
        return;
      }
      a[t] = a[t - p];
      Run(t + 1, p);
      for (uint32_t j = a[t - p] + 1; j < 256; ++j) {
        a[t] = j;
        Run(t + 1, t);
      }
    }
  } gen{a, out};
  gen.Run(1, 1);
  return out;
}

struct RoundTripCase {
  const char* name;
  uint32_t bits;
  std::vector<uint8_t> pixels;
};

TEST(GifLzw, EncoderOutputDecodesToTheSamePixels) {
  std::vector<uint8_t> gradient;
  for (int i = 0; i < 70000; ++i) gradient.push_back(static_cast<uint8_t>((i / 7) & 0xFF));
  std::vector<uint8_t> mixed = Noise(60000, 8, 3);
  for (size_t i = 0; i < mixed.size(); i += 3000) std::fill_n(mixed.begin() + i, 900, 17);
  const RoundTripCase cases[] = {
      {"empty", 8, {}},
      {"single pixel", 8, {200}},
      // Noise fills the table again and again; the table is full with many
      // single-pixel codes pending, so their take-back is exercised.
      {"8-bit noise", 8, Noise(300 * 300, 8, 1)},
      // The single-pixel codes taken back at a clear reach back to codes of
      // fewer bits than the table has grown to.
      {"distinct pairs", 8, DistinctPairs()},
      {"4-bit noise", 4, Noise(100000, 4, 2)},
      {"1-bit noise", 1, Noise(50000, 1, 4)},
      {"2-bit noise", 2, Noise(50000, 2, 5)},
      // One long run: every new code is the one being defined.
      {"all zero", 8, std::vector<uint8_t>(200000, 0)},
      {"gradient", 8, gradient},
      {"noise with runs", 8, mixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryEncoder e(c.pixels);
    ASSERT_EQ(e.Encode(c.bits), 0);
    ASSERT_FALSE(e.out.empty());
    EXPECT_EQ(e.out.back(), 0) << "terminator";
    int32_t s = -1;
    const uint32_t m = c.bits < 2 ? 2 : c.bits;
    // Strings are copied from where they were last written while that is
    // still buffered: output pieces of one pixel, a row, and more than the
    // buffer keeps.
    for (uint32_t capacity : {1u, 64u, 1000u, 40000u}) {
      SCOPED_TRACE(capacity);
      const std::vector<uint8_t> back = Decode(e.out, m, &s, capacity);
      EXPECT_EQ(s, 0);
      if (c.pixels.empty()) {
        // An empty image is clear, code 0, end.
        EXPECT_EQ(back, std::vector<uint8_t>{0});
      } else {
        EXPECT_TRUE(back == c.pixels) << "decoded " << back.size() << " of " << c.pixels.size();
      }
    }
  }
}

TEST(GifLzw, EncoderMasksPixelsToTheCodeSize) {
  // 0xFF with code size 2 would be taken for a string code; masked it is 3.
  const std::vector<uint8_t> pixels = {0xFF, 1, 0xFE, 0xFF, 0xFF, 0xFF};
  MemoryEncoder e(pixels);
  ASSERT_EQ(e.Encode(2), 0);
  int32_t s = -1;
  EXPECT_EQ(Decode(e.out, 2, &s), (std::vector<uint8_t>{3, 1, 2, 3, 3, 3}));
  EXPECT_EQ(s, 0);
}

TEST(GifLzw, DecoderFollowsTheCodeRules) {
  struct Case {
    const char* name;
    uint32_t m;
    std::vector<uint32_t> codes;  // packed with the widths the rules give
    std::vector<uint8_t> pixels;
  };
  const Case cases[] = {
      {"leading clear codes", 2, {4, 4, 4, 1, 2, 5}, {1, 2}},
      {"clear then end", 2, {4, 1, 4, 5}, {1}},
      // Code 6 is the one about to be defined: string 1 plus its first byte.
      {"code defined by itself", 2, {4, 1, 6, 5}, {1, 1, 1}},
      {"string codes", 2, {4, 1, 2, 6, 7, 5}, {1, 2, 1, 2, 2, 1}},
      {"no leading clear", 2, {3, 0, 5}, {3, 0}},
      {"end code first", 2, {5}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodeStream s(c.m);
    for (uint32_t code : c.codes) s.Code(code);
    int32_t st = -1;
    EXPECT_EQ(Decode(s.SubBlocks(), c.m, &st), c.pixels);
    EXPECT_EQ(st, 0);
  }
}

TEST(GifLzw, FullTableWithoutClearKeepsReadingTwelveBits) {
  CodeStream s(8);
  s.Code(s.clear());
  std::vector<uint8_t> expected;
  // 3839 literals define codes 258 .. 4095; the table is then full.
  for (uint32_t i = 0; i < 3839; ++i) {
    s.Code(i & 0xFF);
    expected.push_back(static_cast<uint8_t>(i));
  }
  ASSERT_EQ(s.next_free(), 4096u);
  // More codes at 12 bits, defining nothing: a literal and code 258 (0, 1).
  s.Code(7);
  s.Code(258);
  s.Code(4095);  // the last code defined: pixel 3837 then 3838's first byte
  s.Code(s.end());
  for (uint32_t p : {7u, 0u, 1u, 3837u, 3838u}) expected.push_back(static_cast<uint8_t>(p));
  int32_t st = -1;
  EXPECT_EQ(Decode(s.SubBlocks(), 8, &st, 1000), expected);
  EXPECT_EQ(st, 0);
}

TEST(GifLzw, DecoderEndsSafelyOnBrokenData) {
  // Data cut short: no end code, no terminator, the chain ends at the last byte.
  {
    CodeStream s(8);
    s.Code(s.clear());
    for (int i = 0; i < 100; ++i) s.Code(static_cast<uint32_t>(i));
    std::vector<uint8_t> data = s.SubBlocks(false);
    int32_t st = -1;
    const auto pixels = Decode(data, 8, &st);
    EXPECT_EQ(pixels.size(), 100u);
    EXPECT_FALSE(status::Failed(st));
  }
  // Nothing at all: no pixel, no failure.
  {
    int32_t st = -1;
    EXPECT_TRUE(Decode({}, 8, &st).empty());
    EXPECT_FALSE(status::Failed(st));
  }
  // A code size that leaves no room in the table is refused.
  {
    MemoryDecoder d({2, 0xFF, 0xFF, 0});
    EXPECT_TRUE(status::Failed(d.Decode(16, 12)));
    EXPECT_TRUE(d.pixels.empty());
  }
  // More pixels than the image takes: the rest is dropped with the warning.
  {
    CodeStream s(2);
    s.Code(s.clear());
    for (int i = 0; i < 40; ++i) s.Code(1);
    s.Code(s.end());
    MemoryDecoder d(s.SubBlocks(), 10);
    EXPECT_EQ(d.Decode(4, 2), status::kWarnSurplusData);
    EXPECT_EQ(d.pixels.size(), 10u);
  }
}

}  // namespace
