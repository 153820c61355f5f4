// Device-independent bitmap pixels of the host codec library.
#pragma once
#include <cstdint>

#include "host/codec.h"

class DSIO;
class DFrameBuffer;
class DCallback;

// Flags of BMPDecodeEx.
enum : uint32_t {
  // The first stored row is the bottom row of the picture (the usual DIB
  // order); without it the first stored row is the top row.
  kBmpBottomUp = 0x00000001u,
  // The top byte is the alpha given to every pixel of bit counts below 32,
  // which store none.
  kBmpAlphaMask = 0xFF000000u,
};

// The progress reporter asked to stop (Tick returned 0).
constexpr int32_t kCodecCancelled = static_cast<int32_t>(0x820501F4u);

// Decodes `height` rows of an uncompressed DIB of bit_count 1, 4, 8, 16
// (5-5-5), 24 or 32 bits per pixel, `stride` bytes each, from the stream's
// current position into a 32-bit frame (blue, green, red, alpha). Indexed
// pixels look up `palette`: 256 entries of blue, green, red, reserved. Only
// compression 0 is decoded (other values: kCodecUnsupported); masks must be
// null. Pixels beyond the frame's width and rows beyond its height are
// read over, never written. Each stored row ticks `callback` (may be null)
// once.
//
// Returns kCodecSuccess; the stream's failing status when the data end or
// fail (the rows and pixels read so far are in the frame: 0x820203EA when
// the data ended early); kCodecCancelled; kCodecInvalidArgument for a null
// stream or frame, a frame that is not 32-bit, a stride shorter than a row,
// or an indexed bit count without a palette; kCodecOutOfMemory.
int32_t BMPDecodeEx(uint32_t bit_count, int32_t width, int32_t height, DSIO* stream,
                    uint32_t stride, DFrameBuffer* frame, uint32_t compression,
                    const uint32_t* masks, DCallback* callback, uint32_t flags,
                    const uint8_t* palette);
