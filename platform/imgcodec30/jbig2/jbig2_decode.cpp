// Page decoding on jbig2dec. Each page is decoded by a fresh library
// context from a stream of its own: a sequential file header, the file's
// global segments and the page's segments in file order. A page that fails
// so never disturbs another, and no page is decoded before it is asked for.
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

bool BuildPageStream(const DJbig2Codec::Impl* impl, uint32_t number, PodArray<uint8_t>* out) {
  const uint8_t header[13] = {kFileId[0], kFileId[1], kFileId[2], kFileId[3], kFileId[4],
                              kFileId[5], kFileId[6], kFileId[7], kFileSequential, 0, 0, 0, 1};
  if (!out->Append(header, sizeof(header))) return false;
  const uint8_t* file = impl->file.data();
  for (size_t i = 0; i < impl->segments.size(); ++i) {
    const Segment& s = impl->segments[i];
    // Global segments serve every page; but markers that some writers
    // leave unassociated (end of page, end of stripe) belong to one page
    // only, and the page ends with its data anyway.
    const bool global = s.page == 0 && s.type != kEndOfPage && s.type != kEndOfStripe &&
                        s.type != kEndOfFile;
    if (s.page != number && !global) continue;
    if (!out->Append(file + s.header_offset, s.header_length) ||
        !out->Append(file + s.data_offset, s.data_length))
      return false;
  }
  return true;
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
  PodArray<uint8_t> stream;
  if (!BuildPageStream(impl, page->number, &stream)) return DJbig2Codec::kOutOfMemory;
  const uint64_t page_bytes = stride * page->height;
  CappedAllocator allocator = {{Allocate, Release, Reallocate}, 0,
                               kBudgetBase + kBudgetPerPageByte * page_bytes};
  Jbig2Ctx* ctx = jbig2_ctx_new(&allocator.base, static_cast<Jbig2Options>(0), nullptr, OnMessage,
                                impl);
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

}  // namespace jbig2

bool DJbig2Codec::DecoderAvailable() { return true; }
