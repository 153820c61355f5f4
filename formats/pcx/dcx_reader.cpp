// DCX reading and writing: probe, create, free, open, page info, read page,
// prepare write and write pages. Every page is a PCX image, read and written
// by the PCX routines on its own PcxContext.
#include <algorithm>

#include "formats/common/byte_reader.h"
#include "formats/pcx/dcx_table.h"
#include "formats/pcx/pcx_format.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace dcx {
namespace {

using pcx::DcxContext;
using pcx::PcxContext;

// The smallest file with a page: signature, one entry, the 0 entry and a
// PCX header.
constexpr int64_t kMinimumSize = 140;

// Gives null for a null handle or one whose memory cannot be written over the full size of a
// DcxContext. Callers turn that null into kBadArgument.
DcxContext* CheckedContext(void* handle) {
  if (handle == nullptr || IsBadWritePtr(handle, sizeof(DcxContext)) != 0) return nullptr;
  return static_cast<DcxContext*>(handle);
}

// Resetting both fields keeps a later Open or Free from freeing the array twice, and with a count
// of 0 PageInfo and ReadPage refuse any page number.
void ReleasePages(DcxContext* ctx) {
  MKfree(ctx->pages);
  ctx->pages = nullptr;
  ctx->page_count = 0;
}

// The second pass of open: every entry with its validity, then one
// PcxContext per valid page, sized up to the next larger offset.
int32_t BuildPages(DSIO* stream, const WalkResult& first, PcxContext* pages) {
  // n counts all entries, good or bad, and sizes the three scratch arrays; the caller's pages
  // array has only first.valid slots.
  const uint32_t n = first.entries;
  auto* offsets = static_cast<uint32_t*>(MKallocI(sizeof(uint32_t) * uint64_t{n}, 255));
  auto* valid = static_cast<bool*>(MKallocI(sizeof(bool) * uint64_t{n}, 255));
  auto* sizes = static_cast<uint64_t*>(MKallocI(sizeof(uint64_t) * uint64_t{n}, 255));
  int32_t st = status::kOk;
  if (offsets == nullptr || valid == nullptr || sizes == nullptr) {
    st = status::kOutOfMemory;
  } else {
    const WalkResult again = WalkTable(stream, n, offsets, valid);
    const int64_t size = stream->GetDataSize();
    // The loop below stores one page per valid entry, so a different valid count could run past
    // the end of pages or leave slots unfilled.
    if (again.entries != n || again.valid != first.valid) {
      st = status::kDamaged;  // the stream changed between the passes
    } else if (!ComputeSizes(offsets, n, size > 0 ? static_cast<uint64_t>(size) : 0, sizes)) {
      st = status::kOutOfMemory;
    } else {
      // Sizes were taken over all entries, so a bad offset also ends the page before it. With
      // offsets 1000, 5000 and 9000, a bad header at 5000 and 12000 bytes of data, the pages are
      // 1000 with 4000 bytes and 9000 with 3000.
      uint32_t k = 0;
      for (uint32_t i = 0; i < n; ++i) {
        // Skipping closes the gap: page numbers count valid pages and can differ from the
        // positions in the file's table.
        if (!valid[i]) continue;
        pages[k] = PcxContext{};
        pages[k].page_offset = offsets[i];
        pages[k].page_length = sizes[i];
        ++k;
      }
    }
  }
  MKfree(offsets);
  MKfree(valid);
  MKfree(sizes);
  return st;
}

}  // namespace

// A file that is too small, has another signature or has no valid page is answered with kProbeNot;
// other signature errors go back to the caller.
int32_t Probe(DSIO* stream) {
  if (stream == nullptr) return status::kBadArgument;
  if (stream->GetDataSize() <= kMinimumSize) return pcx::kProbeNot;
  const int32_t st = ReadSignature(stream);
  if (st == status::kNotThisFormat) return pcx::kProbeNot;
  if (st != 0) return st;
  const WalkResult walk = WalkTable(stream, 0, nullptr, nullptr);
  if (walk.valid == 0) return pcx::kProbeNot;
  // Certain needs a closing 0 entry and a valid last entry. A bad entry in the middle does not
  // count against it: valid, bad, valid, 0 is certain, while valid, bad, 0 is damaged.
  return walk.last_valid && !walk.damaged ? pcx::kProbeCertain : pcx::kProbeDamaged;
}

// Allocates the context alone; the page array is made by Open and belongs to the context from then
// on.
int32_t Create(uint32_t /*argument*/, void** handle) {
  if (handle == nullptr) return status::kBadArgument;
  *handle = MKallocI(sizeof(DcxContext), 255);
  return *handle != nullptr ? status::kOk : status::kOutOfMemory;
}

int32_t Free(void* handle) {
  DcxContext* ctx = CheckedContext(handle);
  if (ctx == nullptr) return status::kBadArgument;
  ReleasePages(ctx);
  MKfree(handle);
  return status::kOk;
}

// Works in two passes: the first walk counts the valid pages, the second, in BuildPages, fills an
// array of that size. The page count stays 0 unless both succeed.
int32_t Open(void* handle, DSIO* stream, uint32_t* page_count) {
  DcxContext* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || page_count == nullptr) return status::kBadArgument;
  *page_count = 0;
  // Pages of an earlier Open go before the new stream is looked at, so a failure below leaves an
  // empty context and not the pages of another file.
  ReleasePages(ctx);
  if (stream->GetDataSize() <= kMinimumSize) return status::kDamaged;
  int32_t st = ReadSignature(stream);
  if (st == status::kNotThisFormat) return status::kInvalidContent;
  if (st != 0) return st;
  const WalkResult walk = WalkTable(stream, 0, nullptr, nullptr);
  if (walk.valid == 0) return status::kDamaged;
  auto* pages = static_cast<PcxContext*>(MKallocI(sizeof(PcxContext) * uint64_t{walk.valid}, 255));
  if (pages == nullptr) return status::kOutOfMemory;
  // The array joins the context only once it is filled; until then it has to be freed here.
  if ((st = BuildPages(stream, walk, pages)) != 0) {
    MKfree(pages);
    return st;
  }
  ctx->pages = pages;
  ctx->page_count = walk.valid;
  *page_count = walk.valid;
  // The pages are already in the context at this point, so a table without a proper end still
  // gives its readable pages, along with a warning.
  if (walk.damaged) return status::kWarnTruncated;
  return walk.last_valid ? pcx::kProbeCertain : pcx::kProbeDamaged;
}

int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info) {
  DcxContext* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  if (page >= ctx->page_count) return status::kOutOfRange;
  // The format code passed here is the one that PrepareWrite demands in kFMT.
  return pcx::ReadPageInfo(&ctx->pages[page], stream, info, FourCC("DCX "));
}

int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* /*requests*/, DCallback* callback) {
  DcxContext* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  if (page >= ctx->page_count) return status::kOutOfRange;
  return pcx::DecodePage(&ctx->pages[page], stream, info, callback);
}

int32_t PrepareWrite(uint32_t page_count, uint64_t* /*per_page*/, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses) {
  if (page_count == 0) return status::kOutOfRange;
  if (pages == nullptr) return status::kBadArgument;
  // All pages are checked before the first is prepared, so a wrong format code on a later page
  // leaves the earlier ones unchanged.
  for (uint32_t i = 0; i < page_count; ++i) {
    uint32_t format = 0;
    if (pages[i] == nullptr) return status::kBadArgument;
    if (!ValueList_GetInteger(pages[i]->values, param::kFMT, &format) ||
        format != FourCC("DCX ")) {
      if (statuses != nullptr) statuses[i] = status::kMissingParameter;
      return status::kMissingParameter;
    }
  }
  // The first failure ends the loop and the pages after it stay unprepared; otherwise the outcome
  // of the last page is returned.
  int32_t result = status::kOk;
  for (uint32_t i = 0; i < page_count; ++i) {
    result = pcx::PreparePage(pages[i], requests != nullptr ? requests[i] : nullptr,
                              statuses != nullptr ? &statuses[i] : nullptr);
    if (status::Failed(result)) return result;
  }
  return result;
}

// The table is written as zeros first, and an entry is filled in only after its page has been
// encoded. Whenever writing stops between pages, the first unfilled entry is the 0 that ends the
// table. The handle is only checked; page state lives in a local PcxContext.
int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback) {
  if (CheckedContext(handle) == nullptr || stream == nullptr) return status::kBadArgument;
  if (page_count != 0 && (pages == nullptr || providers == nullptr)) return status::kBadArgument;
  for (uint32_t i = 0; i < page_count; ++i)
    if (pages[i] == nullptr || providers[i] == nullptr) return status::kBadArgument;

  // The signature and a table with room for every page and the 0 entry.
  int32_t st = fbio::SeekTo(stream, kSeekBegin, 0);
  if (st == 0) {
    const int32_t size_status = stream->SetNewSize(0);
    if (status::Failed(size_status)) st = size_status;
  }
  if (st != 0) return st;
  const uint32_t signature = pcx::kDcxSignature;
  if ((st = WriteEntries(stream, &signature, 1)) != 0) return st;
  // Zeros go out in blocks of up to 64 entries: 100 pages need 101 entries, written as 64 and 37.
  const uint32_t zero[64] = {};
  for (uint64_t left = uint64_t{page_count} + 1; left != 0;) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(left, 64));
    if ((st = WriteEntries(stream, zero, n)) != 0) return st;
    left -= n;
  }

  // The total covers all pages and is set once, so progress runs through the whole file and does
  // not restart at each page.
  int64_t rows = 0;
  for (uint32_t i = 0; i < page_count; ++i) rows += pcx::EncodedRows(pages[i]->header.biHeight);
  if (callback != nullptr) callback->Start(rows, 1);
  int32_t result = status::kOk;
  // Page data starts right behind the table: for three pages at 4 + 4 * 4 = 20.
  uint64_t position = kTableStart + kEntrySize * (uint64_t{page_count} + 1);
  for (uint32_t i = 0; i < page_count; ++i) {
    PcxContext page{};
    page.page_offset = position;
    st = pcx::EncodePage(&page, stream, pages[i], providers[i],
                         contexts != nullptr ? contexts[i] : nullptr, callback);
    // Cutting at position drops the partial page; its entry is still 0, so the pages before it
    // remain a complete file.
    if (status::Failed(st)) {
      (void)stream->SetNewSize(static_cast<int64_t>(position));
      result = st;
      break;
    }
    // A warning is kept even if later pages succeed without one.
    if (st != 0) result = st;
    const auto offset = static_cast<uint32_t>(position);
    // This leaves the stream inside the table, so the next page has to be placed through its
    // page_offset and not by the current position.
    int32_t entry = fbio::SeekTo(stream, kSeekBegin, static_cast<int64_t>(kTableStart + kEntrySize * i));
    if (entry == 0) entry = WriteEntries(stream, &offset, 1);
    if (entry != 0) {
      result = entry;
      break;
    }
    position = page.page_offset + page.page_length;
    // The next page could not be found through a 32-bit offset: the pages
    // written stay a valid file, the rest are left out.
    if (position >= kOffsetLimit && i + 1 < page_count) {
      result = status::kWarnPagesDropped;
      break;
    }
  }
  // Errors in the loop break and do not return, so that Start is matched by Finish.
  if (callback != nullptr) callback->Finish();
  return result;
}

}  // namespace dcx
