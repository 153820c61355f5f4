// The palette of an 8-bit grey page: entry i is grey level i, so a host
// that looks the samples up sees the levels themselves.
#pragma once
#include <cstdint>

#include "module/format_records.h"

namespace fbpalette {

inline void SetGreyRamp(FormatPageInfo* info) {
  for (uint32_t i = 0; i < 256; ++i) {
    const auto g = static_cast<uint8_t>(i);
    info->palette[i] = PaletteEntry{g, g, g, 0};
  }
}

}  // namespace fbpalette
