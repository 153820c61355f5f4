// The JNG codec's data callbacks: compressed bytes from and to chunks,
// samples from and to the page's pixels.
//
// A stream carries 3 samples per pixel (colour) or 1 (grey, alpha); a page
// pixel holds 1 to 4 bytes. The row cursor counts stream samples, so a
// pixel's samples are placed by their index in the row whatever pieces the
// codec moves.
#include <cstring>

#include "formats/jng/jng_format.h"
#include "module/status_codes.h"

namespace jng {

JngContext::~JngContext() { MKfree(fetched); }

void JngContext::ReleaseRow() {
  if (row_locked && page != nullptr && page->frame != nullptr) page->frame->UnlockRow(&row_lock);
  row_locked = false;
  row = nullptr;
  row_position = 0;
}

void JngContext::StartStream() {
  ReleaseRow();
  row_index = 0;
  lock_failed = false;
  lock_status = 0;
  provider_status = 0;
  out_fill = 0;
}

JngJpegCodec::JngJpegCodec(JngContext* owner, bool colour_stream)
    : owner_(owner), colour_stream_(colour_stream) {
  colour = colour_stream && owner->header.HasColour() ? 1 : 0;
  width = owner->header.width;
  height = owner->header.height;
  write_precision = colour_stream && owner->header.sample_depth == 12 ? 12 : 8;
}

uint32_t JngJpegCodec::StreamSamples() const { return colour != 0 ? 3 : 1; }

// Colour samples fill a pixel from its first byte; the alpha sample is the
// pixel's last byte.
uint32_t JngJpegCodec::SampleOffset() const { return colour_stream_ ? 0 : owner_->header.PixelBytes() - 1; }

namespace {

// Visits the bytes of a row that stream samples first .. first + n - 1 of
// the row fill, where each page pixel of `pixel` bytes holds k of them from
// byte `offset` on: visit(byte, i) for the i-th sample. One step per sample,
// no division. For pieces that do not start or end on a pixel.
template <typename Byte, typename Visit>
void ForEachSampleByte(Byte* row, uint32_t pixel, uint32_t k, uint32_t offset, uint32_t first, uint32_t n,
                       Visit visit) {
  Byte* p = row + size_t{first / k} * pixel + offset;
  uint32_t j = first % k;
  for (uint32_t i = 0; i < n; ++i) {
    visit(p + j, i);
    if (++j == k) {
      j = 0;
      p += pixel;
    }
  }
}

// One byte of every `kPixel`-byte pixel, at offset, to or from a packed run.
template <uint32_t kPixel>
void GatherOne(const uint8_t* pixels, uint32_t offset, uint8_t* dest, uint32_t count) {
  const uint8_t* p = pixels + offset;
  for (uint32_t i = 0; i < count; ++i) dest[i] = p[size_t{i} * kPixel];
}

template <uint32_t kPixel>
void ScatterOne(const uint8_t* src, uint32_t count, uint8_t* pixels, uint32_t offset) {
  uint8_t* p = pixels + offset;
  for (uint32_t i = 0; i < count; ++i) p[size_t{i} * kPixel] = src[i];
}

// The three colour bytes of 4-byte pixels, one 4-byte move a pixel: the
// byte moved past the three is put back (scattering) or written over by the
// next pixel (gathering). The last pixel moves its three bytes only, so
// nothing beyond either run is touched.
void GatherColour(const uint8_t* pixels, uint8_t* dest, uint32_t count) {
  if (count == 0) return;
  for (uint32_t i = 0; i + 1 < count; ++i) std::memcpy(dest + size_t{i} * 3, pixels + size_t{i} * 4, 4);
  std::memcpy(dest + size_t{count - 1} * 3, pixels + size_t{count - 1} * 4, 3);
}

void ScatterColour(const uint8_t* src, uint32_t count, uint8_t* pixels) {
  if (count == 0) return;
  for (uint32_t i = 0; i + 1 < count; ++i) {
    uint8_t* p = pixels + size_t{i} * 4;
    const uint8_t alpha = p[3];
    std::memcpy(p, src + size_t{i} * 3, 4);
    p[3] = alpha;
  }
  std::memcpy(pixels + size_t{count - 1} * 4, src + size_t{count - 1} * 3, 3);
}

// Whole pixels: the layouts of pages with alpha (grey or colour samples,
// or the alpha byte) on their own loops, any other byte by byte.
void ScatterSamples(const uint8_t* src, uint32_t count, uint8_t* pixels, uint32_t pixel, uint32_t k,
                    uint32_t offset) {
  if (pixel == 4 && k == 3 && offset == 0) {
    ScatterColour(src, count, pixels);
  } else if (pixel == 4 && k == 1) {
    ScatterOne<4>(src, count, pixels, offset);
  } else if (pixel == 2 && k == 1) {
    ScatterOne<2>(src, count, pixels, offset);
  } else {
    for (uint32_t i = 0; i < count; ++i)
      std::memcpy(pixels + size_t{i} * pixel + offset, src + size_t{i} * k, k);
  }
}

}  // namespace

void GatherSamples(const uint8_t* pixels, uint32_t pixel, uint32_t k, uint32_t offset, uint8_t* dest,
                   uint32_t count) {
  if (pixel == 4 && k == 3 && offset == 0) {
    GatherColour(pixels, dest, count);
  } else if (pixel == 4 && k == 1) {
    GatherOne<4>(pixels, offset, dest, count);
  } else if (pixel == 2 && k == 1) {
    GatherOne<2>(pixels, offset, dest, count);
  } else {
    for (uint32_t i = 0; i < count; ++i)
      std::memcpy(dest + size_t{i} * k, pixels + size_t{i} * pixel + offset, k);
  }
}

bool JngJpegCodec::Wanted(uint32_t type) const {
  return colour_stream_ ? type == png::chunk::kJDAT
                        : type == png::chunk::kJDAA || type == png::chunk::kJdAA;
}

// ---- Reading --------------------------------------------------------------------

// The data of the stream's chunks, in order; other chunks between them are
// passed over. Ends (returns less than asked) at IEND or where no further
// chunk header can be read.
uint32_t JngJpegCodec::GetCompressedData(uint8_t* buffer, uint32_t count) {
  JngContext* c = owner_;
  uint32_t delivered = 0;
  while (delivered < count) {
    if (c->chunk_remaining == 0 || !Wanted(c->chunk_type)) {
      if (c->chunk_type == png::chunk::kIEND) break;
      if (c->SkipChunkRest(false) < 0 || c->ReadChunkHeader() < 0) break;
      continue;
    }
    const uint32_t want = count - delivered;
    const uint32_t piece = want < c->chunk_remaining ? want : c->chunk_remaining;
    const uint32_t got = c->ReadBytes(buffer + delivered, piece);
    c->chunk_remaining -= got;
    delivered += got;
    if (got < piece) break;
  }
  return delivered;
}

void JngJpegCodec::PutImageData(const uint8_t* bytes, uint32_t count) {
  JngContext* c = owner_;
  DFrameBuffer* frame = c->page->frame;
  const uint32_t k = StreamSamples();
  const uint32_t pixel = c->header.PixelBytes();
  const uint32_t row_samples = width * k;
  while (count > 0 && !c->lock_failed && !c->cancelled) {
    if (c->row == nullptr) {
      if (c->row_index >= height) return;
      // The stream owns only some bytes of a pixel when the page has alpha.
      const int mode = pixel == k ? kLockWrite : kLockReadWrite;
      int32_t lock_status = 0;
      c->row = frame->LockRow(static_cast<int32_t>(c->row_index), mode, &c->row_lock, &lock_status);
      if (c->row == nullptr) {
        c->lock_failed = true;
        return;
      }
      c->row_locked = true;
      c->row_position = 0;
    }
    const uint32_t room = row_samples - c->row_position;
    const uint32_t n = count < room ? count : room;
    const uint32_t offset = SampleOffset();
    if (pixel == k) {
      std::memcpy(c->row + c->row_position, bytes, n);
    } else if (c->row_position % k == 0 && n % k == 0) {
      ScatterSamples(bytes, n / k, c->row + size_t{c->row_position / k} * pixel, pixel, k, offset);
    } else {
      ForEachSampleByte(c->row, pixel, k, offset, c->row_position, n,
                        [bytes](uint8_t* b, uint32_t i) { *b = bytes[i]; });
    }
    c->row_position += n;
    bytes += n;
    count -= n;
    if (c->row_position == row_samples) {
      c->ReleaseRow();
      ++c->row_index;
      if (c->progress != nullptr && c->progress->Tick(1) == 0) {
        c->cancelled = true;
        AbortDecode();
      }
    }
  }
}

// ---- Writing --------------------------------------------------------------------

// Compressed bytes collect in the I/O buffer and leave as one chunk per
// full buffer; the caller writes the last, shorter chunk.
int32_t JngJpegCodec::PutCompressedData(const uint8_t* bytes, uint32_t count) {
  JngContext* c = owner_;
  while (count > 0) {
    const uint32_t room = c->io_buffer_size - c->out_fill;
    const uint32_t n = count < room ? count : room;
    std::memcpy(c->io_buffer + c->out_fill, bytes, n);
    c->out_fill += n;
    bytes += n;
    count -= n;
    if (c->out_fill == c->io_buffer_size) {
      const int32_t st = c->WriteWholeChunk(c->out_chunk_type, c->out_fill, c->io_buffer);
      if (st < 0) return st;
      c->out_fill = 0;
    }
  }
  return 0;
}

// The next row: from the provider when the page has no alpha, else straight
// from the page's frame.
bool JngJpegCodec::NextRowToEncode() {
  JngContext* c = owner_;
  if (c->row_index >= height) {
    c->lock_status = status::kOutOfRange;
    return false;
  }
  if (c->provider != nullptr) {
    const int32_t st = c->provider(c->fetched, c->provider_context);
    if (st < 0) {
      c->provider_status = st;
      return false;
    }
    c->row = c->fetched;
  } else {
    int32_t st = 0;
    c->row = c->page->frame->LockRow(static_cast<int32_t>(c->row_index), kLockRead, &c->row_lock, &st);
    if (c->row == nullptr) {
      c->lock_status = st < 0 ? st : status::kBadArgument;
      return false;
    }
    c->row_locked = true;
  }
  c->row_position = 0;
  return true;
}

int32_t JngJpegCodec::GetImageData(uint8_t* dest, uint32_t count) {
  JngContext* c = owner_;
  const uint32_t k = StreamSamples();
  const uint32_t pixel = c->header.PixelBytes();
  const uint32_t row_samples = width * k;
  while (count > 0) {
    if (c->row == nullptr && !NextRowToEncode())
      return c->provider_status < 0 ? c->provider_status : c->lock_status;
    const uint32_t left = row_samples - c->row_position;
    const uint32_t n = count < left ? count : left;
    const uint32_t offset = SampleOffset();
    if (pixel == k) {
      std::memcpy(dest, c->row + c->row_position, n);
    } else if (c->row_position % k == 0 && n % k == 0) {
      GatherSamples(c->row + size_t{c->row_position / k} * pixel, pixel, k, offset, dest, n / k);
    } else {
      ForEachSampleByte(c->row, pixel, k, offset, c->row_position, n,
                        [dest](const uint8_t* b, uint32_t i) { dest[i] = *b; });
    }
    c->row_position += n;
    dest += n;
    count -= n;
    if (c->row_position == row_samples) {
      c->ReleaseRow();
      ++c->row_index;
      if (c->progress != nullptr) c->progress->Tick(1);
    }
  }
  return 0;
}

}  // namespace jng
