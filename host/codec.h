// The host codec library: parameter lists, deflate, CRC-32 and PNG row
// filtering. Format-specific codecs (JPEG, JPEG 2000, JBIG, JBIG2, bitmap
// decoding) have headers of their own beside this one.
#pragma once
#include <cstddef>
#include <cstdint>

#include "../params/format_params.h"

constexpr int32_t kCodecSuccess = 0x02050000;
// Failures of the codec library (facility 5).
constexpr int32_t kCodecInvalidArgument = static_cast<int32_t>(0x82050001u);
constexpr int32_t kCodecUnsupported = static_cast<int32_t>(0x82050003u);
constexpr int32_t kCodecOutOfMemory = static_cast<int32_t>(0x820503E8u);

// The host's descriptor list. Only the first field is part of the module's
// contract; the rest is this host's. Descriptor tables are constant data of
// the module, so the list refers to them instead of copying: a host walks
// table[0 .. count) and, for type-10 descriptors, the sub-tables of entries.
// The list is valid while the module that owns the tables stays loaded.
struct FormatParameterList {
  uint32_t count;
  uint32_t flags;
  const FormatParameter* table;
};

// Enters count descriptors into list. Returns 0, or a negative status for a
// null list (or a null table with a non-zero count).
int32_t Fill_FormatParameters(FormatParameterList* list, const FormatParameter* table,
                              uint32_t count, uint32_t flags);

// CRC-32 of PNG and ISO 3309. DS_crc32(0, nullptr, 0) gives the start value;
// the running value is passed back in for the next piece.
uint32_t DS_crc32(uint32_t crc, const uint8_t* bytes, uint32_t count);

// Undoes a PNG row filter (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth) in place.
// row_bytes excludes the filter byte; previous may be null (a zero row).
// Returns 0, or a negative status for an unknown filter.
int32_t UnPredict_PNG_row(uint32_t row_bytes, uint32_t pixel_bits, uint8_t* row,
                          const uint8_t* previous, uint32_t filter);

// A deflate stream (zlib framing, RFC 1950/1951).
//
// SetInBuffer / SetOutBuffer may be called before or after Init*: settings
// made before are kept. avail_in / avail_out are the counts of unread input
// and free output, updated by every Compress / Decompress; a caller may also
// lower them directly. All memory, the object's and zlib's, comes from
// MKallocI; new DZip yields null when memory runs out.
class DZip {
 public:
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);
  DZip();
  ~DZip();
  DZip(const DZip&) = delete;
  DZip& operator=(const DZip&) = delete;

  enum : int {
    kOk = 0,
    kStreamEnd = 1,
    kNeedDictionary = 2,
    kStreamError = -2,
    kDataError = -3,
    kMemoryError = -4,
    kBufferError = -5,
    kNotInitialised = -100,
  };
  enum : int { kNoFlush = 0, kPartialFlush = 1, kSyncFlush = 2, kFullFlush = 3, kFinish = 4 };

  // level 0..9 or -1 (default); method 8; window bits 15; memory level 9;
  // strategy 0..4. Both return kOk or the failure (kStreamError for a bad
  // setting, kMemoryError); a stream already set up is ended first.
  int InitCompress(int level, int method, int window_bits, int memory_level, int strategy);
  int InitDecompress(int window_bits);
  void SetInBuffer(const void* data, uint32_t count);
  void SetOutBuffer(void* data, uint32_t count);
  // kOk while it goes on (also when it could make no progress: give it
  // input or output room), kStreamEnd once kFinish has flushed everything.
  int Compress(int flush);
  // kStreamEnd at the end of the deflate stream; kBufferError exactly when
  // it needs more input (all input consumed, output room left); kOk when the
  // output is full; kDataError for damaged data (and a preset dictionary,
  // which no format uses); kMemoryError.
  int Decompress(int flush);
  // Makes the stream reusable with the same settings (level, window,
  // strategy and buffers); the totals restart at 0.
  int Reset();
  int End();
  bool IsInitialised() const { return mode_ != 0; }
  // Where the next input byte is read and the next output byte written.
  const uint8_t* NextIn() const { return next_in_; }
  uint8_t* NextOut() const { return next_out_; }

  uint32_t avail_in = 0;
  uint32_t avail_out = 0;
  uint64_t total_in = 0;
  uint64_t total_out = 0;

 private:
  void* stream_ = nullptr;  // z_stream
  const uint8_t* next_in_ = nullptr;
  uint8_t* next_out_ = nullptr;
  int mode_ = 0;  // 0 none, 1 compress, 2 decompress
  int level_ = 0, window_bits_ = 15, memory_level_ = 9, strategy_ = 0;
};
