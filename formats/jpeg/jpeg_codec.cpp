// JPEG reading and writing: the codec object's data callbacks and the
// format's entry points.
#include <cstring>
#include <new>

#include "formats/common/byte_reader.h"
#include "formats/common/format_rules.h"
#include "formats/common/checked_size.h"
#include "formats/common/grey_ramp.h"
#include "formats/jpeg/jpeg_format.h"
#include "module/status_codes.h"
#include "params/format_params.h"

namespace jpeg {
namespace {

constexpr uint32_t kFormatId = FourCC("JPEG");
constexpr uint32_t kCompressionJpeg = 7;

JPEG_FileCodec* Checked(void* handle) { return fbrules::ContextOf<JPEG_FileCodec>(handle); }

bool Writable(uint32_t image_type) {
  return image_type == 10 || image_type == 11 || image_type == 16 || image_type == 17;
}

// Quality from JQLT: absent or 0 gives 75, more than 100 gives 100.
uint8_t QualityOf(const FormatValueList* values) {
  uint32_t q = 0;
  if (!ValueList_GetInteger(values, param::kJQLT, &q) || q == 0) return 75;
  return static_cast<uint8_t>(q > 100 ? 100 : q);
}

// The frame header stores 16-bit sizes, and the coding library refuses more
// than 65500 pixels a side (a margin under 65536 that keeps its block
// arithmetic from overflowing).
constexpr int32_t kMaxSide = 65500;

bool FitsJpeg(const FormatPageInfo& page) {
  return page.header.biWidth <= kMaxSide && page.header.biHeight <= kMaxSide;
}

}  // namespace

JPEG_FileCodec::~JPEG_FileCodec() { MKfree(encode_row); }

// ---- Data callbacks -----------------------------------------------------------

int32_t JPEG_FileCodec::PutCompressedData(const uint8_t* bytes, uint32_t count) {
  if (output == nullptr) return status::kBadArgument;
  const IoResult r = output->Write(bytes, count);
  if (status::Failed(IoStatus(r))) return IoStatus(r);
  // A write that took fewer bytes than given has lost data.
  return IoCount(r) == count ? 0 : corelib::kShortTransfer;
}

uint32_t JPEG_FileCodec::GetCompressedData(uint8_t* buffer, uint32_t count) {
  if (input == nullptr) return 0;
  uint32_t got = 0;
  (void)fbio::ReadUpTo(input, buffer, count, &got);
  return got;
}

void JPEG_FileCodec::UnlockRow() {
  if (row != nullptr) page->frame->UnlockRow(&row_lock);
  row = nullptr;
  row_filled = 0;
}

// Decoded samples go straight into the frame rows, top row first. A row is
// locked when its first byte arrives and released when it is full; bytes
// for rows past the height, or after a row that could not be locked, are
// dropped. A cancel from the progress reporter ends the decode.
void JPEG_FileCodec::PutImageData(const uint8_t* bytes, uint32_t count) {
  const auto rows = static_cast<uint32_t>(page->header.biHeight);
  while (count > 0 && !lock_failed && !cancelled) {
    if (row == nullptr) {
      if (row_index >= rows) return;
      int32_t lock_status = 0;
      row = page->frame->LockRow(static_cast<int32_t>(row_index), kLockWrite, &row_lock,
                                 &lock_status);
      if (row == nullptr) {
        lock_failed = true;
        return;
      }
      row_filled = 0;
    }
    const uint32_t room = decode_row_length - row_filled;
    const uint32_t n = count < room ? count : room;
    std::memcpy(row + row_filled, bytes, n);
    row_filled += n;
    bytes += n;
    count -= n;
    if (row_filled == decode_row_length) {
      UnlockRow();
      ++row_index;
      if (progress != nullptr && progress->Tick(1) == 0) {
        cancelled = true;
        AbortDecode();
      }
    }
  }
}

// Fetches the next row from the host's provider into the row buffer, at
// most height rows; past them the buffer keeps the last row. False when the
// provider failed (its status is kept).
bool JPEG_FileCodec::FetchRow() {
  if (rows_fetched < height && !ProvideRow(encode_row)) return false;
  ++rows_fetched;
  encode_position = 0;
  return true;
}

bool JPEG_FileCodec::ProvideRow(uint8_t* dest) {
  const int32_t st = provider(dest, provider_context);
  if (!status::Failed(st)) return true;
  provider_status = st;
  return false;
}

// The codec asks for sample bytes in any pieces; they are the provider's
// rows in order, each fetched once, when the codec first wants a byte of it.
// A row asked for whole at a row boundary is written by the provider
// straight into the codec's buffer, so that the host's copy of the row is
// the only one, provided that what the codec asked for has room for all the
// provider may write (the row padded to 4 bytes). The last row always
// passes through the row buffer, which keeps it for bytes asked for past
// the height.
int32_t JPEG_FileCodec::GetImageData(uint8_t* dest, uint32_t count) {
  if (progress != nullptr) progress->Tick(1);
  if (count == 0 || dest == nullptr) return 0;
  while (count > 0) {
    if (encode_position == encode_row_length) {
      if (count >= provider_row_room && rows_fetched + 1 < height) {
        if (!ProvideRow(dest)) return provider_status;
        ++rows_fetched;
        dest += encode_row_length;
        count -= encode_row_length;
        continue;
      }
      if (!FetchRow()) return provider_status;
    }
    const uint32_t left = encode_row_length - encode_position;
    const uint32_t n = count < left ? count : left;
    std::memcpy(dest, encode_row + encode_position, n);
    encode_position += n;
    dest += n;
    count -= n;
  }
  return 0;
}

// ---- Entry points -------------------------------------------------------------

int32_t Probe(DSIO* stream) {
  if (stream == nullptr) return status::kBadArgument;
  if (fbio::SeekTo(stream, kSeekBegin, 0) != 0) return 4;
  uint8_t start[3];
  if (fbio::ReadExact(stream, start, 3) != 0) return 4;
  return start[0] == 0xFF && start[1] == 0xD8 && start[2] == 0xFF ? 1 : 4;
}

int32_t Create(uint32_t argument, void** handle) {
  if (handle == nullptr) return status::kBadArgument;
  *handle = new JPEG_FileCodec(argument);
  return *handle != nullptr ? status::kOk : status::kOutOfMemory;
}

int32_t Free(void* handle) {
  JPEG_FileCodec* codec = Checked(handle);
  if (codec == nullptr) return status::kBadArgument;
  delete codec;
  return status::kOk;
}

int32_t Open(void* handle, DSIO* /*stream*/, uint32_t* page_count) {
  if (Checked(handle) == nullptr || page_count == nullptr) return status::kBadArgument;
  *page_count = 1;
  return status::kOk;
}

int32_t PageInfo(void* handle, uint32_t /*page*/, DSIO* stream, FormatPageInfo* info) {
  JPEG_FileCodec* codec = Checked(handle);
  if (codec == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  codec->input = stream;
  // A probe leaves the stream past the signature.
  int32_t st = fbio::SeekTo(stream, kSeekBegin, 0);
  if (st != 0) return st;
  uint32_t scratch = 0;
  st = codec->ReadPageInfo(&scratch, &scratch, &scratch);
  if (status::Failed(st)) return st;

  const bool colour = codec->colour != 0;
  const bool twelve = codec->sample_precision == 12;
  info->colour_class = colour ? kClassTrueColour : kClassGray;
  info->header.biSize = 40;
  info->header.biWidth = static_cast<int32_t>(codec->width);
  info->header.biHeight = static_cast<int32_t>(codec->height);
  info->header.biPlanes = 1;
  info->header.biBitCount = colour ? 24 : 8;
  info->header.biCompression = 0;
  info->header.biSizeImage = 0;
  info->header.biXPelsPerMeter = 0;
  info->header.biYPelsPerMeter = 0;
  info->header.biClrUsed = colour ? 0 : 256;
  if (!colour) fbpalette::SetGreyRamp(info);
  const uint32_t image_type = colour ? (twelve ? 17 : 16) : (twelve ? 11 : 10);
  fbrules::ValueWriter v(info->values);
  v.Integer(param::kFMT, kFormatId);
  v.Integer(param::kITYP, image_type);
  v.Integer(param::kCHAN, colour ? 3 : 1);
  v.Integer(param::kBPC, codec->sample_precision);
  if (codec->density_x != 0) v.Integer(param::kDPIX, codec->density_x);
  if (codec->density_y != 0) v.Integer(param::kDPIY, codec->density_y);
  v.Integer(param::kCOMP, kCompressionJpeg);
  v.Integer(param::kJPDT, codec->jpeg_type);
  return v.status();
}

int32_t ReadPage(void* handle, uint32_t /*page*/, DSIO* /*stream*/, FormatPageInfo* info,
                 FormatRequestList* /*requests*/, DCallback* callback) {
  JPEG_FileCodec* codec = Checked(handle);
  if (codec == nullptr || info == nullptr) return status::kBadArgument;
  DFrameBuffer* frame = info->frame;
  if (frame == nullptr) return status::kBadArgument;
  // The frame must be the page that page info described: the codec
  // delivers rows of exactly that many bytes.
  const uint32_t bits = codec->colour != 0 ? 24 : 8;
  if (info->header.biBitCount != bits || frame->GetBitCount() != static_cast<int32_t>(bits) ||
      info->header.biWidth != static_cast<int32_t>(codec->width) ||
      info->header.biHeight != static_cast<int32_t>(codec->height) ||
      frame->GetWidth() < info->header.biWidth || frame->GetHeight() < info->header.biHeight)
    return status::kInvalidContent;
  codec->output = nullptr;
  codec->progress = callback;
  if (callback != nullptr) callback->Start(codec->height, 1);
  codec->row = nullptr;
  codec->row_index = 0;
  codec->row_filled = 0;
  codec->lock_failed = false;
  codec->cancelled = false;
  codec->page = info;
  codec->decode_row_length = bits / 8 * codec->width;
  codec->row_lock = DBitsData{};

  const int32_t st = codec->Decode(1, 0xFFFFFFFFu);
  codec->UnlockRow();
  codec->progress = nullptr;
  if (codec->cancelled) return status::kCancelled;
  if (st == kCodecWarnDamaged) {
    if (callback != nullptr) callback->Finish();
    return status::kWarnTruncated;
  }
  if (st != kCodecSuccess) return st;
  if (callback != nullptr) callback->Finish();
  return status::kOk;
}

int32_t PrepareWrite(uint32_t page_count, uint64_t* /*per_page*/, FormatPageInfo** pages,
                     FormatRequestList** /*requests*/, int32_t* statuses) {
  if (page_count == 0) return status::kOutOfRange;
  if (pages == nullptr || pages[0] == nullptr) return status::kBadArgument;
  fbrules::MarkPagesNotWritten(page_count, statuses);
  FormatPageInfo* info = pages[0];
  uint32_t image_type = 0;
  if (info->values == nullptr || !ValueList_GetInteger(info->values, param::kITYP, &image_type) ||
      !Writable(image_type))
    return fbrules::PageOutcome(statuses, 0, status::kTypeNotWritable);
  const FormatValue* quality = ValueList_Find(info->values, param::kJQLT);
  if (quality != nullptr && quality->type != kValueInteger)
    return fbrules::PageOutcome(statuses, 0, status::kTypeNotWritable);
  if (!FitsJpeg(*info)) return fbrules::PageOutcome(statuses, 0, status::kTooLargeForJpeg);
  const bool grey = image_type == 10 || image_type == 11;
  info->colour_class = grey ? kClassGray : kClassTrueColour;
  info->header.biBitCount = grey ? 8 : 24;
  if (grey) {
    info->header.biClrUsed = 256;
    fbpalette::SetGreyRamp(info);
  }
  return fbrules::PageOutcome(statuses, 0, status::kOk);
}

int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t /*page_count*/, DCallback* callback) {
  JPEG_FileCodec* codec = Checked(handle);
  if (codec == nullptr || stream == nullptr || pages == nullptr || pages[0] == nullptr ||
      providers == nullptr || providers[0] == nullptr)
    return status::kBadArgument;
  const FormatPageInfo* info = pages[0];
  uint32_t image_type = 0;
  if (info->values == nullptr || !ValueList_GetInteger(info->values, param::kITYP, &image_type) ||
      !Writable(image_type))
    return status::kMissingParameter;
  if (info->header.biWidth <= 0 || info->header.biHeight <= 0) return status::kOutOfRange;
  const bool grey = image_type == 10 || image_type == 11;
  const uint32_t precision = image_type == 11 || image_type == 17 ? 12 : 8;
  const uint8_t quality = QualityOf(info->values);
  const auto width = static_cast<uint32_t>(info->header.biWidth);
  const auto height = static_cast<uint32_t>(info->header.biHeight);
  if (!FitsJpeg(*info)) return status::kTooLargeForJpeg;
  codec->output = stream;
  codec->progress = callback;
  // Room for what the provider may write: the row padded to 4 bytes, in the
  // record's bit count when that is larger (a host that skipped prepare
  // write).
  const uint32_t layout_bits = grey ? 8 : 24;
  const uint32_t bits = info->header.biBitCount > layout_bits && info->header.biBitCount <= 32
                            ? info->header.biBitCount
                            : layout_bits;
  uint64_t room = 0;
  if (!fbsize::RowBytes(width, bits, &room, 4)) return status::kOutOfRange;
  codec->encode_row_length = grey ? width : 3 * width;
  MKfree(codec->encode_row);
  codec->encode_row = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(room), 255));
  if (codec->encode_row == nullptr) return status::kOutOfMemory;
  codec->provider_row_room = static_cast<uint32_t>(room);
  codec->encode_position = codec->encode_row_length;
  codec->rows_fetched = 0;
  codec->provider_status = 0;
  codec->provider = providers[0];
  codec->provider_context = contexts != nullptr ? contexts[0] : nullptr;
  if (callback != nullptr) callback->Start(height, 1);
  codec->width = width;
  codec->height = height;
  codec->write_precision = precision;
  const int32_t st = codec->Encode(grey ? 0 : 1, width, height, quality);
  codec->provider = nullptr;
  codec->provider_context = nullptr;
  codec->output = nullptr;
  if (callback != nullptr) callback->Finish();
  return st == kCodecSuccess ? status::kOk : st;
}

}  // namespace jpeg
