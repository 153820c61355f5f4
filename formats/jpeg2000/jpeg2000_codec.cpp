// The context's I/O for the codec, and the entry points that only manage
// the context: probe, create, free and open.
#include <new>

#include "formats/common/byte_reader.h"
#include "formats/common/format_rules.h"
#include "formats/jpeg2000/jpeg2000_format.h"
#include "module/status_codes.h"

namespace jp2k {

uint32_t JPEG2000_FileCodec::ReadInput(void* buffer, uint32_t count) {
  if (cancelled || input == nullptr) return 0;
  const int64_t from = input->GetCurPos();
  uint32_t got = 0;
  (void)fbio::ReadUpTo(input, buffer, count, &got);  // the bytes that were there
  if (callback == nullptr || divisor == 0 || from < 0) return got;
  // Progress counts each byte of the file once, when it first arrives: the
  // codec asks for whole buffers, many times what a small file holds, and
  // reads parts again after it has looked ahead.
  const uint64_t end = static_cast<uint64_t>(from) + got;
  const uint64_t fresh = end > furthest ? end - furthest : 0;
  if (end > furthest) furthest = end;
  since_tick = fresh > UINT32_MAX - since_tick ? UINT32_MAX : since_tick + static_cast<uint32_t>(fresh);
  if (since_tick > divisor) {
    const uint32_t ticks = since_tick / divisor;
    if (callback->Tick(ticks) == 0) {
      cancelled = true;
      return 0;
    }
    since_tick -= ticks * divisor;
  }
  return got;
}

int32_t JPEG2000_FileCodec::SeekInput(int32_t offset, int32_t origin) {
  if (input == nullptr || input->Seek(origin, offset) < 0) return static_cast<int32_t>(0xFFFFFFFFu);
  return 0;
}

uint64_t JPEG2000_FileCodec::WriteOutput(const void* buffer, uint32_t count) {
  if (output == nullptr) return MakeIoResult(status::kBadArgument, 0);
  return output->Write(buffer, count);
}

int32_t JPEG2000_FileCodec::SeekOutput(int32_t offset, int32_t origin) {
  if (output == nullptr || output->Seek(origin, offset) < 0) return 1;
  return 0;
}

int64_t JPEG2000_FileCodec::InputSize() { return input != nullptr ? input->GetDataSize() : -1; }

JPEG2000_FileCodec* CheckedContext(void* handle) { return fbrules::ContextOf<JPEG2000_FileCodec>(handle); }

namespace {

// Contexts live in host memory: constructed in place, destroyed in place.
JPEG2000_FileCodec* NewCodec(uint32_t argument) {
  void* memory = MKallocI(sizeof(JPEG2000_FileCodec), 255);
  return memory != nullptr ? new (memory) JPEG2000_FileCodec(argument) : nullptr;
}

void DeleteCodec(JPEG2000_FileCodec* codec) {
  codec->~JPEG2000_FileCodec();
  MKfree(codec);
}

}  // namespace

int32_t Probe(DSIO* stream) {
  if (stream == nullptr) return status::kBadArgument;
  JPEG2000_FileCodec* codec = NewCodec(0);
  if (codec == nullptr) return kProbeNot;
  codec->input = stream;
  const JPEG2000_Fmt format = codec->GetFormat();
  DeleteCodec(codec);
  return format == JPEG2000_JP2 || format == JPEG2000_JPC ? kProbeCertain : kProbeNot;
}

int32_t Create(uint32_t argument, void** handle) {
  if (handle == nullptr) return status::kBadArgument;
  *handle = NewCodec(argument);
  return *handle != nullptr ? status::kOk : status::kOutOfMemory;
}

int32_t Free(void* handle) {
  JPEG2000_FileCodec* codec = CheckedContext(handle);
  if (codec == nullptr) return status::kBadArgument;
  DeleteCodec(codec);
  return status::kOk;
}

int32_t Open(void* handle, DSIO* stream, uint32_t* page_count) {
  if (CheckedContext(handle) == nullptr || stream == nullptr || page_count == nullptr)
    return status::kBadArgument;
  // One page per file; page info reads the headers.
  *page_count = 1;
  return status::kOk;
}

}  // namespace jp2k
