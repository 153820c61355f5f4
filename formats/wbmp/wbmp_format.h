// WBMP (type 0): the context and the entry points.
//
// A file is the type byte 0, a fixed header byte 0, the width and the height
// as multi-byte integers (big-endian groups of 7 bits, bit 0x80 set in every
// byte but the last), then the rows top first, 8 pixels a byte, most
// significant bit first, each row padded to a whole byte; 1 is white, 0
// black. One page per file.
#pragma once
#include <cstdint>

#include "module/format_records.h"

namespace wbmp {

// The header states: kUnopened before open, then the parse result.
enum HeaderState : int32_t { kGood = 0, kZeroSize = -1, kNotWbmp = -2, kUnopened = -3 };

// Widths and heights are kept to 31 bits.
constexpr uint32_t kMaxDimension = 0x7FFFFFFF;
// The most groups a writer needs for 31 bits.
constexpr uint32_t kMaxGroups = 5;

struct WbmpContext {
  DSIO* stream;
  uint32_t argument;  // the value passed to create
  DCallback* callback;
  int32_t state;        // HeaderState
  int64_t start;        // the stream position at open
  int64_t data_offset;  // where the first row starts
  uint32_t width;
  uint32_t height;
};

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

}  // namespace wbmp
