// PNG row unfiltering at a chosen instruction-set level, so that tests can
// hold every vector form against the portable one on the same rows.
// UnPredict_PNG_row runs UnfilterBestLevel().
#pragma once
#include <cstdint>

enum : int { kUnfilterPortable = 0, kUnfilterSse2 = 1, kUnfilterSse41 = 2, kUnfilterAvx2 = 3 };

// The level this processor runs (kUnfilterPortable off x86-64).
int UnfilterBestLevel();
// UnPredict_PNG_row at `level` or below: a level above what the processor
// has must not be asked for.
int32_t UnPredictPngRowAt(int level, uint32_t row_bytes, uint32_t pixel_bits, uint8_t* row,
                          const uint8_t* previous, uint32_t filter);
