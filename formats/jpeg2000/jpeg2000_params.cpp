#include "jpeg2000_params.h"

#include "params/param_tables.h"

namespace {

const FormatEnumEntry kTypes[] = {{10, u"Grayscale"}, {16, u"True Color"}};
// JQLT is the codec's quality setting; for this format the host shows it as
// a compression level.
const FormatRange kQualityRange = {1, 100};
const int32_t kQualityDefault = 95;
// A JP2 file (boxes around the codestream) or a bare codestream.
const FormatEnumEntry kContainers[] = {{0, u"JP2"}, {1, u"JPC (just codestream)"}};

}  // namespace

extern const FormatParameter kJpeg2000WritingParams[3] = {
    {param::kITYP, TableSize(kTypes), kParamEnum, &kTypes[1], kTypes, u"Image Type"},
    {param::kJQLT, 1, kParamRange, &kQualityDefault, &kQualityRange, u"Compression Level"},
    {param::kJ2ST, TableSize(kContainers), kParamEnum, &kContainers[0], kContainers,
     u"File format"},
};

extern const FormatParameter kJpeg2000ReadingParams[2] = {
    {param::kITYP, TableSize(kTypes), kParamEnum, nullptr, kTypes, u"Image Type"},
    {param::kJ2ST, TableSize(kContainers), kParamEnum, nullptr, kContainers, u"File format"},
};

int32_t Jpeg2000Parameters(FormatParameterList* list, uint32_t flags, int selector) {
  return FillParameterTables(list, flags, selector, kJpeg2000WritingParams,
                             TableSize(kJpeg2000WritingParams), kJpeg2000ReadingParams,
                             TableSize(kJpeg2000ReadingParams));
}
