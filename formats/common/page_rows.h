// The row loops of simple one-page readers and writers: a frame filled top
// row first under row locks, and a page written from the host's row
// provider. Both report progress one Tick per row and stop on a cancel.
#pragma once
#include <cstdint>

#include "formats/common/checked_size.h"
#include "host/callback.h"
#include "host/dsio.h"
#include "host/frame_buffer.h"
#include "host/memory.h"
#include "module/format_records.h"
#include "module/status_codes.h"

namespace fbrows {

// 0 when frame can take height rows of width pixels of bits each: the bit
// count is the one the page asked for and a row fits the frame's stride.
// Rows beyond the frame's height are refused by the row lock itself.
[[nodiscard]] inline int32_t CheckFrame(DFrameBuffer* frame, uint32_t width, uint32_t height,
                                        uint32_t bits) {
  if (frame == nullptr) return status::kBadArgument;
  uint64_t row_bytes = 0;
  if (frame->GetBitCount() != static_cast<int32_t>(bits) || frame->GetHeight() < 0 ||
      static_cast<uint32_t>(frame->GetHeight()) < height || frame->GetLineByteWidth() <= 0 ||
      !fbsize::RowBytes(width, bits, &row_bytes) ||
      row_bytes > static_cast<uint64_t>(frame->GetLineByteWidth()))
    return status::kInvalidContent;
  return status::kOk;
}

// Fills rows 0 .. height - 1 of frame: each is locked for writing, handed to
// fill(row, y), unlocked, and ticked. fill returns 0 to go on; anything else
// ends the loop and is the result (a warning keeps the rows decoded so far).
// A cancel returns 0x826501F4 at once, without Finish.
template <class Fill>
[[nodiscard]] int32_t FillFrameRows(DFrameBuffer* frame, uint32_t width, uint32_t height,
                                    DCallback* callback, Fill fill) {
  if (callback != nullptr) callback->Start(height, width, height);
  int32_t result = status::kOk;
  for (uint32_t y = 0; y < height && result == status::kOk; ++y) {
    DBitsData bits;
    int32_t lock_status = 0;
    uint8_t* row = frame->LockRow(static_cast<int32_t>(y), kLockWrite, &bits, &lock_status);
    if (row == nullptr) {
      result = status::Failed(lock_status) ? lock_status : status::kBadArgument;
      break;
    }
    result = fill(row, y);
    const int32_t unlock_status = frame->UnlockRow(&bits);
    if (result == status::kOk && status::Failed(unlock_status)) result = unlock_status;
    if (result == status::kOk && callback != nullptr && callback->Tick(1) == 0)
      return status::kCancelled;
  }
  if (callback != nullptr) callback->Finish();
  return result;
}

// Describes a page of width x height pixels of bits each in the record's
// bitmap header: one plane, no compression, no resolution, colours entries
// of the palette in use.
inline void SetPageHeader(FormatPageInfo* info, uint32_t width, uint32_t height, uint32_t bits,
                          uint32_t colours) {
  BitmapInfoHeader& h = info->header;
  h.biSize = sizeof(BitmapInfoHeader);
  h.biWidth = static_cast<int32_t>(width);
  h.biHeight = static_cast<int32_t>(height);
  h.biPlanes = 1;
  h.biBitCount = static_cast<uint16_t>(bits);
  h.biCompression = 0;
  h.biSizeImage = 0;
  h.biXPelsPerMeter = 0;
  h.biYPelsPerMeter = 0;
  h.biClrUsed = colours;
  h.biClrImportant = 0;
}

// The page a one-page writer writes: pages[0], given with its provider.
// 0 and its size; 0x82650001 for a missing argument, 0x82650004 for a
// width or height below 1 (a file of no pixels).
[[nodiscard]] inline int32_t PageToWrite(DSIO* stream, FormatPageInfo** pages,
                                         RowProviderFn* providers, uint32_t* width,
                                         uint32_t* height) {
  if (stream == nullptr || pages == nullptr || pages[0] == nullptr || providers == nullptr ||
      providers[0] == nullptr)
    return status::kBadArgument;
  const BitmapInfoHeader& h = pages[0]->header;
  if (h.biWidth < 1 || h.biHeight < 1) return status::kOutOfRange;
  *width = static_cast<uint32_t>(h.biWidth);
  *height = static_cast<uint32_t>(h.biHeight);
  return status::kOk;
}

// A row buffer for the host's row provider: room for the row in the layout
// prepare write settled on (layout_bits per pixel), or in the record's own
// bit count when that is larger (a host that skipped prepare write), rounded
// up to the 4-byte row alignment of frame buffers. Null when memory runs out
// or the size does not fit.
[[nodiscard]] inline uint8_t* AllocateProviderRow(const FormatPageInfo& page, uint32_t width,
                                                  uint32_t layout_bits) {
  const uint32_t record_bits = page.header.biBitCount;
  const uint32_t bits = record_bits > layout_bits && record_bits <= 32 ? record_bits : layout_bits;
  uint64_t bytes = 0;
  if (!fbsize::RowBytes(width, bits, &bytes, 4) || bytes > SIZE_MAX) return nullptr;
  return static_cast<uint8_t*>(MKallocI(static_cast<size_t>(bytes), 255));
}

// Calls provider for rows 0 .. height - 1 into row and hands each to
// emit(row), which returns 0 or a failing status. A failing provider or
// emit ends the page with its status; a cancel with 0x826501F4.
template <class Emit>
[[nodiscard]] int32_t EmitProvidedRows(uint32_t width, uint32_t height, RowProviderFn provider,
                                       void* context, uint8_t* row, DCallback* callback,
                                       Emit emit) {
  if (callback != nullptr) callback->Start(height, width, height);
  int32_t result = status::kOk;
  for (uint32_t y = 0; y < height; ++y) {
    result = provider(row, context);
    if (status::Failed(result)) break;
    result = emit(row);
    if (status::Failed(result)) break;
    if (callback != nullptr && callback->Tick(1) == 0) {
      result = status::kCancelled;
      break;
    }
  }
  if (callback != nullptr) callback->Finish();
  return status::Failed(result) ? result : status::kOk;
}

}  // namespace fbrows
