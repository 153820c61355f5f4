// Generic region coding with template 0: each pixel is coded in the
// context of 16 pixels coded before it (4 of its own row, 7 of the row
// above and 5 of the row above that), the adaptive pixels at their nominal
// places (3,-1), (-3,-1), (2,-2) and (-2,-2).
#pragma once
#include <cstdint>

#include "jbig2_mq.h"

namespace jbig2 {

constexpr uint32_t kGenericContexts = 65536;
// The adaptive pixels of template 0 as written in segment data: x, y pairs.
constexpr int8_t kTemplate0At[8] = {3, -1, -3, -1, 2, -2, -2, -2};

// A bitmap: rows of stride bytes, most significant bit first, 1 = black,
// the bits past width zero.
struct Bitmap {
  const uint8_t* bits;
  uint32_t width;
  uint32_t height;
  uint32_t stride;
};

// Codes the bitmap. With typical prediction each row first says whether it
// equals the row above (the row above the first is white) and such rows
// are not coded. contexts holds kGenericContexts entries; a symbol
// dictionary keeps them from one symbol to the next.
void EncodeGenericRegion(MqEncoder* mq, MqContext* contexts, const Bitmap& image,
                         bool typical_prediction);

}  // namespace jbig2
