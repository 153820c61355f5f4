#include "ico_params.h"

#include "params/param_tables.h"

namespace {

// The stored depth of an icon image. Both 16-bit layouts (5-5-5 and the
// second one) carry the same display name.
const FormatEnumEntry kTypes[] = {
    {2, u"1 Bpp"},   {5, u"4 Bpp"},   {9, u"8 Bpp"},  {19, u"16 Bpp"},
    {20, u"16 Bpp"}, {16, u"24 Bpp"}, {21, u"32 Bpp"},
};
const uint32_t kBitCounts[] = {1, 4, 8, 16, 24, 32};
// ALFA holds the alpha depth: 8 for 32-bit images, else 0.
const FormatEnumEntry kAlpha[] = {{0, u"No Alpha Channel"}, {8, u"Has Alpha Channel"}};

}  // namespace

extern const FormatParameter kIcoParams[3] = {
    {param::kITYP, TableSize(kTypes), kParamEnum, nullptr, kTypes, u"Image Type"},
    {param::kBPP, TableSize(kBitCounts), kParamInteger, nullptr, kBitCounts, u"Bits Per Pixel"},
    {param::kALFA, TableSize(kAlpha), kParamEnum, nullptr, kAlpha, u"Alpha Channel"},
};

int32_t IcoParameters(FormatParameterList* list, uint32_t flags, int) {
  return FillParameterTables(list, flags, 0, kIcoParams, TableSize(kIcoParams), kIcoParams,
                             TableSize(kIcoParams));
}
