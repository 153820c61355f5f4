// The JBIG2 encoder: each page becomes a page information segment, its
// region segments and an end-of-page segment; an end-of-file segment may
// close the file. Sequential files put each segment's data right after its
// header; random-access files put every header first, then every data part
// in the same order.
#include <cstring>
#include <new>
#include <utility>

#include "host/dsio.h"
#include "jbig2_generic.h"
#include "jbig2_internal.h"
#include "jbig2_symbols.h"

namespace jbig2 {
namespace {

struct OutSegment {
  PodArray<uint8_t> header;
  PodArray<uint8_t> data;
};

class SegmentWriter {
 public:
  ~SegmentWriter() {
    for (size_t i = 0; i < segments_.size(); ++i) {
      segments_[i]->~OutSegment();
      MKfree(segments_[i]);
    }
  }
  // A new segment of the type, associated with the page (0: none), that
  // refers to the segment numbered refers_to (UINT32_MAX: none). Its data
  // are filled by the caller; null when memory runs out.
  OutSegment* Add(uint32_t type, uint32_t page, uint32_t refers_to) {
    void* memory = MKallocI(sizeof(OutSegment), 255);
    if (memory == nullptr) return nullptr;
    auto* s = new (memory) OutSegment();
    if (!segments_.Push(s)) {
      s->~OutSegment();
      MKfree(memory);
      return nullptr;
    }
    const auto number = static_cast<uint32_t>(segments_.size() - 1);
    uint8_t h[16];
    PutBe32(h, number);
    size_t n = 4;
    // Flags: the type; page associations above 255 take four bytes.
    const bool long_page = page > 255;
    h[n++] = static_cast<uint8_t>(type | (long_page ? 0x40u : 0u));
    // Referred-to segments: the count in the top three bits, none retained.
    h[n++] = static_cast<uint8_t>(refers_to != UINT32_MAX ? 1u << 5 : 0u);
    if (refers_to != UINT32_MAX) {
      // Referred-to numbers take 1, 2 or 4 bytes, by this segment's number.
      if (number <= 256) {
        h[n++] = static_cast<uint8_t>(refers_to);
      } else if (number <= 65536) {
        h[n++] = static_cast<uint8_t>(refers_to >> 8);
        h[n++] = static_cast<uint8_t>(refers_to);
      } else {
        PutBe32(h + n, refers_to);
        n += 4;
      }
    }
    if (long_page) {
      PutBe32(h + n, page);
      n += 4;
    } else {
      h[n++] = static_cast<uint8_t>(page);
    }
    return s->header.Append(h, n) ? s : nullptr;
  }

  uint32_t Count() const { return static_cast<uint32_t>(segments_.size()); }

  // Writes the file: the data length goes into each header now.
  int32_t Write(DSIO* out, uint32_t flags, uint32_t page_count) {
    const bool sequential = (flags & DJbig2Codec::kOutputSequential) != 0;
    if ((flags & DJbig2Codec::kOutputFileHeader) != 0) {
      uint8_t h[13];
      std::memcpy(h, kFileId, 8);
      h[8] = sequential ? kFileSequential : 0;
      PutBe32(h + 9, page_count);
      const int32_t st = Put(out, h, sizeof(h));
      if (st != 0) return st;
    }
    for (size_t i = 0; i < segments_.size(); ++i) {
      OutSegment* s = segments_[i];
      uint8_t length[4];
      PutBe32(length, static_cast<uint32_t>(s->data.size()));
      if (!s->header.Append(length, 4)) return DJbig2Codec::kOutOfMemory;
    }
    for (int pass = 0; pass < (sequential ? 1 : 2); ++pass) {
      for (size_t i = 0; i < segments_.size(); ++i) {
        const OutSegment* s = segments_[i];
        int32_t st = 0;
        if (sequential || pass == 0) st = Put(out, s->header.data(), s->header.size());
        if (st == 0 && (sequential || pass == 1)) st = Put(out, s->data.data(), s->data.size());
        if (st != 0) return st;
      }
    }
    return 0;
  }

  static void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
  }

 private:
  static int32_t Put(DSIO* out, const uint8_t* data, size_t size) {
    while (size > 0) {
      const uint32_t n = size > 0x10000000u ? 0x10000000u : static_cast<uint32_t>(size);
      const IoResult r = out->Write(data, n);
      if (IoStatus(r) < 0) return IoStatus(r);
      if (IoCount(r) != n) return DJbig2Codec::kTooLarge;
      data += n;
      size -= n;
    }
    return 0;
  }

  PodArray<OutSegment*> segments_;
};

bool AppendBe32(PodArray<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  SegmentWriter::PutBe32(b, v);
  return out->Append(b, 4);
}

// The page information segment: size, unknown resolution, eventually
// lossless, white default pixel, OR as the default combination, unstriped.
bool PageInformation(SegmentWriter* w, uint32_t page_number, const EncoderPage& page) {
  OutSegment* s = w->Add(kPageInformation, page_number, UINT32_MAX);
  if (s == nullptr) return false;
  const uint8_t tail[3] = {0x01, 0x00, 0x00};
  return AppendBe32(&s->data, page.width) && AppendBe32(&s->data, page.height) &&
         AppendBe32(&s->data, 0) && AppendBe32(&s->data, 0) && s->data.Append(tail, 3);
}

bool GenericRegion(SegmentWriter* w, uint32_t page_number, const Bitmap& image,
                   bool typical_prediction) {
  OutSegment* s = w->Add(kImmediateLosslessGenericRegion, page_number, UINT32_MAX);
  if (s == nullptr) return false;
  // Region information (the page at 0, 0, OR), then the generic region
  // flags (arithmetic coding, template 0, typical prediction) and the
  // template's adaptive pixels.
  const uint8_t flags[2] = {0x00, static_cast<uint8_t>(typical_prediction ? 0x08 : 0x00)};
  if (!AppendBe32(&s->data, image.width) || !AppendBe32(&s->data, image.height) ||
      !AppendBe32(&s->data, 0) || !AppendBe32(&s->data, 0) || !s->data.Append(flags, 2) ||
      !s->data.Append(reinterpret_cast<const uint8_t*>(kTemplate0At), 8))
    return false;
  PodArray<MqContext> contexts;
  if (!contexts.Resize(kGenericContexts)) return false;
  MqEncoder mq(&s->data);
  EncodeGenericRegion(&mq, contexts.data(), image, typical_prediction);
  return mq.Finish();
}

// A symbol dictionary and the text region that uses it; false (and
// nothing added) when the page is coded better or only as a generic region.
bool SymbolRegions(SegmentWriter* w, uint32_t page_number, const Bitmap& image, bool* added) {
  *added = false;
  SymbolSegments coded;
  if (!EncodeSymbols(image, &coded)) return true;
  OutSegment* dictionary = w->Add(kSymbolDictionary, page_number, UINT32_MAX);
  if (dictionary == nullptr) return false;
  dictionary->data = std::move(coded.dictionary);
  OutSegment* text = w->Add(kImmediateLosslessTextRegion, page_number, w->Count() - 1);
  if (text == nullptr) return false;
  text->data = std::move(coded.text_region);
  *added = true;
  return true;
}

}  // namespace
}  // namespace jbig2

using jbig2::EncoderPage;

int32_t DJbig2Codec::InitEncoder(uint32_t flags) {
  if (impl_ == nullptr) return kOutOfMemory;
  for (size_t i = 0; i < impl_->input.size(); ++i) MKfree(impl_->input[i].bits);
  impl_->input.Clear();
  impl_->encoder_flags = flags;
  impl_->encoding = true;
  return kOk;
}

int32_t DJbig2Codec::AddPage(const uint8_t* bits, uint32_t width, uint32_t height,
                             uint32_t stride) {
  if (impl_ == nullptr || !impl_->encoding) return kBadArgument;
  const uint32_t row = static_cast<uint32_t>((uint64_t{width} + 7) / 8);
  if ((bits == nullptr && height != 0 && row != 0) || stride < row) return kBadArgument;
  const uint64_t bytes = uint64_t{row} * height;
  if (bytes > (uint64_t{1} << 32)) return kTooLarge;
  EncoderPage page = {width, height, row, nullptr};
  if (bytes != 0) {
    page.bits = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(bytes), 255));
    if (page.bits == nullptr) return kOutOfMemory;
    // The bits past the width are padding: they are cleared, so that the
    // coder and the row comparisons see white there.
    const uint8_t last_mask = static_cast<uint8_t>(0xFF00u >> (((width - 1) & 7) + 1));
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* to = page.bits + static_cast<size_t>(y) * row;
      std::memcpy(to, bits + static_cast<size_t>(y) * stride, row);
      to[row - 1] &= last_mask;
    }
  }
  if (!impl_->input.Push(page)) {
    MKfree(page.bits);
    return kOutOfMemory;
  }
  return kOk;
}

int32_t DJbig2Codec::Encode(DSIO* out, uint32_t flags) {
  if (impl_ == nullptr || !impl_->encoding || out == nullptr) return kBadArgument;
  using namespace jbig2;
  SegmentWriter w;
  const bool symbols = (impl_->encoder_flags & kEncodeSymbols) != 0;
  const bool typical = (impl_->encoder_flags & kEncodeTypicalPrediction) != 0;
  const auto page_count = static_cast<uint32_t>(impl_->input.size());
  for (uint32_t i = 0; i < page_count; ++i) {
    const EncoderPage& page = impl_->input[i];
    const uint32_t number = i + 1;
    if (!PageInformation(&w, number, page)) return kOutOfMemory;
    if (page.bits != nullptr) {
      const Bitmap image = {page.bits, page.width, page.height, page.stride};
      bool added = false;
      if (symbols && !SymbolRegions(&w, number, image, &added)) return kOutOfMemory;
      if (!added && !GenericRegion(&w, number, image, typical)) return kOutOfMemory;
    }
    if (w.Add(kEndOfPage, number, UINT32_MAX) == nullptr) return kOutOfMemory;
  }
  if ((flags & kOutputEndOfFile) != 0 && w.Add(kEndOfFile, 0, UINT32_MAX) == nullptr)
    return kOutOfMemory;
  return w.Write(out, flags, page_count);
}
