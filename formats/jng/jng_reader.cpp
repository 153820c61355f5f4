// JNG reading: probe, the header pass over all chunks to IEND, the page
// description and read page (IDAT alpha, colour, JDAA alpha, in that order).
#include <cstring>
#include <new>

#include "formats/common/format_rules.h"
#include "formats/common/grey_ramp.h"
#include "formats/jng/jng_format.h"
#include "formats/png/text_metadata.h"
#include "module/status_codes.h"

namespace jng {
namespace {

using png::LoadBe32;
namespace chunk = png::chunk;

// Alpha sample depths a PNG-coded alpha channel may have.
bool PngAlphaDepth(uint32_t d) { return d == 1 || d == 2 || d == 4 || d == 8 || d == 16; }

int32_t HandleJhdr(JngContext* c) {
  if (c->seen & png::kSeenHeader) return c->SkipChunkRest(false);  // the first stands
  if (c->chunk_remaining != sizeof(JhdrRecord)) return status::kDamaged;
  JhdrRecord r;
  if (c->ReadBytes(&r, sizeof(r)) != sizeof(r)) return c->FailureStatus(status::kDamaged);
  c->chunk_remaining = 0;
  c->FinishChunk(0);
  Header& h = c->header;
  h.width = LoadBe32(r.width);
  h.height = LoadBe32(r.height);
  // 0x81 is an old way of writing colour with alpha.
  h.colour_type = r.colour_type == 0x81 ? 14 : r.colour_type;
  h.sample_depth = r.sample_depth;
  h.compression = r.compression;
  h.interlace = r.interlace;
  h.alpha_depth = r.alpha_depth;
  h.alpha_compression = r.alpha_compression;
  h.alpha_filter = r.alpha_filter;
  h.alpha_interlace = r.alpha_interlace;
  if (h.width == 0 || h.height == 0 || h.width > kMaxDimension || h.height > kMaxDimension)
    return status::kDamaged;
  if (h.colour_type != 8 && h.colour_type != 10 && h.colour_type != 12 && h.colour_type != 14)
    return status::kInvalidContent;
  c->seen |= png::kSeenHeader;
  return 0;
}

// The first chunk of a stream: where decoding comes back to.
void RecordFirst(JngContext* c, uint32_t flag, int64_t* position) {
  if (c->seen & flag) return;
  c->seen |= flag;
  *position = c->stream->GetCurPos() - 8;
}

int32_t WalkChunks(JngContext* c) {
  for (;;) {
    int32_t st = c->ReadChunkHeader();
    if (st < 0) return st;
    switch (c->chunk_type) {
      case chunk::kJHDR: st = HandleJhdr(c); break;
      case chunk::kJDAT: RecordFirst(c, png::kSeenFirstJdat, &c->first_jdat); st = c->SkipChunkRest(false); break;
      case chunk::kIDAT: RecordFirst(c, png::kSeenFirstIdat, &c->first_idat); st = c->SkipChunkRest(false); break;
      case chunk::kJDAA:
      case chunk::kJdAA: RecordFirst(c, png::kSeenFirstJdaa, &c->first_jdaa); st = c->SkipChunkRest(false); break;
      case chunk::kgAMA: st = c->HandleGamma(); break;
      case chunk::kpHYs: st = c->HandlePhys(); break;
      case chunk::ktEXt: st = png::HandleTextChunk(*c); break;
      case chunk::kzTXt: st = png::HandleCompressedTextChunk(*c); break;
      case chunk::kiTXt: st = png::HandleInternationalTextChunk(*c); break;
      case chunk::ksRGB:
      case chunk::kiCCP:
        c->seen |= png::kSeenColourSpace;
        st = c->SkipChunkRest(false);
        break;
      case chunk::kIEND: return c->HandleEnd();
      default: st = c->SkipChunkRest(false); break;
    }
    if (st < 0) return st;
  }
}

// 0, or 0x826503E8 when a value could not be stored.
int32_t FillPageRecord(JngContext* c, FormatPageInfo* info) {
  Header& h = c->header;
  // An alpha channel in JDAA chunks that JHDR left undescribed is 8-bit JPEG.
  if (h.alpha_depth == 0 && (c->seen & png::kSeenFirstJdaa)) {
    h.alpha_depth = 8;
    h.alpha_compression = 8;
  }
  const bool alpha = h.HasAlpha();
  uint32_t cls = 0, itype = 0;
  if (h.HasColour()) {
    cls = alpha ? kClassTrueColourAlpha : kClassTrueColour;
    itype = alpha ? 21 : 16;
  } else {
    cls = alpha ? kClassGrayAlpha : kClassGray;
    itype = alpha ? 13 : 10;
  }
  if (h.sample_depth == 12) ++itype;
  info->colour_class = cls;
  info->header.biSize = 40;
  info->header.biWidth = static_cast<int32_t>(h.width);
  info->header.biHeight = static_cast<int32_t>(h.height);
  info->header.biPlanes = 1;
  info->header.biBitCount = static_cast<uint16_t>(8 * h.PixelBytes());
  info->header.biCompression = 0;
  info->header.biSizeImage = 0;
  info->header.biXPelsPerMeter = 0;
  info->header.biYPelsPerMeter = 0;
  info->header.biClrUsed = h.HasColour() ? 0 : 256;
  if (!h.HasColour()) fbpalette::SetGreyRamp(info);
  if (info->values == nullptr) return 0;
  fbrules::ValueWriter v(info->values);
  v.Integer(param::kFMT, FourCC("JNG "));
  v.Integer(param::kITYP, itype);
  v.Integer(param::kBPC, h.sample_depth == 12 ? 12 : 8);
  if (h.interlace != 0) v.Integer(param::kINRL, 1);
  if (c->dpi_x != 0) v.Integer(param::kDPIX, c->dpi_x);
  if (c->dpi_y != 0) v.Integer(param::kDPIY, c->dpi_y);
  v.Integer(param::kALFA, alpha ? 1 : 0);
  if (alpha) {
    uint32_t atyp = 0;
    if (h.alpha_compression != 0) {
      atyp = 5;
    } else {
      switch (h.alpha_depth) {
        case 2: atyp = 1; break;
        case 4: atyp = 2; break;
        case 8: atyp = 3; break;
        case 16: atyp = 4; break;
        default: atyp = 0; break;
      }
    }
    v.Integer(param::kATYP, atyp);
  }
  if (c->seen & png::kSeenGamma) v.Real(param::kGAMM, c->file_gamma);
  const int32_t texts = png::ReportTexts(*c, info->values);
  return v.status() < 0 ? v.status() : texts;
}

// Positions the stream on a stream's first chunk and reads its header.
int32_t SeekToChunk(JngContext* c, int64_t position) {
  const int64_t at = c->stream->Seek(kSeekBegin, position);
  if (at < 0) {
    c->last_io = MakeIoResult(SeekStatus(at), 0);
    return SeekStatus(at);
  }
  return c->ReadChunkHeader();
}

// A PNG grey stream in IDAT chunks into the alpha byte of every pixel, by
// the PNG decoder in alpha-plane mode on a context of its own (so the
// page's palette and densities stay as they are).
int32_t DecodeIdatAlpha(JngContext* c, FormatPageInfo* info) {
  const Header& h = c->header;
  int32_t st = SeekToChunk(c, c->first_idat);
  if (st < 0) return st;
  png::PngContext* p = png::CreateAlphaPlaneContext(c->creation_flags, c->stream, c->progress);
  if (p == nullptr) return status::kOutOfMemory;
  p->signature = png::kSignaturePng;
  st = png::SetImageHeader(p, h.width, h.height, h.alpha_depth, png::kColourGrey, 0, 0, 0);
  if (st >= 0) {
    p->host_bits = 8;
    p->seen |= png::kSeenHeader;
    png::SetImageDataStart(p, c->stream->GetCurPos(), c->chunk_remaining);
    st = png::DecodeImage(p, info->frame);
  }
  c->last_io = p->last_io;
  png::DestroyPngContext(p);
  return st;
}

// One JPEG stream (colour from JDAT, or alpha from JDAA) into the page.
// 0, kWarnTruncated when the codec failed or the data were damaged (the
// rows decoded so far stay), kCancelled, or the seek or chunk status.
int32_t DecodeJpegStream(JngContext* c, bool colour_stream) {
  int32_t st = SeekToChunk(c, colour_stream ? c->first_jdat : c->first_jdaa);
  if (st < 0) return st;
  c->StartStream();
  auto* codec = new JngJpegCodec(c, colour_stream);
  if (codec == nullptr) return status::kOutOfMemory;
  st = codec->Decode(1, 0xFFFFFFFFu);
  delete codec;
  c->ReleaseRow();
  if (c->cancelled) return status::kCancelled;
  return st == kCodecSuccess ? 0 : status::kWarnTruncated;
}

// Every alpha byte of the page set to one value.
void FillAlpha(JngContext* c, DFrameBuffer* frame, uint8_t value) {
  const uint32_t pixel = c->header.PixelBytes();
  for (uint32_t y = 0; y < c->header.height; ++y) {
    DBitsData bits;
    int32_t st = 0;
    uint8_t* row = frame->LockRow(static_cast<int32_t>(y), kLockReadWrite, &bits, &st);
    if (row == nullptr) return;
    for (uint32_t x = 0; x < c->header.width; ++x) row[x * pixel + pixel - 1] = value;
    frame->UnlockRow(&bits);
  }
}

// The worse of two results: a failure over a warning over success.
int32_t Worse(int32_t a, int32_t b) {
  if (a < 0) return a;
  if (b < 0) return b;
  return a != 0 ? a : b;
}

}  // namespace

JngContext* Checked(void* handle) { return fbrules::ContextOf<JngContext>(handle); }

int32_t HeaderPass(JngContext* c) {
  if (c->header_done) return c->header_status;
  c->header_done = true;
  const int64_t at = c->stream->Seek(kSeekBegin, 0);
  if (at < 0) return c->header_status = SeekStatus(at);
  c->signature = c->ReadSignature(c->stream);
  if (c->signature != png::kSignatureJng) return c->header_status = status::kInvalidContent;
  const uint32_t saved_mode = c->mode;
  c->mode |= png::kModeCrcOff;
  int32_t st = WalkChunks(c);
  c->mode = saved_mode;
  // Trouble after the image data was found does not stop reading it.
  if (st < 0 && (c->seen & (png::kSeenFirstJdat | png::kSeenFirstJdaa))) st = 0;
  if (st >= 0 && (c->seen & png::kSeenHeader) == 0) st = status::kDamaged;
  return c->header_status = st;
}

int32_t Probe(DSIO* stream) {
  if (stream == nullptr) return status::kBadArgument;
  const int64_t at = stream->GetCurPos();
  const int32_t sig = png::ProbeSignature(stream);
  if (at >= 0) stream->Seek(kSeekBegin, at);
  return sig == png::kSignatureJng ? 1 : 4;
}

int32_t Create(uint32_t flags, void** handle) {
  if (handle == nullptr) return status::kBadArgument;
  *handle = nullptr;
  void* memory = MKallocI(sizeof(JngContext), 255);
  if (memory == nullptr) return status::kOutOfMemory;
  auto* c = ::new (memory) JngContext(flags);
  if (!c->Initialised()) {
    c->~JngContext();
    MKfree(memory);
    return status::kOutOfMemory;
  }
  *handle = c;
  return status::kOk;
}

int32_t Free(void* handle) {
  JngContext* c = Checked(handle);
  if (c == nullptr) return status::kBadArgument;
  c->~JngContext();
  MKfree(c);
  return status::kOk;
}

int32_t Open(void* handle, DSIO* stream, uint32_t* page_count) {
  JngContext* c = Checked(handle);
  if (c == nullptr || stream == nullptr) return status::kBadArgument;
  c->stream = stream;
  c->progress = nullptr;
  if (page_count != nullptr) *page_count = 0;
  const int32_t st = HeaderPass(c);
  if (st < 0) return st;
  if ((c->seen & (png::kSeenFirstJdat | png::kSeenFirstJdaa)) == 0) return status::kDamaged;
  if (page_count != nullptr) *page_count = 1;
  return status::kOk;
}

int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info) {
  JngContext* c = Checked(handle);
  if (c == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  if (page != 0) return status::kOutOfRange;
  c->stream = stream;
  c->progress = nullptr;
  const int32_t st = HeaderPass(c);
  if (st < 0) return st;
  return FillPageRecord(c, info);
}

int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* requests, DCallback* callback) {
  JngContext* c = Checked(handle);
  if (c == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  if (page != 0) return status::kOutOfRange;
  c->stream = stream;
  c->progress = callback;
  int32_t st = HeaderPass(c);
  if (st < 0) return st;
  const Header& h = c->header;
  DFrameBuffer* frame = info->frame;
  // Samples are placed by the pixel size JHDR implies: the frame must have it.
  const int32_t bits = static_cast<int32_t>(8 * h.PixelBytes());
  if (frame == nullptr || info->header.biBitCount != bits || frame->GetBitCount() != bits ||
      frame->GetWidth() < static_cast<int32_t>(h.width) ||
      frame->GetHeight() < static_cast<int32_t>(h.height))
    return status::kBadArgument;
  c->page = info;
  const bool alpha = h.HasAlpha();
  if (callback != nullptr) callback->Start(static_cast<int64_t>(h.height) * (alpha ? 2 : 1), h.width, h.height);

  int32_t result = 0;
  if (alpha && (c->seen & png::kSeenFirstIdat)) {
    if (PngAlphaDepth(h.alpha_depth)) {
      // A damaged alpha channel keeps the rows it has, as colour does.
      st = DecodeIdatAlpha(c, info);
      if (st == status::kCancelled) return st;
      result = st < 0 ? status::kWarnTruncated : st;
    } else {
      FillAlpha(c, frame, 255);
      result = status::kWarnTruncated;
    }
  } else if (alpha && (c->seen & png::kSeenFirstJdaa) == 0) {
    // No alpha data at all: the page is opaque.
    FillAlpha(c, frame, 255);
  }
  if (c->seen & png::kSeenFirstJdat) {
    st = DecodeJpegStream(c, true);
    if (st == status::kCancelled) return st;
    result = Worse(st, result);
  } else {
    result = status::kDamaged;
  }
  if (alpha && (c->seen & png::kSeenFirstJdaa)) {
    st = DecodeJpegStream(c, false);
    if (st == status::kCancelled) return st;
    result = Worse(result, st);
  }
  double gamma = 0;
  if (requests != nullptr && c->GammaCorrection(&gamma)) {
    fbrules::RequestWriter r(requests);
    r.AddReal(kRequestGamma, gamma);
    if (r.status() < 0) return r.status();
  }
  if (callback != nullptr && result >= 0) callback->Finish();
  return result;
}

}  // namespace jng
