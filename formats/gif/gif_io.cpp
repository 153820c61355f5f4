#include "gif_io.h"

#include "host/corelib_status.h"
#include "module/status_codes.h"

IoResult GifReadBytes(DSIO* stream, uint8_t* buffer, uint32_t count, bool spaces_as_zeros,
                      uint32_t* delivered) {
  IoResult r = stream->Read(buffer, count);
  if (IoStatus(r) == corelib::kShortTransfer && IoCount(r) != 0 && IoCount(r) < count) {
    r = stream->Read(buffer, IoCount(r));
  }
  uint32_t n = status::Failed(IoStatus(r)) ? 0 : IoCount(r);
  if (n > count) n = count;
  if (spaces_as_zeros) {
    for (uint32_t i = 0; i < n; ++i) {
      if (buffer[i] == 0x20) buffer[i] = 0;
    }
  }
  *delivered = n;
  return r;
}

bool GifSkip(DSIO* stream, int64_t offset) {
  const int64_t from = stream->GetCurPos();
  if (from < 0) return false;
  const int64_t size = stream->GetDataSize();
  if (offset > 0 && size >= 0 && from + offset > size) return false;
  const int64_t to = stream->Seek(kSeekCurrent, offset);
  return to >= 0 && to == from + offset;
}

int32_t GifWriteAll(DSIO* stream, const void* buffer, uint32_t count) {
  if (count == 0) return status::kOk;
  const IoResult r = stream->Write(buffer, count);
  if (status::Failed(IoStatus(r))) return IoStatus(r);
  if (IoCount(r) != count) return corelib::kShortTransfer;
  return status::kOk;
}
