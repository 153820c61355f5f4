// Byte access to a GIF stream shared by the reader, the page decoder and the
// writer.
#pragma once
#include <cstdint>

#include "host/dsio.h"

// Reads count bytes. A read refused at the end of the data with the count
// that is available is issued once more for exactly that count. In repair
// mode (a file whose zero bytes were turned into spaces somewhere on its
// way) every 0x20 delivered is taken as 0x00. Returns the last read's result;
// *delivered is the number of bytes in buffer (0 when the read failed).
IoResult GifReadBytes(DSIO* stream, uint8_t* buffer, uint32_t count, bool spaces_as_zeros,
                      uint32_t* delivered);

