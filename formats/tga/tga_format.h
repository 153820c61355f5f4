// TGA file records, the per-stream context and the format's entry points.
#pragma once
#include <cstddef>
#include <cstdint>

#include "formats/common/byte_reader.h"
#include "formats/common/format_rules.h"
#include "module/format_records.h"

namespace tga {

#pragma pack(push, 1)
// The 18-byte file header; every number little-endian.
struct Header {
  uint8_t id_length;      // bytes of image ID after the header
  uint8_t colour_map_type;  // 0 none, non-zero present
  uint8_t image_type;     // 1 mapped, 2 true colour, 3 gray; +8 run-length
  uint8_t map_first[2];   // index of the first stored colour map entry
  uint8_t map_length[2];  // stored entries
  uint8_t map_entry_bits;  // 15, 16, 24 or 32 in practice
  uint8_t x_origin[2];
  uint8_t y_origin[2];
  uint8_t width[2];
  uint8_t height[2];
  uint8_t depth;       // bits per stored pixel
  uint8_t descriptor;  // bits 0-3 alpha bits, 4 right-to-left, 5 top-to-bottom
};

// The version 2 footer: the last 26 bytes of the file.
struct Footer {
  uint8_t extension_offset[4];
  uint8_t developer_offset[4];
  char signature[18];  // "TRUEVISION-XFILE." and a zero byte
};
#pragma pack(pop)
static_assert(sizeof(Header) == 18, "TGA header");
static_assert(sizeof(Footer) == 26, "TGA footer");

constexpr char kSignature[18] = {'T', 'R', 'U', 'E', 'V', 'I', 'S', 'I', 'O',
                                 'N', '-', 'X', 'F', 'I', 'L', 'E', '.', '\0'};

// The extension area: 495 bytes, of which these fields are used.
namespace ext {
constexpr uint32_t kSize = 495;
constexpr uint32_t kAuthor = 2, kAuthorLength = 41;
constexpr uint32_t kComments = 43, kCommentsLength = 324;  // four 81-byte lines
constexpr uint32_t kJob = 379, kJobLength = 41;
constexpr uint32_t kSoftware = 426, kSoftwareLength = 41;
constexpr uint32_t kKeyColour = 470;     // u32, blue in the low byte
constexpr uint32_t kAttributes = 494;    // alpha interpretation
}  // namespace ext

// Image types (header byte 2) and descriptor bits.
constexpr uint32_t kTypeMapped = 1, kTypeTrueColour = 2, kTypeGray = 3, kTypeRunLength = 8;
constexpr uint32_t kDescriptorAlphaMask = 0x0F;
constexpr uint32_t kDescriptorTopToBottom = 0x20;
constexpr uint32_t kDescriptorReserved = 0xC0;

// Origins, descriptor bits 4-5.
enum Origin : uint32_t { kBottomLeft = 0, kBottomRight = 1, kTopLeft = 2, kTopRight = 3 };

// How decoded pixels become the page.
enum AlphaMode : uint32_t {
  kAlphaAsDecoded = 0,  // the pixel kinds' bytes are the page's
  kAlphaMapped = 1,     // indices, then blue, green, red, alpha from the map
  kAlphaOpaque = 2,     // gray with alpha whose alpha bytes hold no alpha: 255
};

// The size of the read and write windows: one full literal packet of 4-byte
// pixels (513 bytes) fits many times over.
constexpr uint32_t kWindowSize = 4105;

// Probe answers.
enum : int32_t { kProbeCertain = 1, kProbeDamaged = 2, kProbePossible = 3, kProbeNot = 4 };

// One per stream, from create to free.
struct Context {
  uint32_t footer_present;  // the file ends with the version 2 footer
  uint32_t run_length;
  uint32_t base_type;   // 1, 2 or 3
  uint32_t depth;       // header byte 16
  uint32_t data_offset;  // file offset of the first pixel
  uint32_t origin;      // Origin
  uint32_t alpha_bits;  // descriptor bits 0-3, cleared by the attributes type
  uint32_t alpha_mode;  // AlphaMode: how read page finishes the decoded rows
  // What page info decided, checked by read page before it decodes.
  uint32_t page_ready;
  uint32_t width;
  uint32_t height;
  uint32_t frame_bits;  // 8, 16, 24 or 32
  PaletteEntry map[256];  // the colour map, for kAlphaMapped
};

// Entry points (the registry's slots).
[[nodiscard]] int32_t Probe(DSIO* stream);
[[nodiscard]] int32_t Create(uint32_t argument, void** handle);
[[nodiscard]] int32_t Free(void* handle);
[[nodiscard]] int32_t Open(void* handle, DSIO* stream, uint32_t* page_count);
[[nodiscard]] int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info);
[[nodiscard]] int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* requests, DCallback* callback);
[[nodiscard]] int32_t PrepareWrite(uint32_t page_count, uint64_t* per_page, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses);
[[nodiscard]] int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback);
[[nodiscard]] int32_t Parameters(FormatParameterList* list, uint32_t flags, int selector);

// A handle the entry points may use: non-null and writable.
inline Context* CheckedContext(void* handle) {
  return fbrules::ContextOf<Context, fbrules::Access::kWrite>(handle);
}

// 5-bit to 8-bit expansion by bit replication: 0, 8, 16, ..., 247, 255.
inline uint8_t Expand5(uint32_t x) {
  x &= 31;
  return static_cast<uint8_t>((x << 3) | (x >> 2));
}

}  // namespace tga
