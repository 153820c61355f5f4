/*
 * Describes, as constant tables, the options a JNG page can be written with and the values page
 * info can report. The writing side is a tree: an image type with alpha leads to the choice of
 * alpha type, and each alpha type leads to the one setting its coder takes. Entries link to
 * sub-tables by address, so a sub-table has to be defined above its user. JngParameters hands both
 * top-level tables to FillParameterTables.
 */
#include "jng_params.h"

#include "params/param_tables.h"

namespace {

// Deflate level of a PNG-coded alpha channel; the writer takes 0 (and
// anything above 10) as its own default and passes level - 1 to the deflater.
const FormatRange kZipLevelRange = {0, 10};
// For 0 the writer's DeflateLevel substitutes 7 and subtracts 1, giving deflate level 6; a chosen
// 10 gives 9.
const int32_t kZipLevelDefault = 0;
const FormatParameter kPngAlphaSub[] = {
    {param::kCLEV, 1, kParamRange, &kZipLevelDefault, &kZipLevelRange, u"ZIP Level"},
};

const FormatRange kQualityRange = {1, 100};
// The writer's Quality falls back to the same 75 for an absent or 0 value, so the two have to
// change together.
const int32_t kQualityDefault = 75;
const FormatParameter kJpegAlphaSub[] = {
    {param::kAJQV, 1, kParamRange, &kQualityDefault, &kQualityRange, u"Alpha JPEG Quality"},
};

// How the alpha channel is stored: PNG grey data of 1 to 16 bits in IDAT
// chunks, or an 8-bit JPEG grey image in JDAA chunks.
const FormatEnumSubEntry kWriteAlphaTypes[] = {
    {0, TableSize(kPngAlphaSub), kPngAlphaSub, u"PNG (1bpp)"},
    {1, TableSize(kPngAlphaSub), kPngAlphaSub, u"PNG (2bpp)"},
    {2, TableSize(kPngAlphaSub), kPngAlphaSub, u"PNG (4bpp)"},
    {3, TableSize(kPngAlphaSub), kPngAlphaSub, u"PNG (8bpp)"},
    {4, TableSize(kPngAlphaSub), kPngAlphaSub, u"PNG (16bpp)"},
    {5, TableSize(kJpegAlphaSub), kJpegAlphaSub, u"JPEG (8bpp)"},
};
// The default is the entry with id 3, which the writer also takes for an absent or too large ATYP.
// The ids index kAlphaDepth there: 4 gives 16 bits, 5 gives 8 and selects JPEG.
const FormatParameter kAlphaSub[] = {
    {param::kATYP, TableSize(kWriteAlphaTypes), kParamEnumSub, &kWriteAlphaTypes[3],
     kWriteAlphaTypes, u"Alpha Type"},
};

// Each id needs a row in the writer's kLayouts, or PrepareWrite refuses the page. The reader adds
// 1 for 12-bit samples, so 21 becomes 22.
const FormatEnumSubEntry kWriteTypes[] = {
    {10, 0, nullptr, u"Grayscale (8bpp)"},
    {11, 0, nullptr, u"Grayscale (12bpp)"},
    {13, TableSize(kAlphaSub), kAlphaSub, u"Grayscale with Alpha (8bpp)"},
    {14, TableSize(kAlphaSub), kAlphaSub, u"Grayscale with Alpha (12bpp)"},
    {16, 0, nullptr, u"True-Color (8bpp)"},
    {17, 0, nullptr, u"True-Color (12bpp)"},
    {21, TableSize(kAlphaSub), kAlphaSub, u"True-Color with Alpha (8bpp)"},
    {22, TableSize(kAlphaSub), kAlphaSub, u"True-Color with Alpha (12bpp)"},
};

const FormatRange kDpiRange = {50, 9600};
const int32_t kDpiDefault = 96;

// The reading table names the same types and alpha storages, without defaults.
const FormatEnumEntry kReadTypes[] = {
    {10, u"Grayscale (8bpp)"},
    {11, u"Grayscale (12bpp)"},
    {13, u"Grayscale with Alpha (8bpp)"},
    {14, u"Grayscale with Alpha (12bpp)"},
    {16, u"True-Color (8bpp)"},
    {17, u"True-Color (12bpp)"},
    {21, u"True-Color with Alpha (8bpp)"},
    {22, u"True-Color with Alpha (12bpp)"},
};
const uint32_t kBitsPerChannel[] = {8, 12};
// INRL is reported only when JHDR's interlace is nonzero; a sequential image leaves it out.
const FormatEnumEntry kInterlace[] = {{0, u"Sequential"}, {1, u"Progressive"}};
const FormatEnumEntry kNoYes[] = {{0, u"No"}, {1, u"Yes"}};
const FormatEnumEntry kReadAlphaTypes[] = {
    {0, u"PNG (1bpp)"}, {1, u"PNG (2bpp)"},  {2, u"PNG (4bpp)"},
    {3, u"PNG (8bpp)"}, {4, u"PNG (16bpp)"}, {5, u"JPEG (8bpp)"},
};

}  // namespace

// Index 4 of kWriteTypes is the entry with id 16. The bound is 4 options plus 12 texts and has to
// match the header's declaration.
extern const FormatParameter kJngWritingParams[16] = {
    {param::kITYP, TableSize(kWriteTypes), kParamEnumSub, &kWriteTypes[4], kWriteTypes,
     u"Image Type"},
    {param::kJQLT, 1, kParamRange, &kQualityDefault, &kQualityRange, u"JPEG Quality"},
    {param::kDPIX, 1, kParamRange, &kDpiDefault, &kDpiRange, u"Horizontal DPI"},
    {param::kDPIY, 1, kParamRange, &kDpiDefault, &kDpiRange, u"Vertical DPI"},
    TextParameter(0), TextParameter(1), TextParameter(2),  TextParameter(3),
    TextParameter(4), TextParameter(5), TextParameter(6),  TextParameter(7),
    TextParameter(8), TextParameter(9), TextParameter(10), TextParameter(11),
};

// Defaults are null because these values are reported, not chosen. A count of 0 with no table
// marks a value without a fixed list.
extern const FormatParameter kJngReadingParams[20] = {
    {param::kITYP, TableSize(kReadTypes), kParamEnum, nullptr, kReadTypes, u"Image Type"},
    {param::kBPC, TableSize(kBitsPerChannel), kParamInteger, nullptr, kBitsPerChannel,
     u"Bits per Channel"},
    {param::kINRL, TableSize(kInterlace), kParamEnum, nullptr, kInterlace, u"Interlace"},
    {param::kDPIX, 0, kParamInteger, nullptr, nullptr, u"Horizontal DPI"},
    {param::kDPIY, 0, kParamInteger, nullptr, nullptr, u"Vertical DPI"},
    {param::kALFA, TableSize(kNoYes), kParamEnum, nullptr, kNoYes, u"Has Alpha"},
    {param::kATYP, TableSize(kReadAlphaTypes), kParamEnum, nullptr, kReadAlphaTypes,
     u"Alpha Type"},
    {param::kGAMM, 0, kParamReal, nullptr, nullptr, u"Gamma"},
    TextParameter(0), TextParameter(1), TextParameter(2),  TextParameter(3),
    TextParameter(4), TextParameter(5), TextParameter(6),  TextParameter(7),
    TextParameter(8), TextParameter(9), TextParameter(10), TextParameter(11),
};

int32_t JngParameters(FormatParameterList* list, uint32_t flags, int selector) {
  return FillParameterTables(list, flags, selector, kJngWritingParams,
                             TableSize(kJngWritingParams), kJngReadingParams,
                             TableSize(kJngReadingParams));
}
