// Parameter descriptors of JPEG.
#pragma once
#include <cstdint>

#include "params/format_params.h"

struct FormatParameterList;

// Writing options: ITYP, JQLT.
extern const FormatParameter kJpegWritingParams[2];
// What page info reports: ITYP, CHAN, BPC, JPDT, DPIX, DPIY.
extern const FormatParameter kJpegReadingParams[6];

int32_t JpegParameters(FormatParameterList* list, uint32_t flags, int selector);
