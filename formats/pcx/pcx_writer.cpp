// PCX writing: prepare write and the page encoder (shared with DCX), and the
// PCX write pages entry point. Pages are always run-length encoded, version 5.
#include <cstdint>
#include <cstring>
#include <new>

#include "formats/common/byte_reader.h"
#include "formats/common/checked_size.h"
#include "formats/pcx/pcx_format.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace pcx {
namespace {

struct WriteLayout {
  uint32_t image_type;  // ITYP
  uint32_t colour_class;
  uint32_t frame_bits;
  uint32_t bits_per_plane;
  uint32_t planes;
};

// 4-bit pages are stored as four one-bit planes, the form every reader of
// 16-colour files knows; 24-bit pages as red, green and blue planes.
constexpr WriteLayout kLayouts[] = {
    {1, kClassBilevel, 1, 1, 1},
    {5, kClassIndexed, 8, 1, 4},
    {9, kClassIndexed, 8, 8, 1},
    {16, kClassTrueColour, 24, 8, 3},
};

const WriteLayout* FindLayout(uint32_t image_type) {
  for (const WriteLayout& l : kLayouts)
    if (l.image_type == image_type) return &l;
  return nullptr;
}

int32_t WriteAll(DSIO* stream, const void* data, uint32_t count) {
  const IoResult r = stream->Write(data, count);
  if (status::Failed(IoStatus(r))) return IoStatus(r);
  // A stream that takes fewer bytes than given (a full disk) has failed.
  return IoCount(r) == count ? status::kOk : corelib::kIoError;
}

// The run-length coder. A run grows up to 63 bytes; it may go on from one
// plane's line into the next and ends with the row. Output gathers in a
// buffer that is written whenever 1024 bytes or more are there.
class RunCoder {
 public:
  explicit RunCoder(DSIO* stream) : stream_(stream) {}

  void Put(const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t b = bytes[i];
      if (length_ != 0 && b == value_ && length_ < 63) {
        ++length_;
        continue;
      }
      Emit();
      value_ = b;
      length_ = 1;
    }
  }

  // Ends the row: the open run is emitted and everything written.
  [[nodiscard]] int32_t EndRow() {
    Emit();
    Flush();
    return status_;
  }

 private:
  // A lone byte below 0xC0 stands for itself; anything else needs a count.
  void Emit() {
    if (length_ == 0) return;
    if (length_ == 1 && value_ < 0xC0) {
      out_[fill_++] = value_;
    } else {
      out_[fill_++] = static_cast<uint8_t>(0xC0u | length_);
      out_[fill_++] = value_;
    }
    length_ = 0;
    // At most 1023 bytes before an emit, so its two bytes always fit.
    if (fill_ >= 1024) Flush();
  }

  void Flush() {
    if (fill_ != 0 && status_ == status::kOk) status_ = WriteAll(stream_, out_, fill_);
    fill_ = 0;
  }

  DSIO* stream_;
  uint8_t out_[1026];
  uint32_t fill_ = 0;
  uint8_t value_ = 0;
  uint32_t length_ = 0;
  int32_t status_ = status::kOk;
};

// The header of a page of stored_width x stored_rows pixels.
Header MakeHeader(const FormatPageInfo* page, const WriteLayout& l, uint32_t stored_width,
                  uint32_t stored_rows, uint32_t bytes_per_line) {
  Header h = {};
  h.manufacturer = kManufacturer;
  h.version = 5;
  h.encoding = 1;
  h.bits_per_plane = static_cast<uint8_t>(l.bits_per_plane);
  fbio::StoreLe16(h.xmax, stored_width - 1);
  fbio::StoreLe16(h.ymax, stored_rows - 1);
  uint32_t dpi = 0;
  if (ValueList_GetInteger(page->values, param::kDPIX, &dpi)) fbio::StoreLe16(h.hdpi, dpi);
  if (ValueList_GetInteger(page->values, param::kDPIY, &dpi)) fbio::StoreLe16(h.vdpi, dpi);
  for (uint32_t i = 0; i < 16; ++i) {
    h.palette[3 * i] = page->palette[i].red;
    h.palette[3 * i + 1] = page->palette[i].green;
    h.palette[3 * i + 2] = page->palette[i].blue;
  }
  h.planes = static_cast<uint8_t>(l.planes);
  fbio::StoreLe16(h.bytes_per_line, bytes_per_line);
  return h;
}

// Plane p's line of a row: the row itself for one-plane layouts, else built
// in plane.
const uint8_t* PlaneLine(const WriteLayout& l, const uint8_t* row, uint32_t p, uint32_t pixels,
                         uint32_t bytes_per_line, uint8_t* plane) {
  if (l.planes == 1) return row;
  std::memset(plane, 0, bytes_per_line);
  if (l.bits_per_plane == 1) {
    const auto bit = static_cast<uint8_t>(1u << p);
    for (uint32_t x = 0; x < pixels; ++x)
      if (row[x] & bit) plane[x / 8] = static_cast<uint8_t>(plane[x / 8] | (0x80u >> (x % 8)));
  } else {
    for (uint32_t x = 0; x < pixels; ++x) plane[x] = row[3 * x + 2 - p];
  }
  return plane;
}

struct EncodeBuffers {
  uint8_t* row = nullptr;
  uint8_t* plane = nullptr;
  RunCoder* coder = nullptr;
  ~EncodeBuffers() {
    MKfree(row);
    MKfree(plane);
    MKfree(coder);
  }
};

}  // namespace

int32_t PreparePage(FormatPageInfo* page, FormatRequestList* requests, int32_t* page_status) {
  const FormatValueList* values = page->values;
  uint32_t image_type = 0, dither = 0;
  if (values == nullptr || values->count == 0 ||
      !ValueList_GetInteger(values, param::kITYP, &image_type))
    return status::kMissingParameter;
  const WriteLayout* layout = FindLayout(image_type);
  if (layout == nullptr) {
    if (page_status != nullptr) *page_status = status::kMissingParameter;
    return status::kMissingParameter;
  }
  if (!ValueList_GetInteger(values, param::kDITH, &dither)) dither = 0;
  if (page_status != nullptr) *page_status = status::kOk;
  page->colour_class = layout->colour_class;
  page->header.biBitCount = static_cast<uint16_t>(layout->frame_bits);
  page->header.biClrUsed = 0;
  if (layout->frame_bits == 24) return status::kOk;

  if (requests == nullptr) return status::kBadArgument;
  const bool bilevel = layout->colour_class == kClassBilevel;
  // Bilevel pages map onto black and white; palette pages get a palette of
  // their own colours.
  if (RequestList_Append(requests, kRequestReduce, dither != 0 ? 1 : 0) == 0 ||
      RequestList_Append(requests, kRequestPalette, bilevel ? 0 : 1) == 0)
    return status::kOutOfMemory;
  if (bilevel) {
    page->palette[0] = PaletteEntry{0, 0, 0, 0};
    page->palette[1] = PaletteEntry{255, 255, 255, 0};
    page->header.biClrUsed = 2;
  } else {
    page->header.biClrUsed = image_type == 5 ? 16 : 256;
  }
  return status::kOk;
}

int32_t EncodePage(PcxContext* ctx, DSIO* stream, const FormatPageInfo* page,
                   RowProviderFn provider, void* provider_context, DCallback* callback) {
  int32_t st = fbio::SeekTo(stream, kSeekBegin, static_cast<int64_t>(ctx->page_offset));
  if (st != 0) return st;
  uint32_t image_type = 0;
  if (page->values == nullptr || !ValueList_GetInteger(page->values, param::kITYP, &image_type))
    return status::kMissingParameter;
  const WriteLayout* l = FindLayout(image_type);
  // The provider fills rows in the record's layout; one that disagrees with
  // the image type would not fit the row buffer.
  if (l == nullptr || page->colour_class != l->colour_class ||
      page->header.biBitCount != l->frame_bits)
    return status::kMissingParameter;
  if (page->header.biWidth < 1 || page->header.biHeight < 1) return status::kOutOfRange;
  ctx->bits_per_plane = l->bits_per_plane;
  ctx->planes = l->planes;
  ctx->total_bits = l->bits_per_plane * l->planes;
  ctx->run_length = 1;

  // xmax is a 16-bit field: pages of 65536 pixels or more are cropped to
  // 65535, 24-bit ones to 21845 (three planes of 21845 bytes keep a whole
  // row within 65535 bytes). Rows past the 65536th are not written.
  const auto width = static_cast<uint32_t>(page->header.biWidth);
  uint32_t stored_width = width;
  if (width >= 65536) stored_width = l->frame_bits == 24 ? 21845 : 65535;
  const uint32_t stored_rows = EncodedRows(page->header.biHeight);
  const bool cropped = stored_width != width ||
                       stored_rows != static_cast<uint32_t>(page->header.biHeight);
  const uint32_t bytes_per_line = (stored_width * l->bits_per_plane + 7) / 8;
  ctx->bytes_per_line = bytes_per_line;

  uint64_t row_bytes = 0;
  if (!fbsize::RowBytes(width, l->frame_bits, &row_bytes) || row_bytes > SIZE_MAX)
    return status::kOutOfMemory;
  EncodeBuffers b;
  b.row = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(row_bytes), 255));
  b.plane = static_cast<uint8_t*>(MKallocI(bytes_per_line, 255));
  void* coder_memory = MKallocI(sizeof(RunCoder), 255);
  if (coder_memory != nullptr) b.coder = new (coder_memory) RunCoder(stream);
  if (b.row == nullptr || b.plane == nullptr || b.coder == nullptr) return status::kOutOfMemory;

  const Header h = MakeHeader(page, *l, stored_width, stored_rows, bytes_per_line);
  if ((st = WriteAll(stream, &h, sizeof(h))) != 0) return st;
  for (uint32_t r = 0; r < stored_rows; ++r) {
    st = provider(b.row, provider_context);
    if (status::Failed(st)) return st;
    for (uint32_t p = 0; p < l->planes; ++p)
      b.coder->Put(PlaneLine(*l, b.row, p, stored_width, bytes_per_line, b.plane), bytes_per_line);
    if ((st = b.coder->EndRow()) != 0) return st;
    if (callback != nullptr && callback->Tick(1) == 0) return status::kCancelled;
  }
  if (l->frame_bits == 8 && l->planes == 1) {
    uint8_t trailer[kTrailingPaletteSize];
    trailer[0] = kPaletteMarker;
    for (uint32_t i = 0; i < 256; ++i) {
      trailer[1 + 3 * i] = page->palette[i].red;
      trailer[2 + 3 * i] = page->palette[i].green;
      trailer[3 + 3 * i] = page->palette[i].blue;
    }
    if ((st = WriteAll(stream, trailer, sizeof(trailer))) != 0) return st;
  }
  const int64_t end = stream->GetCurPos();
  if (end < 0 || static_cast<uint64_t>(end) < ctx->page_offset) return corelib::kIoError;
  ctx->page_length = static_cast<uint64_t>(end) - ctx->page_offset;
  return cropped ? status::kWarnCropped : status::kOk;
}

int32_t PrepareWrite(uint32_t page_count, uint64_t* /*per_page*/, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses) {
  if (page_count == 0) return status::kOutOfRange;
  if (pages == nullptr || pages[0] == nullptr) return status::kBadArgument;
  if (statuses != nullptr)
    for (uint32_t i = 1; i < page_count; ++i) statuses[i] = status::kPageNotWritten;
  return PreparePage(pages[0], requests != nullptr ? requests[0] : nullptr,
                     statuses != nullptr ? &statuses[0] : nullptr);
}

int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback) {
  if (handle == nullptr || IsBadWritePtr(handle, sizeof(PcxContext)) != 0)
    return status::kBadArgument;
  if (page_count == 0) return status::kOutOfRange;
  if (stream == nullptr || pages == nullptr || pages[0] == nullptr || providers == nullptr ||
      providers[0] == nullptr)
    return status::kBadArgument;
  auto* ctx = static_cast<PcxContext*>(handle);
  *ctx = PcxContext{};
  if (callback != nullptr) callback->Start(EncodedRows(pages[0]->header.biHeight), 1);
  const int32_t st = EncodePage(ctx, stream, pages[0], providers[0],
                                contexts != nullptr ? contexts[0] : nullptr, callback);
  if (callback != nullptr) callback->Finish();
  if (status::Failed(st)) return st;
  // Nothing of a longer file that the stream held before remains.
  const int32_t size_status = stream->SetNewSize(static_cast<int64_t>(ctx->page_length));
  return status::Failed(size_status) ? size_status : st;
}

}  // namespace pcx
