// PCX reading: the header check, page info and the page decoder (shared with
// DCX), and the PCX entry points around them.
#include <cstring>
#include <new>

#include "formats/common/byte_reader.h"
#include "formats/pcx/pcx_format.h"
#include "formats/pcx/pcx_vector.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace pcx {
namespace {

using fbio::LoadLe16;

// How the lines of one row become frame pixels.
enum class Merge {
  kCopy,        // 1 bit or 8 bits in one plane: the line is the row
  kPacked2,     // four 2-bit indices per byte, high bits first
  kPacked4,     // two 4-bit indices per byte, high nibble first
  kPlanarBits,  // 3 or 4 one-bit planes: plane p gives bit p of the index
  kPlanes24,    // three 8-bit planes: red, green, blue
};

struct Layout {
  uint32_t colour_class;
  uint32_t frame_bits;
  uint32_t palette_count;
  uint32_t image_type;  // ITYP
  Merge merge;
};

struct PageHeader {
  Header raw;
  Layout layout;
  uint32_t width;   // xmax - xmin + 1, at most 65536
  uint32_t height;
  uint32_t bytes_per_line;
  uint32_t planes;
  uint32_t bits_per_plane;
};

bool HeaderValid(const Header& h) {
  const uint32_t bits = h.bits_per_plane, planes = h.planes, total = bits * planes;
  return h.manufacturer == kManufacturer && h.encoding <= 1 &&
         LoadLe16(h.xmin) <= LoadLe16(h.xmax) && LoadLe16(h.ymin) <= LoadLe16(h.ymax) &&
         (bits == 1 || bits == 2 || bits == 4 || bits == 8) &&
         (planes == 1 || planes == 3 || planes == 4) &&
         (total == 1 || total == 2 || total == 3 || total == 4 || total == 8 || total == 24);
}

// The layouts that a valid header can describe and this reader decodes.
// Four planes of 2 bits pass the header check but have no defined pixel
// order, so they are refused.
bool DecideLayout(uint32_t bits, uint32_t planes, Layout* out) {
  if (planes == 1) {
    switch (bits) {
      case 1: *out = {kClassBilevel, 1, 2, 1, Merge::kCopy}; return true;
      case 2: *out = {kClassIndexed, 8, 4, 3, Merge::kPacked2}; return true;
      case 4: *out = {kClassIndexed, 8, 16, 5, Merge::kPacked4}; return true;
      case 8: *out = {kClassIndexed, 8, 256, 9, Merge::kCopy}; return true;
      default: return false;
    }
  }
  if (bits == 1 && (planes == 3 || planes == 4)) {
    *out = {kClassIndexed, 8, planes == 3 ? 8u : 16u, planes == 3 ? 4u : 5u, Merge::kPlanarBits};
    return true;
  }
  if (bits == 8 && planes == 3) {
    *out = {kClassTrueColour, 24, 0, 16, Merge::kPlanes24};
    return true;
  }
  return false;
}

// Reads and checks the header of the context's page and stores its fields
// in the context.
int32_t LoadHeader(PcxContext* ctx, DSIO* stream, PageHeader* out) {
  const int32_t st = fbio::RandomReadExact(stream, &out->raw, sizeof(Header), kSeekBegin,
                                           static_cast<int64_t>(ctx->page_offset));
  if (st != 0) return status::Failed(st) ? st : status::kDamaged;
  const Header& h = out->raw;
  if (!HeaderValid(h)) return status::kDamaged;
  ctx->run_length = h.encoding != 0 ? 1 : 0;
  ctx->bytes_per_line = LoadLe16(h.bytes_per_line);
  ctx->bits_per_plane = h.bits_per_plane;
  ctx->planes = h.planes;
  ctx->total_bits = ctx->bits_per_plane * ctx->planes;
  if (ctx->bytes_per_line == 0 || !DecideLayout(ctx->bits_per_plane, ctx->planes, &out->layout))
    return status::kDamaged;
  out->width = LoadLe16(h.xmax) - LoadLe16(h.xmin) + 1u;
  out->height = LoadLe16(h.ymax) - LoadLe16(h.ymin) + 1u;
  out->bytes_per_line = ctx->bytes_per_line;
  out->planes = ctx->planes;
  out->bits_per_plane = ctx->bits_per_plane;
  return status::kOk;
}

// Value-list writes that remember whether memory ran out.
struct ValueWriter {
  FormatValueList* list;
  bool failed = false;
  void Integer(uint32_t id, uint32_t v) {
    if (list != nullptr && ValueList_SetInteger(list, id, v) == 0) failed = true;
  }
};

// ---- Reading the image data ------------------------------------------------

// The page's bytes after the header: in place when the stream holds them in
// memory, else read through a 16 KiB buffer; never past the page's end.
// Run-length state lives here, since a run may carry over into the next
// plane or row.
class LineSource {
  // Spans shorter than this go a code at a time: the block decoders need
  // some room past a block's end on both sides.
  static constexpr uint32_t kVectorRoom = 160;
  // The most bytes taken in place at once.
  static constexpr uint32_t kInPlaceMost = 1u << 30;

 public:
  LineSource(DSIO* stream, uint64_t start, uint64_t end)
      : stream_(stream), next_(start), end_(end), consumed_(start) {}

  // The stream offset of the first byte not yet taken by a line.
  uint64_t consumed() const { return consumed_; }

  // Fills line with n bytes; false when the data ended first (the rest of
  // the line is then zero).
  bool RunLengthLine(uint8_t* line, uint32_t n) {
    uint32_t i = 0;
    while (i < n) {
      if (run_left_ != 0) {
        const uint32_t k = run_left_ < n - i ? run_left_ : n - i;
        std::memset(line + i, run_value_, k);
        i += k;
        run_left_ -= k;
        continue;
      }
      // Whole blocks of codes at once while the buffer and the line have
      // room for them; what that leaves, a code at a time.
      if (n - i >= kVectorRoom && fill_ - at_ >= kVectorRoom) {
        const RunsDone done = DecodeRuns(data_ + at_, fill_ - at_, line + i, n - i);
        at_ += done.consumed;
        consumed_ += done.consumed;
        i += done.produced;
        if (done.consumed != 0) continue;
      }
      // The line's last codes and those at the buffer's end, one byte at a
      // time (across a refill).
      uint8_t b = 0;
      if (!Next(&b)) break;
      if (b < 0xC0) {
        line[i++] = b;
        continue;
      }
      // A count of 0 still has its value byte; it stores nothing.
      if (!Next(&run_value_)) break;
      run_left_ = b & 0x3Fu;
    }
    if (i == n) return true;
    std::memset(line + i, 0, n - i);
    return false;
  }

  bool RawLine(uint8_t* line, uint32_t n) {
    uint32_t i = 0;
    while (i < n) {
      if (at_ == fill_ && !Refill()) break;
      const uint32_t k = fill_ - at_ < n - i ? fill_ - at_ : n - i;
      std::memcpy(line + i, data_ + at_, k);
      at_ += k;
      consumed_ += k;
      i += k;
    }
    if (i == n) return true;
    std::memset(line + i, 0, n - i);
    return false;
  }

 private:
  bool Next(uint8_t* b) {
    if (at_ == fill_ && !Refill()) return false;
    *b = data_[at_++];
    ++consumed_;
    return true;
  }

  // False when nothing more could be read: the page or the data ended, or
  // the stream failed.
  bool Refill() {
    at_ = fill_ = 0;
    if (next_ >= end_) return false;
    const uint64_t left = end_ - next_;
    const uint32_t in_place = left < kInPlaceMost ? static_cast<uint32_t>(left) : kInPlaceMost;
    data_ = stream_->GetReadBuffer(static_cast<int64_t>(next_), in_place);
    if (data_ != nullptr) {
      fill_ = in_place;
      next_ += in_place;
      return true;
    }
    data_ = buffer_;
    const uint32_t want = left < sizeof(buffer_) ? static_cast<uint32_t>(left) : sizeof(buffer_);
    if (fbio::SeekTo(stream_, kSeekBegin, static_cast<int64_t>(next_)) != 0) return false;
    uint32_t got = 0;
    (void)fbio::ReadUpTo(stream_, buffer_, want, &got);
    fill_ = got;
    next_ += got;
    if (got == 0) end_ = next_;  // nothing more will come
    return got != 0;
  }

  DSIO* stream_;
  uint64_t next_;      // stream offset of the next refill
  uint64_t end_;       // the page's end
  uint64_t consumed_;  // stream offset of the next byte to take
  const uint8_t* data_ = buffer_;  // buffer_ or the stream's own bytes
  uint8_t buffer_[16384];
  uint32_t fill_ = 0;
  uint32_t at_ = 0;
  uint32_t run_left_ = 0;
  uint8_t run_value_ = 0;
};

// Puts plane p's line into the frame row: pixels pixels, of which the line
// holds at least as many as the layout needs (see PixelsPerLine).
void MergeLine(Merge merge, uint32_t p, const uint8_t* line, uint32_t pixels, uint32_t copy_bytes,
               uint8_t* row) {
  switch (merge) {
    case Merge::kCopy:
      std::memcpy(row, line, copy_bytes);
      break;
    case Merge::kPacked2:
      for (uint32_t i = 0; i < pixels; ++i)
        row[i] = static_cast<uint8_t>((line[i / 4] >> (6 - 2 * (i % 4))) & 3u);
      break;
    case Merge::kPacked4:
      for (uint32_t i = 0; i < pixels; ++i)
        row[i] = static_cast<uint8_t>((line[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 15u);
      break;
    case Merge::kPlanarBits: {
      const auto bit = static_cast<uint8_t>(1u << p);
      for (uint32_t i = 0; i < pixels; ++i)
        if ((line[i / 8] >> (7 - i % 8)) & 1u) row[i] |= bit;
      break;
    }
    case Merge::kPlanes24:
      break;  // all three planes at once, by InterleavePlanes
  }
}

// Pixels of a row that the lines can hold and the frame can take.
uint32_t PixelsPerLine(const PageHeader& h, uint32_t frame_width) {
  uint64_t pixels = h.width < frame_width ? h.width : frame_width;
  const uint64_t held = h.layout.merge == Merge::kPlanes24
                            ? h.bytes_per_line
                            : uint64_t{h.bytes_per_line} * 8 / h.bits_per_plane;
  if (held < pixels) pixels = held;
  return static_cast<uint32_t>(pixels);
}

// The 256-colour palette behind the image data: right after the data
// consumed, else at its fixed place 769 bytes before the page's end. 0, or
// the warning when it is missing or short (the header palette stays).
int32_t ReadTrailingPalette(DSIO* stream, uint64_t consumed, uint64_t page_start,
                            uint64_t page_end, FormatPageInfo* info) {
  uint8_t marker = 0;
  uint64_t at = consumed;
  const bool after_data = at < page_end &&
                          fbio::RandomReadExact(stream, &marker, 1, kSeekBegin,
                                                static_cast<int64_t>(at)) == 0 &&
                          (marker == kPaletteMarker || marker == kPaletteMarker6Bit);
  if (!after_data) {
    if (page_end - page_start < sizeof(Header) + uint64_t{kTrailingPaletteSize})
      return status::kWarnTruncated;
    at = page_end - kTrailingPaletteSize;
    if (fbio::RandomReadExact(stream, &marker, 1, kSeekBegin, static_cast<int64_t>(at)) != 0 ||
        (marker != kPaletteMarker && marker != kPaletteMarker6Bit))
      return status::kWarnTruncated;
  }
  const uint64_t room = page_end - (at + 1);
  const uint32_t n = room < 768 ? static_cast<uint32_t>(room) : 768u;
  uint8_t rgb[768];
  if (n != 0 &&
      fbio::RandomReadExact(stream, rgb, n, kSeekBegin, static_cast<int64_t>(at + 1)) != 0)
    return status::kWarnTruncated;
  for (uint32_t i = 0; i < n / 3; ++i) {
    uint8_t c[3] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
    if (marker == kPaletteMarker6Bit)
      for (uint8_t& v : c) v = static_cast<uint8_t>((v << 2) | (v >> 4));
    info->palette[i] = PaletteEntry{c[2], c[1], c[0], 0};
  }
  return n == 768 ? status::kOk : status::kWarnTruncated;
}

// Decodes the rows of the page from source into the frame.
int32_t DecodeRows(const PageHeader& h, LineSource* source, DFrameBuffer* frame,
                   DCallback* callback) {
  const uint32_t bpl = h.bytes_per_line;
  // 24-bit pages keep the row's three lines side by side until all are read.
  const bool interleave = h.layout.merge == Merge::kPlanes24;
  auto* line = static_cast<uint8_t*>(MKallocI(interleave ? 3 * bpl : bpl, 255));
  if (line == nullptr) return status::kOutOfMemory;
  const auto frame_width = static_cast<uint32_t>(frame->GetWidth());
  const auto frame_height = static_cast<uint32_t>(frame->GetHeight());
  const auto row_bytes = static_cast<uint32_t>(frame->GetLineByteWidth());
  const uint32_t pixels = PixelsPerLine(h, frame_width);
  // Whole bytes of the row that a one-plane line of 1 or 8 bits covers.
  const uint32_t needed = h.layout.frame_bits == 1 ? (pixels + 7) / 8 : pixels;
  const uint32_t copy_bytes = needed < bpl ? needed : bpl;
  // Bytes at the row's start that every row's merge writes whole, truncated
  // or not (one-bit planes OR their bits in, so they start from zero).
  const uint32_t written = h.layout.merge == Merge::kPlanes24   ? 3 * pixels
                           : h.layout.merge == Merge::kCopy     ? copy_bytes
                           : h.layout.merge == Merge::kPlanarBits ? 0
                                                                  : pixels;
  const uint32_t rows = h.height < frame_height ? h.height : frame_height;
  const bool run_length = h.raw.encoding != 0;

  int32_t result = status::kOk;
  for (uint32_t r = 0; r < rows; ++r) {
    DBitsData bits;
    int32_t lock_status = 0;
    uint8_t* row = frame->LockRow(static_cast<int32_t>(r), kLockWrite, &bits, &lock_status);
    if (row == nullptr) {
      result = status::Failed(lock_status) ? lock_status : status::kBadArgument;
      break;
    }
    // Lines may cover less than the row (few bytes per line, planes that OR
    // their bits in): what they leave is black, never an earlier picture.
    std::memset(row + written, 0, row_bytes - written);
    // The three lines of a 24-bit row lie side by side: decoded as one span
    // (a run carries on from one plane into the next all the same), and the
    // planes the data do not reach are left black.
    const uint32_t spans = interleave ? 1 : h.planes;
    const uint32_t span = interleave ? 3 * bpl : bpl;
    for (uint32_t p = 0; p < spans; ++p) {
      const bool complete = run_length ? source->RunLengthLine(line, span) : source->RawLine(line, span);
      if (!interleave) MergeLine(h.layout.merge, p, line, pixels, copy_bytes, row);
      if (!complete) {
        result = status::kWarnTruncated;
        break;
      }
    }
    if (interleave) InterleavePlanes(line, bpl, pixels, row);
    const int32_t unlock_status = frame->UnlockRow(&bits);
    if (result != status::kOk) break;
    if (status::Failed(unlock_status)) {
      result = unlock_status;
      break;
    }
    if (callback != nullptr && callback->Tick(1) == 0) {
      result = status::kCancelled;
      break;
    }
  }
  MKfree(line);
  return result;
}

PcxContext* CheckedContext(void* handle) {
  if (handle == nullptr || IsBadWritePtr(handle, sizeof(PcxContext)) != 0) return nullptr;
  return static_cast<PcxContext*>(handle);
}

}  // namespace

int32_t CheckHeader(DSIO* stream, uint64_t offset) {
  const int64_t size = stream->GetDataSize();
  if (size <= static_cast<int64_t>(sizeof(Header))) return kProbeNot;
  Header h;
  const int32_t st =
      fbio::RandomReadExact(stream, &h, sizeof(h), kSeekBegin, static_cast<int64_t>(offset));
  if (st != 0) return status::Failed(st) ? st : kProbeNot;
  return HeaderValid(h) ? kProbeCertain : kProbeNot;
}

int32_t ReadPageInfo(PcxContext* ctx, DSIO* stream, FormatPageInfo* info, uint32_t format_id) {
  PageHeader h;
  const int32_t st = LoadHeader(ctx, stream, &h);
  if (st != 0) return st;
  const Layout& l = h.layout;
  info->colour_class = l.colour_class;
  info->header.biSize = sizeof(BitmapInfoHeader);
  info->header.biWidth = static_cast<int32_t>(h.width);
  info->header.biHeight = static_cast<int32_t>(h.height);
  info->header.biPlanes = 1;
  info->header.biBitCount = static_cast<uint16_t>(l.frame_bits);
  info->header.biCompression = 0;
  info->header.biSizeImage = 0;
  info->header.biXPelsPerMeter = 0;
  info->header.biYPelsPerMeter = 0;
  info->header.biClrUsed = l.palette_count;
  for (PaletteEntry& e : info->palette) e = PaletteEntry{0, 0, 0, 0};
  if (l.palette_count == 2) {
    info->palette[1] = PaletteEntry{255, 255, 255, 0};
  } else {
    const uint32_t n = l.palette_count < 16 ? l.palette_count : 16;
    const uint8_t* rgb = h.raw.palette;
    for (uint32_t i = 0; i < n; ++i)
      info->palette[i] = PaletteEntry{rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i], 0};
  }

  ValueWriter values{info->values};
  values.Integer(param::kXorg, LoadLe16(h.raw.xmin));
  values.Integer(param::kYorg, LoadLe16(h.raw.ymin));
  values.Integer(param::kVER, h.raw.version);
  values.Integer(param::kDPIX, LoadLe16(h.raw.hdpi));
  values.Integer(param::kDPIY, LoadLe16(h.raw.vdpi));
  values.Integer(param::kCOMP, h.raw.encoding != 0 ? kRunLengthCode : 1);
  values.Integer(param::kFMT, format_id);
  values.Integer(param::kBPP, ctx->total_bits);
  values.Integer(param::kITYP, l.image_type);
  return values.failed ? status::kOutOfMemory : status::kOk;
}

int32_t DecodePage(PcxContext* ctx, DSIO* stream, FormatPageInfo* info, DCallback* callback) {
  // The header is read again here: the host need not have asked for page
  // info on this very page, and the frame must suit what the file holds.
  PageHeader h;
  int32_t st = LoadHeader(ctx, stream, &h);
  if (st != 0) return st;
  DFrameBuffer* frame = info->frame;
  if (frame == nullptr) return status::kBadArgument;
  if (frame->GetBitCount() != static_cast<int32_t>(h.layout.frame_bits) || frame->GetWidth() <= 0 ||
      frame->GetHeight() <= 0 || frame->GetLineByteWidth() <= 0)
    return status::kInvalidContent;

  const uint64_t page_end = ctx->page_offset + ctx->page_length;
  void* memory = MKallocI(sizeof(LineSource), 255);
  if (memory == nullptr) return status::kOutOfMemory;
  auto* source = new (memory) LineSource(stream, ctx->page_offset + sizeof(Header), page_end);
  if (callback != nullptr) callback->Start(h.height, 1);
  int32_t result = DecodeRows(h, source, frame, callback);
  const uint64_t consumed = source->consumed();
  source->~LineSource();
  MKfree(memory);
  if (callback != nullptr) callback->Finish();

  if (h.layout.palette_count > 16 && !status::Failed(result)) {
    st = ReadTrailingPalette(stream, consumed, ctx->page_offset, page_end, info);
    if (result == status::kOk) result = st;
  }
  return result;
}

// ---- PCX entry points ------------------------------------------------------

int32_t Probe(DSIO* stream) {
  if (stream == nullptr) return status::kBadArgument;
  return CheckHeader(stream, 0);
}

int32_t Create(uint32_t /*argument*/, void** handle) {
  if (handle == nullptr) return status::kBadArgument;
  *handle = MKallocI(sizeof(PcxContext), 255);
  return *handle != nullptr ? status::kOk : status::kOutOfMemory;
}

int32_t Free(void* handle) {
  if (CheckedContext(handle) == nullptr) return status::kBadArgument;
  MKfree(handle);
  return status::kOk;
}

int32_t Open(void* handle, DSIO* stream, uint32_t* page_count) {
  PcxContext* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || page_count == nullptr) return status::kBadArgument;
  *page_count = 0;
  const int32_t probe = Probe(stream);
  if (status::Failed(probe)) return probe;
  if (probe != kProbeCertain) return status::kNotThisFormat;
  *ctx = PcxContext{};
  ctx->page_offset = 0;
  ctx->page_length = static_cast<uint64_t>(stream->GetDataSize());
  *page_count = 1;
  return kProbeCertain;
}

int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info) {
  PcxContext* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  if (page != 0) return status::kOutOfRange;
  return ReadPageInfo(ctx, stream, info, FourCC("PCX "));
}

int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* /*requests*/, DCallback* callback) {
  PcxContext* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  if (page != 0) return status::kOutOfRange;
  return DecodePage(ctx, stream, info, callback);
}

}  // namespace pcx
