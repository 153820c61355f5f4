// Page decoding on jbig2dec. Each page is decoded by a fresh library
// context from a stream of its own: the page's segments in file order, over
// the file's global segments decoded once for all pages (or, when those
// fail on their own, a sequential file of the global segments and the
// page's). A page that fails so never disturbs another, and no page is
// decoded before it is asked for.
//
// The library allocates through a budgeted allocator on the host allocator
// and reports its messages to the codec, never to a terminal.
#include <cstdint>
#include <cstring>

extern "C" {
#include <jbig2.h>
}

#include "jbig2_internal.h"

namespace jbig2 {
namespace {

// The largest page bitmap handed out (4-byte rows).
constexpr uint64_t kMaxPageBytes = uint64_t{1} << 28;
// The library decodes every pixel into memory it allocates, so what it
// allocates while decoding one page, added up, measures its work. Pages of
// other writers take up to about 4.5 times their own bitmap (the page, its
// regions, its symbols); a file that makes it allocate far more (regions,
// symbols or refinements of millions of pixels, one after the other) would
// keep it busy for minutes, and fails instead.
constexpr uint64_t kBudgetBase = uint64_t{32} << 20;
constexpr uint64_t kBudgetPerPageByte = 6;
// Each block starts with its size, kept 16-byte aligned.
constexpr size_t kBlockHeader = 16;

struct CappedAllocator {
  Jbig2Allocator base;  // first: the library hands this pointer back
  uint64_t spent;       // bytes allocated so far, freed or not
  uint64_t budget;
};

// Takes size bytes from the budget; false when they are not there.
bool Spend(CappedAllocator* c, size_t size) {
  if (size > c->budget - c->spent) return false;
  c->spent += size;
  return true;
}

size_t& BlockSize(void* block) { return *static_cast<size_t*>(block); }

void* Allocate(Jbig2Allocator* a, size_t size) {
  if (size > SIZE_MAX - kBlockHeader || !Spend(reinterpret_cast<CappedAllocator*>(a), size))
    return nullptr;
  void* block = MKallocI(size + kBlockHeader, 255);
  if (block == nullptr) return nullptr;
  BlockSize(block) = size;
  return static_cast<uint8_t*>(block) + kBlockHeader;
}

void Release(Jbig2Allocator* /*a*/, void* p) {
  if (p != nullptr) MKfree(static_cast<uint8_t*>(p) - kBlockHeader);
}

void* Reallocate(Jbig2Allocator* a, void* p, size_t size) {
  if (p == nullptr) return Allocate(a, size);
  void* block = static_cast<uint8_t*>(p) - kBlockHeader;
  const size_t old = BlockSize(block);
  if (size > SIZE_MAX - kBlockHeader ||
      (size > old && !Spend(reinterpret_cast<CappedAllocator*>(a), size - old)))
    return nullptr;
  void* grown = MKreallocI(block, size + kBlockHeader, 255);
  if (grown == nullptr) return nullptr;
  BlockSize(grown) = size;
  return static_cast<uint8_t*>(grown) + kBlockHeader;
}

void OnMessage(void* data, const char* message, Jbig2Severity severity, uint32_t /*segment*/) {
  if (severity < JBIG2_SEVERITY_WARNING || message == nullptr) return;
  auto* impl = static_cast<DJbig2Codec::Impl*>(data);
  // The first fatal message tells most; a warning does not replace it.
  if (impl->message[0] != '\0' && severity != JBIG2_SEVERITY_FATAL) return;
  std::strncpy(impl->message, message, sizeof(impl->message) - 1);
  impl->message[sizeof(impl->message) - 1] = '\0';
}

// Global segments serve every page; but markers that some writers leave
// unassociated (end of page, end of stripe) belong to one page only, and
// the page ends with its data anyway.
bool IsGlobal(const Segment& s) {
  return s.page == 0 && s.type != kEndOfPage && s.type != kEndOfStripe && s.type != kEndOfFile;
}

// In file order, each header before its data: with header, a sequential
// file of the page's segments and the global ones; without, an embedded
// stream of the page's segments only (of the global ones for number 0).
bool BuildStream(const DJbig2Codec::Impl* impl, uint32_t number, bool header, PodArray<uint8_t>* out) {
  const uint8_t file_header[13] = {kFileId[0], kFileId[1], kFileId[2], kFileId[3], kFileId[4],
                                   kFileId[5], kFileId[6], kFileId[7], kFileSequential, 0, 0, 0, 1};
  if (header && !out->Append(file_header, sizeof(file_header))) return false;
  const uint8_t* file = impl->file.data();
  for (size_t i = 0; i < impl->segments.size(); ++i) {
    const Segment& s = impl->segments[i];
    const bool wanted = header ? s.page == number || IsGlobal(s) : number == 0 ? IsGlobal(s) : s.page == number;
    if (!wanted) continue;
    if (!out->Append(file + s.header_offset, s.header_length) ||
        !out->Append(file + s.data_offset, s.data_length))
      return false;
  }
  return true;
}

uint64_t Budget(uint64_t page_bytes) { return kBudgetBase + kBudgetPerPageByte * page_bytes; }

// The global segments decoded once, kept for every page of the file (a
// file's shared symbol dictionary is often larger than any one page's
// data). Its allocator lives as long as it does.
struct Globals {
  CappedAllocator allocator;
  Jbig2GlobalCtx* ctx;
};

// The file's decoded global segments, made on the first page that needs
// them; null when the file has none, or when they fail to decode cleanly:
// each page then decodes them again itself, as a file without this would.
Jbig2GlobalCtx* FileGlobals(DJbig2Codec::Impl* impl) {
  if (impl->globals_tried) {
    auto* g = static_cast<Globals*>(impl->library_globals);
    return g != nullptr ? g->ctx : nullptr;
  }
  impl->globals_tried = true;
  // Only dictionaries and tables are decoded apart from the pages: a global
  // region (or a page numbered 0) needs a page under it, and such files keep
  // decoding each page from the whole stream.
  bool any = false;
  for (size_t i = 0; i < impl->segments.size(); ++i) {
    const Segment& s = impl->segments[i];
    if (!IsGlobal(s)) continue;
    if (s.type != kSymbolDictionary && s.type != kPatternDictionary && s.type != kTables) return nullptr;
    any = true;
  }
  uint64_t largest = 0;
  for (size_t i = 0; i < impl->pages.size(); ++i) {
    const PageEntry& p = impl->pages[i];
    if (p.number == 0) return nullptr;
    const uint64_t bytes = ((uint64_t{p.width} + 7) / 8 + 3) / 4 * 4 * p.height;
    if (bytes > largest) largest = bytes;
  }
  PodArray<uint8_t> stream;
  if (!any || !BuildStream(impl, 0, false, &stream)) return nullptr;
  auto* g = static_cast<Globals*>(MKallocI(sizeof(Globals), 255));
  if (g == nullptr) return nullptr;
  g->allocator = {{Allocate, Release, Reallocate}, 0, Budget(largest)};
  Jbig2Ctx* ctx = jbig2_ctx_new(&g->allocator.base, JBIG2_OPTIONS_EMBEDDED, nullptr, OnMessage, impl);
  const bool fed = ctx != nullptr && jbig2_data_in(ctx, stream.data(), stream.size()) >= 0;
  if (!fed) {
    if (ctx != nullptr) jbig2_ctx_free(ctx);
    impl->message[0] = '\0';
    MKfree(g);
    return nullptr;
  }
  g->ctx = jbig2_make_global_ctx(ctx);
  impl->library_globals = g;
  return g->ctx;
}

// Copies the library's rows into a bitmap of the page's size with 4-byte
// rows; rows the library did not produce stay white, bits past the width
// are cleared.
uint8_t* CopyPage(const Jbig2Image* image, const PageEntry& page, size_t stride) {
  const size_t bytes = stride * page.height;
  auto* bitmap = static_cast<uint8_t*>(MKallocI(bytes != 0 ? bytes : 1, 255));
  if (bitmap == nullptr) return nullptr;
  const size_t row = (size_t{page.width} + 7) / 8;
  const size_t copy = image->width >= page.width ? row : (size_t{image->width} + 7) / 8;
  const uint32_t rows = image->height < page.height ? image->height : page.height;
  const uint8_t mask = static_cast<uint8_t>(0xFF00u >> (((page.width - 1) & 7u) + 1));
  for (uint32_t y = 0; y < rows && copy != 0; ++y) {
    uint8_t* to = bitmap + stride * y;
    std::memcpy(to, image->data + size_t{image->stride} * y, copy < image->stride ? copy : image->stride);
    if (copy == row) to[row - 1] &= mask;
  }
  return bitmap;
}

}  // namespace

int32_t DecodeWithLibrary(DJbig2Codec::Impl* impl, PageEntry* page) {
  const uint64_t stride = ((uint64_t{page->width} + 7) / 8 + 3) / 4 * 4;
  if (stride != 0 && page->height > kMaxPageBytes / stride) return DJbig2Codec::kTooLarge;
  Jbig2GlobalCtx* globals = FileGlobals(impl);
  PodArray<uint8_t> stream;
  if (!BuildStream(impl, page->number, globals == nullptr, &stream)) return DJbig2Codec::kOutOfMemory;
  CappedAllocator allocator = {{Allocate, Release, Reallocate}, 0, Budget(stride * page->height)};
  Jbig2Ctx* ctx = jbig2_ctx_new(&allocator.base,
                                globals != nullptr ? JBIG2_OPTIONS_EMBEDDED : static_cast<Jbig2Options>(0),
                                globals, OnMessage, impl);
  if (ctx == nullptr) return DJbig2Codec::kOutOfMemory;
  const int fed = jbig2_data_in(ctx, stream.data(), stream.size());
  stream.Release();
  Jbig2Image* image = jbig2_page_out(ctx);
  if (image == nullptr && fed >= 0) {
    // A page without its end-of-page segment ends with the data.
    jbig2_complete_page(ctx);
    image = jbig2_page_out(ctx);
  }
  int32_t result = DJbig2Codec::kDecodeFailed;
  if (image != nullptr) {
    page->bitmap = CopyPage(image, *page, static_cast<size_t>(stride));
    result = page->bitmap != nullptr ? DJbig2Codec::kOk : DJbig2Codec::kOutOfMemory;
    jbig2_release_page(ctx, image);
  }
  jbig2_ctx_free(ctx);
  return result;
}

void ReleaseLibraryState(DJbig2Codec::Impl* impl) {
  auto* g = static_cast<Globals*>(impl->library_globals);
  if (g != nullptr) {
    (void)jbig2_global_ctx_free(g->ctx);
    MKfree(g);
  }
  impl->library_globals = nullptr;
  impl->globals_tried = false;
}

}  // namespace jbig2

bool DJbig2Codec::DecoderAvailable() { return true; }
