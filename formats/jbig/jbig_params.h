// Parameter descriptors of JBIG and JBIG2.
#pragma once
#include <cstdint>

#include "params/format_params.h"

struct FormatParameterList;

// JBIG is only read: it has no writing table.
// What page info reports: ITYP, COMP, BPP, LAYE, STRP, TX09.
extern const FormatParameter kJbigReadingParams[6];
// Selector 0 hands over an empty list.
int32_t JbigParameters(FormatParameterList* list, uint32_t flags, int selector);

// JBIG2 writing options: DITH, DPIX, DPIY, COMP, ENC, ACC.
extern const FormatParameter kJbig2WritingParams[6];
// What page info reports: DPIX, DPIY, COMP, STRP, TX09.
extern const FormatParameter kJbig2ReadingParams[5];
int32_t Jbig2Parameters(FormatParameterList* list, uint32_t flags, int selector);
