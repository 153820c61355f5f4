// The reading side of the LZW coder: compressed bytes come from the stream,
// decoded pixels go to the page's canvas, which places them in sequential
// or interlaced row order and drops what lies outside the page (the decoder
// still consumes it, so the rows stay aligned).
#pragma once
#include <cstdint>

#include "gif_canvas.h"
#include "gif_lzw.h"
#include "host/callback.h"
#include "host/dsio.h"

class GifPageDecoder : public GifLzwCoder {
 public:
  GifPageDecoder(DSIO* stream, bool spaces_as_zeros, gif::GifCanvas* canvas, DCallback* callback)
      : stream_(stream), spaces_as_zeros_(spaces_as_zeros), canvas_(canvas), callback_(callback) {}

  uint32_t GetInput(uint8_t* buffer, uint32_t count) override;
  [[nodiscard]] int32_t PutOutput(const uint8_t* buffer, uint32_t count) override;

 private:
  DSIO* stream_ = nullptr;
  bool spaces_as_zeros_ = false;
  gif::GifCanvas* canvas_ = nullptr;
  DCallback* callback_ = nullptr;
};
