// Windows icon files: records, the reading context and the entry points.
//
// An icon file is a directory (a 6-byte header and one 16-byte entry per
// image) followed by the images, each at the offset its entry gives. An
// image is either a DIB without its file header (a BITMAPINFOHEADER whose
// height counts the colour bitmap and the 1-bit AND mask together, the
// palette, the colour rows, the mask rows; rows bottom up, padded to 32
// bits) or, in icons made since 2007, a complete PNG file. All integers are
// little-endian.
#pragma once
#include <cstdint>

#include "host/frame_buffer.h"
#include "module/format_records.h"

namespace ico {

#pragma pack(push, 1)
struct DirectoryHeader {
  uint8_t reserved[2];  // 0
  uint8_t type[2];      // 1 icon, 2 cursor
  uint8_t count[2];     // images
};
struct DirectoryEntry {
  uint8_t width;        // 0 means 256
  uint8_t height;       // 0 means 256
  uint8_t colours;      // palette entries, 0 for none or 256
  uint8_t reserved;
  uint8_t planes[2];
  uint8_t bit_count[2];
  uint8_t bytes[4];     // size of the image
  uint8_t offset[4];    // from the start of the icon
};
#pragma pack(pop)
static_assert(sizeof(DirectoryHeader) == 6, "");
static_assert(sizeof(DirectoryEntry) == 16, "");

// Offsets in the 40-byte BITMAPINFOHEADER of an image.
namespace bih {
constexpr uint32_t kSize = 0;
constexpr uint32_t kWidth = 4;
constexpr uint32_t kHeight = 8;
constexpr uint32_t kBitCount = 14;
constexpr uint32_t kCompression = 16;
constexpr uint32_t kColoursUsed = 32;
constexpr uint32_t kLength = 40;
}  // namespace bih

// Probe answers.
enum : int32_t { kProbeCertain = 1, kProbeNot = 4 };

enum Kind : int32_t {
  kKindNone = -2,        // before open, or not an icon
  kKindIcon = 0,
  kKindTextHeader = 1,   // a text file that starts like a Sun icon header
};

struct Context {
  DSIO* stream;
  uint32_t argument;     // the creation argument, kept
  int32_t kind;          // Kind
  int64_t start;         // stream position of the icon's first byte
  uint8_t* directory;    // owned: the header and image_count entries as read
  uint32_t image_count;
};

// What an image holds, from its entry and its header.
struct Image {
  bool png = false;
  int64_t position = 0;      // absolute: the header, or the PNG signature
  int64_t length = 0;        // PNG: bytes from position that belong to the image
  uint32_t bits = 0;         // DIB: 1, 4, 8, 16, 24, 32
  uint32_t width = 0;
  uint32_t height = 0;       // of the picture: half the header's height
  uint32_t stride = 0;       // bytes of one colour row
  uint32_t palette_count = 0;
  int64_t bitmap = 0;        // absolute position of the colour rows
};

// Pages are decoded only into a 32-bit frame that holds the whole picture.
inline bool FrameFits(const DFrameBuffer* frame, uint32_t width, uint32_t height) {
  return frame != nullptr && frame->GetBitCount() == 32 &&
         frame->GetWidth() >= static_cast<int64_t>(width) &&
         frame->GetHeight() >= static_cast<int64_t>(height);
}

// PNG-coded images, read by the module's PNG reader over the image's bytes.
// DescribePng gives the picture's size; DecodePng decodes it into a 32-bit
// frame of at least that size (kBadArgument for any other frame).
int32_t DescribePng(DSIO* stream, const Image& image, uint32_t* width, uint32_t* height);
int32_t DecodePng(DSIO* stream, const Image& image, DFrameBuffer* frame, DCallback* callback);

int32_t Probe(DSIO* stream);
int32_t Create(uint32_t argument, void** handle);
int32_t Free(void* handle);
int32_t Open(void* handle, DSIO* stream, uint32_t* page_count);
int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info);
int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* requests, DCallback* callback);

}  // namespace ico
