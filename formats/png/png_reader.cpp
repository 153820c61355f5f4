// PNG reading: the probe, the header pass over the chunks before the image
// data (IHDR, PLTE, tRNS, bKGD and the shared and text chunks), the page
// description and the read page entry point.
#include <cstring>

#include "formats/common/format_rules.h"
#include "formats/png/png_context.h"
#include "formats/png/png_format.h"
#include "formats/png/text_metadata.h"
#include "module/status_codes.h"

namespace png {

namespace {

uint32_t SampleMask(uint32_t depth) { return depth >= 16 ? 0xFFFFu : (1u << depth) - 1; }

int32_t HandleHeader(PngContext* c) {
  if (c->seen & kSeenHeader) return c->SkipChunkRest(false);  // the first IHDR stands
  if (c->chunk_remaining != 13) return status::kDamaged;
  uint8_t h[13];
  if (c->ReadBytes(h, 13) != 13) return c->FailureStatus(status::kDamaged);
  c->chunk_remaining = 0;
  c->FinishChunk(0);
  return SetImageHeader(c, LoadBe32(h), LoadBe32(h + 4), h[8], h[9], h[10], h[11], h[12]);
}

int32_t HandlePalette(PngContext* c) {
  if ((c->seen & kSeenHeader) == 0) return status::kDamaged;
  // Grey images have no use for a palette (their page indexes a grey ramp).
  if (c->colour_type == kColourGrey || c->colour_type == kColourGreyAlpha) {
    return c->SkipChunkRest(false);
  }
  uint32_t count = c->chunk_remaining / 3;
  // A palette is whole entries of three bytes, never more than 256 of
  // them, nor more than a palette image's bit depth indexes: the whole
  // entries that fit are kept, and the page is read with a warning, as a
  // damaged file.
  const uint32_t most = c->colour_type == kColourPalette ? 1u << c->bit_depth : 256;
  c->decoder.palette_damaged = count > most || c->chunk_remaining % 3 != 0;
  if (count > 256) count = 256;
  uint8_t rgb[768];
  if (c->ReadBytes(rgb, count * 3) != count * 3) return c->FailureStatus(status::kDamaged);
  c->chunk_remaining -= count * 3;
  for (uint32_t i = 0; i < count; ++i) {
    c->palette[i] = PaletteEntry{rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i], 0};
  }
  for (uint32_t i = count; i < 256; ++i) c->palette[i] = PaletteEntry{0, 0, 0, 0};
  c->palette_count = count;
  c->seen |= kSeenPalette;
  return c->SkipChunkRest(true);
}

int32_t HandleTransparency(PngContext* c) {
  if ((c->seen & kSeenHeader) == 0) return c->SkipChunkRest(false);
  uint8_t v[6];
  switch (c->colour_type) {
    case kColourPalette: {
      // One alpha value per palette entry, in order; entries beyond get 255.
      // Before PLTE there is nothing to attach the values to.
      std::memset(c->decoder.transparency, 255, sizeof(c->decoder.transparency));
      uint32_t n = c->chunk_remaining < c->palette_count ? c->chunk_remaining : c->palette_count;
      if (c->ReadBytes(c->decoder.transparency, n) != n) {
        std::memset(c->decoder.transparency, 255, sizeof(c->decoder.transparency));
        return c->FailureStatus(status::kDamaged);
      }
      c->chunk_remaining -= n;
      c->decoder.transparency_count = n;
      if (n > 0) c->seen |= kSeenTransparency;
      break;
    }
    case kColourGrey:
      if (c->chunk_remaining < 2) break;
      if (c->ReadBytes(v, 2) != 2) return c->FailureStatus(status::kDamaged);
      c->chunk_remaining -= 2;
      c->decoder.key[0] = static_cast<uint16_t>(LoadBe16(v) & SampleMask(c->bit_depth));
      c->decoder.transparency_count = 1;
      c->seen |= kSeenTransparency;
      break;
    case kColourRgb:
      if (c->chunk_remaining < 6) break;
      if (c->ReadBytes(v, 6) != 6) return c->FailureStatus(status::kDamaged);
      c->chunk_remaining -= 6;
      for (int i = 0; i < 3; ++i) {
        c->decoder.key[i] = static_cast<uint16_t>(LoadBe16(v + 2 * i) & SampleMask(c->bit_depth));
      }
      c->decoder.transparency_count = 1;
      c->seen |= kSeenTransparency;
      break;
    default:
      break;  // images with an alpha channel need no tRNS
  }
  return c->SkipChunkRest(false);
}

int32_t HandleBackground(PngContext* c) {
  if ((c->seen & kSeenHeader) == 0 || c->background != 0xFF000000u) {
    return c->SkipChunkRest(false);  // only the first bKGD counts
  }
  uint8_t v[6];
  switch (c->colour_type) {
    case kColourPalette:
      if (c->chunk_remaining < 1) break;
      if (c->ReadBytes(v, 1) != 1) return c->FailureStatus(status::kDamaged);
      c->chunk_remaining -= 1;
      if (v[0] >= c->palette_count) break;  // no such entry (or no PLTE yet)
      c->background = c->palette[v[0]].red | (c->palette[v[0]].green << 8) |
                      (static_cast<uint32_t>(c->palette[v[0]].blue) << 16);
      c->seen |= kSeenBackground;
      break;
    case kColourGrey:
    case kColourGreyAlpha: {
      if (c->chunk_remaining < 2) break;
      if (c->ReadBytes(v, 2) != 2) return c->FailureStatus(status::kDamaged);
      c->chunk_remaining -= 2;
      const uint32_t g = c->DeliveredSample(LoadBe16(v) & SampleMask(c->bit_depth));
      c->background = g * 0x010101u;
      c->seen |= kSeenBackground;
      break;
    }
    default: {
      if (c->chunk_remaining < 6) break;
      if (c->ReadBytes(v, 6) != 6) return c->FailureStatus(status::kDamaged);
      c->chunk_remaining -= 6;
      const uint32_t mask = SampleMask(c->bit_depth);
      const uint32_t r = c->DeliveredSample(LoadBe16(v) & mask);
      const uint32_t g = c->DeliveredSample(LoadBe16(v + 2) & mask);
      const uint32_t b = c->DeliveredSample(LoadBe16(v + 4) & mask);
      c->background = r | (g << 8) | (b << 16);
      c->seen |= kSeenBackground;
      break;
    }
  }
  return c->SkipChunkRest(false);
}

// The IDAT data is sought over, not read.
int32_t SkipImageData(PngContext* c) {
  const uint32_t length = c->chunk_remaining;
  c->chunk_remaining = 0;
  if (!c->SkipForward(length)) return c->FailureStatus(status::kDamaged);
  c->FinishChunk(0);
  return 0;
}

// Walks the chunks from the stream's position. Before the image data every
// chunk the page needs is read, up to the first IDAT, whose position is
// recorded. After it (the walk of page info) only texts are taken, and the
// walk goes on to IEND; there a chunk that claims more bytes than the file
// has left ends it.
int32_t WalkChunks(PngContext* c) {
  for (;;) {
    int32_t st = c->ReadChunkHeader();
    if (st < 0) return st;
    const uint32_t type = c->chunk_type;
    const bool after_image = (c->seen & kSeenFirstIdat) != 0;
    if (after_image) {
      const int64_t left = c->stream->GetDataSize() - c->stream->GetCurPos();
      if (left < 0 || c->chunk_remaining > static_cast<uint64_t>(left)) return status::kDamaged;
    }
    if (type == chunk::kIDAT) {
      const bool first = !after_image && c->chunk_remaining != 0;
      // The image data starts here; decoding comes back to this position.
      if (first) SetImageDataStart(c, c->stream->GetCurPos(), c->chunk_remaining);
      // Later IDATs, and empty ones before the image data begins, are
      // passed over.
      st = SkipImageData(c);
      if (st < 0 || first) return st;
      continue;
    }
    if (type == chunk::kIEND) return c->HandleEnd();
    if (type == chunk::ktEXt) {
      st = HandleTextChunk(*c);
    } else if (type == chunk::kzTXt) {
      st = HandleCompressedTextChunk(*c);
    } else if (type == chunk::kiTXt) {
      st = HandleInternationalTextChunk(*c);
    } else if (after_image) {
      // Past the image data only texts are taken: the page was described
      // by what came before.
      st = c->SkipChunkRest(false);
    } else if (type == chunk::kIHDR) {
      st = HandleHeader(c);
    } else if (type == chunk::kPLTE) {
      st = HandlePalette(c);
    } else if (type == chunk::ktRNS) {
      st = HandleTransparency(c);
    } else if (type == chunk::kbKGD) {
      st = HandleBackground(c);
    } else if (type == chunk::kgAMA) {
      st = c->HandleGamma();
    } else if (type == chunk::ksRGB || type == chunk::kiCCP) {
      c->seen |= kSeenColourSpace;
      st = c->SkipChunkRest(false);
    } else if (type == chunk::kpHYs) {
      st = c->HandlePhys();
    } else {
      st = c->SkipChunkRest(false);
    }
    if (st < 0) return st;
  }
}

// Runs once per context, up to the first IDAT; later calls return the
// first run's result.
int32_t HeaderPass(PngContext* c) {
  if (c->decoder.stage != DecodeStage::kStart) return c->decoder.header_status;
  c->decoder.stage = DecodeStage::kHeaderRead;
  // The signature is at the start of the stream, wherever a probe left it.
  const int64_t at = c->stream->Seek(kSeekBegin, 0);
  if (at < 0) return c->decoder.header_status = SeekStatus(at);
  c->signature = c->ReadSignature(c->stream);
  if (c->signature != kSignaturePng) return c->decoder.header_status = status::kInvalidContent;
  const uint32_t saved_mode = c->mode;
  c->mode |= kModeCrcOff;
  int32_t st = WalkChunks(c);
  c->mode = saved_mode;
  // Once the image data was found, trouble further on does not matter.
  if (st < 0 && (c->seen & kSeenFirstIdat)) st = 0;
  if (st >= 0 && (c->seen & kSeenHeader) == 0) st = status::kDamaged;
  return c->decoder.header_status = st < 0 ? st : 0;
}

// Texts may also follow the image data (some writers put their comment
// there): page info walks on from the end of the first IDAT to IEND, once.
// Nothing found there concerns the page, so its trouble is not reported.
void WalkAfterImageData(PngContext* c) {
  if ((c->seen & kSeenFirstIdat) == 0 || (c->seen & kSeenAfterImage) != 0) return;
  c->seen |= kSeenAfterImage;
  // The first IDAT's data, then its CRC.
  const int64_t next = c->decoder.first_idat_position + int64_t{c->decoder.first_idat_length} + 4;
  if (c->stream->Seek(kSeekBegin, next) != next) return;
  const uint32_t saved_mode = c->mode;
  c->mode |= kModeCrcOff;
  (void)WalkChunks(c);
  c->mode = saved_mode;
}

bool ReadyToDecode(const PngContext* c) {
  return (c->seen & kSeenHeader) && (c->seen & kSeenFirstIdat) && c->decoder.first_idat_length != 0;
}

// Colours used by a palette page: never more than the bit depth can index.
uint32_t PaletteColoursUsed(const PngContext* c) {
  uint32_t n = c->palette_count;
  if (c->colour_type == kColourPalette && n > (1u << c->bit_depth)) n = 1u << c->bit_depth;
  return n;
}

[[nodiscard]] int32_t FillPageRecord(PngContext* c, FormatPageInfo* info) {
  const bool alpha_palette = c->colour_type == kColourPalette && c->HasTransparency();
  uint32_t klass = kClassTrueColour, bits = 24, used = 0, itype = 16;
  const bool deep = c->bit_depth == 16;
  switch (c->colour_type) {
    case kColourGrey:
      if (c->bit_depth == 1) {
        klass = kClassBilevel, bits = 1, used = 2, itype = 10;
      } else {
        klass = kClassGray, bits = 8, used = 256, itype = deep ? 12 : 10;
      }
      break;
    case kColourGreyAlpha:
      klass = kClassGrayAlpha, bits = 16, used = 256, itype = deep ? 15 : 13;
      break;
    case kColourRgb:
      klass = kClassTrueColour, bits = 24, used = 0, itype = deep ? 18 : 16;
      break;
    case kColourRgba:
      klass = kClassTrueColourAlpha, bits = 32, used = 0, itype = deep ? 23 : 21;
      break;
    default:
      itype = c->bit_depth + 1u;
      if (alpha_palette) {
        klass = kClassTrueColourAlpha, bits = 32, used = 0;
      } else if (c->bit_depth == 1) {
        klass = kClassBilevel, bits = 1, used = 2;
      } else {
        klass = kClassIndexed, bits = 8, used = PaletteColoursUsed(c);
      }
      break;
  }
  c->host_bits = bits;
  info->colour_class = klass;
  info->header.biSize = 40;
  info->header.biWidth = static_cast<int32_t>(c->width);
  info->header.biHeight = static_cast<int32_t>(c->height);
  info->header.biPlanes = 1;
  info->header.biBitCount = static_cast<uint16_t>(bits);
  info->header.biCompression = 0;
  info->header.biSizeImage = 0;
  info->header.biXPelsPerMeter = 0;
  info->header.biYPelsPerMeter = 0;
  info->header.biClrUsed = used;
  std::memcpy(info->palette, c->palette, sizeof(info->palette));
  if (c->HasTransparency() && c->colour_type != kColourPalette) {
    if (c->colour_type == kColourGrey) {
      info->transparent = c->DeliveredSample(c->decoder.key[0]) * 0x010101u;
    } else {
      info->transparent = c->DeliveredSample(c->decoder.key[0]) | (c->DeliveredSample(c->decoder.key[1]) << 8) |
                          (static_cast<uint32_t>(c->DeliveredSample(c->decoder.key[2])) << 16);
    }
  }
  if (c->seen & kSeenBackground) info->key_colour = c->background;

  fbrules::ValueWriter v(info->values);
  v.Integer(param::kITYP, itype);
  v.Integer(param::kFMT, FourCC("PNG "));
  v.Integer(param::kCOMP, 8);
  v.Integer(param::kDPIX, c->dpi_x);
  v.Integer(param::kDPIY, c->dpi_y);
  v.Integer(param::kBPC, c->bit_depth);
  v.Integer(param::kCHAN, c->channels);
  v.Integer(param::kBPP, c->pixel_depth);
  v.Integer(param::kINRL, c->interlace_method != 0 ? 1 : 0);
  v.Integer(param::kALFA, (c->colour_type & 4) ? c->bit_depth : 0u);
  if (c->seen & kSeenGamma) v.Real(param::kGAMM, c->file_gamma);
  if (v.status() != 0) return v.status();
  return ReportTexts(*c, info->values);
}

}  // namespace

int32_t Probe(DSIO* stream) {
  if (stream == nullptr) return status::kBadArgument;
  const int64_t at = stream->GetCurPos();
  const int32_t sig = ProbeSignature(stream);
  if (at >= 0) stream->Seek(kSeekBegin, at);
  return sig == kSignaturePng ? 1 : 4;
}

int32_t Create(uint32_t flags, void** handle) {
  if (handle == nullptr) return status::kBadArgument;
  *handle = CreatePngContext(flags);
  return 0;
}

int32_t Free(void* handle) {
  PngContext* c = CheckedContext(handle);
  if (c == nullptr) return status::kBadArgument;
  DestroyPngContext(c);
  return 0;
}

int32_t Open(void* handle, DSIO* stream, uint32_t* page_count) {
  PngContext* c = CheckedContext(handle);
  if (c == nullptr || stream == nullptr) return status::kBadArgument;
  c->stream = stream;
  c->progress = nullptr;
  const int32_t st = HeaderPass(c);
  if (st < 0) return st;
  if (!ReadyToDecode(c)) return status::kDamaged;
  if (page_count != nullptr) *page_count = 1;
  return 0;
}

int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info) {
  PngContext* c = CheckedContext(handle);
  if (c == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  if (page != 0) return status::kOutOfRange;
  c->stream = stream;
  c->progress = nullptr;
  const int32_t st = HeaderPass(c);
  if (st < 0) return st;
  WalkAfterImageData(c);
  return FillPageRecord(c, info);
}

int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* requests, DCallback* callback) {
  (void)page;
  PngContext* c = CheckedContext(handle);
  if (c == nullptr || stream == nullptr || info == nullptr || info->frame == nullptr) {
    return status::kBadArgument;
  }
  c->stream = stream;
  c->progress = callback;
  int32_t st = HeaderPass(c);
  if (st < 0) return st;
  if (!ReadyToDecode(c)) return status::kDamaged;
  st = DecodeImage(c, info->frame);
  // Refused before any row was stored: nothing for the host to finish.
  if (st == status::kBadArgument || st == status::kOutOfMemory || st == status::kZipInitError) {
    return st;
  }
  // Rows are delivered in file order, red first: the host swaps them into
  // its blue-first layout.
  fbrules::RequestWriter out(requests);
  if (requests != nullptr && (c->colour_type == kColourRgb || c->colour_type == kColourRgba)) {
    out.Add(kRequestSwapRedBlue, 0);
  }
  if (c->palette_count != 0) {
    const uint32_t n = PaletteColoursUsed(c);
    std::memcpy(info->palette, c->palette, n * sizeof(PaletteEntry));
    info->header.biClrUsed = n;
  }
  double gamma = 0;
  if (requests != nullptr && c->GammaCorrection(&gamma)) out.AddReal(kRequestGamma, gamma);
  fbrules::ValueWriter values(info->values);
  values.Integer(param::kDPIX, c->dpi_x);
  values.Integer(param::kDPIY, c->dpi_y);
  if (out.status() != 0) return out.status();
  if (values.status() != 0) return values.status();
  if (st == 0 && c->decoder.palette_damaged) return status::kWarnDamaged;
  return st;
}

}  // namespace png
