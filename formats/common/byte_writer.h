// Whole writes to a DSIO: a write that moves fewer bytes than asked for is
// a failure even when the stream reports no error, so that a writer never
// reports success for a file with a piece missing.
#pragma once
#include <cstdint>

#include "host/dsio.h"
#include "module/status_codes.h"

namespace fbio {

// 0 when all count bytes were written; else the stream's failing status, or
// 0x820203EA (not every byte moved) when it reported none.
[[nodiscard]] inline int32_t WriteExact(DSIO* stream, const void* data, uint32_t count) {
  if (count == 0) return 0;
  const IoResult r = stream->Write(data, count);
  if (status::Failed(IoStatus(r))) return IoStatus(r);
  return IoCount(r) == count ? 0 : status::kShortRead;
}

}  // namespace fbio
