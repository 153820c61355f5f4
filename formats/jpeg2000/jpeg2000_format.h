// JPEG 2000: the per-stream context, which is the codec object itself, and
// the format's entry points. The codec does the file syntax and the
// wavelet coding; the context gives it the host's streams and reports
// progress as the codec consumes its input.
#pragma once
#include <cstdint>

#include "host/corelib30.h"
#include "host/jpeg2000.h"
#include "module/format_records.h"

namespace jp2k {

// Probe answers.
enum : int32_t { kProbeCertain = 1, kProbeNot = 4 };

class JPEG2000_FileCodec final : public JPEG2000 {
  uint32_t argument_;  // the creation argument, kept but not used

 public:
  explicit JPEG2000_FileCodec(uint32_t argument) : argument_(argument) {}

  // Reads from the input stream and counts the file's bytes for progress
  // (a tick every divisor bytes). Once the callback has cancelled, every
  // further read returns 0: the codec runs out of data and fails, and read
  // page reports the cancellation.
  uint32_t ReadInput(void* buffer, uint32_t count) override;
  int32_t SeekInput(int32_t offset, int32_t origin) override;
  uint64_t WriteOutput(const void* buffer, uint32_t count) override;
  int32_t SeekOutput(int32_t offset, int32_t origin) override;
  int64_t InputSize() override;

  uint32_t argument() const { return argument_; }

  DSIO* input = nullptr;
  DSIO* output = nullptr;
  DCallback* callback = nullptr;
  uint32_t divisor = 0;     // input bytes per tick
  uint32_t since_tick = 0;  // input bytes read since the last tick
  uint64_t furthest = 0;    // end of the furthest read: bytes counted so far
  bool cancelled = false;
};

// The handle as an object the entry points may use, or null.
JPEG2000_FileCodec* CheckedContext(void* handle);

// Entry points (the registry's slots).
int32_t Probe(DSIO* stream);
int32_t Create(uint32_t argument, void** handle);
int32_t Free(void* handle);
int32_t Open(void* handle, DSIO* stream, uint32_t* page_count);
int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info);
int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* requests, DCallback* callback);
int32_t PrepareWrite(uint32_t page_count, uint64_t* per_page, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses);
int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback);

}  // namespace jp2k
