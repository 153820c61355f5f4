// CRC-32 of PNG chunks (the ISO 3309 polynomial), computed by zlib.
#include <zlib.h>

#include "host/codec.h"

uint32_t DS_crc32(uint32_t crc, const uint8_t* bytes, uint32_t count) {
  // (0, null, 0) is the start value, 0; a null buffer adds nothing.
  if (bytes == nullptr) return crc;
  return static_cast<uint32_t>(crc32(crc, bytes, count));
}
