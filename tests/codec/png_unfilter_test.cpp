// PNG row unfiltering: every filter, pixel sizes from 1 to 64 bits, rows
// shorter than a pixel, and the missing row above the first one, at every
// instruction-set level this processor has (the portable code, SSE2, SSE4.1,
// AVX2). Rows are filtered by a plain encoder written from the filter
// definitions, and unfiltering must give the original bytes back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "host/codec.h"
#include "platform/imgcodec30/png_unfilter_levels.h"

namespace {

int Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// The encoder's side: filtered[i] = raw[i] - prediction(raw).
std::vector<uint8_t> Filter(const std::vector<uint8_t>& raw, const std::vector<uint8_t>& above,
                            int filter, size_t bpp) {
  std::vector<uint8_t> out(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const int a = i >= bpp ? raw[i - bpp] : 0;
    const int b = above.empty() ? 0 : above[i];
    const int c = (i >= bpp && !above.empty()) ? above[i - bpp] : 0;
    int pred = 0;
    switch (filter) {
      case 1: pred = a; break;
      case 2: pred = b; break;
      case 3: pred = (a + b) / 2; break;
      case 4: pred = Paeth(a, b, c); break;
      default: break;
    }
    out[i] = static_cast<uint8_t>(raw[i] - pred);
  }
  return out;
}

TEST(UnPredictPngRow, RestoresRowsFilteredByEveryFilterAtEveryLevel) {
  std::mt19937 rng(7);
  const uint32_t pixel_bits[] = {1, 2, 4, 8, 16, 24, 32, 40, 48, 56, 64};
  // Lengths: shorter than a pixel, one pixel, odd lengths, either side of
  // the 16-byte blocks of the vector forms (15 bytes of 3-byte pixels a
  // block), a long row.
  const size_t lengths[] = {1, 2, 3, 5, 8, 15, 16, 17, 30, 31, 32, 46, 64, 301, 4099};
  for (int level = kUnfilterPortable; level <= UnfilterBestLevel(); ++level) {
    for (uint32_t bits : pixel_bits) {
      const size_t bpp = (bits + 7) / 8;
      for (size_t n : lengths) {
        for (int filter = 0; filter <= 4; ++filter) {
          for (bool first_row : {false, true}) {
            std::vector<uint8_t> raw(n), above(first_row ? 0 : n);
            // Mostly random, with runs of extremes so that ties and wraps of
            // the Paeth and Average arithmetic come up.
            for (auto& v : raw) v = static_cast<uint8_t>(rng() % 3 == 0 ? (rng() & 1) * 255 : rng());
            for (auto& v : above) v = static_cast<uint8_t>(rng() % 3 == 0 ? (rng() & 1) * 255 : rng());
            std::vector<uint8_t> row = Filter(raw, above, filter, bpp);
            ASSERT_EQ(UnPredictPngRowAt(level, static_cast<uint32_t>(n), bits, row.data(),
                                        first_row ? nullptr : above.data(),
                                        static_cast<uint32_t>(filter)),
                      0);
            ASSERT_EQ(row, raw) << "level " << level << " bits " << bits << " length " << n
                                << " filter " << filter << (first_row ? " first row" : "");
          }
        }
      }
    }
  }
}

// (a, b, c) combinations across the whole byte range for Paeth and Average,
// where the fast paths and the definition could part ways: the second pixel
// of each row meets exactly (a, b, c); six pixels reach the 16-byte blocks.
TEST(UnPredictPngRow, ExhaustivePaethAndAverageOnSinglePixels) {
  for (int level = kUnfilterPortable; level <= UnfilterBestLevel(); ++level)
  for (int filter : {3, 4}) {
    for (uint32_t bits : {8u, 24u, 32u, 64u}) {
      const size_t bpp = bits / 8;
      std::vector<uint8_t> raw(6 * bpp), above(6 * bpp);
      for (int a = 0; a < 256; a += 5) {
        for (int b = 0; b < 256; b += 3) {
          for (int c = 0; c < 256; c += 17) {
            for (size_t k = 0; k < bpp; ++k) {
              raw[k] = static_cast<uint8_t>(a + k);
              above[k] = static_cast<uint8_t>(c - k);
              for (size_t p = 1; p < 6; ++p) {
                above[p * bpp + k] = static_cast<uint8_t>(b + 3 * k + 40 * (p - 1));
                raw[p * bpp + k] = static_cast<uint8_t>((a ^ b ^ c) + 77 * (p - 1));
              }
            }
            std::vector<uint8_t> row = Filter(raw, above, filter, bpp);
            UnPredictPngRowAt(level, static_cast<uint32_t>(row.size()), bits, row.data(),
                              above.data(), static_cast<uint32_t>(filter));
            ASSERT_EQ(row, raw) << "level " << level << " filter " << filter << " bits " << bits << " a " << a << " b "
                                << b << " c " << c;
          }
        }
      }
    }
  }
}

TEST(UnPredictPngRow, RejectsBadArguments) {
  std::vector<uint8_t> row(8, 1), above(8, 2);
  EXPECT_LT(UnPredict_PNG_row(8, 8, row.data(), above.data(), 5), 0);
  EXPECT_LT(UnPredict_PNG_row(8, 0, row.data(), above.data(), 1), 0);
  EXPECT_LT(UnPredict_PNG_row(8, 65, row.data(), above.data(), 1), 0);
  EXPECT_EQ(row, std::vector<uint8_t>(8, 1));
  EXPECT_EQ(UnPredict_PNG_row(0, 8, row.data(), above.data(), 4), 0);
}

}  // namespace
