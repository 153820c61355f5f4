// CRC-32 and descriptor lists of the codec library.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/codec.h"

namespace {

TEST(Crc32, CheckValueAndPiecewiseUse) {
  const std::string text = "123456789";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const uint32_t start = DS_crc32(0, nullptr, 0);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(DS_crc32(start, bytes, 9), 0xCBF43926u);  // the standard check value
  uint32_t crc = start;
  for (size_t i = 0; i < text.size(); ++i) crc = DS_crc32(crc, bytes + i, 1);
  EXPECT_EQ(crc, 0xCBF43926u);
  // The CRC of a PNG IEND chunk covers its type: AE 42 60 82.
  EXPECT_EQ(DS_crc32(0, reinterpret_cast<const uint8_t*>("IEND"), 4), 0xAE426082u);
}

TEST(Crc32, MatchesZlibOnEveryLengthAndAlignment) {
  // The folding CRC takes different paths for short tails, unaligned starts
  // and long blocks; zlib's table CRC is the reference for all of them.
  std::mt19937 rng(5);
  std::vector<uint8_t> data(70000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (uint32_t start : {0u, 1u, 3u, 7u, 15u})
    for (uint32_t n : {0u, 1u, 5u, 15u, 16u, 17u, 63u, 64u, 65u, 255u, 1000u, 4096u, 65537u}) {
      const uint32_t seed = static_cast<uint32_t>(rng());
      EXPECT_EQ(DS_crc32(seed, data.data() + start, n),
                static_cast<uint32_t>(crc32(seed, data.data() + start, n)))
          << "start " << start << " length " << n;
    }
}

TEST(FillFormatParameters, ListRefersToTheTable) {
  static const FormatParameter kTable[] = {
      {param::kITYP, 0, kParamInteger, nullptr, nullptr, u"Image Type"},
      {param::TX(9), 0, kParamText, nullptr, nullptr, u"Comment"},
  };
  FormatParameterList list{99, 0, nullptr};
  EXPECT_EQ(Fill_FormatParameters(&list, kTable, 2, 0x40), 0);
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(list.flags, 0x40u);
  EXPECT_EQ(list.table, kTable);

  EXPECT_EQ(Fill_FormatParameters(&list, nullptr, 0, 0), 0);
  EXPECT_EQ(list.count, 0u);
  EXPECT_LT(Fill_FormatParameters(nullptr, kTable, 2, 0), 0);
  EXPECT_LT(Fill_FormatParameters(&list, nullptr, 3, 0), 0);
}

}  // namespace
