// PBM, PGM and PPM reading: the probes, create, free, open, page info and
// read page shared by the three formats.
#include <new>

#include "formats/common/byte_reader.h"
#include "formats/common/format_rules.h"
#include "formats/common/page_rows.h"
#include "formats/pnm/pnm_format.h"
#include "formats/pnm/pnm_text.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace pnm {
namespace {

// The header is a few dozen bytes unless it holds long comments.
constexpr uint32_t kHeaderWindow = 512;
constexpr uint32_t kSampleWindow = 16384;

enum : int32_t { kProbeCertain = 1, kProbeNot = 4 };

// The magic, width and height; the kind of the magic, or kUnopened when they
// do not parse. The magic line's end (the two bytes after the magic) sets
// the line-end width.
template <class Source>
int32_t ReadHeader(Source& source, PnmHeader* h, CommentText* lines, uint8_t* terminator) {
  *h = PnmHeader{};
  h->line_end_width = 1;
  uint8_t m0 = 0, m1 = 0, a = 0, b = 0;
  if (!source.Next(&m0) || !source.Next(&m1) || !source.Peek2(&a, &b)) return kUnopened;
  if ((a == '\r' && b == '\n') || (a == '\n' && b == '\r')) h->line_end_width = 2;
  h->magic = static_cast<uint32_t>(m0 << 8 | m1);
  if (m0 != 'P' || m1 < '1' || m1 > '6') return kUnopened;
  if (ReadNumber(source, &h->width, terminator, lines) != Number::kGood ||
      ReadNumber(source, &h->height, terminator, lines) != Number::kGood)
    return kUnopened;
  return (m1 - '1') % 3;  // P1 and P4 PBM, P2 and P5 PGM, P3 and P6 PPM
}

int32_t ProbeKind(DSIO* stream, int32_t kind) {
  if (stream == nullptr) return status::kBadArgument;
  ByteSource<kHeaderWindow> source(stream);
  PnmHeader h;
  uint8_t terminator = 0;
  return ReadHeader(source, &h, nullptr, &terminator) == kind ? kProbeCertain : kProbeNot;
}

// Parses the whole header into h; 0 or the status open returns.
template <class Source>
int32_t ParseHeader(Source& source, PnmHeader* h, int32_t* kind, CommentText* lines) {
  uint8_t terminator = 0;
  *kind = ReadHeader(source, h, lines, &terminator);
  if (*kind == kUnopened) return status::kNotThisFormat;
  if (h->width < 1 || h->height < 1) return status::kInvalidContent;
  h->channels = *kind == kPpm ? 3 : 1;
  h->maximum = 1;
  if (*kind != kPbm) {
    const Number n = ReadNumber(source, &h->maximum, &terminator, lines);
    if (n == Number::kEnded) {
      const int32_t st = source.EndStatus();
      return st == status::kShortRead ? status::kDamaged : st;
    }
    if (n == Number::kBad) return status::kInvalidContent;
    h->negative_maximum = h->maximum < 0 ? 1 : 0;
    if (h->maximum < 1 || h->maximum > kMaxSampleValue) return status::kInvalidContent;
  }
  // A header whose lines end CR LF ends with CR LF too: the number took the
  // CR, and the LF is not a sample. After a lone LF nothing is skipped.
  uint8_t skipped = 0;
  if (h->line_end_width == 2 && terminator == '\r') (void)source.Next(&skipped);
  return status::kOk;
}

void ReleaseComments(PnmContext* ctx) {
  MKfree(ctx->comments);
  ctx->comments = nullptr;
  ctx->comment_length = 0;
}

struct PageLayout {
  uint32_t id;  // FMT
  uint32_t colour_class;
  uint32_t bits;
  uint32_t palette_count;
  uint32_t image_type;
};
constexpr PageLayout kLayouts[3] = {
    {FourCC("PBM "), kClassBilevel, 1, 2, 1},
    {FourCC("PGM "), kClassGray, 8, 256, 10},
    {FourCC("PPM "), kClassTrueColour, 24, 0, 16},
};

// Turns samples of any maximum into 8-bit values. Up to 255 a table holds
// v x 255 / max; above it a maximum of the form 2^n - 1 keeps the top 8 bits
// of its n, any other scales v x 255 / max, so that the maximum is white
// whatever it is. Samples above the maximum count as the maximum.
struct SampleScale {
  uint32_t maximum = 255;
  uint32_t shift = 0;
  bool by_shift = false;
  uint8_t table[256] = {};

  explicit SampleScale(uint32_t max) : maximum(max) {
    for (uint32_t i = 0; i < 256; ++i)
      table[i] = static_cast<uint8_t>((i < max ? i : max) * 255u / max);
    if (max > 255 && (max & (max + 1)) == 0) {
      by_shift = true;
      while ((max >> shift) > 255) ++shift;
    }
  }
  uint8_t operator()(int32_t value) const {
    const uint32_t v = value < 0 ? 0 : static_cast<uint32_t>(value) > maximum ? maximum : value;
    if (maximum <= 255) return table[v];
    return static_cast<uint8_t>(by_shift ? v >> shift : v * 255u / maximum);
  }
};

// The pixel side of read page: a window over the samples and the rules of
// the file's variant. Rows are decoded one at a time into frame rows.
struct SampleReader {
  SampleReader(DSIO* stream, const PnmHeader& h, int32_t file_kind, uint32_t row_samples)
      : source(stream),
        scale(static_cast<uint32_t>(h.maximum)),
        kind(file_kind),
        binary(IsBinary(h.magic)),
        width(static_cast<uint32_t>(h.width)),
        samples(row_samples) {}

  ByteSource<kSampleWindow> source;
  SampleScale scale;
  int32_t kind;
  bool binary;
  uint32_t width;
  uint32_t samples;  // per row: width x channels (PBM: bytes of a row)
  uint8_t chunk[4096];

  // How a row that could not be completed ends the page.
  int32_t Ended() const {
    const int32_t st = source.EndStatus();
    return st == status::kShortRead ? status::kWarnTruncated : st;
  }

  // Plain PBM: "1" (black) and "0" are the pixels, anything else between
  // them is ignored, so digits may run together.
  int32_t PlainBits(uint8_t* row) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t c = 0;
      for (;;) {
        if (!source.Next(&c)) return Ended();
        if (c == '0' || c == '1') break;
        if (c == '#' && !SkipComment(source, nullptr, &c)) return Ended();
      }
      const auto bit = static_cast<uint8_t>(0x80u >> (x & 7));
      row[x >> 3] = static_cast<uint8_t>(c == '1' ? row[x >> 3] | bit : row[x >> 3] & ~bit);
    }
    return status::kOk;
  }

  int32_t PlainSamples(uint8_t* row) {
    for (uint32_t i = 0; i < samples; ++i) {
      int32_t v = 0;
      uint8_t terminator = 0;
      const Number n = ReadNumber(source, &v, &terminator);
      if (n == Number::kEnded) return Ended();
      if (n == Number::kBad) return status::kWarnTruncated;
      row[i] = scale(v);
    }
    return status::kOk;
  }

  int32_t ByteSamples(uint8_t* row) {
    const uint64_t got = source.Take(row, samples);
    if (scale.maximum != 255)
      for (uint64_t i = 0; i < got; ++i) row[i] = scale.table[row[i]];
    return got == samples ? status::kOk : Ended();
  }

  // Two bytes a sample, most significant first.
  int32_t WordSamples(uint8_t* row) {
    for (uint32_t done = 0; done < samples;) {
      const uint32_t want = samples - done < sizeof(chunk) / 2 ? samples - done : sizeof(chunk) / 2;
      const uint64_t got = source.Take(chunk, uint64_t{want} * 2) / 2;
      for (uint32_t i = 0; i < got; ++i)
        row[done + i] = scale(static_cast<int32_t>(chunk[2 * i] << 8 | chunk[2 * i + 1]));
      if (got != want) return Ended();
      done += want;
    }
    return status::kOk;
  }

  int32_t Row(uint8_t* row) {
    if (kind == kPbm) {
      if (!binary) return PlainBits(row);
      return source.Take(row, samples) == samples ? status::kOk : Ended();
    }
    if (!binary) return PlainSamples(row);
    return scale.maximum > 255 ? WordSamples(row) : ByteSamples(row);
  }
};

}  // namespace

PnmContext* CheckedContext(void* handle) {
  return fbrules::ContextOf<PnmContext, fbrules::Access::kWrite>(handle);
}

int32_t ProbePbm(DSIO* stream) { return ProbeKind(stream, kPbm); }
int32_t ProbePgm(DSIO* stream) { return ProbeKind(stream, kPgm); }
int32_t ProbePpm(DSIO* stream) { return ProbeKind(stream, kPpm); }

int32_t Create(uint32_t argument, void** handle) {
  if (handle == nullptr) return status::kBadArgument;
  auto* ctx = static_cast<PnmContext*>(MKallocI(sizeof(PnmContext), 255));
  *handle = ctx;
  if (ctx == nullptr) return status::kOutOfMemory;
  ctx->argument = argument;
  ctx->kind = kUnopened;
  return status::kOk;
}

int32_t Free(void* handle) {
  PnmContext* ctx = CheckedContext(handle);
  if (ctx == nullptr) return status::kBadArgument;
  ReleaseComments(ctx);
  MKfree(ctx);
  return status::kOk;
}

int32_t Open(void* handle, DSIO* stream, uint32_t* page_count) {
  PnmContext* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || page_count == nullptr) return status::kBadArgument;
  *page_count = 0;
  ctx->kind = kUnopened;
  ctx->stream = stream;
  ctx->callback = nullptr;
  ReleaseComments(ctx);
  const int64_t start = fbio::Position(stream);
  if (start < 0) return status::Failed(SeekStatus(start)) ? SeekStatus(start) : status::kDamaged;

  ByteSource<kHeaderWindow> source(stream);
  CommentText lines;
  int32_t kind = kUnopened;
  const int32_t st = ParseHeader(source, &ctx->header, &kind, &lines);
  if (st != status::kOk) {
    MKfree(lines.text);
    return st;
  }
  ctx->comments = lines.text;
  ctx->comment_length = lines.length;
  ctx->data_offset = start + static_cast<int64_t>(source.taken());
  ctx->kind = kind;
  *page_count = 1;
  return status::kOk;
}

int32_t PageInfo(void* handle, uint32_t page, DSIO* /*stream*/, FormatPageInfo* info) {
  PnmContext* ctx = CheckedContext(handle);
  if (ctx == nullptr || info == nullptr) return status::kBadArgument;
  if (ctx->kind == kUnopened) return status::kNotThisFormat;
  if (page != 0) return status::kOutOfRange;
  ctx->callback = nullptr;
  const PnmHeader& h = ctx->header;
  const PageLayout& layout = kLayouts[ctx->kind];

  info->colour_class = layout.colour_class;
  fbrows::SetPageHeader(info, static_cast<uint32_t>(h.width), static_cast<uint32_t>(h.height),
                        layout.bits, layout.palette_count);
  if (ctx->kind == kPbm) {
    info->palette[0] = PaletteEntry{255, 255, 255, 0};  // 0 is white in PBM
    info->palette[1] = PaletteEntry{0, 0, 0, 0};
  } else if (ctx->kind == kPgm) {
    // Samples are scaled to 0 .. 255 whatever the file's maximum.
    for (uint32_t i = 0; i < 256; ++i) {
      const auto g = static_cast<uint8_t>(i);
      info->palette[i] = PaletteEntry{g, g, g, 0};
    }
  }

  fbrules::ValueWriter values(info->values);
  values.Integer(param::kFMT, layout.id);
  if (ctx->kind != kPbm) values.Integer(param::kMAXV, static_cast<uint32_t>(h.maximum));
  values.Integer(param::kBPP, layout.bits);
  values.Integer(param::kCOMP, IsBinary(h.magic) ? 1 : 0);
  values.Integer(param::kITYP, layout.image_type);
  if (ctx->comment_length != 0)
    values.Text(param::TX(9), ctx->comments, static_cast<int>(ctx->comment_length));
  return values.status();
}

int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* requests, DCallback* callback) {
  PnmContext* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  if (ctx->kind == kUnopened) return status::kNotThisFormat;
  if (page != 0) return status::kOutOfRange;
  const PnmHeader& h = ctx->header;
  const auto width = static_cast<uint32_t>(h.width);
  const auto height = static_cast<uint32_t>(h.height);
  const uint32_t bits = kLayouts[ctx->kind].bits;
  int32_t st = fbrows::CheckFrame(info->frame, width, height, bits);
  if (st != status::kOk) return st;
  // The frame's stride holds a row, so its sample count fits 32 bits.
  const auto row_samples = static_cast<uint32_t>(ctx->kind == kPbm ? (uint64_t{width} + 7) / 8
                                                                   : uint64_t{width} * h.channels);

  // PPM samples stand in the frame in the file's order: red, green, blue.
  if (ctx->kind == kPpm) {
    if (requests == nullptr) return status::kBadArgument;
    fbrules::RequestWriter out(requests);
    out.Add(kRequestSwapRedBlue, 0);
    if (out.status() != 0) return out.status();
  }
  ctx->stream = stream;
  ctx->callback = callback;
  st = fbio::SeekTo(stream, kSeekBegin, ctx->data_offset);
  if (st != 0) return st;

  void* memory = MKallocI(sizeof(SampleReader), 255);
  if (memory == nullptr) return status::kOutOfMemory;
  auto* reader = new (memory) SampleReader(stream, h, ctx->kind, row_samples);
  st = fbrows::FillFrameRows(info->frame, width, height, callback,
                             [reader](uint8_t* row, uint32_t) { return reader->Row(row); });
  reader->~SampleReader();
  MKfree(memory);
  ctx->callback = nullptr;
  return st;
}

}  // namespace pnm
