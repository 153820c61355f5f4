/*
 * Constant tables describe the parameters each format takes when written and reports when read,
 * and three stateless functions pass the matching pair to FillParameterTables. The caller's list,
 * flags and selector go through unchanged, and the result comes back as it is.
 */
#include "pnm_params.h"

#include "params/param_tables.h"

namespace {

// COMP names the variant: plain text ("P1".."P3") or binary ("P4".."P6").
const FormatEnumEntry kVariants[] = {{0, u"ASCII"}, {1, u"Binary"}};
// Defaults point at entries by index, so reordering these rows would change a default.
const FormatEnumEntry kNoYes[] = {{0, u"No"}, {1, u"Yes"}};

// Writing defaults to the binary variant: it is the compact one.
constexpr FormatParameter kWriteVariant = {param::kCOMP, TableSize(kVariants), kParamEnum,
                                           &kVariants[1], kVariants, u"Format"};
// No default here: on reading, the file's magic decides the value, so "P5" reports 1.
constexpr FormatParameter kReadVariant = {param::kCOMP, TableSize(kVariants), kParamEnum,
                                          nullptr, kVariants, u"Format"};

}  // namespace

// Only PBM offers dithering, because its pages are reduced to two colours before writing.
extern const FormatParameter kPbmWritingParams[3] = {
    kWriteVariant,
    {param::kDITH, TableSize(kNoYes), kParamEnum, &kNoYes[1], kNoYes, u"Use Dithering"},
    TextParameter(9),
};
extern const FormatParameter kPbmReadingParams[2] = {kReadVariant, TextParameter(9)};

extern const FormatParameter kPgmWritingParams[2] = {kWriteVariant, TextParameter(9)};
// MAXV is for reading only, since the writer always puts 255. A file's maximum of 1023 is reported
// as 1023, although its samples are scaled to 8 bits.
extern const FormatParameter kPgmReadingParams[3] = {
    kReadVariant,
    {param::kMAXV, 0, kParamInteger, nullptr, nullptr, u"Max Gray Value"},
    TextParameter(9),
};

extern const FormatParameter kPpmWritingParams[2] = {kWriteVariant, TextParameter(9)};
extern const FormatParameter kPpmReadingParams[3] = {
    kReadVariant,
    {param::kMAXV, 0, kParamInteger, nullptr, nullptr, u"Max Component Value"},
    TextParameter(9),
};

int32_t PbmParameters(FormatParameterList* list, uint32_t flags, int selector) {
  // The writing table and its count go first, then the reading pair.
  return FillParameterTables(list, flags, selector, kPbmWritingParams,
                             TableSize(kPbmWritingParams), kPbmReadingParams,
                             TableSize(kPbmReadingParams));
}

int32_t PgmParameters(FormatParameterList* list, uint32_t flags, int selector) {
  return FillParameterTables(list, flags, selector, kPgmWritingParams,
                             TableSize(kPgmWritingParams), kPgmReadingParams,
                             TableSize(kPgmReadingParams));
}

int32_t PpmParameters(FormatParameterList* list, uint32_t flags, int selector) {
  return FillParameterTables(list, flags, selector, kPpmWritingParams,
                             TableSize(kPpmWritingParams), kPpmReadingParams,
                             TableSize(kPpmReadingParams));
}
