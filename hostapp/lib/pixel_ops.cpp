/*
 * Changes a decoded page in place: it swaps channels, reverses rows or their order, and runs
 * colour samples through a gamma table, working on the palette where the pixels are only indices.
 * CarryOutReadRequests checks the request list first, then runs the requests in list order with
 * one RowProgress sized for them all. The row loops ask that shared object before they touch a
 * row, so a cancel leaves the finished rows changed and the others as they were. A null
 * RowProgress runs the same loops without ticks or cancelling.
 */
#include "hostapp/lib/pixel_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "host/callback.h"
#include "host/corelib_status.h"
#include "host/frame_buffer.h"
#include "module/status_codes.h"

namespace fbhost {
namespace {

// Gray with alpha (16 bits) and 8-bit pixels have no red and blue samples to exchange.
bool HasPixelColour(int bits) { return bits == 24 || bits == 32; }

// The row number is widened before the multiplication, so that the offset of a late row in a large
// frame is not held to the range of int.
uint8_t* RowOf(DFrameBuffer& frame, int y) {
  return frame.GetBits() + static_cast<ptrdiff_t>(y) * frame.GetLineByteWidth();
}

bool Usable(DFrameBuffer& frame) {
  return frame.GetBits() != nullptr && frame.GetWidth() > 0 && frame.GetHeight() > 0;
}

// Reverses the pixels of one row of 1-bit pixels, most significant bit first.
void MirrorBits(uint8_t* row, int width) {
  // Only the first width bits take part; padding bits at the row's end stay. With width 10, pixel
  // 0 (byte 0, mask 0x80) trades with pixel 9 (byte 1, mask 0x40).
  for (int a = 0, b = width - 1; a < b; ++a, --b) {
    const int ba = (row[a >> 3] >> (7 - (a & 7))) & 1;
    const int bb = (row[b >> 3] >> (7 - (b & 7))) & 1;
    // Equal bits need no change, and two different bits are exchanged by flipping both.
    if (ba == bb) continue;
    row[a >> 3] ^= static_cast<uint8_t>(0x80 >> (a & 7));
    row[b >> 3] ^= static_cast<uint8_t>(0x80 >> (b & 7));
  }
}

// Apart from 1-bit rows, pixels must be whole bytes and at most the 4 that tmp holds. Pixels move
// as units, so the sample order inside them stays, and the middle one of an odd width is not
// touched.
void MirrorRow(uint8_t* row, int width, int bits) {
  if (bits == 1) {
    MirrorBits(row, width);
    return;
  }
  const int size = bits / 8;
  uint8_t tmp[4];
  for (int a = 0, b = width - 1; a < b; ++a, --b) {
    uint8_t* pa = row + static_cast<ptrdiff_t>(a) * size;
    uint8_t* pb = row + static_cast<ptrdiff_t>(b) * size;
    std::memcpy(tmp, pa, size);
    std::memcpy(pa, pb, size);
    std::memcpy(pb, tmp, size);
  }
}

// Every call with a RowProgress costs a tick, so a loop has to call this once per row it handles.
bool Go(RowProgress* rows) { return rows == nullptr || rows->Row(); }

#if defined(__x86_64__)
// Exchanges red and blue in the first `bytes` bytes of a row of 3- or 4-byte
// pixels with one byte shuffle per 16 bytes (five 3-byte pixels and a byte
// left as it is, or four 4-byte pixels). Returns the bytes done; the rest is
// the caller's. The next block is loaded before this one is stored: they
// overlap by a byte for 3-byte pixels, and a load of bytes still in the
// store queue would wait for the store.
__attribute__((target("ssse3"))) size_t SwapRedBlueBlocks(uint8_t* row, size_t bytes, int size) {
  // For 3-byte pixels, position 15 maps to itself: it is the first byte of the sixth pixel, which
  // the next block, starting at byte 15, swaps whole. That is also why loading the next block
  // before the store still reads the right byte.
  const __m128i mask = size == 3 ? _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15)
                                 : _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const size_t step = size == 3 ? 15 : 16;
  size_t i = 0;
  if (bytes < 16) return 0;
  __m128i current = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
  // Ten 3-byte pixels are 30 bytes: the block at 0 fits, the one at 15 would end at 31, so 15 is
  // returned and five pixels remain.
  for (; i + 16 <= bytes; i += step) {
    // When no full block follows, current merely fills the variable: the loop ends before it is
    // used again.
    const __m128i next =
        i + step + 16 <= bytes ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + step)) : current;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_shuffle_epi8(current, mask));
    current = next;
  }
  return i;
}
#endif


}  // namespace

void SwapRedBlueRow(uint8_t* row, int width, int size) {
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(size);
  size_t i = 0;
#if defined(__x86_64__)
  // Static, so the processor is asked once and not for each row.
  static const bool shuffle = __builtin_cpu_supports("ssse3");
  if (shuffle) i = SwapRedBlueBlocks(row, bytes, size);
#endif
  // Steps of 15 and 16 bytes are whole pixels, so i stands on a pixel boundary here, whether
  // blocks were done or not.
  for (; i + static_cast<size_t>(size) <= bytes; i += static_cast<size_t>(size)) std::swap(row[i], row[i + 2]);
}

RowProgress::RowProgress(DCallback* progress, int64_t rows) : progress_(progress) {
  if (progress_) progress_->Start(rows, 1);
}

RowProgress::~RowProgress() {
  if (progress_) progress_->Finish();
}

bool RowProgress::Row() {
  // The flag is tested first: after a cancel the callback gets no more ticks, and the answer stays
  // false.
  if (!cancelled_ && progress_ && progress_->Tick(1) == 0) cancelled_ = true;
  return !cancelled_;
}

void SwapRedBlue(FormatPageInfo& page, RowProgress* rows) {
  DFrameBuffer* frame = page.frame;
  const int bits = frame ? frame->GetBitCount() : page.header.biBitCount;
  if (frame && HasPixelColour(bits) && Usable(*frame)) {
    for (int y = 0; y < frame->GetHeight() && Go(rows); ++y)
      SwapRedBlueRow(RowOf(*frame, y), frame->GetWidth(), bits / 8);
    return;
  }
  // A gray page reaches this point and is left alone, since its samples are the same in red and
  // blue.
  if (page.colour_class == kClassIndexed || page.colour_class == kClassBilevel) {
    for (PaletteEntry& e : page.palette) std::swap(e.red, e.blue);
  }
}

void MirrorFrame(DFrameBuffer& frame, RowProgress* rows) {
  if (!Usable(frame)) return;
  for (int y = 0; y < frame.GetHeight() && Go(rows); ++y)
    MirrorRow(RowOf(frame, y), frame.GetWidth(), frame.GetBitCount());
}

void FlipFrame(DFrameBuffer& frame, RowProgress* rows) {
  if (!Usable(frame)) return;
  const size_t stride = static_cast<size_t>(frame.GetLineByteWidth());
  // Whole strides are exchanged, padding included, so this works for any bit count.
  std::vector<uint8_t> tmp(stride);
  // Two rows a step: a tick for each.
  for (int a = 0, b = frame.GetHeight() - 1; a < b && Go(rows) && Go(rows); ++a, --b) {
    std::memcpy(tmp.data(), RowOf(frame, a), stride);
    std::memcpy(RowOf(frame, a), RowOf(frame, b), stride);
    std::memcpy(RowOf(frame, b), tmp.data(), stride);
  }
}

void RotateFrame180(DFrameBuffer& frame, RowProgress* rows) {
  // Each half ticks its own rows. After a cancel in the flip, the mirror's first Go returns false
  // and no row is mirrored.
  FlipFrame(frame, rows);
  MirrorFrame(frame, rows);
}

bool ApplyGamma(FormatPageInfo& page, double gamma, RowProgress* rows) {
  // NaN would pass both comparisons, so it needs the isfinite test.
  if (!std::isfinite(gamma) || gamma <= 0 || std::fabs(gamma - 1.0) < 1e-6) return false;
  uint8_t lut[256];
  // With gamma 2, sample 64 becomes 255 * sqrt(64 / 255) = 127.75, stored as 128; 0 and 255 map to
  // themselves.
  for (int s = 0; s < 256; ++s) {
    const double v = 255.0 * std::pow(s / 255.0, 1.0 / gamma);
    lut[s] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  }
  DFrameBuffer* frame = page.frame;
  const int bits = frame ? frame->GetBitCount() : 0;
  // 8-bit indices are excluded: running them through the table would pick other palette entries.
  // Without a frame bits is 0, so the branch below can dereference frame.
  const bool pixels_hold_colour =
      bits == 24 || bits == 32 || bits == 16 || (bits == 8 && page.colour_class == kClassGray);
  if (pixels_hold_colour) {
    if (!Usable(*frame)) return true;
    // 16-bit pixels are gray, alpha; 32-bit ones end with alpha.
    const int size = bits / 8;
    const int colour_samples = bits == 16 ? 1 : (bits == 8 ? 1 : 3);
    for (int y = 0; y < frame->GetHeight() && Go(rows); ++y) {
      uint8_t* p = RowOf(*frame, y);
      for (int x = 0; x < frame->GetWidth(); ++x, p += size)
        for (int c = 0; c < colour_samples; ++c) p[c] = lut[p[c]];
    }
    return true;
  }
  for (PaletteEntry& e : page.palette) {
    e.blue = lut[e.blue];
    e.green = lut[e.green];
    e.red = lut[e.red];
  }
  return true;
}

std::string DescribeRequest(const FormatRequest& request) {
  char text[96];
  switch (request.op) {
    case kRequestSwapRedBlue: return "2 swap red and blue";
    case kRequestMirror: return "7 mirror left to right";
    case kRequestFlip: return "8 turn upside down";
    case kRequestRotate180: return "9 rotate by 180 degrees";
    case kRequestGamma:
      std::snprintf(text, sizeof text, "12 gamma %g", request.param.real);
      return text;
    case kRequestPalette:
      return request.param.integer ? "13 choose a palette of the page's colours"
                                   : "13 map to the record's palette";
    case kRequestReduce:
      return request.param.integer ? "14 reduce with dithering" : "14 reduce without dithering";
    case kRequestTransparentEntry:
      return "15 keep transparent pixels apart (a palette entry or a colour of their own)";
    default:
      std::snprintf(text, sizeof text, "%u (unknown request)", request.op);
      return text;
  }
}

int32_t CarryOutReadRequests(FormatPageInfo& page, const FormatRequestList* requests,
                             bool apply_gamma, std::vector<std::string>* log, DCallback* progress) {
  if (!requests || requests->count == 0) return 0;
  // The whole list is checked before any request runs, so a refused list leaves the page
  // unchanged.
  for (uint64_t i = 0; i < requests->count; ++i) {
    const uint32_t op = requests->first[i].op;
    if (op != kRequestSwapRedBlue && op != kRequestMirror && op != kRequestFlip &&
        op != kRequestRotate180 && op != kRequestGamma)
      return corelib::kNotSupported;
  }
  // Each request goes over the rows once at most; a rotation twice.
  const int64_t height = page.frame ? page.frame->GetHeight() : 0;
  // An upper bound, as palette work does not tick. For 100 rows, a mirror and a rotation give 100
  // + 200 = 300.
  int64_t total = 0;
  for (uint64_t i = 0; i < requests->count; ++i)
    total += requests->first[i].op == kRequestRotate180 ? 2 * height : height;
  RowProgress rows(progress, total);
  // A request cancelled midway still gets its log line; those after it are not started.
  for (uint64_t i = 0; i < requests->count && !rows.cancelled(); ++i) {
    const FormatRequest& r = requests->first[i];
    std::string line = DescribeRequest(r);
    switch (r.op) {
      case kRequestSwapRedBlue: SwapRedBlue(page, &rows); break;
      case kRequestMirror:
        if (page.frame) MirrorFrame(*page.frame, &rows);
        break;
      case kRequestFlip:
        if (page.frame) FlipFrame(*page.frame, &rows);
        break;
      case kRequestRotate180:
        if (page.frame) RotateFrame180(*page.frame, &rows);
        break;
      case kRequestGamma:
        if (!apply_gamma)
          line += " (skipped: --no-gamma)";
        else if (!ApplyGamma(page, r.param.real, &rows))
          line += " (nothing to do)";
        break;
      default: break;
    }
    if (log) log->push_back(line);
  }
  return rows.cancelled() ? status::kCancelled : 0;
}

}  // namespace fbhost
