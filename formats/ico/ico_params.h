// Parameter descriptors of Windows icons.
#pragma once
#include <cstdint>

#include "params/format_params.h"

struct FormatParameterList;

// Icons are only read; one table (ITYP, BPP, ALFA) serves every selector.
extern const FormatParameter kIcoParams[3];

int32_t IcoParameters(FormatParameterList* list, uint32_t flags, int selector);
