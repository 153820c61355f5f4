// Parameter descriptors of PBM, PGM and PPM. Each of the three formats has
// its own pair of tables and its own descriptor function.
#pragma once
#include <cstdint>

#include "params/format_params.h"

struct FormatParameterList;

// PBM writing: COMP, DITH, TX09; reading: COMP, TX09.
extern const FormatParameter kPbmWritingParams[3];
extern const FormatParameter kPbmReadingParams[2];
// PGM and PPM writing: COMP, TX09; reading: COMP, MAXV, TX09.
extern const FormatParameter kPgmWritingParams[2];
extern const FormatParameter kPgmReadingParams[3];
extern const FormatParameter kPpmWritingParams[2];
extern const FormatParameter kPpmReadingParams[3];

int32_t PbmParameters(FormatParameterList* list, uint32_t flags, int selector);
int32_t PgmParameters(FormatParameterList* list, uint32_t flags, int selector);
int32_t PpmParameters(FormatParameterList* list, uint32_t flags, int selector);
