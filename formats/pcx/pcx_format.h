// PCX and DCX records, the per-page context, the routines that PCX and the
// DCX container share, and the entry points of both formats.
#pragma once
#include <cstddef>
#include <cstdint>

#include "module/format_records.h"

namespace pcx {

#pragma pack(push, 1)
// The 128-byte header in front of every PCX image; numbers little-endian.
struct Header {
  uint8_t manufacturer;    // 10
  uint8_t version;         // 0, 2, 3, 4 or 5
  uint8_t encoding;        // 0 none, 1 run-length
  uint8_t bits_per_plane;  // 1, 2, 4 or 8
  uint8_t xmin[2];
  uint8_t ymin[2];
  uint8_t xmax[2];  // inclusive
  uint8_t ymax[2];
  uint8_t hdpi[2];
  uint8_t vdpi[2];
  uint8_t palette[48];  // 16 entries of red, green, blue
  uint8_t reserved;
  uint8_t planes;             // 1, 3 or 4
  uint8_t bytes_per_line[2];  // of one plane
  uint8_t unused[60];
};
#pragma pack(pop)
static_assert(sizeof(Header) == 128, "PCX header");
static_assert(offsetof(Header, xmin) == 4, "");
static_assert(offsetof(Header, xmax) == 8, "");
static_assert(offsetof(Header, hdpi) == 12, "");
static_assert(offsetof(Header, palette) == 16, "");
static_assert(offsetof(Header, reserved) == 64, "");
static_assert(offsetof(Header, planes) == 65, "");
static_assert(offsetof(Header, bytes_per_line) == 66, "");

constexpr uint8_t kManufacturer = 10;
// The 256-colour palette after the image data: a marker and 256 entries of
// red, green, blue. Some writers mark 6-bit entries with 10 instead of 12.
constexpr uint8_t kPaletteMarker = 12;
constexpr uint8_t kPaletteMarker6Bit = 10;
constexpr uint32_t kTrailingPaletteSize = 769;
constexpr uint32_t kRunLengthCode = 32773;

// DCX: the signature, then page offsets (u32 each) ended by 0.
constexpr uint32_t kDcxSignature = 987654321u;  // 0x3ADE68B1

// Probe answers.
enum : int32_t { kProbeCertain = 1, kProbeDamaged = 2, kProbeNot = 4 };

// Where one PCX image lies in its stream: offset 0 and the whole stream for
// a lone file, one page of a DCX file otherwise. The header fields are those
// page info last read.
struct PcxContext {
  uint64_t page_offset;
  uint64_t page_length;
  uint32_t run_length;
  uint32_t bytes_per_line;
  uint32_t bits_per_plane;
  uint32_t planes;
  uint32_t total_bits;
};

// The DCX handle: one PcxContext per readable page.
struct DcxContext {
  uint32_t page_count;
  PcxContext* pages;
};

// ---- Shared by PCX and DCX -------------------------------------------------

// The header check at offset: 1 valid, 4 not a PCX header, or the read's
// failing status.
int32_t CheckHeader(DSIO* stream, uint64_t offset);
// Page info of the page the context addresses; format_id is 'PCX ' or 'DCX '.
int32_t ReadPageInfo(PcxContext* ctx, DSIO* stream, FormatPageInfo* info, uint32_t format_id);
// Decodes the page into info->frame.
int32_t DecodePage(PcxContext* ctx, DSIO* stream, FormatPageInfo* info, DCallback* callback);
// Prepare write of one page record.
int32_t PreparePage(FormatPageInfo* page, FormatRequestList* requests, int32_t* page_status);
// Encodes one page at ctx->page_offset and sets ctx->page_length. Ticks once
// per row; Start and Finish are the caller's.
int32_t EncodePage(PcxContext* ctx, DSIO* stream, const FormatPageInfo* page,
                   RowProviderFn provider, void* provider_context, DCallback* callback);
// Rows the encoder writes for a page height (the header holds 65536 at most).
inline uint32_t EncodedRows(int32_t height) {
  return height <= 0 ? 0 : height > 65536 ? 65536u : static_cast<uint32_t>(height);
}

// ---- PCX entry points ------------------------------------------------------

int32_t Probe(DSIO* stream);
int32_t Create(uint32_t argument, void** handle);
int32_t Free(void* handle);
int32_t Open(void* handle, DSIO* stream, uint32_t* page_count);
int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info);
int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* requests, DCallback* callback);
int32_t PrepareWrite(uint32_t page_count, uint64_t* per_page, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses);
int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback);

}  // namespace pcx

namespace dcx {

int32_t Probe(DSIO* stream);
int32_t Create(uint32_t argument, void** handle);
int32_t Free(void* handle);
int32_t Open(void* handle, DSIO* stream, uint32_t* page_count);
int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info);
int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* requests, DCallback* callback);
int32_t PrepareWrite(uint32_t page_count, uint64_t* per_page, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses);
int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback);
int32_t InsertPages(void* unused, int32_t position, DSIO* stream, FormatPageInfo** pages,
                    RowProviderFn* providers, void** contexts, uint32_t count,
                    DCallback* callback);
int32_t DeletePages(void* unused, int32_t first, int32_t count, DSIO* stream,
                    DCallback* callback);
int32_t MovePages(void* unused, int32_t first, int32_t count, int32_t destination, DSIO* stream);

}  // namespace dcx
