// CRC-32 of PNG chunks (the ISO 3309 polynomial, bits reflected), on ISA-L's
// folding CRC, which runs at memory speed where a table CRC takes a few
// cycles a byte. It takes and returns the finished value, as zlib's does,
// so running values chain across calls.
#include <isa-l/crc.h>

#include "host/codec.h"
#include "platform/imgcodec30/vector_state.h"

uint32_t DS_crc32(uint32_t crc, const uint8_t* bytes, uint32_t count) {
  // (0, null, 0) is the start value, 0; a null buffer adds nothing.
  if (bytes == nullptr) return crc;
  const uint32_t result = crc32_gzip_refl(crc, bytes, count);
  imgcodec::ClearUpperVectorState();
  return result;
}
