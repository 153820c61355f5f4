// Parameter descriptors of JNG.
#pragma once
#include <cstdint>

#include "params/format_params.h"

struct FormatParameterList;

// Writing options: ITYP (alpha types carry ATYP, which carries CLEV for PNG
// alpha or AJQV for JPEG alpha), JQLT, DPIX, DPIY, TX00..TX0B.
extern const FormatParameter kJngWritingParams[16];
// What page info reports: ITYP, BPC, INRL, DPIX, DPIY, ALFA, ATYP, GAMM, TX00..TX0B.
extern const FormatParameter kJngReadingParams[20];

int32_t JngParameters(FormatParameterList* list, uint32_t flags, int selector);
