// PNG writing: prepare write (the layout the host must deliver) and write
// pages (signature, IHDR, texts, PLTE, pHYs, the image data, IEND).
#include <cstring>

#include "formats/common/format_rules.h"
#include "formats/png/png_context.h"
#include "formats/png/png_format.h"
#include "formats/png/text_metadata.h"
#include "module/status_codes.h"

namespace png {

namespace {

// What a page of a given image type becomes in the file, and what the host
// is asked to deliver for it.
struct Layout {
  uint8_t colour_type;
  uint8_t depth;
  uint32_t colour_class;
  uint32_t bits;     // bits per delivered pixel
  uint32_t entries;  // palette entries the page record asks for
  uint32_t channels; // delivered channels
};

bool LayoutFor(uint32_t itype, bool gray, Layout* l) {
  switch (itype) {
    case 1:
    case 2: *l = {kColourPalette, 1, kClassBilevel, 1, 2, 1}; return true;
    case 3: *l = {kColourPalette, 2, gray ? kClassGray : kClassIndexed, 8, 4, 1}; return true;
    case 5: *l = {kColourPalette, 4, gray ? kClassGray : kClassIndexed, 8, 16, 1}; return true;
    case 9: *l = {kColourPalette, 8, gray ? kClassGray : kClassIndexed, 8, 256, 1}; return true;
    case 10: *l = {kColourGrey, 8, kClassGray, 8, 256, 1}; return true;
    case 12: *l = {kColourGrey, 16, kClassGray, 8, 256, 1}; return true;
    case 13: *l = {kColourGreyAlpha, 8, kClassGrayAlpha, 16, 256, 2}; return true;
    case 15: *l = {kColourGreyAlpha, 16, kClassGrayAlpha, 16, 256, 2}; return true;
    case 16:
    case 18: {
      const uint8_t d = itype == 16 ? 8 : 16;
      *l = gray ? Layout{kColourRgb, d, kClassGray, 8, 256, 1}
                : Layout{kColourRgb, d, kClassTrueColour, 24, 0, 3};
      return true;
    }
    case 21:
    case 23: {
      const uint8_t d = itype == 21 ? 8 : 16;
      *l = gray ? Layout{kColourRgba, d, kClassGrayAlpha, 16, 256, 2}
                : Layout{kColourRgba, d, kClassTrueColourAlpha, 32, 0, 4};
      return true;
    }
    default: return false;
  }
}

bool GrayFor(uint32_t itype, const FormatValueList* v) {
  return (itype >= 10 && itype <= 15) || fbrules::Flag(v, param::kGRAY);
}

}  // namespace

int32_t PrepareWrite(uint32_t page_count, uint64_t* per_page, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses) {
  (void)per_page;
  if (page_count == 0) return status::kOutOfRange;
  if (pages == nullptr || pages[0] == nullptr) return status::kBadArgument;
  FormatPageInfo* info = pages[0];
  fbrules::MarkPagesNotWritten(page_count, statuses);
  uint32_t itype = 0;
  Layout l{};
  if (info->values == nullptr || !ValueList_GetInteger(info->values, param::kITYP, &itype) ||
      !LayoutFor(itype, GrayFor(itype, info->values), &l)) {
    return fbrules::PageOutcome(statuses, 0, status::kTypeNotWritable);
  }
  const bool gray = GrayFor(itype, info->values);
  info->colour_class = l.colour_class;
  info->header.biBitCount = static_cast<uint16_t>(l.bits);
  info->header.biClrUsed = l.entries;
  if (l.bits == 1) {
    info->palette[0] = PaletteEntry{0, 0, 0, 0};
    info->palette[1] = PaletteEntry{255, 255, 255, 0};
  } else if (l.entries != 0 && (gray || l.colour_class == kClassGray || l.colour_class == kClassGrayAlpha)) {
    // A grey ramp: entry k = k × 255 / (entries - 1).
    for (uint32_t k = 0; k < l.entries; ++k) {
      const uint8_t v = static_cast<uint8_t>(k * 255 / (l.entries - 1));
      info->palette[k] = PaletteEntry{v, v, v, 0};
    }
  }
  FormatRequestList* req = requests != nullptr ? requests[0] : nullptr;
  if (req != nullptr) {
    fbrules::RequestWriter out(req);
    if (l.bits == 1) out.Add(kRequestPalette, 0);
    if (l.colour_class == kClassTrueColour || l.colour_class == kClassTrueColourAlpha) {
      out.Add(kRequestSwapRedBlue, 0);
    }
    out.Add(kRequestReduce, fbrules::Flag(info->values, param::kDITH) ? 1 : 0);
    // Colour palettes, grey and RGB keep transparency in a tRNS chunk: a
    // transparent entry, or the colour of the transparent pixels.
    const bool keyed = l.colour_type == kColourGrey || l.colour_type == kColourRgb;
    if ((l.colour_type == kColourPalette && l.colour_class == kClassIndexed) || keyed) {
      out.Add(kRequestTransparentEntry, 0);
    }
    if (out.status() != 0) return fbrules::PageOutcome(statuses, 0, out.status());
  }
  const int32_t page_status = fbrules::Flag(info->values, param::kINRL) ? status::kPageReadsFrame : 0;
  return fbrules::PageOutcome(statuses, 0, status::kOk, page_status);
}

namespace {

uint8_t FilterSetFor(const FormatValueList* v, const Layout& l) {
  uint32_t f = 0;
  if (ValueList_GetInteger(v, param::kFILT, &f) && f <= 4) return static_cast<uint8_t>(kFilterNone << f);
  // Adaptive filtering gains nothing on palette and sub-byte rows.
  return l.colour_type == kColourPalette || l.depth < 8 ? kFilterNone : kFilterAll;
}

// Deflate level from CLEV: 1..10 give levels 0..9; absent or out of range
// the default 6.
int DeflateLevel(const FormatValueList* v) {
  uint32_t level = 0;
  if (!ValueList_GetInteger(v, param::kCLEV, &level) || level == 0 || level > 10) level = 7;
  return static_cast<int>(level) - 1;
}

// tRNS for a page that names a transparent entry or colour: a palette's
// alphas up to that entry (0 for it, 255 before it), or the grey level or
// RGB colour as samples of the file's depth. Nothing otherwise.
int32_t WriteTransparency(PngContext* c, const FormatPageInfo* info, uint32_t palette_count) {
  const uint32_t t = info->transparent;
  uint8_t body[256];
  uint32_t size = 0;
  if (c->colour_type == kColourPalette) {
    if (t >= palette_count || info->colour_class != kClassIndexed) return 0;
    std::memset(body, 255, t);
    body[t] = 0;
    size = t + 1;
  } else if (c->colour_type == kColourGrey || c->colour_type == kColourRgb) {
    if (t > 0xFFFFFFu) return 0;
    // Samples come as 8 bits and are written as v × 257 at 16 bits.
    const uint32_t scale = c->bit_depth == 16 ? 257 : 1;
    const uint32_t channels = c->colour_type == kColourGrey ? 1 : 3;
    for (uint32_t k = 0; k < channels; ++k) fbio::StoreBe16(body + 2 * k, ((t >> (8 * k)) & 0xFF) * scale);
    size = 2 * channels;
  } else {
    return 0;
  }
  return c->WriteWholeChunk(chunk::ktRNS, size, body);
}

int32_t WriteHeaderChunks(PngContext* c, const FormatPageInfo* info, uint32_t palette_count) {
  if (c->WriteRaw(kPngSignature, 8) != 8) return c->FailureStatus(status::kShortWrite);
  uint8_t h[13];
  StoreBe32(h, c->width);
  StoreBe32(h + 4, c->height);
  h[8] = c->bit_depth;
  h[9] = c->colour_type;
  h[10] = 0;
  h[11] = 0;
  h[12] = c->interlace_method;
  int32_t st = c->WriteWholeChunk(chunk::kIHDR, 13, h);
  if (st < 0) return st;
  st = WriteTexts(*c, info->values);
  if (st < 0) return st;
  if (c->colour_type == kColourPalette) {
    uint8_t rgb[768];
    for (uint32_t i = 0; i < palette_count; ++i) {
      rgb[3 * i] = info->palette[i].red;
      rgb[3 * i + 1] = info->palette[i].green;
      rgb[3 * i + 2] = info->palette[i].blue;
    }
    st = c->WriteWholeChunk(chunk::kPLTE, 3 * palette_count, rgb);
    if (st < 0) return st;
  }
  st = WriteTransparency(c, info, palette_count);
  if (st < 0) return st;
  return c->WritePhys(info->values);
}

int32_t WriteRows(PngContext* c, FormatPageInfo* info, RowProviderFn provider, void* context) {
  DCallback* progress = c->progress;
  if (c->interlace_method == 0) {
    if (progress != nullptr) progress->Start(c->height, c->width, c->height);
    for (uint32_t y = 0; y < c->height; ++y) {
      const int32_t ps = provider(FetchBuffer(c), context);
      if (ps < 0) return ps;
      const int32_t st = EncodeRow(c, FetchBuffer(c), -1);
      if (st < 0) return st;
      if (progress != nullptr && progress->Tick(1) == 0) return status::kCancelled;
    }
    return 0;
  }
  // Interlaced: seven passes over the page's frame, each row copied out of
  // the frame (it is the layout prepare write asked for).
  DFrameBuffer* frame = info->frame;
  const int64_t total = static_cast<int64_t>(c->height) * 7;
  if (progress != nullptr) progress->Start(total, c->width, total);
  const int32_t frame_row = static_cast<int32_t>((static_cast<uint64_t>(info->header.biBitCount) * c->width + 31) / 32 * 4);
  for (int pass = 0; pass < 7; ++pass) {
    BeginPass(c);
    for (uint32_t y = 0; y < c->height; ++y) {
      if (RowInPass(y, c->width, pass)) {
        c->encoder.frame_lock = DBitsData{};
        c->encoder.frame_lock.width = static_cast<int32_t>(c->width);
        c->encoder.frame_lock.height = 1;
        c->encoder.frame_lock.stride = frame_row;
        c->encoder.frame_lock.bits = FetchBuffer(c);
        int32_t lock_status = 0;
        const uint8_t* row = frame->LockRow(static_cast<int32_t>(y), kLockCopyOut, &c->encoder.frame_lock, &lock_status);
        if (row == nullptr) return lock_status < 0 ? lock_status : status::kBadArgument;
        const int32_t st = EncodeRow(c, FetchBuffer(c), pass);
        frame->UnlockRow(&c->encoder.frame_lock);
        if (st < 0) return st;
      }
      if (progress != nullptr && progress->Tick(1) == 0) return status::kCancelled;
    }
  }
  return 0;
}

}  // namespace

int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback) {
  PngContext* c = CheckedContext(handle);
  if (c == nullptr || stream == nullptr || pages == nullptr || pages[0] == nullptr) {
    return status::kBadArgument;
  }
  if (page_count == 0) return status::kOutOfRange;
  c->stream = stream;
  c->progress = callback;
  FormatPageInfo* info = pages[0];
  const FormatValueList* v = info->values;
  uint32_t itype = 0;
  if (v == nullptr || v->count == 0 || !ValueList_GetInteger(v, param::kITYP, &itype)) {
    return status::kMissingParameter;
  }
  Layout l{};
  const bool gray = GrayFor(itype, v);
  if (!LayoutFor(itype, gray, &l)) return status::kTypeNotWritable;
  const bool interlaced = fbrules::Flag(v, param::kINRL);
  const int32_t w = info->header.biWidth, h = info->header.biHeight;
  if (w < 1 || h < 1) return status::kOutOfRange;
  // The rows must come in the layout prepare write asked for.
  if (info->header.biBitCount != l.bits) return status::kRecordMismatch;
  DFrameBuffer* frame = info->frame;
  if (interlaced) {
    if (frame == nullptr || frame->GetBitCount() != static_cast<int32_t>(l.bits) ||
        frame->GetWidth() < w || frame->GetHeight() < h) {
      return status::kBadArgument;
    }
  } else if (providers == nullptr || providers[0] == nullptr) {
    return status::kBadArgument;
  }
  int32_t st = SetImageHeader(c, static_cast<uint32_t>(w), static_cast<uint32_t>(h), l.depth,
                              l.colour_type, 0, 0, interlaced ? 1 : 0);
  if (st < 0) return st;
  // A row copied out of the frame (interlaced writing) fills its line width.
  uint64_t fetch = 0;
  if (frame != nullptr && frame->GetLineByteWidth() > 0) fetch = static_cast<uint64_t>(frame->GetLineByteWidth());
  st = PrepareEncoder(c, l.bits, l.channels, FilterSetFor(v, l), fetch);
  if (st < 0) return st;

  // A palette page writes the entries it uses, at most what its depth can
  // index; none given means the whole depth (an empty PLTE is not valid).
  uint32_t palette_count = 0;
  if (l.colour_type == kColourPalette) {
    const uint32_t limit = 1u << l.depth;
    palette_count = info->header.biClrUsed < limit ? info->header.biClrUsed : limit;
    if (palette_count == 0) palette_count = limit;
  }
  st = WriteHeaderChunks(c, info, palette_count);
  if (st >= 0) st = BeginImageData(c, DeflateLevel(v));
  if (st >= 0) {
    st = WriteRows(c, info, interlaced ? nullptr : providers[0],
                   contexts != nullptr ? contexts[0] : nullptr);
    if (st >= 0) st = FlushImageData(c);
    c->zip->End();
    if (st >= 0) st = c->WriteWholeChunk(chunk::kIEND, 0, nullptr);
    if (callback != nullptr) callback->Finish();
  }
  ReleaseEncoderRows(c);
  return st < 0 ? st : 0;
}

}  // namespace png
