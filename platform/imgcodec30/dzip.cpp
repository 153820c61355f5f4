// Deflate streams: compression on zlib, so that levels and strategies mean
// what they mean everywhere; decompression of zlib and raw streams on ISA-L's
// inflate, which is two to five times faster on image data (it decodes many
// symbols per table look-up and copies matches in whole words). Other
// wrappers (gzip, automatic detection) stay on zlib.
//
// The object keeps its own copy of the buffer settings so that they can be
// made before the stream is set up (callers do both orders) and survive
// Reset. Before each call the settings go into the z_stream, and after it
// the counts come back, so avail_in / avail_out always tell what is left.
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <new>

#include "host/codec.h"
#include "host/memory.h"
#include "platform/imgcodec30/vector_state.h"

namespace {

voidpf ZAlloc(voidpf, uInt items, uInt size) {
  const uint64_t bytes = static_cast<uint64_t>(items) * size;
  if (bytes > SIZE_MAX) return Z_NULL;
  return MKallocI(static_cast<size_t>(bytes), 255);
}

void ZFree(voidpf, voidpf block) { MKfree(block); }

z_stream* Stream(void* p) { return static_cast<z_stream*>(p); }
// ISA-L's state with what it cannot tell: whether the stream has failed.
// After an error its counts are not ones to go on from (the input count may
// have wrapped below zero), so a failed stream stays failed until Reset, as
// zlib's does.
struct FastInflater {
  inflate_state state;
  bool failed;
};
FastInflater* Fast(void* p) { return static_cast<FastInflater*>(p); }

// The stream kinds in mode_.
constexpr int kNone = 0, kDeflate = 1, kInflate = 2, kFastInflate = 3;

// ISA-L takes the wrapper as a flag and a window of at most 32 KiB, which
// every zlib and raw stream fits. It reads windows larger than the header
// declares as zlib does not, which only accepts more of what is valid.
bool FastInflateFlag(int window_bits, uint32_t* flag) {
  if (window_bits >= 8 && window_bits <= 15) {
    *flag = ISAL_ZLIB;
    return true;
  }
  if (window_bits >= -15 && window_bits <= -8) {
    *flag = ISAL_DEFLATE;
    return true;
  }
  return false;
}

void StartFastInflate(FastInflater* f, uint32_t flag) {
  isal_inflate_init(&f->state);
  f->state.crc_flag = flag;
  f->state.hist_bits = 0;  // the whole 32 KiB window
  f->failed = false;
}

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
  mode_ = kDeflate;
  level_ = level;
  window_bits_ = window_bits;
  memory_level_ = memory_level;
  strategy_ = strategy;
  total_in = total_out = 0;
  return kOk;
}

int DZip::InitDecompress(int window_bits) {
  End();
  uint32_t flag = 0;
  if (FastInflateFlag(window_bits, &flag)) {
    auto* f = static_cast<FastInflater*>(MKallocI(sizeof(FastInflater), 255));
    if (f == nullptr) return kMemoryError;
    StartFastInflate(f, flag);
    stream_ = f;
    mode_ = kFastInflate;
    window_bits_ = window_bits;
    total_in = total_out = 0;
    return kOk;
  }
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
  mode_ = kInflate;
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
  if (mode_ != kDeflate) return kNotInitialised;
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

namespace {

// How far ISA-L moved a pointer, at most `given`: after an error it may
// report anything.
uint32_t Moved(const uint8_t* from, const uint8_t* to, uint32_t given) {
  return to >= from && to <= from + given ? static_cast<uint32_t>(to - from) : given;
}

// One call of ISA-L's inflate with the object's buffers, and its result in
// DZip's terms.
int FastInflate(FastInflater* f, const uint8_t** next_in, uint32_t* avail_in, uint8_t** next_out,
                uint32_t* avail_out) {
  if (f->failed) return DZip::kDataError;
  inflate_state* s = &f->state;
  if (s->block_state == ISAL_BLOCK_FINISH) return DZip::kStreamEnd;
  s->next_in = const_cast<uint8_t*>(*next_in);
  s->avail_in = *avail_in;
  s->next_out = *next_out;
  s->avail_out = *avail_out;
  const int result = isal_inflate(s);
  imgcodec::ClearUpperVectorState();
  // A preset dictionary (no format uses one), damaged data or a checksum.
  if (result == ISAL_NEED_DICT || result < 0) {
    f->failed = true;
    const uint32_t took = Moved(*next_in, s->next_in, *avail_in);
    const uint32_t wrote = Moved(*next_out, s->next_out, *avail_out);
    *next_in += took;
    *avail_in -= took;
    *next_out += wrote;
    *avail_out -= wrote;
    return DZip::kDataError;
  }
  *next_in = s->next_in;
  *avail_in = s->avail_in;
  *next_out = s->next_out;
  *avail_out = s->avail_out;
  if (s->block_state == ISAL_BLOCK_FINISH) return DZip::kStreamEnd;
  // It returns when the input is used up or the output is full; bytes it
  // holds back in its own buffer come out on the next call.
  return *avail_out != 0 ? DZip::kBufferError : DZip::kOk;
}

}  // namespace

int DZip::Decompress(int) {
  if (mode_ == kFastInflate) {
    FastInflater* f = Fast(stream_);
    const uint32_t before = avail_in, room = avail_out;
    const int result = FastInflate(f, &next_in_, &avail_in, &next_out_, &avail_out);
    total_in += before - avail_in;
    total_out += room - avail_out;
    return result;
  }
  if (mode_ != kInflate) return kNotInitialised;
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
  if (mode_ == kNone) return kNotInitialised;
  total_in = total_out = 0;
  if (mode_ == kFastInflate) {
    uint32_t flag = 0;
    FastInflateFlag(window_bits_, &flag);
    StartFastInflate(Fast(stream_), flag);
    return kOk;
  }
  z_stream* z = Stream(stream_);
  const int result = mode_ == kDeflate ? deflateReset(z) : inflateReset(z);
  total_in = total_out = 0;
  return result == Z_OK ? kOk : kStreamError;
}

int DZip::End() {
  if (mode_ == kNone) return kOk;
  if (mode_ == kFastInflate) {
    MKfree(stream_);
    stream_ = nullptr;
    mode_ = kNone;
    return kOk;
  }
  z_stream* z = Stream(stream_);
  if (mode_ == kDeflate)
    deflateEnd(z);
  else
    inflateEnd(z);
  MKfree(z);
  stream_ = nullptr;
  mode_ = kNone;
  return kOk;
}
