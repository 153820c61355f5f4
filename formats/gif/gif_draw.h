// The inner loops of drawing an image's row of palette indices onto a page:
// index pages take the index, colour pages the table's blue, green, red,
// alpha. Where an index is the transparent one the pixel below shows
// instead. `below` may be `out` itself (drawing in place) but never overlaps
// it otherwise.
#pragma once
#include <cstddef>
#include <cstdint>

namespace gif {

// transparent is the transparent index, or -1 when the image has none.
void DrawIndexRow(uint8_t* out, const uint8_t* below, const uint8_t* indices, uint32_t count,
                  int32_t transparent);
// colours holds 256 entries of four bytes.
void DrawColourRow(uint8_t* out, const uint8_t* below, const uint8_t* indices, uint32_t count,
                   const uint32_t* colours, int32_t transparent);

// Copies bytes with stores that bypass the caches where the processor has
// them; EndStreaming orders them before anything written later.
void CopyStreaming(uint8_t* out, const uint8_t* in, size_t bytes);
void EndStreaming();

}  // namespace gif
