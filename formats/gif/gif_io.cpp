#include "gif_io.h"

#include "formats/common/byte_reader.h"

#include "host/corelib_status.h"
#include "module/status_codes.h"

IoResult GifReadBytes(DSIO* stream, uint8_t* buffer, uint32_t count, bool spaces_as_zeros,
                      uint32_t* delivered) {
  uint32_t n = 0;
  IoResult r = 0;
  // The status is in r; a short count is the caller's to judge.
  (void)fbio::ReadUpTo(stream, buffer, count, &n, &r);
  if (spaces_as_zeros) {
    for (uint32_t i = 0; i < n; ++i) {
      if (buffer[i] == 0x20) buffer[i] = 0;
    }
  }
  *delivered = n;
  return r;
}

