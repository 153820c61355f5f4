// The JBIG2 codec object and its decoding side that needs no library: the
// file is gathered by PumpData, and PreDecode reads its segment headers to
// find and describe the pages, so that each page can be decoded alone.
#include <cstring>
#include <new>

#include "jbig2_internal.h"

namespace jbig2 {
namespace {

// Files are held whole; a larger one is refused as it arrives.
constexpr size_t kMaxFileBytes = size_t{1} << 30;

// Reads one segment header at p (end: the end of the file bytes). Returns
// the header's length, or 0 when it is damaged or cut off.
uint32_t ReadSegmentHeader(const uint8_t* p, const uint8_t* end, Segment* s) {
  const size_t avail = static_cast<size_t>(end - p);
  if (avail < 11) return 0;
  s->number = Be32(p);
  const uint32_t flags = p[4];
  s->type = flags & 0x3Fu;
  size_t n = 5;
  uint32_t referred = p[n] >> 5;
  if (referred == 7) {
    // Long form: a 29-bit count, then one retention bit per segment and
    // one for this segment.
    referred = Be32(p + n) & 0x1FFFFFFFu;
    n += 4 + (referred + 1 + 7) / 8;
  } else if (referred > 4) {
    return 0;
  } else {
    n += 1;
  }
  const uint32_t number_size = s->number <= 256 ? 1 : s->number <= 65536 ? 2 : 4;
  const uint64_t header = n + uint64_t{referred} * number_size + ((flags & 0x40u) != 0 ? 4 : 1) + 4;
  if (header > avail) return 0;
  n += size_t{referred} * number_size;
  if ((flags & 0x40u) != 0) {
    s->page = Be32(p + n);
    n += 4;
  } else {
    s->page = p[n];
    n += 1;
  }
  s->data_length = Be32(p + n);
  n += 4;
  s->header_length = static_cast<uint32_t>(n);
  return s->header_length;
}

// The length of an immediate generic region whose header leaves it open:
// its coded data end with a marker (0xFF 0xAC for arithmetic coding, 0x00
// 0x00 for MMR) and a 4-byte row count.
bool FindOpenLength(const uint8_t* data, size_t avail, uint32_t* length) {
  if (avail < 18) return false;
  const bool mmr = (data[17] & 1u) != 0;
  const size_t at_bytes = mmr ? 0 : ((data[17] >> 1) & 3u) == 0 ? 8 : 2;
  for (size_t i = 18 + at_bytes; i + 6 <= avail; ++i) {
    const bool marker = mmr ? (data[i] == 0 && data[i + 1] == 0)
                            : (data[i] == 0xFF && data[i + 1] == 0xAC);
    if (marker) {
      if (i + 6 > 0xFFFFFFFEu) return false;
      *length = static_cast<uint32_t>(i + 6);
      return true;
    }
  }
  return false;
}

// Whether a file whose segments are all whole still stops early: it has no
// end-of-file segment and its last page has no end-of-page segment after
// its page information, or fewer pages came than the file header counts (a
// count of 0 is what some writers store when they do not know it). A file
// that ends with its end-of-file segment is whole whatever its pages say;
// one cut between pages without a page count shows no sign of it.
bool EndsBetweenSegments(const uint8_t* file, const PodArray<Segment>& segments) {
  uint32_t pages = 0;
  bool page_open = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const uint32_t type = segments[i].type;
    if (type == kEndOfFile) return false;
    if (type == kPageInformation) {
      ++pages;
      page_open = true;
    } else if (type == kEndOfPage) {
      page_open = false;
    }
  }
  const uint32_t promised = (file[8] & kFilePagesUnknown) == 0 ? Be32(file + 9) : 0;
  return page_open || pages < promised;
}

}  // namespace

int32_t ParseSegments(const uint8_t* file, size_t size, PodArray<Segment>* segments, bool* cut) {
  segments->Clear();
  *cut = false;
  if (size < 9 || std::memcmp(file, kFileId, 8) != 0) return DJbig2Codec::kNotJbig2;
  const uint8_t organisation = file[8];
  size_t pos = (organisation & kFilePagesUnknown) != 0 ? 9 : 13;
  if (pos > size) return DJbig2Codec::kNotJbig2;
  const uint8_t* end = file + size;
  const bool sequential = (organisation & kFileSequential) != 0;
  // Random access: headers up to the end-of-file segment, then the data
  // of each in turn.
  size_t data_pos = 0;
  while (pos < size) {
    Segment s{};
    const uint32_t n = ReadSegmentHeader(file + pos, end, &s);
    if (n == 0) {
      *cut = true;  // a header cut short (or not a header at all)
      break;
    }
    s.header_offset = pos;
    pos += n;
    if (sequential) {
      s.data_offset = pos;
      if (s.data_length == kUnknownLength) {
        if (s.type != kImmediateGenericRegion && s.type != kImmediateLosslessGenericRegion) break;
        if (!FindOpenLength(file + pos, size - pos, &s.data_length)) break;
      }
      if (s.data_length > size - pos) {
        *cut = true;
        break;
      }
      pos += s.data_length;
    } else if (s.data_length == kUnknownLength) {
      break;
    }
    if (!segments->Push(s)) return DJbig2Codec::kOutOfMemory;
    if (!sequential && s.type == kEndOfFile) break;
  }
  if (!sequential) {
    data_pos = pos;
    size_t kept = 0;
    for (size_t i = 0; i < segments->size(); ++i) {
      Segment& s = (*segments)[i];
      if (s.data_length > size - data_pos) {
        *cut = true;
        break;
      }
      s.data_offset = data_pos;
      data_pos += s.data_length;
      kept = i + 1;
    }
    segments->Truncate(kept);
  }
  if (!*cut) *cut = EndsBetweenSegments(file, *segments);
  return DJbig2Codec::kOk;
}

}  // namespace jbig2

using jbig2::PageEntry;
using jbig2::Segment;

void* DJbig2Codec::operator new(size_t size) noexcept { return MKallocI(size, 255); }
void DJbig2Codec::operator delete(void* p) { MKfree(p); }

DJbig2Codec::DJbig2Codec() {
  void* memory = MKallocI(sizeof(Impl), 255);
  if (memory != nullptr) impl_ = new (memory) Impl();
}

DJbig2Codec::~DJbig2Codec() {
  if (impl_ == nullptr) return;
  jbig2::ReleaseLibraryState(impl_);
  for (size_t i = 0; i < impl_->pages.size(); ++i) MKfree(impl_->pages[i].bitmap);
  for (size_t i = 0; i < impl_->input.size(); ++i) MKfree(impl_->input[i].bits);
  impl_->~Impl();
  MKfree(impl_);
}

int32_t DJbig2Codec::InitDecoder(uint32_t mode, DJbig2Codec* globals, void* callback1,
                                 void* callback2, uint32_t /*flags*/) {
  if (impl_ == nullptr) return kOutOfMemory;
  // Only whole files: embedded streams with their global segments apart
  // are not read here.
  if (mode != 2 || globals != nullptr || callback1 != nullptr || callback2 != nullptr)
    return kUnsupported;
  jbig2::ReleaseLibraryState(impl_);
  for (size_t i = 0; i < impl_->pages.size(); ++i) MKfree(impl_->pages[i].bitmap);
  impl_->pages.Clear();
  impl_->segments.Clear();
  impl_->file.Clear();
  impl_->message[0] = '\0';
  impl_->decoding = true;
  return kOk;
}

int32_t DJbig2Codec::PumpData(const uint8_t* data, uint32_t count) {
  if (impl_ == nullptr || !impl_->decoding) return kBadArgument;
  if (count == 0) return kOk;
  if (data == nullptr) return kBadArgument;
  if (count > jbig2::kMaxFileBytes - impl_->file.size()) return kTooLarge;
  return impl_->file.Append(data, count) ? kOk : kOutOfMemory;
}

int32_t DJbig2Codec::PreDecode() {
  if (impl_ == nullptr || !impl_->decoding) return kBadArgument;
  jbig2::ReleaseLibraryState(impl_);
  impl_->pages.Clear();
  const int32_t st = jbig2::ParseSegments(impl_->file.data(), impl_->file.size(), &impl_->segments,
                                          &impl_->cut);
  if (st != kOk) return st;
  const uint8_t* file = impl_->file.data();
  for (size_t i = 0; i < impl_->segments.size(); ++i) {
    const Segment& s = impl_->segments[i];
    if (s.type == jbig2::kPageInformation && s.data_length >= 19) {
      const uint8_t* d = file + s.data_offset;
      // Resolutions are in pixels per metre: 0.0254 m to the inch.
      const auto dpi = [](uint32_t ppm) {
        return static_cast<uint32_t>((uint64_t{ppm} * 254 + 5000) / 10000);
      };
      PageEntry page = {s.page, jbig2::Be32(d), jbig2::Be32(d + 4), dpi(jbig2::Be32(d + 8)),
                        dpi(jbig2::Be32(d + 12)), nullptr, false};
      if (page.height == jbig2::kUnknownHeight) {
        page.height = 0;
        page.open_height = true;
      }
      if (!impl_->pages.Push(page)) return kOutOfMemory;
    } else if (s.type == jbig2::kEndOfStripe && s.data_length >= 4) {
      // A page of unknown height ends with its last stripe.
      const uint32_t end_row = jbig2::Be32(file + s.data_offset);
      for (size_t p = impl_->pages.size(); p-- > 0;) {
        PageEntry& page = impl_->pages[p];
        if (page.number != s.page) continue;
        if (page.open_height && end_row != 0xFFFFFFFFu && end_row + 1 > page.height)
          page.height = end_row + 1;
        break;
      }
    }
  }
  return kOk;
}

bool DJbig2Codec::DataEndedEarly() const { return impl_ != nullptr && impl_->cut; }

uint32_t DJbig2Codec::GetPagesCount() const {
  return impl_ != nullptr ? static_cast<uint32_t>(impl_->pages.size()) : 0;
}

int32_t DJbig2Codec::GetPageInfo(uint32_t page, uint32_t* width, uint32_t* height, uint32_t* x_dpi,
                                 uint32_t* y_dpi) const {
  if (page >= GetPagesCount()) return kBadPage;
  const PageEntry& p = impl_->pages[page];
  if (width != nullptr) *width = p.width;
  if (height != nullptr) *height = p.height;
  if (x_dpi != nullptr) *x_dpi = p.x_dpi;
  if (y_dpi != nullptr) *y_dpi = p.y_dpi;
  return kOk;
}

int32_t DJbig2Codec::DecodePage(uint32_t page) {
  if (page >= GetPagesCount()) return kBadPage;
  PageEntry& p = impl_->pages[page];
  MKfree(p.bitmap);
  p.bitmap = nullptr;
  return jbig2::DecodeWithLibrary(impl_, &p);
}

const uint8_t* DJbig2Codec::GetPageData(uint32_t page) const {
  return page < GetPagesCount() ? impl_->pages[page].bitmap : nullptr;
}

void DJbig2Codec::FreePageData(uint32_t page) {
  if (page >= GetPagesCount()) return;
  MKfree(impl_->pages[page].bitmap);
  impl_->pages[page].bitmap = nullptr;
}

const char* DJbig2Codec::LastMessage() const { return impl_ != nullptr ? impl_->message : ""; }
