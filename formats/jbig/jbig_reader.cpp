// JBIG reading: the bi-level image header is checked here; the entity is
// decoded by the codec library and its bit planes copied into the frame,
// one plane as a bilevel page, several as 8-bit gray.
#include <cstring>
#include <new>

#include "formats/common/byte_reader.h"
#include "formats/common/format_rules.h"
#include "formats/jbig/jbig_format.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace jbig {

// Up to eight planes give a gray level, the first plane its most significant
// bit. With fewer, the planes' bits are repeated down the byte (plane k of n
// owns the bits 7 - k, 7 - k - n, ...), which spreads the levels evenly from
// black to white (2 planes: 0, 0x55, 0xAA, 0xFF; 3 planes: 0, 0x24, 0x49,
// ..., 0xFF): level v of n planes is v * 255 / (2^n - 1) within one.
const uint8_t kPlaneWeights[8][8] = {
    {0xFF},
    {0xAA, 0x55},
    {0x92, 0x49, 0x24},
    {0x88, 0x44, 0x22, 0x11},
    {0x84, 0x42, 0x21, 0x10, 0x08},
    {0x82, 0x41, 0x20, 0x10, 0x08, 0x04},
    {0x81, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02},
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},
};

namespace {

constexpr uint32_t kChunk = 8192;
// Frame sizes are signed 32-bit numbers.
constexpr uint32_t kMaxDimension = 0x7FFFFFFFu;

// Checks the header at the stream's current position (which stays where it
// is): kProbeCertain, kProbePossible (a JBIG feature this reader does not
// decode) or kProbeNot. The header is stored in the context when given.
int32_t CheckHeader(DSIO* stream, Context* ctx) {
  const int64_t at = fbio::Position(stream);
  if (at < 0) return kProbeNot;
  Header h;
  if (fbio::RandomReadExact(stream, &h, sizeof(h), kSeekBegin, at) != 0) return kProbeNot;
  if (h.d < h.dl || h.reserved != 0 || h.order > 0x0F || (h.options & 0x80) != 0) return kProbeNot;
  // A file holds every layer from 0; an entity that starts higher up
  // continues another one.
  if (h.dl != 0 && h.planes != 0) return kProbeNot;
  const uint32_t xd = fbio::LoadBe32(h.xd), yd = fbio::LoadBe32(h.yd), l0 = fbio::LoadBe32(h.l0);
  // A height left open until a NEWLEN marker needs the whole entity to size
  // the page.
  if (yd == 0xFFFFFFFFu) return kProbePossible;
  if (h.planes == 0 || xd == 0 || yd == 0 || l0 == 0) return kProbeNot;
  if (h.mx > 127) return kProbeNot;
  if (h.mx > 32 || h.my != 0) return kProbePossible;
  if (h.dl != h.d && (h.order & 0x0C) != 0) return kProbePossible;
  if (xd > kMaxDimension || yd > kMaxDimension) return kProbePossible;
  if (ctx != nullptr) {
    std::memcpy(ctx->layers_planes, &h, 4);
    ctx->width = xd;
    ctx->height = yd;
    ctx->stripe_rows = l0;
    std::memcpy(ctx->template_order, &h.mx, 4);
  }
  return kProbeCertain;
}

// Runs the header check unless an earlier one found the header good or
// unsupported; 0 when it is good.
int32_t EnsureHeader(Context* ctx, DSIO* stream) {
  if (ctx->header_state == HeaderState::kUnchecked) {
    const int32_t r = CheckHeader(stream, ctx);
    if (r == kProbeCertain) ctx->header_state = HeaderState::kGood;
    if (r == kProbePossible) ctx->header_state = HeaderState::kUnsupported;
  }
  return ctx->header_state == HeaderState::kGood ? status::kOk : status::kInvalidContent;
}

// Stripes of L0 rows at the lowest layer, whose height is YD / 2^D
// rounded up (1 once 2^D passes any 32-bit height).
uint64_t StripeCount(const Context& ctx) {
  const uint32_t d = ctx.layers_planes[1];
  const uint64_t rows = d >= 32 ? 1 : (uint64_t{ctx.height} + (uint64_t{1} << d) - 1) >> d;
  return (rows + ctx.stripe_rows - 1) / ctx.stripe_rows;
}

// Feeds the entity to the decoder in chunks until it is complete. Returns 0
// when the image is complete, else the failure: cancelled, or damaged (the
// decoder failed, or the data ended while it still wanted more).
int32_t Feed(Context* ctx, uint8_t* buffer) {
  int32_t state = DJBIGDecoder::kMoreData;
  while (state == DJBIGDecoder::kMoreData) {
    uint32_t got = 0;
    const int32_t read = fbio::ReadUpTo(ctx->stream, buffer, kChunk, &got);
    if (got == 0) break;
    uint32_t offset = 0;
    while (offset < got && state == DJBIGDecoder::kMoreData) {
      size_t consumed = 0;
      state = ctx->decoder.Decode_in(buffer + offset, got - offset, &consumed);
      if (consumed > got - offset) consumed = got - offset;
      if (ctx->callback != nullptr && ctx->callback->Tick(static_cast<int64_t>(consumed)) == 0)
        return status::kCancelled;
      offset += static_cast<uint32_t>(consumed);
      // Stopped early: the rest of the chunk follows.
      if (state == DJBIGDecoder::kCallAgain) state = DJBIGDecoder::kMoreData;
      // A decoder that takes nothing and still asks for more would never end.
      if (consumed == 0 && state == DJBIGDecoder::kMoreData) return status::kDamaged;
    }
    if (read != 0 && state == DJBIGDecoder::kMoreData) break;
  }
  if (state == DJBIGDecoder::kDone) return status::kOk;
  if (state == DJBIGDecoder::kUnavailable) return status::kCodecUnsupported;
  // An image past the decoder's size limit is one it has no memory for.
  if (state == DJBIGDecoder::kOutOfMemory || state == DJBIGDecoder::kTooLarge)
    return status::kOutOfMemory;
  return status::kDamaged;
}

// Builds the frame row of a gray page from the planes (most significant
// first), each set bit adding its plane's weight.
void GrayRow(const uint8_t* const* planes, uint32_t count, const uint8_t* weights, size_t offset,
             uint32_t width, uint8_t* row) {
  std::memset(row, 0, width);
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* bits = planes[k] + offset;
    const uint8_t weight = weights[k];
    for (uint32_t x = 0; x < width; ++x)
      if ((bits[x >> 3] >> (7 - (x & 7)) & 1u) != 0) row[x] |= weight;
  }
}

int32_t CopyPlanes(Context* ctx, DFrameBuffer* frame, bool bilevel) {
  const DJBIGDecoder& d = ctx->decoder;
  const uint32_t planes = ctx->layers_planes[2];
  const uint32_t used = planes < 8 ? planes : 8;
  const uint8_t* sources[8] = {};
  for (uint32_t k = 0; k < used; ++k) {
    sources[k] = d.GetImage(planes - 1 - k);
    if (sources[k] == nullptr) return status::kDamaged;
  }
  // The decoded size, which a file of variable height may have made
  // smaller than the header's, limited to the frame.
  const size_t stride = (size_t{d.GetWidth()} + 7) / 8;
  uint32_t width = d.GetWidth(), height = d.GetHeight();
  if (width > static_cast<uint32_t>(frame->GetWidth())) width = frame->GetWidth();
  if (height > static_cast<uint32_t>(frame->GetHeight())) height = frame->GetHeight();
  const size_t copy = (size_t{width} + 7) / 8;
  for (uint32_t y = 0; y < height; ++y) {
    DBitsData bits;
    int32_t lock = 0;
    uint8_t* row = frame->LockRow(static_cast<int32_t>(y), kLockWrite, &bits, &lock);
    if (row == nullptr) return status::Failed(lock) ? lock : status::kBadArgument;
    if (bilevel) {
      std::memcpy(row, sources[0] + stride * y, copy);
    } else {
      GrayRow(sources, used, kPlaneWeights[used - 1], stride * y, width, row);
    }
    const int32_t unlock = frame->UnlockRow(&bits);
    if (status::Failed(unlock)) return unlock;
    if (ctx->callback != nullptr && ctx->callback->Tick(1) == 0) return status::kCancelled;
  }
  return status::kOk;
}

}  // namespace

int32_t Probe(DSIO* stream) {
  if (stream == nullptr) return status::kBadArgument;
  return CheckHeader(stream, nullptr);
}

int32_t Create(uint32_t argument, void** handle) {
  if (handle == nullptr) return status::kBadArgument;
  void* memory = MKallocI(sizeof(Context), 255);
  *handle = memory;
  if (memory == nullptr) return status::kOutOfMemory;
  auto* ctx = new (memory) Context{};
  ctx->argument = argument;
  ctx->header_state = HeaderState::kUnchecked;
  return status::kOk;
}

int32_t Free(void* handle) {
  Context* ctx = fbrules::ContextOf<Context>(handle);
  if (ctx == nullptr) return status::kBadArgument;
  ctx->~Context();
  MKfree(handle);
  return status::kOk;
}

int32_t Open(void* handle, DSIO* stream, uint32_t* page_count) {
  Context* ctx = fbrules::ContextOf<Context>(handle);
  if (ctx == nullptr || stream == nullptr || page_count == nullptr) return status::kBadArgument;
  ctx->stream = stream;
  ctx->callback = nullptr;
  *page_count = 0;
  ctx->header_position = fbio::Position(stream);
  const int32_t st = EnsureHeader(ctx, stream);
  if (st != 0) return st;
  if (!DJBIGDecoder::IsAvailable()) return status::kCodecUnsupported;
  *page_count = 1;
  return status::kOk;
}

int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info) {
  Context* ctx = fbrules::ContextOf<Context>(handle);
  if (ctx == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  ctx->stream = stream;
  ctx->callback = nullptr;
  const int32_t st = EnsureHeader(ctx, stream);
  if (st != 0) return st;
  if (page != 0) return status::kOutOfRange;
  const uint32_t planes = ctx->layers_planes[2];
  const bool bilevel = planes == 1;
  info->colour_class = bilevel ? kClassBilevel : kClassGray;
  info->header.biSize = sizeof(BitmapInfoHeader);
  info->header.biWidth = static_cast<int32_t>(ctx->width);
  info->header.biHeight = static_cast<int32_t>(ctx->height);
  info->header.biPlanes = 1;
  info->header.biBitCount = bilevel ? 1 : 8;
  info->header.biCompression = 0;
  if (bilevel) {
    info->header.biClrUsed = 2;
    info->palette[0] = PaletteEntry{255, 255, 255, 0};
    info->palette[1] = PaletteEntry{0, 0, 0, 0};
  } else {
    info->header.biClrUsed = planes >= 8 ? 256 : 1u << planes;
    for (uint32_t i = 0; i < 256; ++i) {
      const auto g = static_cast<uint8_t>(i);
      info->palette[i] = PaletteEntry{g, g, g, 0};
    }
  }
  fbrules::ValueWriter values(info->values);
  values.Integer(param::kITYP, bilevel ? 1 : 10);
  values.Integer(param::kFMT, FourCC("JBIG"));
  values.Integer(param::kCOMP, 9);
  values.Integer(param::kBPP, planes);
  values.Integer(param::kLAYE, uint32_t{ctx->layers_planes[1]} - ctx->layers_planes[0] + 1);
  values.Integer(param::kSTRP, StripeCount(*ctx) != 1 ? 1 : 0);
  return values.status();
}

int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* /*requests*/, DCallback* callback) {
  Context* ctx = fbrules::ContextOf<Context>(handle);
  if (ctx == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  if (page != 0) return status::kOutOfRange;
  ctx->stream = stream;
  ctx->callback = callback;
  if (ctx->header_state != HeaderState::kGood) return status::kInvalidContent;
  DFrameBuffer* frame = info->frame;
  const bool bilevel = ctx->layers_planes[2] == 1;
  if (frame == nullptr || frame->GetBitCount() != (bilevel ? 1 : 8)) return status::kBadArgument;
  int32_t st = fbio::SeekTo(stream, kSeekBegin, ctx->header_position);
  if (st != 0) return st;
  auto* buffer = static_cast<uint8_t*>(MKallocI(kChunk, 255));
  if (buffer == nullptr) return status::kOutOfMemory;
  ctx->decoder.Restart();
  if (callback != nullptr) callback->Start(int64_t{ctx->height} + stream->GetDataSize(), ctx->width, ctx->height);
  st = Feed(ctx, buffer);
  if (st == 0) st = CopyPlanes(ctx, frame, bilevel);
  ctx->decoder.Restart();
  MKfree(buffer);
  if (callback != nullptr) callback->Finish();
  return st;
}

}  // namespace jbig
