// JPEG 2000 writing: the whole page is gathered from the row provider into
// one block and handed to the codec in a single call.
#include "formats/common/byte_reader.h"
#include "formats/common/checked_size.h"
#include "formats/common/format_rules.h"
#include "formats/jpeg2000/jpeg2000_format.h"
#include "module/status_codes.h"

namespace jp2k {
namespace {

constexpr uint32_t kDefaultQuality = 95;

// Gray pages are 8-bit levels, colour pages 24-bit blue, green, red.
bool Components(const FormatValueList* values, uint32_t* components) {
  uint32_t type = 0;
  if (values == nullptr || !ValueList_GetInteger(values, param::kITYP, &type)) return false;
  if (type != 10 && type != 16) return false;
  *components = type == 10 ? 1 : 3;
  return true;
}

uint32_t Quality(const FormatValueList* values) {
  uint32_t quality = 0;
  if (!ValueList_GetInteger(values, param::kJQLT, &quality) || quality == 0) return kDefaultQuality;
  return quality > 100 ? 100 : quality;
}

}  // namespace

int32_t PrepareWrite(uint32_t page_count, uint64_t* /*per_page*/, FormatPageInfo** pages,
                     FormatRequestList** /*requests*/, int32_t* statuses) {
  if (page_count == 0) return status::kOutOfRange;
  if (pages == nullptr || pages[0] == nullptr) return status::kBadArgument;
  fbrules::MarkPagesNotWritten(page_count, statuses);
  FormatPageInfo* page = pages[0];
  uint32_t components = 0;
  if (!Components(page->values, &components))
    return fbrules::PageOutcome(statuses, 0, status::kTypeNotWritable);
  if (components == 1) {
    page->colour_class = kClassGray;
    page->header.biBitCount = 8;
    page->header.biClrUsed = 256;
    for (uint32_t i = 0; i < 256; ++i) {
      const auto g = static_cast<uint8_t>(i);
      page->palette[i] = PaletteEntry{g, g, g, 0};
    }
  } else {
    page->colour_class = kClassTrueColour;
    page->header.biBitCount = 24;
    page->header.biClrUsed = 0;
  }
  return fbrules::PageOutcome(statuses, 0, status::kOk);
}

int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t /*page_count*/, DCallback* /*callback*/) {
  JPEG2000_FileCodec* codec = CheckedContext(handle);
  if (codec == nullptr || stream == nullptr || pages == nullptr || pages[0] == nullptr ||
      providers == nullptr || providers[0] == nullptr)
    return status::kBadArgument;
  const FormatPageInfo* page = pages[0];
  uint32_t components = 0;
  if (!Components(page->values, &components)) return status::kTypeNotWritable;
  if (page->header.biWidth < 0 || page->header.biHeight < 0) return status::kOutOfRange;
  const auto width = static_cast<uint32_t>(page->header.biWidth);
  const auto height = static_cast<uint32_t>(page->header.biHeight);

  // Rows follow one another without padding. A provider may fill a whole
  // frame row, up to 3 bytes of alignment more than the row: the last one
  // has room for that.
  const uint64_t row_length = uint64_t{width} * components;
  uint64_t bytes = 0;
  if (!fbsize::Mul(row_length, height, &bytes) || !fbsize::Add(bytes, 3, &bytes) || bytes > SIZE_MAX)
    return status::kOutOfMemory;
  auto* buffer = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(bytes), 255));
  if (buffer == nullptr) return status::kOutOfMemory;
  void* context = contexts != nullptr ? contexts[0] : nullptr;
  int32_t st = status::kOk;
  for (uint32_t r = 0; r < height && !status::Failed(st); ++r)
    st = providers[0](buffer + r * row_length, context);

  if (!status::Failed(st)) {
    uint32_t container = 0;
    const int32_t format =
        ValueList_GetInteger(page->values, param::kJ2ST, &container) && container != 0 ? 1 : 0;
    codec->output = stream;
    // The codec's seeks are offsets from the start of its file.
    st = fbio::SeekTo(stream, kSeekBegin, 0);
    if (st == 0)
      st = codec->Encode(format, width, height, 8 * components, components, buffer, Quality(page->values));
    codec->output = nullptr;
    // Nothing of a longer file that the stream held before remains.
    if (st == status::kCodecOk) {
      const int32_t size_status = stream->SetNewSize(stream->GetCurPos());
      if (status::Failed(size_status)) st = size_status;
    }
  }
  MKfree(buffer);
  return st;
}

}  // namespace jp2k
