// Deflate streams on zlib.
//
// The object keeps its own copy of the buffer settings so that they can be
// made before the stream is set up (callers do both orders) and survive
// Reset. Before each call the settings go into the z_stream, and after it
// the counts come back, so avail_in / avail_out always tell what is left.
#include <zlib.h>

#include <new>

#include "host/codec.h"
#include "host/memory.h"

namespace {

voidpf ZAlloc(voidpf, uInt items, uInt size) {
  const uint64_t bytes = static_cast<uint64_t>(items) * size;
  if (bytes > SIZE_MAX) return Z_NULL;
  return MKallocI(static_cast<size_t>(bytes), 255);
}

void ZFree(voidpf, voidpf block) { MKfree(block); }

z_stream* Stream(void* p) { return static_cast<z_stream*>(p); }

}  // namespace

void* DZip::operator new(size_t size) noexcept { return MKallocI(size, 255); }
void DZip::operator delete(void* p) { MKfree(p); }

DZip::DZip() = default;

DZip::~DZip() { End(); }

int DZip::InitCompress(int level, int method, int window_bits, int memory_level, int strategy) {
  End();
  auto* z = static_cast<z_stream*>(MKallocI(sizeof(z_stream), 255));
  if (z == nullptr) return kMemoryError;
  z->zalloc = ZAlloc;
  z->zfree = ZFree;
  z->opaque = Z_NULL;
  const int result = deflateInit2(z, level, method, window_bits, memory_level, strategy);
  if (result != Z_OK) {
    MKfree(z);
    return result == Z_MEM_ERROR ? kMemoryError : kStreamError;
  }
  stream_ = z;
  mode_ = 1;
  level_ = level;
  window_bits_ = window_bits;
  memory_level_ = memory_level;
  strategy_ = strategy;
  total_in = total_out = 0;
  return kOk;
}

int DZip::InitDecompress(int window_bits) {
  End();
  auto* z = static_cast<z_stream*>(MKallocI(sizeof(z_stream), 255));
  if (z == nullptr) return kMemoryError;
  z->zalloc = ZAlloc;
  z->zfree = ZFree;
  z->opaque = Z_NULL;
  z->next_in = Z_NULL;
  z->avail_in = 0;
  const int result = inflateInit2(z, window_bits);
  if (result != Z_OK) {
    MKfree(z);
    return result == Z_MEM_ERROR ? kMemoryError : kStreamError;
  }
  stream_ = z;
  mode_ = 2;
  window_bits_ = window_bits;
  total_in = total_out = 0;
  return kOk;
}

void DZip::SetInBuffer(const void* data, uint32_t count) {
  next_in_ = static_cast<const uint8_t*>(data);
  avail_in = data != nullptr ? count : 0;
}

void DZip::SetOutBuffer(void* data, uint32_t count) {
  next_out_ = static_cast<uint8_t*>(data);
  avail_out = data != nullptr ? count : 0;
}

namespace {

// Moves the object's buffer settings into the stream and back.
struct Exchange {
  Exchange(z_stream* z, const uint8_t** next_in, uint32_t* avail_in, uint8_t** next_out,
           uint32_t* avail_out)
      : z_(z), next_in_(next_in), avail_in_(avail_in), next_out_(next_out), avail_out_(avail_out) {
    z_->next_in = const_cast<Bytef*>(*next_in);
    z_->avail_in = *avail_in;
    z_->next_out = *next_out;
    z_->avail_out = *avail_out;
  }
  ~Exchange() {
    *next_in_ = z_->next_in;
    *avail_in_ = z_->avail_in;
    *next_out_ = z_->next_out;
    *avail_out_ = z_->avail_out;
  }
  z_stream* z_;
  const uint8_t** next_in_;
  uint32_t* avail_in_;
  uint8_t** next_out_;
  uint32_t* avail_out_;
};

}  // namespace

int DZip::Compress(int flush) {
  if (mode_ != 1) return kNotInitialised;
  z_stream* z = Stream(stream_);
  int result;
  {
    Exchange exchange(z, &next_in_, &avail_in, &next_out_, &avail_out);
    const int zflush = flush == kFinish ? Z_FINISH
                       : (flush >= kPartialFlush && flush <= kFullFlush) ? flush
                                                                        : Z_NO_FLUSH;
    result = deflate(z, zflush);
  }
  total_in = z->total_in;
  total_out = z->total_out;
  switch (result) {
    case Z_OK:
    case Z_BUF_ERROR:  // no progress possible now; not a fault of the data
      return kOk;
    case Z_STREAM_END:
      return kStreamEnd;
    default:
      return kStreamError;
  }
}

int DZip::Decompress(int) {
  if (mode_ != 2) return kNotInitialised;
  z_stream* z = Stream(stream_);
  int result;
  {
    Exchange exchange(z, &next_in_, &avail_in, &next_out_, &avail_out);
    // Inflate always writes out all it can; the flush kinds the callers
    // pass (1, 3) make no difference to it.
    result = inflate(z, Z_SYNC_FLUSH);
  }
  total_in = z->total_in;
  total_out = z->total_out;
  switch (result) {
    case Z_STREAM_END:
      return kStreamEnd;
    case Z_OK:
    case Z_BUF_ERROR:
      // Inflate stops when the input runs out, the output is full or the
      // stream ends. With output room left it can only be waiting for input.
      return avail_out != 0 ? kBufferError : kOk;
    case Z_NEED_DICT:  // a preset dictionary: never used by the formats
    case Z_DATA_ERROR:
      return kDataError;
    case Z_MEM_ERROR:
      return kMemoryError;
    default:
      return kStreamError;
  }
}

int DZip::Reset() {
  if (mode_ == 0) return kNotInitialised;
  z_stream* z = Stream(stream_);
  const int result = mode_ == 1 ? deflateReset(z) : inflateReset(z);
  total_in = total_out = 0;
  return result == Z_OK ? kOk : kStreamError;
}

int DZip::End() {
  if (mode_ == 0) return kOk;
  z_stream* z = Stream(stream_);
  if (mode_ == 1)
    deflateEnd(z);
  else
    inflateEnd(z);
  MKfree(z);
  stream_ = nullptr;
  mode_ = 0;
  return kOk;
}
