// PBM, PGM and PPM: the parsed header, the per-stream context shared by the
// three formats, and their entry points.
//
// A file is "P" and a digit, then width, height and (PGM, PPM) the maximum
// sample value as ASCII decimal numbers separated by white space, with
// comments from "#" to the end of a line allowed between them. One white
// space byte ends the header; the samples follow: plain ("P1" to "P3") as
// ASCII numbers ("P1": the digits 0 and 1, separators optional), binary
// ("P4" to "P6") as bytes, two bytes most significant first when the
// maximum is above 255, and PBM as 8 pixels a byte. In PBM 1 is black; in
// PGM and PPM the maximum is white. One page per file.
#pragma once
#include <cstdint>

#include "module/format_records.h"

namespace pnm {

// What the header says; the kind is read from the magic, so any of the
// three formats opens any of the six variants.
enum Kind : int32_t { kUnopened = -2, kPbm = 0, kPgm = 1, kPpm = 2 };

struct PnmHeader {
  uint32_t magic;  // the two magic bytes, big-endian: "P1" = 0x5031 .. "P6" = 0x5036
  int32_t width;
  int32_t height;
  int32_t channels;          // 1 PBM and PGM, 3 PPM
  int32_t maximum;           // 1 for PBM
  int32_t negative_maximum;  // the maximum value parsed below 0 (such files are refused)
  int32_t line_end_width;    // 2 when the magic line ends CR LF or LF CR, else 1
};
static_assert(sizeof(PnmHeader) == 28, "seven 32-bit fields");

// A file's maximum sample value; above 255 samples take two bytes.
constexpr int32_t kMaxSampleValue = 65535;
// The header's comments reported as TX09 keep at most this many bytes.
constexpr uint32_t kMaxCommentBytes = 1u << 20;

struct PnmContext {
  DSIO* stream;
  uint32_t argument;  // the value passed to create
  DCallback* callback;
  int32_t kind;  // Kind: kUnopened until open succeeds
  PnmHeader header;
  int64_t data_offset;  // where the first sample starts
  // The header's comment lines, joined by line feeds (host memory, or null).
  char* comments;
  uint32_t comment_length;
};

inline bool IsBinary(uint32_t magic) { return (magic & 0xFF) >= '4'; }

// Reading (pnm_reader.cpp).
int32_t ProbePbm(DSIO* stream);
int32_t ProbePgm(DSIO* stream);
int32_t ProbePpm(DSIO* stream);
int32_t Create(uint32_t argument, void** handle);
int32_t Free(void* handle);
int32_t Open(void* handle, DSIO* stream, uint32_t* page_count);
int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info);
int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* requests, DCallback* callback);

// Writing (pnm_writer.cpp), one pair per format.
int32_t PrepareWritePbm(uint32_t page_count, uint64_t* per_page, FormatPageInfo** pages,
                        FormatRequestList** requests, int32_t* statuses);
int32_t PrepareWritePgm(uint32_t page_count, uint64_t* per_page, FormatPageInfo** pages,
                        FormatRequestList** requests, int32_t* statuses);
int32_t PrepareWritePpm(uint32_t page_count, uint64_t* per_page, FormatPageInfo** pages,
                        FormatRequestList** requests, int32_t* statuses);
int32_t WritePagesPbm(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                      void** contexts, uint32_t page_count, DCallback* callback);
int32_t WritePagesPgm(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                      void** contexts, uint32_t page_count, DCallback* callback);
int32_t WritePagesPpm(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                      void** contexts, uint32_t page_count, DCallback* callback);

// A handle the entry points may use: non-null and writable.
PnmContext* CheckedContext(void* handle);

}  // namespace pnm
