// Parameter descriptors of JPEG 2000.
#pragma once
#include <cstdint>

#include "params/format_params.h"

struct FormatParameterList;

// Writing options: ITYP, JQLT, J2ST.
extern const FormatParameter kJpeg2000WritingParams[3];
// What page info reports: ITYP, J2ST.
extern const FormatParameter kJpeg2000ReadingParams[2];

int32_t Jpeg2000Parameters(FormatParameterList* list, uint32_t flags, int selector);
