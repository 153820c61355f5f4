#include "jbig2_generic.h"

#include <cstring>

namespace jbig2 {
namespace {

// The context that codes "this row is (not) like the one above".
constexpr uint32_t kTypicalContext = 0x9B25;

inline uint32_t Pixel(const uint8_t* row, uint32_t x, uint32_t width) {
  if (row == nullptr || x >= width) return 0;
  return (row[x >> 3] >> (7 - (x & 7))) & 1u;
}

// Codes row y. The context is three sliding windows: bits 0-3 the last four
// pixels of this row, bits 4-10 the row above from x + 3 down to x - 3,
// bits 11-15 the row above that from x + 2 down to x - 2.
void EncodeRow(MqEncoder* mq, MqContext* contexts, const Bitmap& image, uint32_t y) {
  const uint32_t w = image.width;
  const uint8_t* row = image.bits + static_cast<size_t>(y) * image.stride;
  const uint8_t* up1 = y >= 1 ? row - image.stride : nullptr;
  const uint8_t* up2 = y >= 2 ? row - 2 * static_cast<size_t>(image.stride) : nullptr;
  uint32_t w0 = 0;
  uint32_t w1 = (Pixel(up1, 0, w) << 2) | (Pixel(up1, 1, w) << 1) | Pixel(up1, 2, w);
  uint32_t w2 = (Pixel(up2, 0, w) << 1) | Pixel(up2, 1, w);
  for (uint32_t x = 0; x < w; ++x) {
    w1 = ((w1 << 1) | Pixel(up1, x + 3, w)) & 0x7Fu;
    w2 = ((w2 << 1) | Pixel(up2, x + 2, w)) & 0x1Fu;
    const uint32_t context = w0 | (w1 << 4) | (w2 << 11);
    const uint32_t bit = (row[x >> 3] >> (7 - (x & 7))) & 1u;
    mq->Encode(&contexts[context], static_cast<int>(bit));
    w0 = ((w0 << 1) | bit) & 0xFu;
  }
}

bool SameAsAbove(const Bitmap& image, uint32_t y) {
  const uint8_t* row = image.bits + static_cast<size_t>(y) * image.stride;
  if (y == 0) {
    for (uint32_t i = 0; i < image.stride; ++i)
      if (row[i] != 0) return false;
    return true;
  }
  return std::memcmp(row, row - image.stride, image.stride) == 0;
}

}  // namespace

void EncodeGenericRegion(MqEncoder* mq, MqContext* contexts, const Bitmap& image,
                         bool typical_prediction) {
  bool typical = false;
  for (uint32_t y = 0; y < image.height; ++y) {
    if (typical_prediction) {
      const bool same = SameAsAbove(image, y);
      mq->Encode(&contexts[kTypicalContext], same != typical ? 1 : 0);
      typical = same;
      if (same) continue;
    }
    EncodeRow(mq, contexts, image, y);
  }
}

}  // namespace jbig2
