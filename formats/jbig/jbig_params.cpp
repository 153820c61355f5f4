/*
 * Describes the JBIG and JBIG2 settings as constant tables, and fills a caller's parameter list
 * from them. Small value tables and ranges come first, and the descriptor rows point into them.
 * The two functions at the end of each group pass a format's tables to FillParameterTables, which
 * does the filling.
 */
#include "jbig_params.h"

#include "params/param_tables.h"

namespace {

// Shared by the Striped and Dither rows. Each value equals its index, and the Dither default
// points at entry 1, so reordering the entries would change that default.
const FormatEnumEntry kNoYes[] = {{0, u"No"}, {1, u"Yes"}};

// One bit plane is a bilevel page; several are combined into gray.
const FormatEnumEntry kJbigTypes[] = {{1, u"Black-and-White"}, {10, u"Gray"}};
const FormatEnumEntry kJbigCompression[] = {{9, u"ISO JBIG"}, {32010, u"ABIC"}};
// P and D of the bi-level image header are single bytes.
const FormatRange kPlaneRange = {1, 255};
const FormatRange kLayerRange = {1, 255};

// Generic region coding (arithmetic) or MMR.
const FormatEnumEntry kJbig2Compression[] = {{9, u"ISO JBIG"}, {4, u"MMR"}};
// Values are not indexes here: entry 1 has the value 2.
const FormatEnumEntry kJbig2Encodings[] = {{0, u"General"}, {2, u"Symbols"}};
// Segment headers all first (random access) or each before its data.
const FormatEnumEntry kJbig2Organisations[] = {{0, u"Sequential"}, {1, u"Random-Access"}};
const FormatRange kDpiRange = {50, 9600};
const int32_t kDpiDefault = 96;

}  // namespace

// No row has a default, because the values come from a file: 4 planes with layers 0 to 2 give ITYP
// 10, BPP 4 and LAYE 3.
extern const FormatParameter kJbigReadingParams[6] = {
    {param::kITYP, TableSize(kJbigTypes), kParamEnum, nullptr, kJbigTypes, u"Image Type"},
    {param::kCOMP, TableSize(kJbigCompression), kParamEnum, nullptr, kJbigCompression,
     u"Compression"},
    {param::kBPP, 1, kParamRange, nullptr, &kPlaneRange, u"Bit Planes"},
    {param::kLAYE, 1, kParamRange, nullptr, &kLayerRange, u"Resolution Layers"},
    {param::kSTRP, TableSize(kNoYes), kParamEnum, nullptr, kNoYes, u"Striped"},
    TextParameter(9),
};

int32_t JbigParameters(FormatParameterList* list, uint32_t flags, int selector) {
  return FillParameterTables(list, flags, selector, nullptr, 0, kJbigReadingParams,
                             TableSize(kJbigReadingParams));
}

// The fourth field points at the default: dithering on, 96 DPI, ISO JBIG, General, Sequential.
extern const FormatParameter kJbig2WritingParams[6] = {
    {param::kDITH, TableSize(kNoYes), kParamEnum, &kNoYes[1], kNoYes, u"Dither"},
    {param::kDPIX, 1, kParamRange, &kDpiDefault, &kDpiRange, u"Horizontal DPI"},
    {param::kDPIY, 1, kParamRange, &kDpiDefault, &kDpiRange, u"Vertical DPI"},
    {param::kCOMP, TableSize(kJbig2Compression), kParamEnum, &kJbig2Compression[0],
     kJbig2Compression, u"Compression"},
    {param::kENC, TableSize(kJbig2Encodings), kParamEnum, &kJbig2Encodings[0], kJbig2Encodings,
     u"Encoding Type"},
    {param::kACC, TableSize(kJbig2Organisations), kParamEnum, &kJbig2Organisations[0],
     kJbig2Organisations, u"File Organization"},
};

// The DPI rows are plain integers without a range, so the 50 to 9600 limit of the writing options
// is not attached to a resolution read from a file.
extern const FormatParameter kJbig2ReadingParams[5] = {
    {param::kDPIX, 0, kParamInteger, nullptr, nullptr, u"Horizontal DPI"},
    {param::kDPIY, 0, kParamInteger, nullptr, nullptr, u"Vertical DPI"},
    {param::kCOMP, TableSize(kJbig2Compression), kParamEnum, nullptr, kJbig2Compression,
     u"Compression"},
    {param::kSTRP, TableSize(kNoYes), kParamEnum, nullptr, kNoYes, u"Striped"},
    TextParameter(9),
};

int32_t Jbig2Parameters(FormatParameterList* list, uint32_t flags, int selector) {
  // The writing table goes before the reading table, each followed by its own size.
  return FillParameterTables(list, flags, selector, kJbig2WritingParams,
                             TableSize(kJbig2WritingParams), kJbig2ReadingParams,
                             TableSize(kJbig2ReadingParams));
}
