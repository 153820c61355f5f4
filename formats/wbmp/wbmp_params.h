// Parameter descriptors of WBMP.
#pragma once
#include <cstdint>

#include "params/format_params.h"

struct FormatParameterList;

// Writing options: DITH. Reading reports nothing through a table (page info
// sets only FMT, BPP and ITYP), so any selector but 0 hands over an empty list.
extern const FormatParameter kWbmpWritingParams[1];

int32_t WbmpParameters(FormatParameterList* list, uint32_t flags, int selector);
