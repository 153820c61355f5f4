// JBIG2 reading: open pours the whole file into the codec, which finds and
// describes the pages; read all pages decodes each into its frame. The
// codec's bitmaps say 1 for black, the frame's palette has black at index 0,
// so every row is inverted on its way.
#include <cstring>
#include <new>

#include "formats/common/byte_reader.h"
#include "formats/common/format_rules.h"
#include "formats/jbig/jbig_format.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace jbig2 {
namespace {

constexpr uint32_t kChunk = 8192;

bool IsFileHeader(const uint8_t* bytes) { return std::memcmp(bytes, kFileId, sizeof(kFileId)) == 0; }

void DestroyDecoder(Context* ctx) {
  if (ctx->decoder == nullptr) return;
  ctx->decoder->~DJbig2Codec();
  MKfree(ctx->decoder);
  ctx->decoder = nullptr;
}

// Reads the file from the position open recorded into a new decoder.
int32_t Load(Context* ctx) {
  DestroyDecoder(ctx);
  int32_t st = fbio::SeekTo(ctx->stream, kSeekBegin, ctx->open_position);
  if (st != 0) return st;
  auto* buffer = static_cast<uint8_t*>(MKallocI(kChunk, 255));
  void* memory = MKallocI(sizeof(DJbig2Codec), 255);
  if (buffer == nullptr || memory == nullptr) {
    MKfree(buffer);
    MKfree(memory);
    return status::kOutOfMemory;
  }
  ctx->decoder = new (memory) DJbig2Codec();
  st = ctx->decoder->InitDecoder(2, nullptr, nullptr, nullptr, 0);
  if (st != 0) {
    // The codec had no memory for its state.
    MKfree(buffer);
    DestroyDecoder(ctx);
    return st;
  }
  for (bool more = true; more;) {
    uint32_t got = 0;
    const int32_t read = fbio::ReadUpTo(ctx->stream, buffer, kChunk, &got);
    more = read == 0 && got == kChunk;
    if (got != 0 && ctx->decoder->PumpData(buffer, got) != 0) more = false;
  }
  MKfree(buffer);
  // What the file holds is told by the page count; a file that is not
  // JBIG2 after all has none.
  (void)ctx->decoder->PreDecode();
  return status::kOk;
}

}  // namespace

Context* CheckedContext(void* handle) { return fbrules::ContextOf<Context>(handle); }

int32_t Probe(DSIO* stream) {
  if (stream == nullptr) return status::kBadArgument;
  const int64_t at = fbio::Position(stream);
  uint8_t bytes[9];
  if (at < 0 || fbio::RandomReadExact(stream, bytes, sizeof(bytes), kSeekBegin, at) != 0)
    return jbig::kProbeNot;
  return IsFileHeader(bytes) ? jbig::kProbeCertain : jbig::kProbeNot;
}

int32_t Create(uint32_t argument, void** handle) {
  if (handle == nullptr) return status::kBadArgument;
  void* memory = MKallocI(sizeof(Context), 255);
  *handle = memory;
  if (memory == nullptr) return status::kOutOfMemory;
  auto* ctx = new (memory) Context{};
  ctx->argument = argument;
  ctx->header_state = HeaderState::kUnread;
  ctx->reserved = 1;
  return status::kOk;
}

int32_t Free(void* handle) {
  Context* ctx = CheckedContext(handle);
  if (ctx == nullptr) return status::kBadArgument;
  DestroyDecoder(ctx);
  MKfree(handle);
  return status::kOk;
}

int32_t Open(void* handle, DSIO* stream, uint32_t* page_count) {
  Context* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || page_count == nullptr) return status::kBadArgument;
  ctx->stream = stream;
  ctx->callback = nullptr;
  *page_count = 0;
  ctx->open_position = fbio::Position(stream);
  if (ctx->header_state == HeaderState::kUnread) {
    uint8_t bytes[9];
    if (ctx->open_position < 0 ||
        fbio::RandomReadExact(stream, bytes, sizeof(bytes), kSeekBegin, ctx->open_position) != 0 ||
        !IsFileHeader(bytes))
      return status::kInvalidContent;
    std::memcpy(ctx->header, bytes, sizeof(bytes));
    ctx->header_state = HeaderState::kGood;
  }
  if (!DJbig2Codec::DecoderAvailable()) return status::kCodecUnsupported;
  const int32_t st = Load(ctx);
  if (status::Failed(st)) return st;
  *page_count = ctx->decoder->GetPagesCount();
  return status::kOk;
}

int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info) {
  Context* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  ctx->stream = stream;
  ctx->callback = nullptr;
  if (ctx->decoder == nullptr) {
    if (ctx->header_state != HeaderState::kGood) return status::kInvalidContent;
    const int32_t st = Load(ctx);
    if (status::Failed(st)) return st;
  }
  uint32_t width = 0, height = 0, x_dpi = 0, y_dpi = 0;
  if (page >= ctx->decoder->GetPagesCount() ||
      ctx->decoder->GetPageInfo(page, &width, &height, &x_dpi, &y_dpi) < 0)
    return status::kOutOfRange;
  // Frame sizes are signed 32-bit numbers.
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return status::kInvalidContent;
  info->colour_class = kClassBilevel;
  info->header.biSize = sizeof(BitmapInfoHeader);
  info->header.biWidth = static_cast<int32_t>(width);
  info->header.biHeight = static_cast<int32_t>(height);
  info->header.biPlanes = 1;
  info->header.biBitCount = 1;
  info->header.biCompression = 0;
  info->header.biClrUsed = 2;
  info->palette[0] = PaletteEntry{0, 0, 0, 0};
  info->palette[1] = PaletteEntry{255, 255, 255, 0};
  // ITYP as well: the page's values then also serve to write it again.
  fbrules::ValueWriter values(info->values);
  values.Integer(param::kITYP, 1);
  values.Integer(param::kBPP, 1);
  values.Integer(param::kFMT, FourCC("JBG2"));
  values.Integer(param::kGRAY, 1);
  values.Integer(param::kCOMP, 9);
  values.Integer(param::kDPIX, x_dpi);
  values.Integer(param::kDPIY, y_dpi);
  return values.status();
}

namespace {

// Copies one decoded page into its frame; the rows and bytes that both
// have. Returns the last lock status (negative: the copy ended there).
int32_t CopyPage(const DJbig2Codec& codec, uint32_t index, FormatPageInfo* record) {
  uint32_t width = 0, height = 0;
  if (codec.GetPageInfo(index, &width, &height, nullptr, nullptr) < 0) return status::kDamaged;
  const uint8_t* bits = codec.GetPageData(index);
  DFrameBuffer* frame = record->frame;
  if (bits == nullptr) return status::kDamaged;
  const size_t source_stride = ((size_t{width} + 7) / 8 + 3) / 4 * 4;
  uint32_t record_width = record->header.biWidth > 0 ? record->header.biWidth : 0;
  uint32_t rows = record->header.biHeight > 0 ? record->header.biHeight : 0;
  if (record_width > width) record_width = width;
  if (rows > height) rows = height;
  size_t row_bytes = (size_t{record_width} + 7) / 8;
  const int32_t line = frame->GetLineByteWidth();
  if (line >= 0 && row_bytes > static_cast<size_t>(line)) row_bytes = static_cast<size_t>(line);
  int32_t lock = status::kDamaged;
  for (uint32_t y = 0; y < rows; ++y) {
    DBitsData data;
    uint8_t* row = frame->LockRow(static_cast<int32_t>(y), kLockWrite, &data, &lock);
    if (row == nullptr) return status::Failed(lock) ? lock : status::kBadArgument;
    const uint8_t* from = bits + source_stride * y;
    for (size_t i = 0; i < row_bytes; ++i) row[i] = static_cast<uint8_t>(~from[i]);
    const int32_t unlock = frame->UnlockRow(&data);
    if (status::Failed(unlock)) return unlock;
  }
  return lock;
}

}  // namespace

int32_t ReadAllPages(void* handle, uint32_t record_count, DSIO* stream, FormatPageInfo** pages,
                     void* /*unused*/, DCallback* callback) {
  Context* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || pages == nullptr) return status::kBadArgument;
  ctx->stream = stream;
  ctx->callback = callback;
  if (ctx->decoder == nullptr) return status::kDamaged;
  DJbig2Codec& codec = *ctx->decoder;
  int32_t result = status::kDamaged;
  bool any = false;
  // The host's array holds record_count records (the page count it was
  // told, or fewer): pages past it are not decoded.
  const uint32_t count = codec.GetPagesCount() < record_count ? codec.GetPagesCount() : record_count;
  for (uint32_t i = 0; i < count; ++i) {
    FormatPageInfo* record = pages[i];
    // A page the host gave no frame for is not decoded.
    if (record == nullptr || record->frame == nullptr) continue;
    if (codec.DecodePage(i) != 0) continue;
    result = CopyPage(codec, i, record);
    if (!status::Failed(result)) any = true;
    codec.FreePageData(i);
  }
  // A file cut short keeps what its whole segments decode to.
  if (any && codec.DataEndedEarly()) return status::kWarnTruncated;
  return any ? status::kOk : result;
}

}  // namespace jbig2
