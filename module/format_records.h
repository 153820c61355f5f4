// The records exchanged between the host and the module: registration, entry
// points and the page record. Binary layouts are fixed (little-endian, 64-bit
// pointers); every size and offset is pinned below.
#pragma once
#include <cstddef>
#include <cstdint>

#include "../params/format_params.h"

// Sets the binary contract over which the host and the module find and call each other. The module
// fills a FormatDllInfo, whose describe function then fills a FormatInfo and a FormatFunctions for
// one format index. Reading and writing go through the pointers in FormatFunctions, with
// FormatPageInfo carrying the page's description across each of those calls that takes a page
// record. The registration records open with a size that the host sets beforehand, and the module
// refuses a record smaller than its own layout.
class DSIO;
class DFrameBuffer;
class DCallback;

constexpr uint32_t kInterfaceVersion = 0x30001;
// Also the length of the registry's table, so a new format needs both a higher count and an entry
// there. With too few entries the last pointers would be null, and DescribeFormat dereferences the
// entry without a test.
constexpr uint32_t kFormatCount = 15;

// Declared ahead because the function types below take pointers to these records before their
// layouts are given.
struct FormatInfo;
struct FormatFunctions;
struct FormatPageInfo;

// Opaque to the module: the host's descriptor list (see host/codec.h).
struct FormatParameterList;

using ModuleHookFn = int32_t (*)(void*, void*);
using DescribeFormatFn = int32_t (*)(uint32_t index, FormatInfo* info, FormatFunctions* functions,
                                     void* unused);
using ParamDescriptorFn = int32_t (*)(FormatParameterList* list, uint32_t flags, int selector);

// Filled by fmt_GetDllInfo, which reads size first and returns kBadArgument, with nothing written,
// when the record is null or too small.
struct FormatDllInfo {
  uint32_t size;  // set by the host, at least 72
  uint32_t version;
  uint32_t reserved0;
  uint32_t format_count;
  const void* zero_block;  // a constant block of 16 zero bytes
  uint32_t reserved1;
  // Covers bytes 28 to 47, which brings hook1 to offset 48. The space has to stay even though the
  // module never writes it.
  uint8_t untouched[20];  // the module keeps the host's contents
  ModuleHookFn hook1;
  ModuleHookFn hook2;
  // Takes an index from 0 to format_count - 1; with 15 formats, index 15 gives kBadFormatIndex.
  DescribeFormatFn describe;
};
static_assert(sizeof(FormatDllInfo) == 72, "");
static_assert(offsetof(FormatDllInfo, version) == 4, "");
static_assert(offsetof(FormatDllInfo, reserved0) == 8, "");
static_assert(offsetof(FormatDllInfo, format_count) == 12, "");
static_assert(offsetof(FormatDllInfo, zero_block) == 16, "");
static_assert(offsetof(FormatDllInfo, reserved1) == 24, "");
static_assert(offsetof(FormatDllInfo, untouched) == 28, "");
static_assert(offsetof(FormatDllInfo, hook1) == 48, "");
static_assert(offsetof(FormatDllInfo, hook2) == 56, "");
static_assert(offsetof(FormatDllInfo, describe) == 64, "");

// (colour class or offered image type, image type written)
struct FormatTypePair {
  // The meaning depends on the table: a colour class in class_table, an offered image type in
  // conversion_table.
  uint32_t from;
  uint32_t to;
};
static_assert(sizeof(FormatTypePair) == 8, "");

struct FormatInfo {
  uint32_t size;  // set by the host, at least 96
  uint32_t id;    // FourCC
  // Both input and output, so the host must initialise it before the call. Depending on the
  // format's FlagsRule the value is kept, gains one bit or is replaced: 0x10 stays 0x10, becomes
  // 0x800010 or becomes 0xF00030.
  uint32_t flags;
  uint32_t padding;
  // The four texts are handed over as pointers and not copied, so they must outlive the record.
  const char16_t* long_name;
  const char16_t* filter;  // "*.pcx;*.pcc"
  const char16_t* short_name;
  const char16_t* mime_type;
  // Counts and tables are written together or not at all. A format that doesn't set them leaves
  // the host's values, while one with empty tables writes count 0 and null. Four bytes of
  // alignment follow the count, since the pointer needs offset 56.
  uint32_t class_count;
  const FormatTypePair* class_table;
  uint32_t conversion_count;
  const FormatTypePair* conversion_table;
  // Keeps the host's value unless the format's registration sets one.
  uint32_t best_type;
  ParamDescriptorFn parameters;
};
static_assert(sizeof(FormatInfo) == 96, "");
static_assert(offsetof(FormatInfo, id) == 4, "");
static_assert(offsetof(FormatInfo, flags) == 8, "");
static_assert(offsetof(FormatInfo, long_name) == 16, "");
static_assert(offsetof(FormatInfo, filter) == 24, "");
static_assert(offsetof(FormatInfo, short_name) == 32, "");
static_assert(offsetof(FormatInfo, mime_type) == 40, "");
static_assert(offsetof(FormatInfo, class_count) == 48, "");
static_assert(offsetof(FormatInfo, class_table) == 56, "");
static_assert(offsetof(FormatInfo, conversion_count) == 64, "");
static_assert(offsetof(FormatInfo, conversion_table) == 72, "");
static_assert(offsetof(FormatInfo, best_type) == 80, "");
static_assert(offsetof(FormatInfo, parameters) == 88, "");

// A host function that fills row with the next row of the page, top row
// first, in the layout prepare write asked for. Negative stops the write.
using RowProviderFn = int32_t (*)(uint8_t* row, void* context);

using ProbeFn = int32_t (*)(DSIO* stream);
using CreateFn = int32_t (*)(uint32_t argument, void** handle);
using FreeFn = int32_t (*)(void* handle);
using OpenFn = int32_t (*)(void* handle, DSIO* stream, uint32_t* page_count);
using PageInfoFn = int32_t (*)(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info);
using ReadPageFn = int32_t (*)(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                               FormatRequestList* requests, DCallback* callback);
using ReadAllPagesFn = int32_t (*)(void* handle, uint32_t page, DSIO* stream,
                                   FormatPageInfo** pages, void* unused, DCallback* callback);
using PrepareWriteFn = int32_t (*)(uint32_t page_count, uint64_t* per_page, FormatPageInfo** pages,
                                   FormatRequestList** requests, int32_t* statuses);
using WritePagesFn = int32_t (*)(void* handle, DSIO* stream, FormatPageInfo** pages,
                                 RowProviderFn* providers, void** contexts, uint32_t page_count,
                                 DCallback* callback);
using InsertPagesFn = int32_t (*)(void* unused, int32_t position, DSIO* stream,
                                  FormatPageInfo** pages, RowProviderFn* providers,
                                  void** contexts, uint32_t count, DCallback* callback);
using DeletePagesFn = int32_t (*)(void* unused, int32_t first, int32_t count, DSIO* stream,
                                  DCallback* callback);
using MovePagesFn = int32_t (*)(void* unused, int32_t first, int32_t count, int32_t destination,
                                DSIO* stream);

// A null slot means the format lacks that operation, so a caller must test a slot before calling
// it. The twelve pointers after the 8-byte head give 8 + 12 * 8 = 104 bytes.
struct FormatFunctions {
  uint32_t size;  // set by the host, at least 104
  uint32_t padding;
  ProbeFn probe;
  CreateFn create;
  FreeFn free;
  OpenFn open;
  PageInfoFn page_info;
  ReadPageFn read_page;
  ReadAllPagesFn read_all_pages;
  PrepareWriteFn prepare_write;
  WritePagesFn write_pages;
  InsertPagesFn insert_pages;
  DeletePagesFn delete_pages;
  MovePagesFn move_pages;
};
static_assert(sizeof(FormatFunctions) == 104, "");
static_assert(offsetof(FormatFunctions, probe) == 8, "");
static_assert(offsetof(FormatFunctions, create) == 16, "");
static_assert(offsetof(FormatFunctions, free) == 24, "");
static_assert(offsetof(FormatFunctions, open) == 32, "");
static_assert(offsetof(FormatFunctions, page_info) == 40, "");
static_assert(offsetof(FormatFunctions, read_page) == 48, "");
static_assert(offsetof(FormatFunctions, read_all_pages) == 56, "");
static_assert(offsetof(FormatFunctions, prepare_write) == 64, "");
static_assert(offsetof(FormatFunctions, write_pages) == 72, "");
static_assert(offsetof(FormatFunctions, insert_pages) == 80, "");
static_assert(offsetof(FormatFunctions, delete_pages) == 88, "");
static_assert(offsetof(FormatFunctions, move_pages) == 96, "");

// The Windows BITMAPINFOHEADER.
struct BitmapInfoHeader {
  uint32_t biSize;  // 40
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;    // 1
  uint16_t biBitCount;  // bits per pixel of the frame buffer: 1, 8, 16, 24, 32
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;  // palette entries in use
  uint32_t biClrImportant;
};
static_assert(sizeof(BitmapInfoHeader) == 40, "");

// Palette entry: blue, green, red, alpha (or reserved).
struct PaletteEntry {
  // Blue comes first in memory, the reverse of an RGB triple. Read as a little-endian number, blue
  // 0x10, green 0x20, red 0x30 and alpha 0 give 0x00302010.
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t alpha;
};
static_assert(sizeof(PaletteEntry) == 4, "");

// Zero can't stand for none, because it is itself a valid palette index and colour value; a record
// cleared to zero therefore still needs this value stored.
constexpr uint32_t kNoColour = 0xFFFFFFFFu;  // key / transparent colour: none

// The host's page record.
struct FormatPageInfo {
  // This record has no size field, so a layout mismatch between host and module can't be noticed
  // at run time; the assertions below are the only guard.
  uint32_t colour_class;  // ColourClass
  uint32_t decoded;       // GIF: 0xFFFFFFFF once the page is decoded
  FormatValueList* values;
  BitmapInfoHeader header;
  // Held inline at full length whatever the depth, with header.biClrUsed telling how many entries
  // count. It takes 256 * 4 = 1024 bytes, from offset 56 up to key_colour at 1080.
  PaletteEntry palette[256];
  uint32_t key_colour;
  // After a conversion asked for with kRequestTransparentEntry, names the palette entry given to
  // the transparent pixels.
  uint32_t transparent;
  DFrameBuffer* frame;
  // Fills offsets 1096 to 1119, so that delay_ms lands on 1120.
  uint8_t reserved[24];
  uint32_t delay_ms;
  // Spells out the tail that the 8-byte alignment of the pointers would add anyway: 1120 + 4 + 4 =
  // 1128.
  uint32_t padding1;
};
static_assert(offsetof(FormatPageInfo, decoded) == 4, "");
static_assert(offsetof(FormatPageInfo, values) == 8, "");
static_assert(offsetof(FormatPageInfo, header) == 16, "");
static_assert(offsetof(FormatPageInfo, header.biWidth) == 20, "");
static_assert(offsetof(FormatPageInfo, header.biHeight) == 24, "");
static_assert(offsetof(FormatPageInfo, header.biPlanes) == 28, "");
static_assert(offsetof(FormatPageInfo, header.biBitCount) == 30, "");
static_assert(offsetof(FormatPageInfo, header.biCompression) == 32, "");
static_assert(offsetof(FormatPageInfo, header.biClrUsed) == 48, "");
static_assert(offsetof(FormatPageInfo, palette) == 56, "");
static_assert(offsetof(FormatPageInfo, key_colour) == 1080, "");
static_assert(offsetof(FormatPageInfo, transparent) == 1084, "");
static_assert(offsetof(FormatPageInfo, frame) == 1088, "");
static_assert(offsetof(FormatPageInfo, delay_ms) == 1120, "");
static_assert(sizeof(FormatPageInfo) == 1128, "");
