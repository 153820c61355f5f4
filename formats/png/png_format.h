// The PNG entry points (slots of the registry row) and the descriptor tables.
#pragma once
#include <cstdint>

#include "module/format_records.h"

namespace png {

// Entry points through which the host drives PNG: Create makes the handle that Open, PageInfo and
// ReadPage need and Free destroys. Those three share one header pass per handle, run by whichever
// comes first, and later calls reuse its result.
[[nodiscard]] int32_t Probe(DSIO* stream);
[[nodiscard]] int32_t Create(uint32_t flags, void** handle);
[[nodiscard]] int32_t Free(void* handle);
[[nodiscard]] int32_t Open(void* handle, DSIO* stream, uint32_t* page_count);
// Page 0 is the sole valid page. Unlike Open, it also collects texts that follow the image data.
[[nodiscard]] int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info);
[[nodiscard]] int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* requests, DCallback* callback);
[[nodiscard]] int32_t PrepareWrite(uint32_t page_count, uint64_t* per_page, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses);
[[nodiscard]] int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback);
[[nodiscard]] int32_t Parameters(FormatParameterList* list, uint32_t flags, int selector);

}  // namespace png
