// Parameter descriptors of PCX, shared by DCX (whose pages are PCX images).
#pragma once
#include <cstdint>

#include "params/format_params.h"

struct FormatParameterList;

// Writing options: ITYP (palette types carry DITH), DPIX, DPIY.
extern const FormatParameter kPcxWritingParams[3];
// What page info reports: COMP, BPP, DPIX, DPIY, VER, Xorg, Yorg.
extern const FormatParameter kPcxReadingParams[7];

// Descriptor function of both PCX and DCX: selector 0 the writing table,
// any other selector the reading table.
int32_t PcxParameters(FormatParameterList* list, uint32_t flags, int selector);
