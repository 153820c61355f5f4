#include "gif_page_decoder.h"

#include <cstring>

#include "gif_io.h"
#include "module/status_codes.h"

namespace {
// Interlaced images send every 8th row from row 0, every 8th from row 4,
// every 4th from row 2 and every 2nd from row 1.
constexpr uint32_t kPassStart[4] = {0, 4, 2, 1};
constexpr uint32_t kPassStep[4] = {8, 8, 4, 2};
}  // namespace

GifPageDecoder::GifPageDecoder(DSIO* stream, bool spaces_as_zeros, DFrameBuffer* frame,
                               DCallback* callback, const Placement& placement)
    : stream_(stream),
      spaces_as_zeros_(spaces_as_zeros),
      frame_(frame),
      callback_(callback),
      placement_(placement) {
  const int32_t fw = frame->GetWidth();
  const int32_t fh = frame->GetHeight();
  const uint32_t frame_width = fw > 0 ? static_cast<uint32_t>(fw) : 0;
  frame_height_ = fh > 0 ? static_cast<uint32_t>(fh) : 0;
  if (placement_.left < frame_width) {
    visible_width_ = frame_width - placement_.left;
    if (visible_width_ > placement_.width) visible_width_ = placement_.width;
  }
  if (placement_.pixel_bytes != 4 || placement_.colours == nullptr) placement_.pixel_bytes = 1;
  finished_ = placement_.height == 0 || placement_.width == 0;
}

GifPageDecoder::~GifPageDecoder() { ReleaseRow(); }

void GifPageDecoder::SetTransparentIndex(uint8_t index) {
  transparent_index_ = index;
  transparency_ = true;
}

void GifPageDecoder::ReleaseRow() {
  if (row_held_) {
    frame_->UnlockRow(&lock_);
    row_held_ = false;
  }
  pixels_ = nullptr;
}

uint32_t GifPageDecoder::GetInput(uint8_t* buffer, uint32_t count) {
  uint32_t delivered = 0;
  const IoResult r = GifReadBytes(stream_, buffer, count, spaces_as_zeros_, &delivered);
  if (status::Failed(IoStatus(r))) last_stream_status_ = IoStatus(r);
  return delivered;
}

// Rows below the page, rows that cannot be locked and images that lie right
// of the page get no row: their pixels are consumed and dropped.
void GifPageDecoder::LockCurrentRow() {
  row_tried_ = true;
  const uint64_t page_row = static_cast<uint64_t>(placement_.top) + row_;
  if (visible_width_ == 0 || page_row >= frame_height_) return;
  int32_t lock_status = 0;
  uint8_t* row = frame_->LockRow(static_cast<int32_t>(page_row), kLockReadWrite, &lock_,
                                 &lock_status);
  if (row == nullptr) return;
  row_held_ = true;
  pixels_ = row + static_cast<size_t>(placement_.left) * placement_.pixel_bytes;
}

bool GifPageDecoder::AdvanceRow() {
  if (!placement_.interlaced) {
    ++row_;
    return row_ < placement_.height;
  }
  row_ += kPassStep[pass_];
  while (row_ >= placement_.height) {
    if (++pass_ >= 4) return false;
    row_ = kPassStart[pass_];
  }
  return true;
}

void GifPageDecoder::Store(const uint8_t* pixels, uint32_t first_column, uint32_t count) {
  if (pixels_ == nullptr || first_column >= visible_width_) return;
  if (count > visible_width_ - first_column) count = visible_width_ - first_column;
  if (placement_.pixel_bytes == 1) {
    uint8_t* out = pixels_ + first_column;
    if (!transparency_) {
      std::memcpy(out, pixels, count);
      return;
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (pixels[i] != transparent_index_) out[i] = pixels[i];
    }
    return;
  }
  uint8_t* out = pixels_ + static_cast<size_t>(first_column) * 4;
  const uint32_t* colours = placement_.colours;
  for (uint32_t i = 0; i < count; ++i, out += 4) {
    const uint8_t index = pixels[i];
    if (transparency_ && index == transparent_index_) continue;
    std::memcpy(out, &colours[index], 4);
  }
}

int32_t GifPageDecoder::PutOutput(const uint8_t* buffer, uint32_t count) {
  while (count != 0) {
    if (finished_) return status::kWarnSurplusData;
    if (!row_tried_) LockCurrentRow();
    uint32_t n = placement_.width - column_;
    if (n > count) n = count;
    Store(buffer, column_, n);
    column_ += n;
    buffer += n;
    count -= n;
    if (column_ == placement_.width) {
      ReleaseRow();
      row_tried_ = false;
      column_ = 0;
      ++rows_completed_;
      if (callback_ != nullptr && callback_->Tick(1) == 0) return status::kCancelled;
      if (!AdvanceRow()) finished_ = true;
    }
  }
  return status::kOk;
}
