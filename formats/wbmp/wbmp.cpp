// WBMP reading and writing. Rows pass between the file and a 1-bit frame
// unchanged: both use 1 for white with a palette of black, then white.
#include <cstdint>

#include "formats/common/byte_reader.h"
#include "formats/common/checked_size.h"
#include "formats/common/format_rules.h"
#include "formats/common/page_rows.h"
#include "formats/wbmp/wbmp_format.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace wbmp {
namespace {

enum : int32_t { kProbeCertain = 1, kProbeNot = 4 };

// One multi-byte integer. Leading groups of 0 (0x80 bytes) are redundant but
// allowed; a value that needs more than 31 bits is not a WBMP size.
bool ReadInteger(DSIO* stream, uint32_t* value) {
  uint32_t v = 0;
  uint8_t b = 0x80;
  while ((b & 0x80) != 0) {
    if (fbio::ReadExact(stream, &b, 1) != 0) return false;
    if (v > (kMaxDimension >> 7)) return false;
    v = (v << 7) | (b & 0x7Fu);
  }
  *value = v;
  return true;
}

// The header at the stream's current position.
int32_t ParseHeader(DSIO* stream, uint32_t* width, uint32_t* height) {
  uint8_t fields[2];
  if (fbio::ReadExact(stream, fields, 2) != 0 || fields[0] != 0 || fields[1] != 0) return kNotWbmp;
  if (!ReadInteger(stream, width) || !ReadInteger(stream, height)) return kNotWbmp;
  return *width == 0 || *height == 0 ? kZeroSize : kGood;
}

WbmpContext* CheckedContext(void* handle) {
  return fbrules::ContextOf<WbmpContext, fbrules::Access::kWrite>(handle);
}

void SetBilevel(FormatPageInfo* page) {
  page->colour_class = kClassBilevel;
  page->header.biBitCount = 1;
  page->header.biClrUsed = 2;
  page->header.biClrImportant = 0;
  page->palette[0] = PaletteEntry{0, 0, 0, 0};
  page->palette[1] = PaletteEntry{255, 255, 255, 0};
}

// Big-endian groups of 7 bits from the first non-zero one; 0 is one byte.
uint32_t EncodeInteger(uint32_t v, uint8_t* out) {
  uint32_t n = 0;
  for (int shift = 7 * (kMaxGroups - 1); shift > 0; shift -= 7)
    if (n != 0 || (v >> shift) != 0)
      out[n++] = static_cast<uint8_t>(0x80u | ((v >> shift) & 0x7Fu));
  out[n++] = static_cast<uint8_t>(v & 0x7Fu);
  return n;
}

}  // namespace

int32_t Probe(DSIO* stream) {
  if (stream == nullptr) return status::kBadArgument;
  uint32_t width = 0, height = 0;
  // A width or height of 0 holds no image. Such a header is no sign of a
  // WBMP either: four bytes 00 00 00 nn begin many other streams (a bare
  // JBIG2 stream's first segment number, for one), so it is not claimed.
  return ParseHeader(stream, &width, &height) == kGood ? kProbeCertain : kProbeNot;
}

int32_t Create(uint32_t argument, void** handle) {
  if (handle == nullptr) return status::kBadArgument;
  auto* ctx = static_cast<WbmpContext*>(MKallocI(sizeof(WbmpContext), 255));
  *handle = ctx;
  if (ctx == nullptr) return status::kOutOfMemory;
  ctx->argument = argument;
  ctx->state = kUnopened;
  return status::kOk;
}

int32_t Free(void* handle) {
  if (CheckedContext(handle) == nullptr) return status::kBadArgument;
  MKfree(handle);
  return status::kOk;
}

int32_t Open(void* handle, DSIO* stream, uint32_t* page_count) {
  WbmpContext* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || page_count == nullptr) return status::kBadArgument;
  ctx->stream = stream;
  ctx->callback = nullptr;
  *page_count = 0;
  ctx->start = fbio::Position(stream);
  ctx->state = ParseHeader(stream, &ctx->width, &ctx->height);
  if (ctx->state != kGood) return status::kNotThisFormat;
  ctx->data_offset = fbio::Position(stream);
  if (ctx->start < 0 || ctx->data_offset < 0) {
    ctx->state = kUnopened;
    return status::kNotThisFormat;
  }
  *page_count = 1;
  return status::kOk;
}

int32_t PageInfo(void* handle, uint32_t page, DSIO* /*stream*/, FormatPageInfo* info) {
  WbmpContext* ctx = CheckedContext(handle);
  if (ctx == nullptr || info == nullptr) return status::kBadArgument;
  if (ctx->state != kGood) return status::kNotThisFormat;
  if (page != 0) return status::kOutOfRange;
  fbrows::SetPageHeader(info, ctx->width, ctx->height, 1, 2);
  SetBilevel(info);
  fbrules::ValueWriter values(info->values);
  values.Integer(param::kFMT, FourCC("WBMP"));
  values.Integer(param::kBPP, 1);
  values.Integer(param::kITYP, 1);
  return values.status();
}

int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* /*requests*/, DCallback* callback) {
  WbmpContext* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  if (ctx->state != kGood) return status::kNotThisFormat;
  if (page != 0) return status::kOutOfRange;
  int32_t st = fbrows::CheckFrame(info->frame, ctx->width, ctx->height, 1);
  if (st != status::kOk) return st;
  uint64_t row_bytes = 0;
  uint32_t count = 0;
  if (!fbsize::RowBytes(ctx->width, 1, &row_bytes) || !fbsize::Fits32(row_bytes, &count))
    return status::kInvalidContent;
  ctx->stream = stream;
  ctx->callback = callback;
  st = fbio::SeekTo(stream, kSeekBegin, ctx->data_offset);
  if (st != 0) return st;
  st = fbrows::FillFrameRows(info->frame, ctx->width, ctx->height, callback,
                             [stream, count](uint8_t* row, uint32_t) {
                               const int32_t r = fbio::ReadExact(stream, row, count);
                               // A file that ends early keeps the rows it has.
                               return r == status::kShortRead ? status::kWarnTruncated : r;
                             });
  ctx->callback = nullptr;
  return st;
}

int32_t PrepareWrite(uint32_t page_count, uint64_t* /*per_page*/, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses) {
  if (page_count == 0) return status::kOutOfRange;
  if (pages == nullptr || pages[0] == nullptr) return status::kBadArgument;
  // One page per file: the others are not written.
  fbrules::MarkPagesNotWritten(page_count, statuses);
  FormatPageInfo* page = pages[0];
  uint32_t image_type = 0;
  if (page->values == nullptr || !ValueList_GetInteger(page->values, param::kITYP, &image_type) ||
      image_type != 1)
    return fbrules::PageOutcome(statuses, 0, status::kTypeNotWritable, status::kUnusableValue);
  FormatRequestList* list = requests != nullptr ? requests[0] : nullptr;
  if (list == nullptr) return fbrules::PageOutcome(statuses, 0, status::kBadArgument);
  SetBilevel(page);
  // Reduce to the record's palette: black, then white.
  fbrules::RequestWriter out(list);
  out.Add(kRequestReduce, fbrules::Flag(page->values, param::kDITH) ? 1 : 0);
  out.Add(kRequestPalette, 0);
  return fbrules::PageOutcome(statuses, 0, out.status());
}

int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t /*page_count*/, DCallback* callback) {
  WbmpContext* ctx = CheckedContext(handle);
  if (ctx == nullptr) return status::kBadArgument;
  uint32_t width = 0, height = 0;
  int32_t st = fbrows::PageToWrite(stream, pages, providers, &width, &height);
  if (st != status::kOk) return st;
  const FormatPageInfo& page = *pages[0];
  ctx->stream = stream;
  ctx->callback = callback;

  uint8_t header[2 + 2 * kMaxGroups] = {0, 0};
  uint32_t length = 2;
  length += EncodeInteger(width, header + length);
  length += EncodeInteger(height, header + length);
  st = fbio::WriteAll(stream, header, length);
  if (st != 0) return st;

  uint8_t* row = fbrows::AllocateProviderRow(page, width, 1);
  if (row == nullptr) return status::kOutOfMemory;
  const uint32_t row_bytes = (width + 7) / 8;
  st = fbrows::EmitProvidedRows(
      width, height, providers[0], contexts != nullptr ? contexts[0] : nullptr, row, callback,
      [stream, row_bytes](uint8_t* r) { return fbio::WriteAll(stream, r, row_bytes); });
  MKfree(row);
  ctx->callback = nullptr;
  return st;
}

}  // namespace wbmp
