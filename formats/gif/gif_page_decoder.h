// The reading side of the LZW coder: compressed bytes come from the stream,
// decoded pixels go straight into the locked rows of a page's frame buffer,
// in sequential or interlaced row order. Everything outside the page is
// dropped here (the decoder still consumes it, so the rows stay aligned).
#pragma once
#include <cstdint>

#include "gif_lzw.h"
#include "host/callback.h"
#include "host/dsio.h"
#include "host/frame_buffer.h"

class GifPageDecoder : public GifLzwCoder {
 public:
  // The image rectangle on the page. pixel_bytes 1 stores palette indices;
  // pixel_bytes 4 stores colours[index] (blue, green, red, alpha).
  struct Placement {
    uint32_t left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    uint32_t pixel_bytes = 1;
    const uint32_t* colours = nullptr;  // 256 entries when pixel_bytes is 4
  };

  GifPageDecoder(DSIO* stream, bool spaces_as_zeros, DFrameBuffer* frame, DCallback* callback,
                 const Placement& placement);
  ~GifPageDecoder() override;

  void SetTransparentIndex(uint8_t index);
  // Releases the row held, if any (never twice).
  void ReleaseRow();
  // Every row of the image has been delivered.
  bool Complete() const { return rows_completed_ >= placement_.height; }

  uint32_t GetInput(uint8_t* buffer, uint32_t count) override;
  [[nodiscard]] int32_t PutOutput(const uint8_t* buffer, uint32_t count) override;

 private:
  void LockCurrentRow();
  bool AdvanceRow();
  void Store(const uint8_t* pixels, uint32_t first_column, uint32_t count);

  DSIO* stream_ = nullptr;
  bool spaces_as_zeros_ = false;
  DFrameBuffer* frame_ = nullptr;
  DCallback* callback_ = nullptr;
  Placement placement_;
  uint32_t frame_height_ = 0;
  uint32_t visible_width_ = 0;  // columns of the image that lie on the page

  DBitsData lock_{};
  bool row_held_ = false;
  bool row_tried_ = false;   // the current row has been locked or found off the page
  uint8_t* pixels_ = nullptr;  // the page pixel under image column 0, or null
  uint32_t row_ = 0;         // row within the image
  uint32_t pass_ = 0;
  uint32_t column_ = 0;      // column within the image
  uint32_t rows_completed_ = 0;
  bool finished_ = false;    // past the last row: further pixels are surplus

  bool transparency_ = false;
  uint8_t transparent_index_ = 0;
};
