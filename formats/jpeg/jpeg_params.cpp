/*
 * Describes to the host which JPEG options can be set for writing and which values a read reports.
 * The two descriptor tables point into the constant lists of the unnamed namespace, and
 * JpegParameters passes both to FillParameterTables with the caller's flags and selector. The
 * image types must stay in step with those the codec's entry points accept and report.
 */
#include "jpeg_params.h"

#include "params/param_tables.h"

namespace {

// Gray or three-component images of 8 or 12 bits per sample; the same list
// serves writing (with a default) and reading (without).
const FormatEnumEntry kTypes[] = {
    {10, u"Gray (8bpp)"},
    {11, u"Gray (12bpp)"},
    {16, u"True-Color (8bpp)"},
    {17, u"True-Color (12bpp)"},
};
const FormatRange kQualityRange = {1, 100};
// QualityOf in the codec also falls back to 75 when JQLT is absent or 0, so change both together.
const int32_t kQualityDefault = 75;

const uint32_t kChannels[] = {1, 3};
const uint32_t kBitsPerChannel[] = {8, 12};
// The coding process of the frame header (SOF marker).
const FormatEnumEntry kProcesses[] = {
    {0, u"Baseline"},
    {1, u"Extended sequential, Huffman"},
    {2, u"Progressive, Huffman"},
    {3, u"Extended sequential, arithmetic"},
    {4, u"Progressive, arithmetic"},
};

}  // namespace

// The fourth field points at the default by position: &kTypes[2] is type 16, so reordering kTypes
// would change it.
extern const FormatParameter kJpegWritingParams[2] = {
    {param::kITYP, TableSize(kTypes), kParamEnum, &kTypes[2], kTypes, u"Image Type"},
    {param::kJQLT, 1, kParamRange, &kQualityDefault, &kQualityRange, u"JPEG Quality"},
};

extern const FormatParameter kJpegReadingParams[6] = {
    {param::kITYP, TableSize(kTypes), kParamEnum, nullptr, kTypes, u"Image Type"},
    {param::kCHAN, TableSize(kChannels), kParamInteger, nullptr, kChannels, u"Channels"},
    {param::kBPC, TableSize(kBitsPerChannel), kParamInteger, nullptr, kBitsPerChannel,
     u"Bits per channel"},
    {param::kJPDT, TableSize(kProcesses), kParamEnum, nullptr, kProcesses, u"Jpeg type"},
    {param::kDPIX, 0, kParamInteger, nullptr, nullptr, u"Horizontal DPI"},
    {param::kDPIY, 0, kParamInteger, nullptr, nullptr, u"Vertical DPI"},
};

int32_t JpegParameters(FormatParameterList* list, uint32_t flags, int selector) {
  return FillParameterTables(list, flags, selector, kJpegWritingParams,
                             TableSize(kJpegWritingParams), kJpegReadingParams,
                             TableSize(kJpegReadingParams));
}
