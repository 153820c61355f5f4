// JNG writing: signature, JHDR, texts, pHYs, the colour stream in JDAT
// chunks, the alpha channel (PNG grey data in IDAT chunks, or a JPEG grey
// image in JDAA chunks) and IEND.
#include <cstring>

#include "formats/common/format_rules.h"
#include "formats/common/grey_ramp.h"
#include "formats/jng/jng_format.h"
#include "formats/png/text_metadata.h"
#include "module/status_codes.h"

namespace jng {
namespace {

namespace chunk = png::chunk;

struct WriteLayout {
  uint32_t image_type;
  uint32_t colour_class;
  uint32_t bits;
  uint32_t colours_used;
};
const WriteLayout kLayouts[] = {
    {10, kClassGray, 8, 256},           {11, kClassGray, 8, 256},
    {13, kClassGrayAlpha, 16, 256},     {14, kClassGrayAlpha, 16, 256},
    {16, kClassTrueColour, 24, 0},      {17, kClassTrueColour, 24, 0},
    {21, kClassTrueColourAlpha, 32, 0}, {22, kClassTrueColourAlpha, 32, 0},
};

const WriteLayout* LayoutFor(uint32_t image_type) {
  for (const WriteLayout& l : kLayouts)
    if (l.image_type == image_type) return &l;
  return nullptr;
}

// Alpha sample depth by ATYP: PNG 1, 2, 4, 8, 16 bits, or 8-bit JPEG.
const uint8_t kAlphaDepth[6] = {1, 2, 4, 8, 16, 8};

uint32_t Integer(const FormatValueList* v, uint32_t id, uint32_t missing) {
  uint32_t value = 0;
  return ValueList_GetInteger(v, id, &value) ? value : missing;
}

// JQLT and AJQV: absent or 0 give 75, more than 100 gives 100.
uint8_t Quality(const FormatValueList* v, uint32_t id) {
  const uint32_t q = Integer(v, id, 0);
  if (q == 0) return 75;
  return static_cast<uint8_t>(q > 100 ? 100 : q);
}

// The first failure stands; a later step cannot turn it into success.
void Keep(int32_t* result, int32_t st) {
  if (*result >= 0 && st < 0) *result = st;
}

int32_t WriteHeaderChunks(JngContext* c, const FormatValueList* values) {
  const Header& h = c->header;
  if (c->WriteRaw(png::kJngSignature, 8) != 8) return c->FailureStatus(status::kDamaged);
  JhdrRecord r{};
  png::StoreBe32(r.width, h.width);
  png::StoreBe32(r.height, h.height);
  r.colour_type = h.colour_type;
  r.sample_depth = h.sample_depth;
  r.compression = 8;
  r.alpha_depth = h.alpha_depth;
  r.alpha_compression = h.alpha_compression;
  int32_t st = c->WriteWholeChunk(chunk::kJHDR, sizeof(r), &r);
  if (st < 0) return st;
  st = png::WriteTexts(*c, values);
  if (st < 0) return st;
  return c->WritePhys(values);
}

// One JPEG stream: the colour samples as JDAT, or the alpha samples as an
// 8-bit grey image in JDAA. The last partial chunk is written unless the
// encoder failed.
int32_t EncodeJpegStream(JngContext* c, bool colour_stream, uint8_t quality) {
  c->StartStream();
  c->out_chunk_type = colour_stream ? chunk::kJDAT : chunk::kJDAA;
  auto* codec = new JngJpegCodec(c, colour_stream);
  if (codec == nullptr) return status::kOutOfMemory;
  int32_t st = codec->Encode(codec->colour, c->header.width, c->header.height, quality);
  delete codec;
  c->ReleaseRow();
  if (st >= 0 && c->out_fill != 0) {
    const int32_t w = c->WriteWholeChunk(c->out_chunk_type, c->out_fill, c->io_buffer);
    if (w < 0) st = w;
  }
  c->out_fill = 0;
  return st < 0 ? st : 0;
}

// Alpha bytes scaled to a PNG sample depth (16-bit samples are widened by
// the row writer).
void ScaleAlpha(uint8_t* samples, uint32_t n, uint32_t depth) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t v = samples[i];
    switch (depth) {
      case 1: samples[i] = v >= 128 ? 1 : 0; break;
      case 2: samples[i] = static_cast<uint8_t>(v * 3 / 255); break;
      case 4: samples[i] = static_cast<uint8_t>(v * 15 / 255); break;
      default: break;
    }
  }
}

// The alpha rows of the page's frame through the PNG row writer in
// alpha-plane mode; its IDAT chunks go into the JNG stream.
int32_t WriteRowsOfAlpha(JngContext* c, png::PngContext* p, DFrameBuffer* frame) {
  const uint32_t pixel = c->header.PixelBytes();
  for (uint32_t y = 0; y < c->header.height; ++y) {
    DBitsData bits;
    int32_t st = 0;
    const uint8_t* row = frame->LockRow(static_cast<int32_t>(y), kLockRead, &bits, &st);
    if (row == nullptr) return st < 0 ? st : status::kBadArgument;
    uint8_t* samples = png::FetchBuffer(p);
    GatherSamples(row, pixel, 1, pixel - 1, samples, c->header.width);
    frame->UnlockRow(&bits);
    if (c->header.alpha_depth < 8) ScaleAlpha(samples, c->header.width, c->header.alpha_depth);
    st = png::EncodeRow(p, samples, -1);
    if (st < 0) return st;
    if (c->progress != nullptr) c->progress->Tick(1);
  }
  return png::FlushImageData(p);
}

int32_t WritePngAlpha(JngContext* c, DFrameBuffer* frame, int level) {
  const Header& h = c->header;
  png::PngContext* p = png::CreateAlphaPlaneContext(c->creation_flags, c->stream, c->progress);
  if (p == nullptr) return status::kOutOfMemory;
  int32_t st = png::SetImageHeader(p, h.width, h.height, h.alpha_depth, png::kColourGrey, 0, 0, 0);
  // One 8-bit alpha sample per pixel, unfiltered.
  if (st >= 0) st = png::PrepareEncoder(p, 8, 1, png::kFilterNone, 0);
  if (st >= 0) st = png::BeginImageData(p, level);
  if (st >= 0) {
    st = WriteRowsOfAlpha(c, p, frame);
    p->zip->End();
  }
  c->last_io = p->last_io;
  c->write_failed = c->write_failed || p->write_failed;
  png::DestroyPngContext(p);
  return st;
}

// CLEV 1..10 give deflate levels 0..9; absent, 0 or above 10 give 6.
int DeflateLevel(const FormatValueList* v) {
  uint32_t level = Integer(v, param::kCLEV, 0);
  if (level == 0 || level > 10) level = 7;
  return static_cast<int>(level) - 1;
}

// The colour is one JPEG image, and JPEG holds at most 65500 pixels a side
// (its coding library's limit, under the header's 16-bit sizes).
bool FitsJpeg(const FormatPageInfo& page) {
  constexpr int32_t kMaxJpegSide = 65500;
  return page.header.biWidth <= kMaxJpegSide && page.header.biHeight <= kMaxJpegSide;
}

}  // namespace

int32_t PrepareWrite(uint32_t page_count, uint64_t* /*per_page*/, FormatPageInfo** pages,
                     FormatRequestList** /*requests*/, int32_t* statuses) {
  if (page_count == 0) return status::kOutOfRange;
  if (pages == nullptr || pages[0] == nullptr) return status::kBadArgument;
  fbrules::MarkPagesNotWritten(page_count, statuses);
  FormatPageInfo* info = pages[0];
  const WriteLayout* l =
      info->values != nullptr ? LayoutFor(Integer(info->values, param::kITYP, 0)) : nullptr;
  if (l == nullptr) return fbrules::PageOutcome(statuses, 0, status::kTypeNotWritable);
  if (!FitsJpeg(*info)) return fbrules::PageOutcome(statuses, 0, status::kTooLargeForJpeg);
  info->colour_class = l->colour_class;
  info->header.biBitCount = static_cast<uint16_t>(l->bits);
  info->header.biClrUsed = l->colours_used;
  if (l->colours_used != 0) fbpalette::SetGreyRamp(info);
  // Pages with alpha are read from their frame, not through the provider.
  const bool alpha = l->bits == 16 || l->bits == 32;
  return fbrules::PageOutcome(statuses, 0, status::kOk, alpha ? status::kPageReadsFrame : 0);
}

int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback) {
  JngContext* c = Checked(handle);
  if (c == nullptr || stream == nullptr || pages == nullptr || pages[0] == nullptr)
    return status::kBadArgument;
  if (page_count == 0) return status::kOutOfRange;
  FormatPageInfo* info = pages[0];
  const FormatValueList* v = info->values;
  if (v == nullptr || v->count == 0) return status::kTypeNotWritable;
  const WriteLayout* l = LayoutFor(Integer(v, param::kITYP, 0));
  if (l == nullptr) return status::kTypeNotWritable;
  // The samples are taken by the page's pixel size: it must be the one
  // prepare write asked for.
  if (info->header.biBitCount != l->bits) return status::kTypeNotWritable;
  if (info->header.biWidth <= 0 || info->header.biHeight <= 0) return status::kOutOfRange;
  if (!FitsJpeg(*info)) return status::kTooLargeForJpeg;
  const bool alpha = l->bits == 16 || l->bits == 32;
  const bool colour = l->bits == 24 || l->bits == 32;
  Header& h = c->header;
  h = Header{};
  h.width = static_cast<uint32_t>(info->header.biWidth);
  h.height = static_cast<uint32_t>(info->header.biHeight);
  h.colour_type = static_cast<uint8_t>((colour ? 10 : 8) | (alpha ? kAlphaBit : 0));
  const uint32_t t = l->image_type;
  h.sample_depth = t == 11 || t == 14 || t == 17 || t == 22 ? 12 : 8;
  h.compression = 8;
  uint32_t atyp = 3;
  if (alpha) {
    atyp = Integer(v, param::kATYP, 3);
    if (atyp > 5) atyp = 3;
    h.alpha_depth = kAlphaDepth[atyp];
    h.alpha_compression = atyp == 5 ? 8 : 0;
  }
  DFrameBuffer* frame = info->frame;
  if (alpha) {
    if (frame == nullptr || frame->GetBitCount() != static_cast<int32_t>(l->bits) ||
        frame->GetWidth() < info->header.biWidth || frame->GetHeight() < info->header.biHeight)
      return status::kBadArgument;
  } else if (providers == nullptr || providers[0] == nullptr) {
    return status::kBadArgument;
  }

  c->stream = stream;
  c->progress = callback;
  c->page = info;
  c->row_length = (l->bits * h.width + 7) / 8;
  c->row_stride = (c->row_length + 3) & ~3u;
  c->provider = alpha ? nullptr : providers[0];
  c->provider_context = !alpha && contexts != nullptr ? contexts[0] : nullptr;
  if (!alpha) {
    MKfree(c->fetched);
    c->fetched = static_cast<uint8_t*>(MKallocI(c->row_stride, 255));
    if (c->fetched == nullptr) return status::kOutOfMemory;
  }
  int32_t result = WriteHeaderChunks(c, v);
  if (result >= 0) {
    if (callback != nullptr) callback->Start(static_cast<int64_t>(h.height) * (alpha ? 2 : 1), h.width, h.height);
    Keep(&result, EncodeJpegStream(c, true, Quality(v, param::kJQLT)));
    if (alpha && result >= 0) {
      if (atyp == 5) {
        Keep(&result, EncodeJpegStream(c, false, Quality(v, param::kAJQV)));
      } else {
        Keep(&result, WritePngAlpha(c, frame, DeflateLevel(v)));
      }
    }
    if (c->WriteChunk(chunk::kIEND, 0, nullptr) != 12) Keep(&result, c->FailureStatus(status::kDamaged));
    if (callback != nullptr) callback->Finish();
  }
  MKfree(c->fetched);
  c->fetched = nullptr;
  c->provider = nullptr;
  c->provider_context = nullptr;
  return result;
}

}  // namespace jng
