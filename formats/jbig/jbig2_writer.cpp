// JBIG2 writing: every page's rows are gathered from its provider, inverted
// to the codec's 1 = black, and added to an encoder, which writes the file.
#include <new>

#include "formats/common/checked_size.h"
#include "formats/common/format_rules.h"
#include "formats/jbig/jbig_format.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace jbig2 {
namespace {

// Turns bilevel pages into one JBIG2 stream in two steps: PrepareWrite accepts or refuses each
// page and sets its record to one bit per pixel, then WritePages pulls the rows. Options are
// looked up through ValueOr, where a null list and an absent entry both give the caller's default.
// File-wide options come from the first page alone. The stream is handed to the encoder only after
// all pages were added, so a failing provider ends the job before Encode.
uint32_t ValueOr(const FormatValueList* values, uint32_t id, uint32_t missing, bool* present = nullptr) {
  uint32_t v = 0;
  const bool found = values != nullptr && ValueList_GetInteger(values, id, &v);
  if (present != nullptr) *present = found;
  return found ? v : missing;
}

// Gathers a page from its provider into a bitmap and adds it to the encoder.
int32_t AddPage(DJbig2Codec* encoder, const FormatPageInfo& page, RowProviderFn provider,
                void* context) {
  const uint32_t width = page.header.biWidth > 0 ? static_cast<uint32_t>(page.header.biWidth) : 0;
  const uint32_t height = page.header.biHeight > 0 ? static_cast<uint32_t>(page.header.biHeight) : 0;
  uint64_t stride = 0, bytes = 0;
  // Rows are padded to 4 bytes: a width of 33 needs 5 bytes and gets a stride of 8.
  if (!fbsize::RowBytes(width, 1, &stride, 4) || !fbsize::Mul(stride, height, &bytes) ||
      bytes > SIZE_MAX)
    return status::kJbig2Raised;
  // An empty page still asks for one byte, so a null result can only mean that the allocation
  // failed.
  auto* bitmap = static_cast<uint8_t*>(MKallocI(bytes != 0 ? static_cast<size_t>(bytes) : 1, 255));
  if (bitmap == nullptr) return status::kJbig2Raised;
  int32_t st = status::kOk;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = bitmap + static_cast<size_t>(stride) * y;
    st = provider(row, context);
    if (status::Failed(st)) break;
    // Runs over the whole stride, so padding bits are inverted too: a byte of 0x00, eight black
    // pixels in the frame, becomes 0xFF.
    for (uint64_t i = 0; i < stride; ++i) row[i] = static_cast<uint8_t>(~row[i]);
  }
  if (!status::Failed(st)) st = encoder->AddPage(bitmap, width, height, static_cast<uint32_t>(stride));
  MKfree(bitmap);
  return status::Failed(st) ? st : status::kOk;
}

}  // namespace

int32_t PrepareWrite(uint32_t page_count, uint64_t* /*per_page*/, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses) {
  if (page_count == 0) return status::kOutOfRange;
  if (pages == nullptr || requests == nullptr) return status::kBadArgument;
  for (uint32_t i = 0; i < page_count; ++i) {
    FormatPageInfo* page = pages[i];
    if (page == nullptr || requests[i] == nullptr)
      return fbrules::PageOutcome(statuses, i, status::kBadArgument);
    bool typed = false;
    const uint32_t type = ValueOr(page->values, param::kITYP, 0, &typed);
    // An absent COMP counts as 9 and an absent ENC as 0, so ITYP 1 alone is enough for a page to
    // pass.
    const uint32_t compression = ValueOr(page->values, param::kCOMP, 9);
    const uint32_t encoding = ValueOr(page->values, param::kENC, 0);
    // MMR is accepted, and written as arithmetic coding like the rest.
    if (!typed || type != 1 || (compression != 9 && compression != 4) ||
        (encoding != 0 && encoding != 2))
      return fbrules::PageOutcome(statuses, i, status::kTypeNotWritable);
    // Changes the caller's record in place to the layout PageInfo reports. Black at index 0 is
    // what makes the inversion in AddPage correct.
    page->colour_class = kClassBilevel;
    page->header.biBitCount = 1;
    page->header.biClrUsed = 2;
    page->palette[0] = PaletteEntry{0, 0, 0, 0};
    page->palette[1] = PaletteEntry{255, 255, 255, 0};
    fbrules::RequestWriter r(requests[i]);
    r.Add(kRequestPalette, 0);
    r.Add(kRequestReduce, fbrules::Flag(page->values, param::kDITH) ? 1 : 0);
    const int32_t st = fbrules::PageOutcome(statuses, i, r.status());
    if (st != 0) return st;
  }
  return status::kOk;
}

int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback) {
  Context* ctx = CheckedContext(handle);
  if (ctx == nullptr) return status::kBadArgument;
  if (page_count == 0) return status::kOutOfRange;
  if (stream == nullptr || pages == nullptr || providers == nullptr) return status::kBadArgument;
  // Checked for all pages before the encoder exists, so these returns have nothing to release and
  // the later loop can dereference freely.
  for (uint32_t i = 0; i < page_count; ++i)
    if (pages[i] == nullptr || providers[i] == nullptr) return status::kBadArgument;
  ctx->stream = stream;
  ctx->callback = callback;
  DJbig2Codec* encoder = new DJbig2Codec();
  if (encoder == nullptr) return status::kOutOfMemory;
  const FormatValueList* first = pages[0]->values;
  // ENC is placed from bit 4 upwards: 2 becomes 0x20, while 0 leaves just the typical prediction
  // flag.
  int32_t st = encoder->InitEncoder((ValueOr(first, param::kENC, 0) << 4) |
                                    DJbig2Codec::kEncodeTypicalPrediction);
  for (uint32_t i = 0; i < page_count && !status::Failed(st); ++i)
    st = AddPage(encoder, *pages[i], providers[i], contexts != nullptr ? contexts[i] : nullptr);
  if (!status::Failed(st)) {
    // Sequential only when asked for; random access otherwise.
    bool present = false;
    const uint32_t organisation = ValueOr(first, param::kACC, 1, &present);
    const uint32_t flags = DJbig2Codec::kOutputFileHeader | DJbig2Codec::kOutputEndOfFile |
                           (present && organisation == 0 ? DJbig2Codec::kOutputSequential : 0u);
    st = encoder->Encode(stream, flags);
  }
  // Failures after the allocation are kept in st instead of returned at once, so that control
  // reaches this delete.
  delete encoder;
  return status::Failed(st) ? st : status::kOk;
}

}  // namespace jbig2
