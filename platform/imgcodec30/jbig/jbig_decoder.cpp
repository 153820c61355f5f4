// The JBIG decoder on jbigkit.
//
// jbigkit allocates the whole image as soon as it has read the 20-byte
// header, and ends the process when that allocation fails. So the header is
// gathered here first, and an image whose planes would pass kMaxImageBytes
// is refused before the library sees its last header byte.
extern "C" {
#include <jbig.h>
}

#include <cstring>
#include <new>

#include "host/jbig.h"
#include "host/memory.h"

namespace {

jbg_dec_state* State(void* p) { return static_cast<jbg_dec_state*>(p); }

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Whether all planes of the image the header announces fit kMaxImageBytes
// (the library itself rejects the other inconsistencies of a header).
bool HeaderWithinLimit(const uint8_t* h) {
  const uint64_t planes = h[2];
  const uint64_t width = Be32(h + 4);
  const uint64_t height = Be32(h + 8);
  const uint64_t row_bytes = (width + 7) / 8;
  // Each factor is below 2^32, the planes below 2^8: the product of the
  // first two stays far inside 64 bits, the third is checked by division.
  const uint64_t plane_rows = planes * height;
  if (row_bytes != 0 && plane_rows > DJBIGDecoder::kMaxImageBytes / row_bytes) return false;
  return true;
}

int32_t MapResult(int r) {
  switch (r & 0xF0) {
    case JBG_EOK:
      return DJBIGDecoder::kDone;
    case JBG_EOK_INTR:
      return DJBIGDecoder::kCallAgain;
    case JBG_EAGAIN:
      return DJBIGDecoder::kMoreData;
    case JBG_ENOMEM:
      return DJBIGDecoder::kOutOfMemory;
    case JBG_EIMPL:
      return DJBIGDecoder::kUnsupported;
    default:
      return DJBIGDecoder::kInvalidData;
  }
}

}  // namespace

DJBIGDecoder::DJBIGDecoder() = default;

DJBIGDecoder::~DJBIGDecoder() { Release(); }

bool DJBIGDecoder::IsAvailable() { return true; }

void DJBIGDecoder::Release() {
  if (state_ != nullptr) {
    jbg_dec_free(State(state_));
    MKfree(state_);
    state_ = nullptr;
  }
  MKfree(planes_);
  planes_ = nullptr;
  done_ = 0;
  header_fill_ = 0;
}

int32_t DJBIGDecoder::Decode_in(const uint8_t* data, size_t length, size_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  if (data == nullptr && length != 0) return kInvalidData;
  if (active_ == 0) {
    Release();
    state_ = MKallocI(sizeof(jbg_dec_state), 255);
    if (state_ == nullptr) return kOutOfMemory;
    jbg_dec_init(State(state_));
    active_ = 1;
  }
  if (state_ == nullptr) return kOutOfMemory;
  if (done_ != 0) return kDone;
  if (header_fill_ < sizeof(header_)) {
    size_t n = sizeof(header_) - header_fill_;
    if (n > length) n = length;
    std::memcpy(header_ + header_fill_, data, n);
    header_fill_ += static_cast<uint32_t>(n);
    if (header_fill_ == sizeof(header_) && !HeaderWithinLimit(header_)) return kTooLarge;
  }
  size_t count = 0;
  // jbigkit does not write into the data; its interface is older than const.
  const int r = jbg_dec_in(State(state_), const_cast<uint8_t*>(data), length, &count);
  if (consumed != nullptr) *consumed = count;
  const int32_t result = MapResult(r);
  if (result == kDone) done_ = 1;
  return result;
}

uint32_t DJBIGDecoder::GetWidth() const {
  return state_ != nullptr ? static_cast<uint32_t>(jbg_dec_getwidth(State(state_))) : 0;
}

uint32_t DJBIGDecoder::GetHeight() const {
  return state_ != nullptr ? static_cast<uint32_t>(jbg_dec_getheight(State(state_))) : 0;
}

uint32_t DJBIGDecoder::GetPlanes() const {
  return state_ != nullptr && done_ != 0 ? static_cast<uint32_t>(jbg_dec_getplanes(State(state_)))
                                         : 0;
}

const uint8_t* DJBIGDecoder::GetImage(uint32_t plane) const {
  const uint32_t planes = GetPlanes();
  if (plane >= planes) return nullptr;
  // The library keeps the most significant bit plane first.
  return jbg_dec_getimage(State(state_), static_cast<int>(planes - 1 - plane));
}

const uint8_t* const* DJBIGDecoder::GetImage() const {
  const uint32_t planes = GetPlanes();
  if (planes == 0) return nullptr;
  if (planes_ == nullptr) {
    auto* table = static_cast<const uint8_t**>(MKallocI(sizeof(uint8_t*) * planes, 255));
    if (table == nullptr) return nullptr;
    for (uint32_t p = 0; p < planes; ++p) table[p] = GetImage(p);
    planes_ = table;
  }
  return planes_;
}
