// GIF structure: probe, context, open (one scan over every block of the
// file, skipping pixel data) and page information.
#include <cstring>

#include "formats/common/byte_reader.h"
#include "formats/common/checked_size.h"
#include "formats/common/format_rules.h"
#include "gif_context.h"
#include "gif_io.h"
#include "host/corelib_status.h"
#include "host/memory.h"
#include "host/winapi.h"
#include "module/status_codes.h"
#include "params/format_params.h"

namespace gif {
namespace {

constexpr char kSignature87[6] = {'G', 'I', 'F', '8', '7', 'a'};
constexpr char kSignature89[6] = {'G', 'I', 'F', '8', '9', 'a'};

bool ReadByte(GifContext* c, uint8_t* byte) { return ContextRead(c, byte, 1) == 1; }

bool StepBack(GifContext* c) { return c->stream->Seek(kSeekCurrent, -1) >= 0; }

// The status a scan ends with when a read delivers nothing: running into
// the end of the data is the normal end of a file without trailer.
int32_t EndStatus(const GifContext* c) {
  const int32_t s = IoStatus(c->last_result);
  return status::Failed(s) && s != corelib::kShortTransfer ? s : status::kOk;
}

// Skips data sub-blocks (size byte, that many bytes) up to a size byte of 0,
// the first size byte already read.
bool SkipChainFrom(GifContext* c, uint8_t size) {
  while (size != 0) {
    if (fbio::Skip(c->stream, size) != 0) return false;
    if (!ReadByte(c, &size)) return false;
  }
  return true;
}

bool SkipChain(GifContext* c) {
  uint8_t size = 0;
  return ReadByte(c, &size) && SkipChainFrom(c, size);
}

bool AppendImage(GifContext* c, const GifImageRecord& record) {
  if (c->image_count == c->image_capacity) {
    const uint64_t capacity = c->image_capacity == 0 ? 16 : uint64_t{c->image_capacity} * 2;
    uint64_t bytes = 0;
    if (capacity > UINT32_MAX || !fbsize::Mul(sizeof(GifImageRecord), capacity, &bytes)) return false;
    void* grown = MKreallocI(c->images, static_cast<size_t>(bytes), 0);
    if (grown == nullptr) return false;
    c->images = static_cast<GifImageRecord*>(grown);
    c->image_capacity = static_cast<uint32_t>(capacity);
  }
  c->images[c->image_count++] = record;
  return true;
}

// Image data: sub-blocks up to the terminator. Some writers drop the
// terminator before the next graphic control or plain-text extension, so a
// size byte of 0x21 followed by such a label is taken as that extension.
bool SkipImageData(GifContext* c) {
  uint8_t size = 0;
  if (!ReadByte(c, &size)) return false;
  while (size != 0) {
    if (size == kExtensionIntroducer) {
      uint8_t label = 0;
      if (!ReadByte(c, &label) || !StepBack(c)) return false;
      if (label == kLabelGraphicControl || label == kLabelF1 || label == kLabelPlainText) {
        return StepBack(c);
      }
    } else if (size == kTrailer && c->stream->GetCurPos() >= c->stream->GetDataSize()) {
      return true;
    }
    if (fbio::Skip(c->stream, size) != 0) return false;
    if (!ReadByte(c, &size)) return false;
  }
  // One stray 0x00 after the terminator is consumed with it.
  uint8_t extra = 0;
  if (ReadByte(c, &extra) && extra != 0) StepBack(c);
  return true;
}

// An application extension after its size byte: the loop count of the
// looping extensions (the first met counts), everything else skipped.
bool ReadApplication(GifContext* c) {
  char id[kApplicationBlockSize];
  if (ContextRead(c, id, sizeof(id)) != sizeof(id)) return false;
  const bool looping = std::memcmp(id, kNetscapeLoop, sizeof(id)) == 0 ||
                       std::memcmp(id, kAnimextsLoop, sizeof(id)) == 0;
  uint8_t size = 0;
  if (!ReadByte(c, &size)) return false;
  if (!looping || size < 3) return SkipChainFrom(c, size);
  uint8_t data[255];
  if (ContextRead(c, data, size) != size) return false;
  if (data[0] == 1 && c->has_loop_count == 0) {
    c->loop_count = fbio::LoadLe16(data + 1);
    c->has_loop_count = 1;
  }
  return SkipChain(c);
}

struct PendingControl {
  bool pending = false;
  uint8_t disposal = 0;
  uint32_t delay = 0;
  uint8_t packed = 0;
  uint8_t transparent_index = 0;
};

// Returns false when the scan must end.
bool ReadExtension(GifContext* c, PendingControl* control) {
  uint8_t label = 0, size = 0;
  if (!ReadByte(c, &label) || !ReadByte(c, &size)) return false;
  if (label == kLabelGraphicControl) {
    GraphicControl body;
    if (ContextRead(c, body.bytes, sizeof(body.bytes)) != sizeof(body.bytes)) return false;
    if (size > sizeof(body.bytes) && fbio::Skip(c->stream, size - sizeof(body.bytes)) != 0) return false;
    control->pending = true;
    control->packed = body.bytes[0];
    control->disposal = static_cast<uint8_t>((body.bytes[0] >> 2) & 7);
    control->delay = fbio::LoadLe16(body.bytes + 1);
    control->transparent_index = body.bytes[3];
    // Normally the terminator follows. When it is missing, the next block
    // starts here; anything else is taken as further sub-blocks.
    uint8_t next = 0;
    if (!ReadByte(c, &next)) return false;
    if (next == 0) return true;
    if (next == kExtensionIntroducer || next == kImageSeparator || next == kTrailer) {
      return StepBack(c);
    }
    return SkipChainFrom(c, next);
  }
  if (label == kLabelComment) {
    // Writers split a comment into sub-blocks of at most 255 bytes: they
    // are joined.
    uint8_t text[255];
    while (size != 0) {
      if (ContextRead(c, text, size) != size) return false;
      if (c->spaces_as_zeros != 0) {
        // The zero bytes of this file were spaces; text has no zero bytes.
        for (uint32_t i = 0; i < size; ++i) {
          if (text[i] == 0) text[i] = 0x20;
        }
      }
      const uint32_t length = static_cast<uint32_t>(c->comment->GetLength());
      const uint32_t room = length < kMaxCommentLength ? kMaxCommentLength - length : 0;
      if (room != 0) c->comment->Append(reinterpret_cast<const char*>(text), size < room ? size : room);
      if (size > room) c->comment_cut = 1;
      if (!ReadByte(c, &size)) return false;
    }
    return true;
  }
  if (label == kLabelApplication && size == kApplicationBlockSize) return ReadApplication(c);
  // Plain text, application and unknown extensions: nothing in them is
  // used. The whole chain is skipped by its size bytes, so that a sub-block
  // of 33, 44 or 59 bytes is not mistaken for a block introducer.
  return SkipChainFrom(c, size);
}

bool ReadImage(GifContext* c, PendingControl* control, int32_t* failure) {
  GifImageRecord r;
  std::memset(&r, 0, sizeof(r));
  r.descriptor.bytes[0] = kImageSeparator;
  if (ContextRead(c, r.descriptor.bytes + 1, 9) != 9) return false;
  const int64_t position = c->stream->GetCurPos();
  if (position <= 0) return false;
  r.data_offset = static_cast<uint64_t>(position);
  const int64_t table = r.descriptor.HasLocalTable() ? 3 * (int64_t{2} << r.descriptor.TableBits()) : 0;
  if (fbio::Skip(c->stream, static_cast<uint64_t>(table) + 1) != 0) return false;  // colour table and the code size byte

  // An image without a graphic control of its own keeps the disposal and
  // the delay of the last one, but not its transparency.
  r.disposal = control->disposal;
  r.delay = control->delay;
  if (control->pending) {
    if ((control->packed & 1) != 0) {
      r.has_transparency = 1;
      r.transparent_index = control->transparent_index;
    }
    control->pending = false;
  }
  // Two spaces where a zero position was meant.
  if ((r.descriptor.Left() > c->screen.Width() || r.descriptor.Top() > c->screen.Height()) &&
      r.descriptor.Left() == 0x2020 && r.descriptor.Top() == 0x2020) {
    std::memset(r.descriptor.bytes + 1, 0, 4);
  }
  if (!AppendImage(c, r)) {
    *failure = status::kOutOfMemory;
    return false;
  }
  return SkipImageData(c);
}

int32_t ScanBlocks(GifContext* c) {
  PendingControl control;
  int32_t failure = status::kOk;
  for (;;) {
    uint8_t b = 0;
    if (!ReadByte(c, &b)) return EndStatus(c);
    bool go_on = true;
    switch (b) {
      case 0x00:  // padding between blocks
        do {
          if (!ReadByte(c, &b)) return EndStatus(c);
        } while (b == 0);
        go_on = StepBack(c);
        break;
      case kTrailer:
        return status::kOk;
      case kExtensionIntroducer:
        go_on = ReadExtension(c, &control);
        break;
      case kImageSeparator:
        go_on = ReadImage(c, &control, &failure);
        break;
      default:  // a stray data sub-block
        go_on = SkipChainFrom(c, b);
        break;
    }
    if (!go_on) return failure != status::kOk ? failure : EndStatus(c);
  }
}

void ResetForOpen(GifContext* c) {
  c->image_count = 0;
  c->global_table_offset = 0;
  c->global_colour_count = 0;
  c->spaces_as_zeros = 0;
  c->true_colour = 0;
  c->screen_width = c->screen_height = 0;
  c->loop_count = 0;
  c->has_loop_count = 0;
  c->comment_cut = 0;
  if (c->comment != nullptr) c->comment->Empty();
}

}  // namespace

uint32_t ContextRead(GifContext* c, void* buffer, uint32_t count) {
  uint32_t delivered = 0;
  c->last_result = GifReadBytes(c->stream, static_cast<uint8_t*>(buffer), count,
                                c->spaces_as_zeros != 0, &delivered);
  return delivered;
}

int32_t Probe(DSIO* stream) {
  if (stream == nullptr) return status::kBadArgument;
  const int64_t start = stream->GetCurPos();
  if (stream->Seek(kSeekBegin, 0) < 0) return 4;
  uint8_t signature[6] = {};
  uint32_t delivered = 0;
  GifReadBytes(stream, signature, 6, false, &delivered);
  if (start >= 0) stream->Seek(kSeekBegin, start);
  if (delivered != 6) return 4;
  return std::memcmp(signature, kSignature89, 6) == 0 || std::memcmp(signature, kSignature87, 6) == 0
             ? 1
             : 4;
}

int32_t CreateContext(uint32_t argument, void** handle) {
  if (handle == nullptr) return status::kBadArgument;
  *handle = nullptr;
  auto* c = static_cast<GifContext*>(MKallocI(sizeof(GifContext), 255));
  if (c == nullptr) return status::kOk;
  c->creation_argument = argument;
  c->version = -2;
  c->comment = new DStringW();
  if (c->comment == nullptr) {
    MKfree(c);
    return status::kOk;
  }
  *handle = c;
  return status::kOk;
}

int32_t FreeContext(void* handle) {
  if (CheckedContext(handle) == nullptr) return status::kBadArgument;
  auto* c = static_cast<GifContext*>(handle);
  if (c->global_palette != nullptr) MKfree(c->global_palette);
  delete c->comment;
  if (c->images != nullptr) MKfree(c->images);
  MKfree(c);
  return status::kOk;
}

int32_t Open(void* handle, DSIO* stream, uint32_t* page_count) {
  if (CheckedContext(handle) == nullptr || stream == nullptr || page_count == nullptr) {
    return status::kBadArgument;
  }
  auto* c = static_cast<GifContext*>(handle);
  *page_count = 0;
  c->stream = stream;
  c->callback = nullptr;
  ResetForOpen(c);

  uint8_t signature[6] = {};
  if (stream->Seek(kSeekBegin, 0) < 0 || ContextRead(c, signature, 6) != 6) {
    return status::kInvalidContent;
  }
  if (std::memcmp(signature, kSignature87, 6) == 0) {
    c->version = 0;
  } else if (std::memcmp(signature, kSignature89, 6) == 0) {
    c->version = 1;
  } else {
    return status::kInvalidContent;
  }

  if (ContextRead(c, c->screen.bytes, sizeof(c->screen.bytes)) != sizeof(c->screen.bytes)) {
    const int32_t s = IoStatus(c->last_result);
    return status::Failed(s) ? s : status::kOk;
  }
  // Repair mode: a file whose zero bytes all became spaces has a background
  // index of 0x20 that cannot be a colour of its table.
  c->global_colour_count = 2u << c->screen.TableBits();
  if (c->screen.Background() == 0x20 &&
      (!c->screen.HasGlobalTable() || c->global_colour_count <= 32)) {
    c->spaces_as_zeros = 1;
    c->global_colour_count = 0;
    for (uint8_t& b : c->screen.bytes) {
      if (b == 0x20) b = 0;
    }
  }
  c->global_colour_count = 0;
  if (c->screen.HasGlobalTable()) {
    const int64_t position = stream->GetCurPos();
    c->global_table_offset = position > 0 ? static_cast<uint64_t>(position) : 0;
    c->global_colour_count = 2u << c->screen.TableBits();
    if (fbio::Skip(stream, 3 * uint64_t{c->global_colour_count}) != 0) {
      c->global_table_offset = 0;
      c->global_colour_count = 0;
      return status::kDamaged;
    }
  }

  const int32_t scan = ScanBlocks(c);
  if (c->image_count == 0 && !status::Failed(scan) && c->screen.HasGlobalTable()) {
    GifImageRecord r;
    std::memset(&r, 0, sizeof(r));
    r.descriptor.bytes[0] = kImageSeparator;
    fbio::StoreLe16(r.descriptor.bytes + 5, c->screen.Width());
    fbio::StoreLe16(r.descriptor.bytes + 7, c->screen.Height());
    if (!AppendImage(c, r)) return status::kOutOfMemory;
  }

  // The page size is the logical screen; a screen of 0 is read as the
  // extent of the images.
  c->screen_width = c->screen.Width();
  c->screen_height = c->screen.Height();
  bool needs_colour = false;
  for (uint32_t i = 0; i < c->image_count; ++i) {
    const GifImageRecord& r = c->images[i];
    if (c->screen.Width() == 0) {
      const uint32_t right = r.descriptor.Left() + r.descriptor.Width();
      if (right > c->screen_width) c->screen_width = right > 0xFFFF ? 0xFFFF : right;
    }
    if (c->screen.Height() == 0) {
      const uint32_t bottom = r.descriptor.Top() + r.descriptor.Height();
      if (bottom > c->screen_height) c->screen_height = bottom > 0xFFFF ? 0xFFFF : bottom;
    }
    if (r.descriptor.HasLocalTable() || r.has_transparency != 0) needs_colour = true;
  }
  // Pages are composed from the pages before them. Palette indices can be
  // carried from page to page only while every image shows them through the
  // same table with nothing transparent; otherwise pages hold colours.
  c->true_colour = c->image_count > 1 && needs_colour ? 1 : 0;

  *page_count = c->image_count;
  return c->image_count != 0 ? status::kOk : scan;
}

int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info) {
  if (CheckedContext(handle) == nullptr || info == nullptr) return status::kBadArgument;
  auto* c = static_cast<GifContext*>(handle);
  if (stream != nullptr) c->stream = stream;
  if (page >= c->image_count) return status::kOutOfRange;
  const GifImageRecord& r = c->images[page];

  // Table size bits: the image's own table, the global one, or for an image
  // without any table the 256-entry gray ramp it is shown with.
  uint32_t bits = 7;
  if (r.descriptor.HasLocalTable()) {
    bits = r.descriptor.TableBits();
  } else if (c->global_colour_count != 0) {
    bits = c->screen.TableBits();
  }

  info->header.biSize = 40;
  info->header.biWidth = static_cast<int32_t>(c->screen_width);
  info->header.biHeight = static_cast<int32_t>(c->screen_height);
  info->header.biPlanes = 1;
  info->header.biCompression = 0;
  info->header.biSizeImage = 0;
  info->header.biXPelsPerMeter = 0;
  info->header.biYPelsPerMeter = 0;
  if (c->true_colour != 0) {
    info->colour_class = kClassTrueColourAlpha;
    info->header.biBitCount = 32;
    info->header.biClrUsed = 0;
  } else {
    info->colour_class = kClassIndexed;
    info->header.biBitCount = 8;
    info->header.biClrUsed = 2u << bits;
    if (r.has_transparency != 0) info->transparent = r.transparent_index;
  }
  info->delay_ms = r.delay * 10;

  fbrules::ValueWriter values(info->values);
  values.Integer(param::kFMT, FourCC("GIF "));
  values.Integer(param::kITYP, bits + 2);
  values.Integer(param::kBPP, bits + 1);
  values.Integer(param::kCOMP, 5);
  values.Integer(param::kINRL, r.descriptor.Interlaced() ? 1 : 0);
  if (c->has_loop_count != 0) values.Integer(param::kLOOP, c->loop_count);
  if (c->comment != nullptr && c->comment->GetLength() > 0) {
    values.TextW(param::TX(9), c->comment->c_str(), c->comment->GetLength());
  }
  if (values.status() != 0) return values.status();
  // Every page carries the comment; the first one says it was cut.
  return page == 0 && c->comment_cut != 0 ? status::kWarnTextCut : status::kOk;
}

}  // namespace gif
