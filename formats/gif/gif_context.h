// The per-stream context of the GIF format and the entry points of its
// reader, page composer and writer.
#pragma once
#include <cstdint>

#include "formats/common/format_rules.h"
#include "gif_records.h"
#include "host/callback.h"
#include "host/dsio.h"
#include "host/strings.h"
#include "module/format_records.h"

// One image of the file, found by the block scan of open.
struct GifImageRecord {
  gif::ImageDescriptor descriptor;  // as in the file, introducer included
  uint64_t data_offset;  // just after the descriptor; 0 for the page without image data
  uint8_t disposal;
  uint8_t transparent_index;
  uint32_t delay;  // hundredths of a second
  uint32_t has_transparency;
  uint32_t colour_count;     // filled while decoding
  uint32_t has_local_table;  // filled while decoding
};

struct GifContext {
  DSIO* stream;
  uint32_t creation_argument;
  DCallback* callback;
  int32_t version;  // -2 not yet known, 0 GIF87a, 1 GIF89a
  IoResult last_result;
  uint64_t global_table_offset;  // 0: no global table
  GifImageRecord* images;
  uint32_t image_count;
  uint32_t image_capacity;
  uint32_t spaces_as_zeros;
  gif::LogicalScreen screen;
  // The page size: the logical screen's, or where that is 0, the extent of
  // the images.
  uint32_t screen_width;
  uint32_t screen_height;
  uint8_t* global_palette;  // global_colour_count entries of blue, green, red, unused
  uint32_t global_colour_count;
  DStringW* comment;  // every comment extension's sub-blocks, joined, up to kMaxCommentLength
  uint32_t comment_cut;  // the comments ran past kMaxCommentLength
  // The loop count of a NETSCAPE2.0 or ANIMEXTS1.0 application extension
  // (0: forever), when has_loop_count is not 0.
  uint32_t loop_count;
  uint32_t has_loop_count;
  // Every page is 32-bit blue, green, red, alpha instead of 8-bit indices
  // (decided by open from what the images need).
  uint32_t true_colour;
};

namespace gif {

// Reader (gif_reader.cpp).
[[nodiscard]] int32_t Probe(DSIO* stream);
[[nodiscard]] int32_t CreateContext(uint32_t argument, void** handle);
[[nodiscard]] int32_t FreeContext(void* handle);
[[nodiscard]] int32_t Open(void* handle, DSIO* stream, uint32_t* page_count);
[[nodiscard]] int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info);
// The handle as a context, or null when it is null or not readable.
inline GifContext* CheckedContext(void* handle) { return fbrules::ContextOf<GifContext>(handle); }
// Reads through the context's stream with its repair mode; records the result.
uint32_t ContextRead(GifContext* context, void* buffer, uint32_t count);

// Page composition (gif_compose.cpp).
[[nodiscard]] int32_t DecodePages(void* handle, uint32_t count, DSIO* stream, FormatPageInfo** pages,
                    void* unused, DCallback* callback);

// Writer (gif_writer.cpp).
[[nodiscard]] int32_t PreparePages(uint32_t page_count, uint64_t* unused, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses);
[[nodiscard]] int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback);

// Descriptor tables (gif_registration.cpp).
[[nodiscard]] int32_t Parameters(FormatParameterList* list, uint32_t flags, int selector);

}  // namespace gif
