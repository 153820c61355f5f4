// JPEG 2000 reading: page info asks the codec for the headers; read page
// lets the codec decode the whole file and write its rows straight into the
// frame.
#include <cstring>

#include "formats/common/byte_reader.h"
#include "formats/common/checked_size.h"
#include "formats/common/format_rules.h"
#include "formats/jpeg2000/jpeg2000_format.h"
#include "module/status_codes.h"

namespace jp2k {
namespace {

constexpr uint32_t kFormatId = FourCC("JP2K");

struct PageLayout {
  uint32_t colour_class;
  uint32_t bits;
  uint32_t palette_count;
  uint32_t image_type;
};

// The page for what the codec reports; false for a component count that
// no page holds. An sRGB file is colour whatever its channels: the codec
// repeats a single one.
bool ChooseLayout(uint16_t components, uint8_t depth, uint32_t colour_space, PageLayout* layout) {
  if (colour_space == kJp2ColourSRGB) {
    components = 3;
    if (depth == 0) depth = 1;
  }
  if (components == 1) {
    *layout = depth == 0 ? PageLayout{kClassBilevel, 1, 2, 1} : PageLayout{kClassGray, 8, 256, 10};
  } else if (components == 3) {
    *layout = PageLayout{kClassTrueColour, 24, 0, 16};
  } else {
    return false;
  }
  return true;
}

// Bytes of one decoded row: packed bits for a one-bit page.
uint64_t RowLength(uint64_t width, uint32_t bits) {
  return bits == 1 ? (width + 7) / 8 : bits * width / 8;
}

// Everything a copy into the frame needs: the frame exists and holds the
// page the record describes.
bool FrameHolds(const DFrameBuffer* frame, uint32_t width, uint32_t height, uint32_t bits,
                uint64_t row_length) {
  return frame != nullptr && frame->GetBitCount() == static_cast<int32_t>(bits) &&
         frame->GetWidth() >= static_cast<int64_t>(width) &&
         frame->GetHeight() >= static_cast<int64_t>(height) &&
         static_cast<uint64_t>(frame->GetLineByteWidth()) >= row_length;
}

// The codec's output stream: the rows it writes, one after the other, go
// straight into the frame (no image-sized buffer between). Each completed
// row ticks the progress; a write past the last row, or a lock that fails,
// is refused.
class FrameRows final : public DSIO {
 public:
  FrameRows(DFrameBuffer* frame, uint32_t height, uint32_t row_length, DCallback* callback)
      : frame_(frame), height_(height), row_length_(row_length), callback_(callback) {}

  uint32_t rows_done() const { return row_; }

  IoResult Write(const void* buffer, uint32_t count) override {
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint32_t written = 0;
    while (written < count) {
      if (row_ >= height_ || row_length_ == 0) return MakeIoResult(status::kBadArgument, written);
      DBitsData bits;
      int32_t lock_status = 0;
      uint8_t* row = frame_->LockRow(static_cast<int32_t>(row_), kLockWrite, &bits, &lock_status);
      if (row == nullptr) return MakeIoResult(status::kCodecOutOfMemory, written);
      const uint32_t n = count - written < row_length_ - at_ ? count - written : row_length_ - at_;
      std::memcpy(row + at_, in + written, n);
      frame_->UnlockRow(&bits);
      written += n;
      at_ += n;
      if (at_ == row_length_) {
        at_ = 0;
        ++row_;
        // The rows come after the whole decode: progress only, the tick's
        // answer is not asked.
        if (callback_ != nullptr) (void)callback_->Tick(1);
      }
    }
    return MakeIoResult(0, written);
  }

  int64_t GetCurPos() override { return int64_t{row_} * row_length_ + at_; }
  int64_t GetTotalSize() override { return int64_t{height_} * row_length_; }
  int64_t GetDataSize() override { return GetCurPos(); }
  uint32_t GetAccessFlags() override { return kAccessWrite; }
  int64_t Seek(int origin, int64_t offset) override {
    return origin == kSeekCurrent && offset == 0 ? GetCurPos() : -1;
  }
  IoResult Read(void*, uint32_t) override { return MakeIoResult(status::kBadArgument, 0); }
  int32_t SetNewSize(int64_t) override { return status::kBadArgument; }
  uint32_t GetType() override { return 0; }

 private:
  DFrameBuffer* frame_;
  uint32_t height_, row_length_;
  DCallback* callback_;
  uint32_t row_ = 0;  // the row being written
  uint32_t at_ = 0;   // bytes of it written
};

}  // namespace

int32_t PageInfo(void* handle, uint32_t /*page*/, DSIO* stream, FormatPageInfo* info) {
  JPEG2000_FileCodec* codec = CheckedContext(handle);
  if (codec == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  codec->input = stream;
  uint16_t components = 0;
  uint32_t height = 0, width = 0, colour_space = 0;
  uint8_t depth = 0;
  int32_t format = JPEG2000_Unknown;
  const int32_t st =
      codec->GetPageInfo(&components, &height, &width, &depth, &colour_space, &format);
  if (st != status::kCodecOk) return st;
  // The codec refuses empty and oversized images, so both fit the record.
  info->header.biWidth = static_cast<int32_t>(width);
  info->header.biHeight = static_cast<int32_t>(height);
  PageLayout layout;
  if (!ChooseLayout(components, depth, colour_space, &layout)) return status::kCodecUnsupported;
  if (layout.colour_class == kClassGray) {
    for (uint32_t i = 0; i < 256; ++i) {
      const auto g = static_cast<uint8_t>(i);
      info->palette[i] = PaletteEntry{g, g, g, 0};
    }
  }
  info->colour_class = layout.colour_class;
  info->header.biSize = sizeof(BitmapInfoHeader);
  info->header.biPlanes = 1;
  info->header.biBitCount = static_cast<uint16_t>(layout.bits);
  info->header.biCompression = 0;
  info->header.biSizeImage = 0;
  info->header.biXPelsPerMeter = 0;
  info->header.biYPelsPerMeter = 0;
  info->header.biClrUsed = layout.palette_count;
  fbrules::ValueWriter values(info->values);
  values.Integer(param::kITYP, layout.image_type);
  values.Integer(param::kFMT, kFormatId);
  values.Integer(param::kJ2ST, static_cast<uint32_t>(format));
  return values.status() != 0 ? values.status() : status::kCodecOk;
}

namespace {

int32_t DecodeInto(JPEG2000_FileCodec* codec, DSIO* stream, FormatPageInfo* info,
                   DCallback* callback) {
  const uint32_t height = info->header.biHeight > 0 ? static_cast<uint32_t>(info->header.biHeight) : 0;
  const uint32_t width = info->header.biWidth > 0 ? static_cast<uint32_t>(info->header.biWidth) : 0;
  const uint32_t bits = info->header.biBitCount;
  if (callback != nullptr) callback->Start(2 * int64_t{height}, 1);
  // A tick for every height-th of the file; a file smaller than its height
  // ticks by the width instead, and an empty page has nothing to measure.
  const int64_t size = stream->GetDataSize();
  uint64_t divisor = height != 0 && size > 0 ? static_cast<uint64_t>(size) / height : 0;
  if (divisor == 0) divisor = width;
  if (divisor == 0) return status::kDamaged;
  codec->divisor = divisor > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(divisor);
  codec->since_tick = 0;
  codec->furthest = 0;
  codec->input = stream;
  int32_t st = fbio::SeekTo(stream, kSeekBegin, 0);
  if (st != 0) return st;

  uint64_t image_bytes = 0;
  uint32_t row_length = 0;
  if ((bits != 1 && bits != 8 && bits != 24) || !fbsize::Fits32(RowLength(width, bits), &row_length) ||
      !fbsize::Mul(row_length, height, &image_bytes, static_cast<uint64_t>(INT64_MAX)))
    return status::kCodecOutOfMemory;
  // The codec decodes the file and the record describes a page: they must
  // be the same page.
  uint16_t components = 0;
  uint32_t file_height = 0, file_width = 0, colour_space = 0;
  uint8_t depth = 0;
  int32_t format = 0;
  st = codec->GetPageInfo(&components, &file_height, &file_width, &depth, &colour_space, &format);
  if (st != status::kCodecOk) return st;
  PageLayout layout;
  if (!ChooseLayout(components, depth, colour_space, &layout)) return status::kCodecUnsupported;
  if (file_width != width || file_height != height || layout.bits != bits) return status::kInvalidContent;
  if (!FrameHolds(info->frame, width, height, bits, row_length)) return status::kBadArgument;
  FrameRows rows(info->frame, height, row_length, callback);
  codec->output = &rows;
  st = codec->Decode();
  codec->output = nullptr;
  // Fewer rows than the page has: the codec's output was short.
  if (st == status::kCodecOk && rows.rows_done() != height) st = status::kInvalidContent;
  if (st != status::kOk && st != status::kCodecOk) return st;
  if (bits == 1) {
    info->palette[0] = PaletteEntry{0, 0, 0, 0};
    info->palette[1] = PaletteEntry{255, 255, 255, 0};
  }
  return status::kCodecOk;
}

}  // namespace

int32_t ReadPage(void* handle, uint32_t /*page*/, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* /*requests*/, DCallback* callback) {
  JPEG2000_FileCodec* codec = CheckedContext(handle);
  if (codec == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  codec->callback = callback;
  codec->cancelled = false;
  int32_t st = DecodeInto(codec, stream, info, callback);
  // A cancel starves the codec, which then fails for want of data.
  if (codec->cancelled) st = status::kCancelled;
  if (callback != nullptr) callback->Finish();
  codec->callback = nullptr;
  return st;
}

}  // namespace jp2k
