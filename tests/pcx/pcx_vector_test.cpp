// The block decoders of PCX run-length codes and the plane interleave, at
// every instruction-set level this processor has, against plain
// byte-at-a-time references.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "formats/pcx/pcx_vector.h"

namespace {

// The format's rule, one code at a time: the output of whole codes only,
// and whether the input ended on a code's end.
struct Reference {
  std::vector<uint8_t> out;
  bool whole = true;
};
Reference DecodeReference(const uint8_t* in, size_t n) {
  Reference r;
  for (size_t i = 0; i < n; ++i) {
    if (in[i] < 0xC0) {
      r.out.push_back(in[i]);
    } else if (i + 1 < n) {
      r.out.insert(r.out.end(), in[i] & 0x3Fu, in[i + 1]);
      ++i;
    } else {
      r.whole = false;
    }
  }
  return r;
}

// A stream of codes drawn from a mix: per code, the chances (out of 100)
// of a count-1 escape, a count of 0, a short run (2 to 4), a long run (5 to
// 63); the rest are literals below 0xC0. Values of runs are any byte.
struct Mix {
  const char* what;
  int escape, zero, short_run, long_run;
};
std::vector<uint8_t> Codes(const Mix& m, size_t codes, std::mt19937* random) {
  std::vector<uint8_t> s;
  for (size_t i = 0; i < codes; ++i) {
    const int pick = static_cast<int>((*random)() % 100);
    const auto value = static_cast<uint8_t>((*random)());
    uint32_t count = 0;
    if (pick < m.escape) {
      count = 1;
    } else if (pick < m.escape + m.zero) {
      count = 0;
    } else if (pick < m.escape + m.zero + m.short_run) {
      count = 2 + static_cast<uint32_t>((*random)() % 3);
    } else if (pick < m.escape + m.zero + m.short_run + m.long_run) {
      count = 5 + static_cast<uint32_t>((*random)() % 59);
    } else {
      s.push_back(static_cast<uint8_t>(value % 0xC0));
      continue;
    }
    s.push_back(static_cast<uint8_t>(0xC0 | count));
    s.push_back(value);
  }
  return s;
}

const Mix kMixes[] = {
    {"photo: escapes and runs of two", 6, 1, 14, 0},
    {"only literals", 0, 0, 0, 0},
    {"only escapes (high byte stretches)", 100, 0, 0, 0},
    {"counts of 0", 10, 40, 10, 0},
    {"screenshot: long runs", 2, 1, 20, 40},
    {"everything", 15, 5, 20, 10},
};

// One call's promise: it takes whole codes only, gives exactly their
// output, writes nothing at or past out_size, and with room on both sides
// leaves at most a few blocks undone.
void ExpectOneCall(int level, const std::vector<uint8_t>& in, uint32_t out_size) {
  std::vector<uint8_t> out(out_size + 64, 0xA5);
  const pcx::RunsDone d = pcx::DecodeRunsAt(level, in.data(), static_cast<uint32_t>(in.size()),
                                            out.data(), out_size);
  ASSERT_LE(d.consumed, in.size());
  const Reference r = DecodeReference(in.data(), d.consumed);
  EXPECT_TRUE(r.whole) << "stopped inside a code at " << d.consumed;
  ASSERT_EQ(r.out.size(), d.produced);
  EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), out.begin()));
  for (size_t i = out_size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "wrote past the end at " << i;
  const size_t needed = DecodeReference(in.data(), in.size()).out.size();
  if (out_size >= needed + 1024) {
    EXPECT_GE(d.consumed + 256, in.size()) << "too little done";
  }
}

// The decoder as a line reader uses it: block calls and, where they stop,
// one code by the reference, into an output exactly the stream's size.
std::vector<uint8_t> DecodeByBlocks(int level, const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(DecodeReference(in.data(), in.size()).out.size());
  size_t at = 0, made = 0;
  while (at < in.size()) {
    const pcx::RunsDone d = pcx::DecodeRunsAt(level, in.data() + at, static_cast<uint32_t>(in.size() - at),
                                              out.data() + made, static_cast<uint32_t>(out.size() - made));
    at += d.consumed;
    made += d.produced;
    if (d.consumed != 0 || at == in.size()) continue;
    const size_t take = in[at] < 0xC0 ? 1 : 2;
    const std::vector<uint8_t> one = DecodeReference(in.data() + at, std::min(take, in.size() - at)).out;
    std::copy(one.begin(), one.end(), out.begin() + static_cast<std::ptrdiff_t>(made));
    made += one.size();
    at += take;
  }
  out.resize(made);
  return out;
}

TEST(PcxVector, BlockDecodersEqualTheReference) {
  std::mt19937 random(7);
  for (int level = 0; level <= pcx::VectorBestLevel(); ++level) {
    for (const Mix& m : kMixes) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", " << m.what);
      for (int round = 0; round < 20; ++round) {
        const std::vector<uint8_t> in = Codes(m, 100 + random() % 3000, &random);
        const size_t size = DecodeReference(in.data(), in.size()).out.size();
        ExpectOneCall(level, in, static_cast<uint32_t>(size + 2048));  // room to spare
        ExpectOneCall(level, in, static_cast<uint32_t>(size / 2));     // output runs out first
        ASSERT_EQ(DecodeByBlocks(level, in), DecodeReference(in.data(), in.size()).out);
      }
    }
  }
}

// Codes placed at each offset around block edges (15, 16, 63, 64 ...): a
// run or escape whose value starts the next block, a stretch of high bytes
// across the edge, a count of 0 at the last byte; and every cut of a short
// stream, so that the input ends at every kind of byte.
TEST(PcxVector, CodesAtBlockEdgesAndCuts) {
  const std::vector<std::vector<uint8_t>> pieces = {
      {0xC1, 0xC5}, {0xC3, 0xC1, 0xC1, 0xFF}, {0xC0, 0xC2}, {0xFF, 0x07}, {0xC2, 0x00, 0xC4, 0xC4}};
  for (int level = 0; level <= pcx::VectorBestLevel(); ++level) {
    for (size_t lead = 0; lead < 130; ++lead) {
      for (const std::vector<uint8_t>& piece : pieces) {
        std::vector<uint8_t> in(lead, 0x21);
        for (int k = 0; k < 40; ++k) in.insert(in.end(), piece.begin(), piece.end());
        in.resize(in.size() + 200, 0x42);
        SCOPED_TRACE(testing::Message() << "level " << level << ", lead " << lead);
        ASSERT_EQ(DecodeByBlocks(level, in), DecodeReference(in.data(), in.size()).out);
      }
    }
    std::mt19937 random(3);
    const std::vector<uint8_t> stream = Codes(kMixes[5], 200, &random);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", cut " << cut);
      const std::vector<uint8_t> in(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
      ExpectOneCall(level, in, 8192);
    }
  }
}

TEST(PcxVector, InterleaveEqualsPortable) {
  std::mt19937 random(5);
  for (const uint32_t pixels : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 200u, 1000u}) {
    const uint32_t stride = pixels + 3;
    std::vector<uint8_t> lines(3 * size_t{stride});
    for (uint8_t& b : lines) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> expected(3 * size_t{pixels} + 8, 0x5A);
    for (uint32_t i = 0; i < pixels; ++i) {
      expected[3 * i] = lines[2 * size_t{stride} + i];
      expected[3 * i + 1] = lines[stride + i];
      expected[3 * i + 2] = lines[i];
    }
    for (int level = 0; level <= pcx::VectorBestLevel(); ++level) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", " << pixels << " pixels");
      std::vector<uint8_t> row(expected.size(), 0x5A);
      pcx::InterleavePlanesAt(level, lines.data(), stride, pixels, row.data());
      EXPECT_EQ(row, expected);
    }
  }
}

}  // namespace
