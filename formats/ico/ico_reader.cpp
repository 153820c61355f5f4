// Icon reading: probe, create, free, open, page info and read page. Every
// image of the directory is a page, delivered as 32-bit blue, green, red,
// alpha whatever its stored depth.
#include <cstring>

#include "formats/common/byte_reader.h"
#include "formats/common/checked_size.h"
#include "formats/common/format_rules.h"
#include "formats/ico/ico_format.h"
#include "host/bmp_decode.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace ico {
namespace {

using fbio::LoadLe16;
using fbio::LoadLe32;

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// What the stream at its current position holds. A text file whose first
// line is a 73-character C comment ("/* Format_version=1, Width=..."), the
// header of the Sun icon format, is recognised as the text kind: it opens
// with one page that cannot be read.
Kind DetectKind(DSIO* stream, int64_t start) {
  uint8_t b[24];
  if (fbio::ReadExact(stream, b, sizeof(b)) != 0) return kKindNone;
  if (b[0] == '/' && b[1] == '*') {
    static const uint8_t kCommentEnd[5] = {'\n', ' ', '*', '/', '\n'};
    uint8_t tail[5];
    if (fbio::SeekTo(stream, kSeekBegin, start + 73) != 0) return kKindNone;
    if (fbio::ReadExact(stream, tail, sizeof(tail)) != 0) return kKindNone;
    return std::memcmp(tail, kCommentEnd, sizeof(tail)) == 0 ? kKindTextHeader : kKindNone;
  }
  // Reserved 0, type 1 (2 would be a cursor), and the high byte of the
  // first entry's planes 0.
  if (LoadLe16(b) != 0 || LoadLe16(b + 2) != 1 || b[11] != 0) return kKindNone;
  return kKindIcon;
}

DirectoryEntry EntryAt(const Context* c, uint32_t page) {
  DirectoryEntry e;
  std::memcpy(&e, c->directory + sizeof(DirectoryHeader) + uint64_t{page} * sizeof(e), sizeof(e));
  return e;
}

// Seeks to the image of the page and reads its first 40 bytes: the DIB
// header, or the start of a PNG file. kDamaged when the offset cannot be
// reached; the stream's status when the bytes are not all there.
int32_t ReadImageStart(const Context* c, uint32_t page, DSIO* stream, uint8_t* header,
                       Image* image) {
  const DirectoryEntry e = EntryAt(c, page);
  image->position = c->start + static_cast<int64_t>(LoadLe32(e.offset));
  if (stream->Seek(kSeekBegin, image->position) != image->position) return status::kDamaged;
  const int32_t st = fbio::ReadExact(stream, header, bih::kLength);
  if (st != 0) return st;
  if (std::memcmp(header, kPngSignature, sizeof(kPngSignature)) == 0) {
    // The PNG file ends where the entry says, or at the end of the data
    // when that size is missing or too large.
    image->png = true;
    const int64_t size = stream->GetDataSize();
    image->length = size > image->position ? size - image->position : 0;
    const uint32_t bytes = LoadLe32(e.bytes);
    if (bytes != 0 && bytes < image->length) image->length = bytes;
  }
  return 0;
}

// Validates a DIB header, reads the palette into `palette` (256 entries of
// blue, green, red, reserved, zero beyond those stored) and checks that the
// colour rows are all in the stream. The stream is left at the colour rows.
int32_t ParseBitmap(DSIO* stream, const uint8_t* header, Image* image, uint8_t* palette) {
  const uint32_t size = LoadLe32(header + bih::kSize);
  const auto width = static_cast<int32_t>(LoadLe32(header + bih::kWidth));
  // The height counts the colour rows and the mask rows.
  const auto both = static_cast<int32_t>(LoadLe32(header + bih::kHeight));
  const uint32_t bits = LoadLe16(header + bih::kBitCount);
  if (size != bih::kLength || width <= 0 || both / 2 <= 0 ||
      LoadLe32(header + bih::kCompression) != 0 ||
      (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
    return status::kInvalidContent;
  }
  image->bits = bits;
  image->width = static_cast<uint32_t>(width);
  image->height = static_cast<uint32_t>(both / 2);
  uint64_t stride = 0;
  if (!fbsize::RowBytes(image->width, bits, &stride, 4) || !fbsize::Fits32(stride, &image->stride)) {
    return status::kInvalidContent;
  }
  std::memset(palette, 0, 256 * 4);
  image->palette_count = 0;
  if (bits <= 8) {
    // The header's count of colours, else all the depth can index; the
    // directory's colour count is not reliable (writers put 0 for 256, and
    // some put 0 for every depth).
    const uint32_t used = LoadLe32(header + bih::kColoursUsed);
    const uint32_t n = used != 0 ? used : 1u << bits;
    image->palette_count = n < 256 ? n : 256;
    if (fbio::ReadExact(stream, palette, image->palette_count * 4) != 0) return status::kDamaged;
  }
  image->bitmap = image->position + bih::kLength + image->palette_count * 4;
  // Rows are stored uncompressed: a header that claims more rows than the
  // file holds is damaged, not a reason to ask for a huge page.
  uint64_t colour_bytes = 0;
  const int64_t data = stream->GetDataSize();
  if (!fbsize::Mul(image->stride, image->height, &colour_bytes) || data < image->bitmap ||
      colour_bytes > static_cast<uint64_t>(data - image->bitmap)) {
    return status::kDamaged;
  }
  return 0;
}

uint32_t ImageType(uint32_t bits) {
  switch (bits) {
    case 1: return 2;
    case 4: return 5;
    case 8: return 9;
    case 16: return 20;
    case 24: return 16;
    default: return 21;
  }
}

// Every page is true colour with alpha, 32 bits per pixel.
void FillRecord(FormatPageInfo* info, uint32_t width, uint32_t height) {
  info->colour_class = kClassTrueColourAlpha;
  info->header.biSize = bih::kLength;
  info->header.biWidth = static_cast<int32_t>(width);
  info->header.biHeight = static_cast<int32_t>(height);
  info->header.biPlanes = 1;
  info->header.biBitCount = 32;
  info->header.biCompression = 0;
  info->header.biSizeImage = 0;
  info->header.biXPelsPerMeter = 0;
  info->header.biYPelsPerMeter = 0;
  info->header.biClrUsed = 0;
  info->header.biClrImportant = 0;
}

int32_t SetValues(FormatValueList* list, uint32_t bits) {
  fbrules::ValueWriter values(list);
  values.Integer(param::kFMT, FourCC("ICO "));
  values.Integer(param::kITYP, ImageType(bits));
  values.Integer(param::kBPP, bits);
  values.Integer(param::kALFA, bits == 32 ? 8 : 0);
  return values.status();
}

// Clears the alpha of every pixel whose AND-mask bit is 1. The mask rows
// follow the colour rows, bottom row first, one bit per pixel, most
// significant bit first, padded to 32 bits. A mask that ends early leaves
// the rows it does not reach as the colour bitmap made them.
int32_t ApplyMask(DSIO* stream, const Image& image, DFrameBuffer* frame, DCallback* callback) {
  const int64_t at = image.bitmap + static_cast<int64_t>(uint64_t{image.height} * image.stride);
  if (stream->Seek(kSeekBegin, at) != at) return status::kWarnTruncated;  // no mask at all
  const uint32_t width = image.width, height = image.height;
  uint64_t stride64 = 0;
  if (!fbsize::RowBytes(width, 1, &stride64, 4)) return status::kInvalidContent;
  // No wider than the colour rows, which fit 32 bits.
  const auto stride = static_cast<uint32_t>(stride64);
  auto* row = static_cast<uint8_t*>(MKallocI(stride, 255));
  if (row == nullptr) return status::kOutOfMemory;
  int32_t result = 0;
  for (uint32_t i = 0; i < height; ++i) {
    const int32_t st = fbio::ReadExact(stream, row, stride);
    if (st != 0) {
      result = st == status::kShortRead ? status::kWarnTruncated : st;
      break;
    }
    const auto y = static_cast<int32_t>(height - 1 - i);
    DBitsData lock;
    const int32_t locked =
        frame->LockRect(0, y, static_cast<int32_t>(width), y + 1, kLockReadWrite, &lock);
    if (status::Failed(locked)) {
      result = locked;
      break;
    }
    for (uint32_t x = 0; x < width; ++x) {
      if ((row[x >> 3] & (0x80u >> (x & 7))) != 0) lock.bits[4 * x + 3] = 0;
    }
    frame->UnlockRect(&lock);
    if (callback != nullptr && callback->Tick(1) == 0) {
      result = status::kCancelled;
      break;
    }
  }
  MKfree(row);
  return result;
}

int32_t DecodeBitmap(DSIO* stream, const Image& image, const uint8_t* palette,
                     DFrameBuffer* frame, DCallback* callback) {
  // A 32-bit image carries its transparency in its alpha channel. Its mask,
  // which writers make from that alpha by a threshold, is for displays
  // without alpha; applied here it would cut away every partly transparent
  // pixel.
  const bool alpha = image.bits == 32;
  if (callback != nullptr) callback->Start(int64_t{image.height} * (alpha ? 1 : 2), 1);
  int32_t st = BMPDecodeEx(image.bits, static_cast<int32_t>(image.width),
                           static_cast<int32_t>(image.height), stream, image.stride, frame, 0,
                           nullptr, callback, 0xFF000000u | kBmpBottomUp, palette);
  if (st == kCodecCancelled) {
    st = status::kCancelled;
  } else if (st == status::kShortRead) {
    st = status::kWarnTruncated;
  } else if (st == kCodecOutOfMemory) {
    st = status::kOutOfMemory;
  } else if (!status::Failed(st)) {
    st = alpha ? 0 : ApplyMask(stream, image, frame, callback);
  }
  if (callback != nullptr) callback->Finish();
  return st;
}

// The context is opened, and page exists.
int32_t CheckPage(const Context* c, uint32_t page, int32_t not_an_icon) {
  if (c->kind != kKindIcon) return not_an_icon;
  return page < c->image_count ? 0 : status::kOutOfRange;
}

}  // namespace

int32_t Probe(DSIO* stream) {
  if (stream == nullptr) return status::kBadArgument;
  const int64_t at = stream->GetCurPos();
  if (at < 0) return kProbeNot;
  const Kind kind = DetectKind(stream, at);
  stream->Seek(kSeekBegin, at);
  return kind == kKindNone ? kProbeNot : kProbeCertain;
}

int32_t Create(uint32_t argument, void** handle) {
  if (handle == nullptr) return status::kBadArgument;
  auto* c = static_cast<Context*>(MKallocI(sizeof(Context), 255));
  *handle = c;
  if (c == nullptr) return status::kOutOfMemory;
  c->argument = argument;
  c->kind = kKindNone;
  return status::kOk;
}

int32_t Free(void* handle) {
  Context* c = fbrules::ContextOf<Context>(handle);
  if (c == nullptr) return status::kBadArgument;
  MKfree(c->directory);
  MKfree(c);
  return status::kOk;
}

int32_t Open(void* handle, DSIO* stream, uint32_t* page_count) {
  Context* c = fbrules::ContextOf<Context, fbrules::Access::kWrite>(handle);
  if (c == nullptr || stream == nullptr || page_count == nullptr) return status::kBadArgument;
  *page_count = 0;
  MKfree(c->directory);
  c->directory = nullptr;
  c->image_count = 0;
  c->kind = kKindNone;
  c->stream = stream;
  c->start = stream->GetCurPos();
  if (c->start < 0) return SeekStatus(c->start);
  const Kind kind = DetectKind(stream, c->start);
  if (kind == kKindNone) return status::kNotThisFormat;
  const int64_t back = stream->Seek(kSeekBegin, c->start);
  if (back != c->start) return back < 0 ? SeekStatus(back) : status::kDamaged;
  if (kind == kKindTextHeader) {
    c->kind = kind;
    *page_count = 1;
    return status::kOk;
  }

  DirectoryHeader header;
  int32_t st = fbio::ReadExact(stream, &header, sizeof(header));
  if (st != 0) return st;
  const uint32_t count = LoadLe16(header.count);
  const size_t bytes = sizeof(header) + size_t{count} * sizeof(DirectoryEntry);  // < 1 MiB
  c->directory = static_cast<uint8_t*>(MKallocI(bytes, 255));
  if (c->directory == nullptr) return status::kOutOfMemory;
  std::memcpy(c->directory, &header, sizeof(header));
  st = fbio::ReadExact(stream, c->directory + sizeof(header),
                       static_cast<uint32_t>(bytes - sizeof(header)));
  if (st != 0) {
    MKfree(c->directory);
    c->directory = nullptr;
    return st;
  }
  c->kind = kKindIcon;
  c->image_count = count;
  *page_count = count;
  return status::kOk;
}

int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info) {
  Context* c = fbrules::ContextOf<Context>(handle);
  if (c == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  int32_t st = CheckPage(c, page, c->kind == kKindTextHeader ? status::kDamaged : status::kNotThisFormat);
  if (st != 0) return st;

  uint8_t header[bih::kLength];
  Image image;
  st = ReadImageStart(c, page, stream, header, &image);
  if (st != 0) {
    // The header cannot be read: the record gets the directory's size (a
    // byte of 0 standing for 256) and the status says why there is no page.
    const DirectoryEntry e = EntryAt(c, page);
    FillRecord(info, e.width != 0 ? e.width : 256u, e.height != 0 ? e.height : 256u);
    return st;
  }
  uint32_t bits = 32;
  if (image.png) {
    st = DescribePng(stream, image, &image.width, &image.height);
  } else {
    uint8_t palette[256 * 4];
    st = ParseBitmap(stream, header, &image, palette);
    bits = image.bits;
  }
  if (st != 0) return st;
  FillRecord(info, image.width, image.height);
  return SetValues(info->values, bits);
}

int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* /*requests*/, DCallback* callback) {
  Context* c = fbrules::ContextOf<Context>(handle);
  if (c == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  int32_t st = CheckPage(c, page, status::kNotThisFormat);
  if (st != 0) return st;

  uint8_t header[bih::kLength];
  Image image;
  st = ReadImageStart(c, page, stream, header, &image);
  if (st != 0) return st;
  if (image.png) return DecodePng(stream, image, info->frame, callback);
  uint8_t palette[256 * 4];
  st = ParseBitmap(stream, header, &image, palette);
  if (st != 0) return st;
  // Decode only into a page of the size page info described.
  DFrameBuffer* frame = info->frame;
  if (!FrameFits(frame, image.width, image.height)) return status::kBadArgument;
  return DecodeBitmap(stream, image, palette, frame, callback);
}

}  // namespace ico
