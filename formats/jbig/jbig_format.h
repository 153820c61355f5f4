// JBIG and JBIG2 file records, the per-stream contexts and the entry
// points of both formats.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/jbig.h"
#include "host/jbig2.h"
#include "module/format_records.h"

namespace jbig {

// The bi-level image header that starts a JBIG file; numbers big-endian.
#pragma pack(push, 1)
struct Header {
  uint8_t dl;        // lowest resolution layer (0 in a whole file)
  uint8_t d;         // highest resolution layer
  uint8_t planes;    // P
  uint8_t reserved;  // 0
  uint8_t xd[4];     // width at the highest layer
  uint8_t yd[4];     // height; 0xFFFFFFFF: set later by a NEWLEN marker
  uint8_t l0[4];     // rows per stripe at the lowest layer
  uint8_t mx;        // largest horizontal offset of the adaptive pixel
  uint8_t my;        // largest vertical offset: always 0
  uint8_t order;     // HITOLO 0x08, SEQ 0x04, ILEAVE 0x02, SMID 0x01
  uint8_t options;   // LRLTWO 0x40, VLENGTH 0x20, TPDON, TPBON, DPON, ...
};
#pragma pack(pop)
static_assert(sizeof(Header) == 20, "bi-level image header");

// Probe answers.
enum : int32_t { kProbeCertain = 1, kProbeDamaged = 2, kProbePossible = 3, kProbeNot = 4 };

// Header states of the context. A header that is not JBIG leaves the state
// as it was before the check, so the next entry point checks again.
enum class HeaderState : int32_t { kUnchecked = -2, kGood = 0, kUnsupported = -1 };

struct Context {
  DSIO* stream;
  uint32_t argument;  // creation argument, kept
  DCallback* callback;
  HeaderState header_state;
  int64_t header_position;  // where open found the header
  // The header as read: bytes 0-3, XD, YD, L0 in host order, bytes 16-19.
  uint8_t layers_planes[4];
  uint32_t width;
  uint32_t height;
  uint32_t stripe_rows;
  uint8_t template_order[4];
  DJBIGDecoder decoder;
};

int32_t Probe(DSIO* stream);
int32_t Create(uint32_t argument, void** handle);
int32_t Free(void* handle);
int32_t Open(void* handle, DSIO* stream, uint32_t* page_count);
int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info);
int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* requests, DCallback* callback);

// The weights of the planes of a gray page, by the number of planes used:
// row n - 1 holds n weights, the first for plane P - 1.
extern const uint8_t kPlaneWeights[8][8];

}  // namespace jbig

namespace jbig2 {

// The 8 identification bytes of a JBIG2 file; the organisation flags follow.
constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};

enum class HeaderState : int32_t { kUnread = -2, kGood = 0 };

struct Context {
  DSIO* stream;  // input when reading, output when writing
  uint32_t argument;
  DCallback* callback;
  HeaderState header_state;
  int64_t open_position;
  uint8_t header[9];  // identification bytes and the organisation flags
  DJbig2Codec* decoder;  // owned; null until the file is loaded
  uint32_t reserved;     // 1 from creation
};

int32_t Probe(DSIO* stream);
int32_t Create(uint32_t argument, void** handle);
int32_t Free(void* handle);
int32_t Open(void* handle, DSIO* stream, uint32_t* page_count);
int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info);
int32_t ReadAllPages(void* handle, uint32_t page, DSIO* stream, FormatPageInfo** pages,
                     void* unused, DCallback* callback);
int32_t PrepareWrite(uint32_t page_count, uint64_t* per_page, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses);
int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback);

Context* CheckedContext(void* handle);

}  // namespace jbig2
