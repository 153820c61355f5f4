// The JPEG 2000 codec on OpenJPEG: the library's streams and messages, the
// JP2 header boxes, the format test and the page information.
#include <cstring>
#include <limits>
#include <mutex>

#include "host/corelib_status.h"
#include "host/memory.h"
#include "platform/imgcodec30/jpeg2000/j2k_session.h"

namespace j2k {
namespace {

// The library's stream buffer: what one ReadInput asks for at most.
constexpr OPJ_SIZE_T kChunk = 64 * 1024;
// A JP2 header box holds a few small boxes; a palette of 1024 entries of
// many channels stays far below this.
constexpr uint64_t kMaxHeaderBox = 1 << 20;
// Top-level boxes looked at before the header box (signature, file type,
// and whatever a writer put in between).
constexpr int kMaxBoxes = 64;

constexpr uint32_t BoxType(const char (&s)[5]) {
  return (uint32_t{static_cast<uint8_t>(s[0])} << 24) | (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint64_t Be64(const uint8_t* p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }

JPEG2000* Owner(void* user) { return static_cast<JPEG2000*>(user); }

// OpenJPEG takes a read of 0 bytes as "try again" and would loop for ever:
// the end of the data (and a cancelled reader) is (size_t)-1.
OPJ_SIZE_T ReadCallback(void* buffer, OPJ_SIZE_T count, void* user) {
  const uint32_t asked = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
  const uint32_t got = Owner(user)->ReadInput(buffer, asked);
  if (got == 0 || got > asked) return static_cast<OPJ_SIZE_T>(-1);
  return got;
}

// Our streams seek with 32-bit signed offsets: a longer skip is refused
// rather than cut short.
OPJ_OFF_T SkipInputCallback(OPJ_OFF_T count, void* user) {
  if (count < INT32_MIN || count > INT32_MAX) return -1;
  return Owner(user)->SeekInput(static_cast<int32_t>(count), 1) == 0 ? count : -1;
}

OPJ_BOOL SeekInputCallback(OPJ_OFF_T position, void* user) {
  if (position < 0 || position > INT32_MAX) return OPJ_FALSE;
  return Owner(user)->SeekInput(static_cast<int32_t>(position), 0) == 0 ? OPJ_TRUE : OPJ_FALSE;
}

OPJ_SIZE_T WriteCallback(void* buffer, OPJ_SIZE_T count, void* user) {
  if (count > UINT32_MAX) return static_cast<OPJ_SIZE_T>(-1);
  const uint64_t r = Owner(user)->WriteOutput(buffer, static_cast<uint32_t>(count));
  const auto st = static_cast<int32_t>(r >> 32);
  if (st < 0 || static_cast<uint32_t>(r) != count) {
    Owner(user)->NoteOutputStatus(st < 0 ? st : corelib::kIoError);
    return static_cast<OPJ_SIZE_T>(-1);
  }
  return count;
}

OPJ_OFF_T SkipOutputCallback(OPJ_OFF_T count, void* user) {
  if (count < INT32_MIN || count > INT32_MAX) return -1;
  return Owner(user)->SeekOutput(static_cast<int32_t>(count), 1) == 0 ? count : -1;
}

OPJ_BOOL SeekOutputCallback(OPJ_OFF_T position, void* user) {
  if (position < 0 || position > INT32_MAX) return OPJ_FALSE;
  return Owner(user)->SeekOutput(static_cast<int32_t>(position), 0) == 0 ? OPJ_TRUE : OPJ_FALSE;
}

// The library's messages never print: errors are kept for the caller,
// information and warnings are dropped. With worker threads an error may
// come from a worker (a code-block that does not decode): one at a time.
void ErrorMessage(const char* text, void* user) {
  static std::mutex lock;
  const std::lock_guard<std::mutex> hold(lock);
  Owner(user)->SetMessage(text);
}
void QuietMessage(const char*, void*) {}

// Reads exactly count bytes through ReadInput.
bool ReadFully(JPEG2000* codec, void* buffer, uint32_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (count != 0) {
    const uint32_t got = codec->ReadInput(p, count);
    if (got == 0 || got > count) return false;
    p += got;
    count -= got;
  }
  return true;
}

// The boxes inside the JP2 header box, already in memory.
void ParseHeaderBoxes(const uint8_t* data, uint64_t size, BoxInfo* boxes) {
  bool colour_seen = false, palette = false;
  uint32_t mapped = 0;
  uint64_t at = 0;
  while (size - at >= 8) {
    uint64_t length = Be32(data + at);
    const uint32_t type = Be32(data + at + 4);
    uint64_t header = 8;
    if (length == 1) {
      if (size - at < 16) break;
      length = Be64(data + at + 8);
      header = 16;
    } else if (length == 0) {
      length = size - at;
    }
    if (length < header || length > size - at) break;
    const uint8_t* p = data + at + header;
    const uint64_t n = length - header;
    if (type == BoxType("colr") && !colour_seen) {
      // Only the first colour specification counts. Method 1 carries an
      // enumerated colour space; ICC profiles (methods 2, 3) give none here.
      colour_seen = true;
      if (n >= 7 && p[0] == 1) boxes->colour_space = Be32(p + 3);
    } else if (type == BoxType("pclr")) {
      palette = true;
    } else if (type == BoxType("cmap")) {
      // Four bytes per output channel: component, mapping type, palette column.
      mapped = static_cast<uint32_t>(n / 4 > 65535 ? 65535 : n / 4);
    } else if (type == BoxType("cdef") && n >= 2) {
      // Channel definitions: index, type (0 colour, 1 opacity, 2 premultiplied
      // opacity, 65535 unspecified), association.
      uint64_t count = Be16(p);
      if (count > (n - 2) / 6) count = (n - 2) / 6;
      boxes->defined_channels = static_cast<uint32_t>(count);
      boxes->alpha_channels = 0;
      for (uint64_t i = 0; i < count; ++i) {
        const uint32_t kind = Be16(p + 2 + 6 * i + 2);
        if (kind == 1 || kind == 2) ++boxes->alpha_channels;
      }
    }
    at += length;
  }
  // The library applies a palette only through a component mapping.
  boxes->mapped_channels = palette ? mapped : 0;
}

Layout DeriveLayout(const opj_image_t& image, const BoxInfo& boxes) {
  Layout l;
  const uint32_t channels = boxes.mapped_channels != 0 ? boxes.mapped_channels : image.numcomps;
  if (boxes.defined_channels != 0 && boxes.alpha_channels < channels) {
    l.colour = channels - boxes.alpha_channels;
  } else {
    // Without channel definitions, a second or fourth channel is taken as
    // opacity, as writers of gray + alpha and RGBA files intend.
    l.colour = channels == 2 ? 1 : channels == 4 ? 3 : channels;
  }
  const uint32_t precision = image.comps[0].prec;
  l.depth = boxes.mapped_channels != 0 ? 7
            : static_cast<uint8_t>(precision == 0 ? 0 : precision > 255 ? 255 : precision - 1);
  if (boxes.colour_space == kJp2ColourSRGB) {
    l.out_channels = 3;
  } else if (l.colour == 1 || l.colour == 3) {
    l.out_channels = l.colour;
  }
  l.bilevel = l.out_channels == 1 && l.depth == 0;
  // sYCC by the colour space, or a codestream of three channels whose
  // chroma is subsampled (which no RGB writer produces).
  const bool subsampled_chroma = image.numcomps >= 3 && image.comps[0].dx == image.comps[0].dy &&
                                 image.comps[1].dx != 1;
  l.ycc = l.out_channels == 3 && boxes.mapped_channels == 0 && image.numcomps >= 3 &&
          (boxes.colour_space == kJp2ColourSYCC || (boxes.colour_space == 0 && subsampled_chroma));
  return l;
}

// Seeks the input to 0 and reads the JP2 header boxes (nothing for a
// codestream), then leaves the input at 0 again. Boxes the library reads
// itself are only looked at here: damage is for the library to report.
int32_t ScanBoxes(JPEG2000* codec, JPEG2000_Fmt format, BoxInfo* boxes) {
  *boxes = BoxInfo{};
  if (codec->SeekInput(0, 0) != 0) return kJ2kDamaged;
  int32_t result = kCodecSuccess;
  const int64_t size = codec->InputSize();
  uint64_t at = 0;
  for (int i = 0; format == JPEG2000_JP2 && i < kMaxBoxes; ++i) {
    uint8_t b[16];
    if (!ReadFully(codec, b, 8)) break;
    uint64_t length = Be32(b);
    const uint32_t type = Be32(b + 4);
    uint64_t header = 8;
    if (length == 1) {
      if (!ReadFully(codec, b + 8, 8)) break;
      length = Be64(b + 8);
      header = 16;
    } else if (length == 0 && size > 0 && static_cast<uint64_t>(size) > at) {
      length = static_cast<uint64_t>(size) - at;  // the box runs to the end of the file
    }
    if (length < header || type == BoxType("jp2c")) break;
    const uint64_t content = length - header;
    if (type == BoxType("jp2h")) {
      if (content > kMaxHeaderBox || (size >= 0 && at + length > static_cast<uint64_t>(size)))
        break;
      auto* data = static_cast<uint8_t*>(MKallocI(content != 0 ? content : 1, 255));
      if (data == nullptr) {
        result = kCodecOutOfMemory;
        break;
      }
      if (ReadFully(codec, data, static_cast<uint32_t>(content))) ParseHeaderBoxes(data, content, boxes);
      MKfree(data);
      break;
    }
    if (content > INT32_MAX || codec->SeekInput(static_cast<int32_t>(content), 1) != 0) break;
    at += length;
  }
  if (codec->SeekInput(0, 0) != 0 && result == kCodecSuccess) result = kJ2kDamaged;
  return result;
}

}  // namespace

Session::~Session() {
  if (image != nullptr) opj_image_destroy(image);
  if (codec != nullptr) opj_destroy_codec(codec);
  if (stream != nullptr) opj_stream_destroy(stream);
}

bool Session::CreateCodec(JPEG2000_Fmt format, bool encoder) {
  const OPJ_CODEC_FORMAT kind = format == JPEG2000_JPC ? OPJ_CODEC_J2K : OPJ_CODEC_JP2;
  codec = encoder ? opj_create_compress(kind) : opj_create_decompress(kind);
  if (codec == nullptr) return false;
  opj_set_info_handler(codec, QuietMessage, owner);
  opj_set_warning_handler(codec, QuietMessage, owner);
  opj_set_error_handler(codec, ErrorMessage, owner);
  return true;
}

bool Session::CreateInputStream() {
  stream = opj_stream_create(kChunk, OPJ_TRUE);
  if (stream == nullptr) return false;
  opj_stream_set_user_data(stream, owner, nullptr);
  // Without the length the library refuses every JP2 box as too long.
  const int64_t size = owner->InputSize();
  if (size >= 0) opj_stream_set_user_data_length(stream, static_cast<OPJ_UINT64>(size));
  opj_stream_set_read_function(stream, ReadCallback);
  opj_stream_set_skip_function(stream, SkipInputCallback);
  opj_stream_set_seek_function(stream, SeekInputCallback);
  return true;
}

bool Session::CreateOutputStream() {
  stream = opj_stream_create(kChunk, OPJ_FALSE);
  if (stream == nullptr) return false;
  opj_stream_set_user_data(stream, owner, nullptr);
  opj_stream_set_write_function(stream, WriteCallback);
  opj_stream_set_skip_function(stream, SkipOutputCallback);
  opj_stream_set_seek_function(stream, SeekOutputCallback);
  return true;
}

int32_t OpenForDecoding(JPEG2000* codec, Session* s, Header* header, uint64_t work) {
  header->format = codec->GetFormat();
  if (header->format != JPEG2000_JP2 && header->format != JPEG2000_JPC) return kCodecUnsupported;
  const BoxInfo& boxes = header->boxes;
  int32_t st = ScanBoxes(codec, header->format, &header->boxes);
  if (st != kCodecSuccess) return st;
  if (!s->CreateCodec(header->format, false) || !s->CreateInputStream()) return kCodecOutOfMemory;
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(s->codec, &parameters)) return kJ2kDamaged;
  s->UseThreads(work);
  if (!opj_read_header(s->stream, s->codec, &s->image) || s->image == nullptr) return kJ2kDamaged;
  const opj_image_t& image = *s->image;
  if (image.x1 <= image.x0 || image.y1 <= image.y0 || image.numcomps == 0 || image.comps == nullptr)
    return kJ2kDamaged;
  // The library allocates every component at full size before it decodes.
  const uint64_t channels =
      boxes.mapped_channels > image.numcomps ? boxes.mapped_channels : image.numcomps;
  const uint64_t samples = uint64_t{image.x1 - image.x0} * (image.y1 - image.y0);
  if (samples > kJ2kMaxSamples || samples * channels > kJ2kMaxSamples) return kJ2kTooLarge;
  header->layout = DeriveLayout(image, boxes);
  return kCodecSuccess;
}

}  // namespace j2k

JPEG2000::JPEG2000() { message_[0] = 0; }

JPEG2000::~JPEG2000() = default;

void JPEG2000::SetMessage(const char* text) {
  size_t n = text != nullptr ? std::strlen(text) : 0;
  while (n != 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  if (n >= sizeof message_) n = sizeof message_ - 1;
  if (n != 0) std::memcpy(message_, text, n);
  message_[n] = 0;
}

JPEG2000_Fmt JPEG2000::GetFormat() {
  // The JP2 signature box, or a codestream's SOC marker followed by SIZ.
  static const uint8_t kSignature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  static const uint8_t kCodestream[4] = {0xFF, 0x4F, 0xFF, 0x51};
  if (SeekInput(0, 0) != 0) return JPEG2000_Unknown;
  uint8_t head[12];
  uint32_t have = 0;
  while (have < sizeof head) {
    const uint32_t got = ReadInput(head + have, static_cast<uint32_t>(sizeof head) - have);
    if (got == 0 || got > sizeof head - have) break;
    have += got;
  }
  if (have == sizeof head && std::memcmp(head, kSignature, sizeof head) == 0) return JPEG2000_JP2;
  if (have >= 4 && std::memcmp(head, kCodestream, 4) == 0) return JPEG2000_JPC;
  return JPEG2000_Unknown;
}

int32_t JPEG2000::GetPageInfo(uint16_t* components, uint32_t* height, uint32_t* width,
                              uint8_t* depth, uint32_t* colour_space, int32_t* format) {
  if (components == nullptr || height == nullptr || width == nullptr || depth == nullptr ||
      colour_space == nullptr || format == nullptr)
    return kCodecInvalidArgument;
  message_[0] = 0;
  j2k::Session session(this);
  j2k::Header header;
  const int32_t st = j2k::OpenForDecoding(this, &session, &header, 0);
  if (st != kCodecSuccess) return st;
  const uint32_t colour = header.layout.colour;
  *components = static_cast<uint16_t>(colour > 65535 ? 65535 : colour);
  *width = session.image->x1 - session.image->x0;
  *height = session.image->y1 - session.image->y0;
  *depth = header.layout.depth;
  *colour_space = header.boxes.colour_space;
  *format = header.format;
  return kCodecSuccess;
}
