/*
 * Connects the LZW coder to its surroundings: reads pass through the space-repairing stream
 * reader, and decoded pieces are split at row ends for the canvas.
 */
#include "gif_page_decoder.h"

#include "gif_io.h"
#include "module/status_codes.h"

uint32_t GifPageDecoder::GetInput(uint8_t* buffer, uint32_t count) {
  uint32_t delivered = 0;
  const IoResult r = GifReadBytes(stream_, buffer, count, spaces_as_zeros_, &delivered);
  // A later good read leaves this status standing.
  if (status::Failed(IoStatus(r))) last_stream_status_ = IoStatus(r);
  return delivered;
}

// One progress tick per image row; pixels past the last row are surplus.
int32_t GifPageDecoder::PutOutput(const uint8_t* buffer, uint32_t count) {
  while (count != 0) {
    // Tested only while pixels remain, so a piece ending exactly with the last row returns kOk.
    if (canvas_->Finished()) return status::kWarnSurplusData;
    bool row_done = false;
    const uint32_t n = canvas_->Put(buffer, count, &row_done);
    buffer += n;
    count -= n;
    if (row_done && callback_ != nullptr && callback_->Tick(1) == 0) return status::kCancelled;
  }
  return status::kOk;
}
