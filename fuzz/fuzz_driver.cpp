// The host side of a robustness run. See fuzz_driver.h.
#include "fuzz/fuzz_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/codec.h"
#include "host/corelib30.h"
#include "module/status_codes.h"
#include "params/format_params.h"
#include "platform/corelib30/test_hooks.h"

namespace fbfuzz {

namespace {

const FormatRegistration* const kFormats[kFormatCount] = {
    &kPngRegistration,      &kGifRegistration,  &kIcoRegistration,  &kPbmRegistration,
    &kPgmRegistration,      &kPpmRegistration,  &kJbigRegistration, &kJbig2Registration,
    &kJpeg2000Registration, &kJpegRegistration, &kWbmpRegistration, &kJngRegistration,
    &kPcxRegistration,      &kDcxRegistration,  &kTgaRegistration,
};

std::string Hex(int32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(v));
  return text;
}

// First failure wins; otherwise the last success with something to say.
void Note(int32_t* overall, int32_t st) {
  if (*overall < 0) return;
  if (st != 0) *overall = st;
}

void Fault(Outcome* out, const std::string& what) {
  if (out->fault.empty()) out->fault = what;
}

// Whether a failure was injected, so that a read may fail or differ.
bool Injected(const Options& o) {
  return o.fail_alloc != 0 || (o.flags & kCancel) != 0 || o.read_limit >= 0 || o.write_limit >= 0;
}

// The stream a page is written to: memory that refuses every write reaching
// past a byte limit (when one is set) with the I/O error a full disk gives,
// and tells whether it refused one. Without a limit it is plain memory, so
// writers that reach into the buffer directly do so as with a host's stream.
class WriteLimit : public DSizedMemoryBlock {
 public:
  explicit WriteLimit(int64_t limit) : limit_(limit) {}
  IoResult Write(const void* buffer, uint32_t count) override {
    if (limit_ >= 0 && written_ + count > limit_) {
      refused_ = true;
      return MakeIoResult(corelib::kIoError, 0);
    }
    const IoResult r = DSizedMemoryBlock::Write(buffer, count);
    if (IoStatus(r) >= 0) written_ += IoCount(r);
    return r;
  }
  uint8_t* GetWriteBuffer(int64_t offset, uint32_t count) override {
    return limit_ >= 0 ? nullptr : DSizedMemoryBlock::GetWriteBuffer(offset, count);
  }
  bool refused() const { return refused_; }

 private:
  int64_t limit_;
  int64_t written_ = 0;
  bool refused_ = false;
};

// A page record as a host prepares it, owning its lists and frame.
struct PageRecord {
  FormatPageInfo info{};
  FormatValueList values{};
  FormatRequestList requests{};
  std::unique_ptr<corelib_test::CheckedFrameBuffer> frame;

  PageRecord() {
    ValueList_Init(&values, -4);
    RequestList_Init(&requests, -4);
    info.values = &values;
    info.header.biSize = sizeof(BitmapInfoHeader);
    info.header.biPlanes = 1;
    info.key_colour = kNoColour;
    info.transparent = kNoColour;
  }
  ~PageRecord() { Release(); }
  PageRecord(const PageRecord&) = delete;
  PageRecord& operator=(const PageRecord&) = delete;

  // Lists hold module memory (texts, storage); release them before counting.
  void Release() {
    ValueList_Clear(&values);
    RequestList_Clear(&requests);
  }

  // The frame the record describes; the host refuses sizes above its limit.
  int32_t MakeFrame() {
    frame.reset(new corelib_test::CheckedFrameBuffer());
    if (!frame) return status::kOutOfMemory;
    const int32_t st = frame->Create(info.header.biWidth, info.header.biHeight,
                                     info.header.biBitCount);
    if (st < 0) {
      frame.reset();
      return st;
    }
    info.frame = frame.get();
    return st;
  }

  bool LocksBalanced() const { return !frame || (frame->held() == 0 && frame->misuse() == 0); }
};

class FrameLimit {
 public:
  explicit FrameLimit(int64_t bytes) : saved_(DFrameBuffer::GetByteLimit()) {
    DFrameBuffer::SetByteLimit(bytes);
  }
  ~FrameLimit() { DFrameBuffer::SetByteLimit(saved_); }
  FrameLimit(const FrameLimit&) = delete;
  FrameLimit& operator=(const FrameLimit&) = delete;

 private:
  int64_t saved_;
};

using Pages = std::vector<std::unique_ptr<PageRecord>>;

// Row y of two frames, over the first `bits` bits (the padding of a last
// partial byte may differ).
bool SameRow(const DFrameBuffer& a, const DFrameBuffer& b, int32_t y, uint64_t bits) {
  if (bits == 0) return true;  // an empty page has no bits at all
  const uint8_t* ra = a.GetBits() + static_cast<ptrdiff_t>(y) * a.GetLineByteWidth();
  const uint8_t* rb = b.GetBits() + static_cast<ptrdiff_t>(y) * b.GetLineByteWidth();
  const size_t whole = static_cast<size_t>(bits / 8);
  if (std::memcmp(ra, rb, whole) != 0) return false;
  const unsigned rest = static_cast<unsigned>(bits % 8);
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF00u >> rest);  // leftmost pixels first
  return ((ra[whole] ^ rb[whole]) & mask) == 0;
}

// The frame's bytes, to compare a second decode with the first.
std::vector<uint8_t> Snapshot(const DFrameBuffer& f) {
  const uint8_t* bits = f.GetBits();
  return std::vector<uint8_t>(bits, bits + f.GetByteCount());
}

struct Decoding {
  Outcome out;
  Pages pages;
};

// Probe, create, open, page info and read for the pages asked for, free.
void Decode(const FormatRegistration& format, const uint8_t* file, size_t size,
            const Options& options, Decoding* d) {
  Outcome& out = d->out;
  // Injected failures may strike one read and not the other.
  const bool injected = Injected(options);
  std::unique_ptr<DSizedMemoryBlock> stream;
  if (options.read_limit >= 0)
    stream.reset(new corelib_test::FailingStream(options.read_limit, -1));
  else
    stream.reset(new DSizedMemoryBlock());
  if (!stream || (size != 0 && stream->Assign(file, size) < 0)) {
    out.status = status::kOutOfMemory;
    return;
  }
  // A file opened for reading: the module has no business writing to it.
  stream->SetAccessFlags(kAccessRead);

  std::unique_ptr<corelib_test::CancellingCallback> callback;
  if (options.flags & (kCallback | kCancel))
    callback.reset(new corelib_test::CancellingCallback((options.flags & kCancel) ? options.limit : 0));

  if (format.probe != nullptr) {
    stream->Seek(kSeekBegin, 0);
    out.probe = format.probe(stream.get());
    if (out.probe > 4 || out.probe == 0) Fault(&out, "probe answered " + std::to_string(out.probe));
  }
  if (format.create == nullptr || format.open == nullptr || format.page_info == nullptr ||
      (format.read_page == nullptr && format.read_all_pages == nullptr))
    return;

  void* handle = nullptr;
  int32_t st = format.create(0, &handle);
  Note(&out.status, st);
  if (st < 0) return;

  stream->Seek(kSeekBegin, 0);
  st = format.open(handle, stream.get(), &out.page_count);
  Note(&out.status, st);

  auto page_info = [&](uint32_t index) -> bool {
    std::unique_ptr<PageRecord> page(new PageRecord());
    st = format.page_info(handle, index, stream.get(), &page->info);
    Note(&out.status, st);
    d->pages.push_back(std::move(page));
    if (st < 0) return false;
    st = d->pages.back()->MakeFrame();
    Note(&out.status, st);
    return st >= 0;
  };

  if (out.status >= 0 && format.read_page != nullptr) {
    const uint32_t first = options.page;
    const uint32_t count = (options.flags & kAllPages) ? kMaxPages : 1;
    if (first >= out.page_count && out.page_count != 0) {
      // A page beyond the count: page info must refuse it, and is asked once.
      std::unique_ptr<PageRecord> page(new PageRecord());
      Note(&out.status, format.page_info(handle, first, stream.get(), &page->info));
      d->pages.push_back(std::move(page));
    }
    // A host may describe and read a page again (a second view of the same
    // file): the handle must serve it as well as the first time.
    const int reads = (options.flags & kRepeat) ? 2 : 1;
    bool failed = false;
    int32_t first_status = 0;
    for (uint32_t i = first; i < out.page_count && i - first < count && !failed; ++i) {
      for (int r = 0; r < reads && !failed; ++r) {
        if (!page_info(i)) {
          failed = true;
          break;
        }
        PageRecord& page = *d->pages.back();
        st = format.read_page(handle, i, stream.get(), &page.info, &page.requests, callback.get());
        Note(&out.status, st);
        if (!page.LocksBalanced())
          Fault(&out, "frame rows left locked after read page " + std::to_string(i));
        failed = st < 0;
        if (!failed && r == 0) {
          ++out.pages_read;
          first_status = st;
        }
        // A second read may be refused, but what it delivers is the first read.
        if (!failed && r == 1 && st == first_status && !injected &&
            Snapshot(*page.frame) != Snapshot(*d->pages[d->pages.size() - 2]->frame))
          Fault(&out, "page " + std::to_string(i) + " read again gives other pixels");
      }
    }
  } else if (out.status >= 0 && out.page_count != 0 && out.page_count <= kMaxAllPages) {
    // Read all pages gets a record for each of the first pages (all of them,
    // or as many as the page byte says), each with its frame; the host
    // refuses a file whose frames together exceed its limit.
    const uint32_t records =
        options.page != 0 ? std::min<uint32_t>(options.page, out.page_count) : out.page_count;
    bool ready = true;
    int64_t bytes = 0;
    for (uint32_t i = 0; i < records && ready; ++i) {
      ready = page_info(i);
      if (ready) bytes += d->pages.back()->frame->GetByteCount();
      if (bytes > kFrameByteLimit) ready = false;
    }
    std::vector<FormatPageInfo*> infos;
    for (auto& p : d->pages) infos.push_back(&p->info);
    const int reads = (options.flags & kRepeat) ? 2 : 1;
    std::vector<std::vector<uint8_t>> first;
    int32_t first_status = 0;
    for (int r = 0; r < reads && ready; ++r) {
      if (r == 1) {
        // Read again into the same records, as a host that decodes twice.
        for (auto& p : d->pages) {
          first.push_back(Snapshot(*p->frame));
          p->info.decoded = 0;
        }
      }
      st = format.read_all_pages(handle, records, stream.get(), infos.data(), nullptr,
                                 callback.get());
      Note(&out.status, st);
      for (size_t i = 0; i < d->pages.size(); ++i)
        if (!d->pages[i]->LocksBalanced())
          Fault(&out, "frame rows left locked after read all pages, page " + std::to_string(i));
      if (st >= 0) out.pages_read = records;
      ready = st >= 0;
      if (r == 0) first_status = st;
      if (r == 1 && ready && st == first_status && !injected)
        for (size_t i = 0; i < d->pages.size(); ++i)
          if (Snapshot(*d->pages[i]->frame) != first[i]) {
            Fault(&out, "page " + std::to_string(i) + " read again gives other pixels");
            break;
          }
    }
  }

  if (format.free != nullptr) {
    st = format.free(handle);
    if (st < 0) Note(&out.status, st);
  }
}

// Row provider of the round trip: rows of a frame, top first, as many bytes
// as the layout holds.
struct RowSource {
  DFrameBuffer* frame;
  int32_t row;
  size_t bytes;
};

int32_t ProvideRow(uint8_t* row, void* context) {
  auto* src = static_cast<RowSource*>(context);
  if (src->row >= src->frame->GetHeight()) return status::kOutOfRange;
  const uint8_t* from = src->frame->GetBits() +
                        static_cast<ptrdiff_t>(src->row) * src->frame->GetLineByteWidth();
  if (src->bytes != 0) std::memcpy(row, from, src->bytes);
  ++src->row;
  return 0;
}

// Sets one writing option from a byte: which option and its value. Used so
// the writer's other layouts and settings are reached too.
bool OverrideOption(FormatValueList* values, uint8_t byte) {
  static const uint32_t kIds[] = {param::kITYP, param::kCOMP, param::kFILT, param::kINRL,
                                  param::kCLEV, param::kBPP,  param::kGRAY, param::kDITH,
                                  param::kFMT,  param::kVER};
  constexpr unsigned kCount = sizeof kIds / sizeof kIds[0];
  return byte == 0 || ValueList_SetInteger(values, kIds[byte % kCount], byte / kCount) != 0;
}

// The writing table's defaults, as a host fills them before prepare write:
// every descriptor with a default that the record lacks, and the
// sub-descriptors of each enumeration's chosen entry (nested a few levels).
bool FillDefaults(const FormatParameter* table, uint32_t count, FormatValueList* values, int depth) {
  if (table == nullptr || depth > 8) return true;
  for (uint32_t i = 0; i < count; ++i) {
    const FormatParameter& d = table[i];
    uint32_t chosen = 0;
    const bool present = ValueList_GetInteger(values, d.id, &chosen);
    if (!present && d.default_value != nullptr) {
      if (d.type == kParamRange)
        chosen = static_cast<uint32_t>(*static_cast<const int32_t*>(d.default_value));
      else if (d.type == kParamEnum)
        chosen = static_cast<const FormatEnumEntry*>(d.default_value)->value;
      else if (d.type == kParamEnumSub)
        chosen = static_cast<const FormatEnumSubEntry*>(d.default_value)->value;
      else
        continue;
      if (!ValueList_SetInteger(values, d.id, chosen)) return false;
    } else if (!present) {
      continue;
    }
    if (d.type != kParamEnumSub || d.values == nullptr) continue;
    const auto* entries = static_cast<const FormatEnumSubEntry*>(d.values);
    for (uint32_t e = 0; e < d.value_count; ++e)
      if (entries[e].value == chosen && !FillDefaults(entries[e].subs, entries[e].sub_count, values, depth + 1))
        return false;
  }
  return true;
}

bool FillWritingDefaults(const FormatRegistration& format, FormatValueList* values) {
  if (format.parameters == nullptr) return true;
  FormatParameterList list{};
  if (format.parameters(&list, 0, 0) < 0) return true;
  return FillDefaults(list.table, list.count, values, 0);
}

// Writers with a quality setting write at 100, lossless where the format
// has a lossless mode (JPEG 2000), so that their rows can come back as
// written; a quality the record already carries is kept.
bool BestQuality(FormatValueList* values) {
  return ValueList_Find(values, param::kJQLT) != nullptr ||
         ValueList_SetInteger(values, param::kJQLT, 100) != 0;
}

enum class Compare { kNever, kUnlessConverted, kAlways };

// JPEG coding is lossy: what a JPEG or JNG file reads back only resembles
// the rows written, so its pixels are not compared; nor are those of the
// high-colour image types (19, 20, 24), which keep 5 or 6 of each
// channel's 8 bits.
bool Lossy(const FormatRegistration& format, const FormatValueList* values) {
  uint32_t type = 0;
  if (ValueList_GetInteger(values, param::kITYP, &type) && (type == 19 || type == 20 || type == 24))
    return true;
  return format.id == FourCC("JPEG") || format.id == FourCC("JNG ");
}

// Prepare write on the record, then the rows of the layout it settled on:
// `given` when it already has that layout, else a frame filled from `fill`
// (cycled; blank when empty). Then our own file is decoded: a writer that
// reports success must have written something its reader accepts, of the
// same size, and when nobody asks for a conversion, with the rows written.
void WriteAndReadBack(const FormatRegistration& format, PageRecord* page, DFrameBuffer* given,
                      const uint8_t* fill, size_t fill_size, Compare compare,
                      const Options& options, Outcome* out) {
  // The host names the format a page goes to (DCX refuses pages without).
  if (!ValueList_SetInteger(&page->values, param::kFMT, format.id)) return;
  FormatPageInfo* infos[1] = {&page->info};
  FormatRequestList* requests[1] = {&page->requests};
  uint64_t per_page[1] = {0};
  int32_t page_status[1] = {0};
  int32_t st = format.prepare_write(1, per_page, infos, requests, page_status);
  if (st < 0 || page_status[0] < 0) return;

  DFrameBuffer* rows = given;
  const BitmapInfoHeader& h = page->info.header;
  if (rows == nullptr || h.biWidth != rows->GetWidth() || h.biHeight != rows->GetHeight() ||
      h.biBitCount != rows->GetBitCount()) {
    if (static_cast<int64_t>(h.biWidth) * h.biHeight * h.biBitCount / 8 > kRoundTripBytes) return;
    st = page->MakeFrame();
    if (st < 0) return;
    rows = page->frame.get();
    if (fill_size != 0) {
      // An 8-bit page of fewer colours holds only indices below that count,
      // as the host's colour reduction leaves it.
      const uint32_t colours = h.biBitCount == 8 && h.biClrUsed != 0 && h.biClrUsed < 256
                                   ? h.biClrUsed : 256;
      uint8_t* bits = rows->GetBits();
      for (int64_t i = 0; i < rows->GetByteCount(); ++i)
        bits[i] = static_cast<uint8_t>(fill[static_cast<size_t>(i) % fill_size] % colours);
    }
  }
  page->info.frame = rows;
  RowSource source{rows, 0, (static_cast<size_t>(h.biWidth) * h.biBitCount + 7) / 8};
  RowProviderFn providers[1] = {ProvideRow};
  void* contexts[1] = {&source};

  std::unique_ptr<WriteLimit> written(new WriteLimit(options.write_limit));
  void* handle = nullptr;
  if (!written || format.create(0, &handle) < 0) return;
  out->write_status = format.write_pages(handle, written.get(), infos, providers, contexts, 1, nullptr);
  out->wrote = true;
  if (format.free != nullptr) format.free(handle);
  if (page->frame && !page->LocksBalanced()) Fault(out, "frame rows left locked after write pages");
  // The first failed write is the writer's answer, whatever it was writing.
  if (options.keep_written) {
    const int64_t size = written->GetDataSize();
    out->written.assign(written->Data(), written->Data() + (size > 0 ? size : 0));
  }
  if (written->refused() && options.fail_alloc == 0 && (options.flags & kCancel) == 0 &&
      out->write_status != corelib::kIoError)
    Fault(out, "a failed write reported as " + Hex(out->write_status));
  if (out->write_status < 0 || Injected(options)) return;

  corelib_test::FailAllocationAt(0);
  Decoding again;
  const int64_t size = written->GetDataSize();
  Decode(format, written->Data(), size > 0 ? static_cast<size_t>(size) : 0, Options{}, &again);
  if (!again.out.fault.empty()) Fault(out, "reading our own file: " + again.out.fault);
  if (again.out.status < 0 || again.out.pages_read == 0) {
    Fault(out, "our own file (" + std::to_string(size) + " bytes, write status " +
                   Hex(out->write_status) + ") is refused: " + Hex(again.out.status));
    return;
  }
  const PageRecord& read = *again.pages.front();
  const BitmapInfoHeader& back = read.info.header;
  if (back.biWidth != h.biWidth || back.biHeight != h.biHeight) {
    Fault(out, "our own file reads back as " + std::to_string(back.biWidth) + "x" +
                   std::to_string(back.biHeight) + ", written " + std::to_string(h.biWidth) +
                   "x" + std::to_string(h.biHeight));
    return;
  }
  // The rows given are final when the host was asked for no conversion (or
  // made them in the final layout itself); the reader must ask for none either.
  const bool final_rows =
      !Lossy(format, &page->values) &&
      (compare == Compare::kAlways ||
       (compare == Compare::kUnlessConverted && page->requests.count == 0));
  if (final_rows && read.requests.count == 0 &&
      back.biBitCount == h.biBitCount && read.frame) {
    const uint64_t bits = static_cast<uint64_t>(h.biWidth) * h.biBitCount;
    for (int32_t y = 0; y < h.biHeight; ++y) {
      if (!SameRow(*rows, *read.frame, y, bits)) {
        Fault(out, "our own file reads back with other pixels in row " + std::to_string(y) +
                       " (" + std::to_string(h.biBitCount) + " bits per pixel)");
        break;
      }
    }
  }
}

// The decoded page written back from a copy of its record.
void RoundTrip(const FormatRegistration& format, const PageRecord& decoded, const Options& options,
               uint8_t override_byte, Outcome* out) {
  if (format.prepare_write == nullptr || format.write_pages == nullptr || format.create == nullptr)
    return;
  PageRecord page;
  if (!ValueList_Copy(&page.values, &decoded.values)) return;
  page.info.colour_class = decoded.info.colour_class;
  page.info.header = decoded.info.header;
  std::memcpy(page.info.palette, decoded.info.palette, sizeof page.info.palette);
  page.info.key_colour = decoded.info.key_colour;
  page.info.transparent = decoded.info.transparent;
  page.info.delay_ms = decoded.info.delay_ms;
  page.info.frame = decoded.frame.get();
  if (!OverrideOption(&page.values, override_byte) || !BestQuality(&page.values)) return;
  // An overridden option may change what the rows mean; compare only without.
  WriteAndReadBack(format, &page, decoded.frame.get(), nullptr, 0,
                   override_byte == 0 ? Compare::kUnlessConverted : Compare::kNever,
                   options, out);
}

// Write mode: the file is a page description and its pixels.
//   byte 0: ITYP; bytes 1-2: width - 1 (low 10 bits); byte 3: height - 1;
//   byte 4: one more writing option (see OverrideOption); the rest fills the
//   rows (and the palette), cycled.
void WriteFromBytes(const FormatRegistration& format, const uint8_t* file, size_t size,
                    const Options& options, Outcome* out) {
  if (format.prepare_write == nullptr || format.write_pages == nullptr || format.create == nullptr ||
      size < 5)
    return;
  PageRecord page;
  if (!ValueList_SetInteger(&page.values, param::kITYP, file[0]) ||
      !OverrideOption(&page.values, file[4]) || !BestQuality(&page.values) ||
      !FillWritingDefaults(format, &page.values))
    return;
  // The host's page before prepare write: true colour of the given size.
  page.info.colour_class = kClassTrueColour;
  page.info.header.biWidth = 1 + ((file[1] | file[2] << 8) & 0x3FF);
  page.info.header.biHeight = 1 + file[3];
  page.info.header.biBitCount = 24;
  const uint8_t* fill = file + 5;
  const size_t fill_size = size - 5;
  for (size_t i = 0; i < 256 && fill_size != 0; ++i) {
    PaletteEntry& e = page.info.palette[i];
    e.blue = fill[(4 * i) % fill_size];
    e.green = fill[(4 * i + 1) % fill_size];
    e.red = fill[(4 * i + 2) % fill_size];
  }
  WriteAndReadBack(format, &page, nullptr, fill, fill_size, Compare::kAlways, options, out);
}

}  // namespace

Options SplitInput(const uint8_t* data, size_t size, size_t* file_size) {
  Options o;
  *file_size = size;
  if (size < kTrailerSize) return o;
  const uint8_t* t = data + size - kTrailerSize;
  o.flags = t[0];
  o.page = t[1];
  o.limit = t[2];
  o.fail_alloc = t[3];
  if (o.flags & kFailingStream) o.read_limit = int64_t{o.limit} * 64;
  if (o.flags & kFailingWrites) o.write_limit = int64_t{o.limit} * 16;
  *file_size = size - kTrailerSize;
  return o;
}

const FormatRegistration* FormatAt(uint32_t index) {
  return index < kFormatCount ? kFormats[index] : nullptr;
}

Outcome Run(const FormatRegistration& format, const uint8_t* file, size_t size,
            const Options& options) {
  FrameLimit limit(kFrameByteLimit);
  const long baseline = corelib_test::OutstandingAllocations();
  if (options.fail_alloc_on)
    corelib_test::FailAllocationsFrom(options.fail_alloc);
  else
    corelib_test::FailAllocationAt(options.fail_alloc);

  if (options.flags & kWriteMode) {
    Outcome out;
    WriteFromBytes(format, file, size, options, &out);
    out.alloc_failure_reached = corelib_test::AllocationFailureReached();
    corelib_test::FailAllocationAt(0);
    const long leaked = corelib_test::OutstandingAllocations() - baseline;
    if (leaked != 0) Fault(&out, std::to_string(leaked) + " module allocations not released");
    return out;
  }

  Decoding d;
  Decode(format, file, size, options, &d);
  Outcome out = d.out;
  // FNV-1a over every frame read, so that callers can tell two reads apart.
  out.pixels = 14695981039346656037ull;
  for (const auto& p : d.pages) {
    if (!p->frame) continue;
    const uint8_t* bits = p->frame->GetBits();
    for (int64_t i = 0; bits != nullptr && i < p->frame->GetByteCount(); ++i)
      out.pixels = (out.pixels ^ bits[i]) * 1099511628211ull;
  }
  if ((options.flags & kRoundTrip) && out.pages_read != 0 && d.pages.front()->frame &&
      d.pages.front()->frame->GetByteCount() <= kRoundTripBytes) {
    const uint8_t override_byte =
        (options.flags & (kCancel | kFailingStream | kFailingWrites)) != 0 ? 0 : options.limit;
    RoundTrip(format, *d.pages.front(), options, override_byte, &out);
  }
  out.alloc_failure_reached = out.alloc_failure_reached || corelib_test::AllocationFailureReached();
  corelib_test::FailAllocationAt(0);

  for (auto& p : d.pages) p->Release();
  const long leaked = corelib_test::OutstandingAllocations() - baseline;
  if (leaked != 0) Fault(&out, std::to_string(leaked) + " module allocations not released");
  return out;
}

}  // namespace fbfuzz
