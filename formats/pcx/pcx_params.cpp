/*
 * Constant tables describe the options a caller may set when writing and the values page info
 * reports when reading. The two descriptor arrays point into the smaller value lists, and one
 * function passes both arrays with their sizes to FillParameterTables. All of it is constant data,
 * so no call order matters.
 */
#include "pcx_params.h"

#include "params/param_tables.h"

namespace {

// kDitherSub takes its default by position (&kNoYes[1]) and states the count 2 by hand, so a
// change here must be matched there.
const FormatEnumEntry kNoYes[] = {{0, u"No"}, {1, u"Yes"}};
// Colours reduced to a palette may be dithered; allowed unless the caller says no.
const FormatParameter kDitherSub[] = {
    {param::kDITH, 2, kParamEnum, &kNoYes[1], kNoYes, u"Dither"},
};

// The numbers are ITYP values, the same ones DecideLayout assigns: an 8-bit single-plane page
// gives 9. Its 3 and 4 (2-bit and three-plane pages) can be reported but are not offered for
// writing.
const FormatEnumSubEntry kWriteTypes[] = {
    {1, TableSize(kDitherSub), kDitherSub, u"1 (Mono)"},
    {5, TableSize(kDitherSub), kDitherSub, u"4 (Indexed)"},
    {9, TableSize(kDitherSub), kDitherSub, u"8 (Indexed)"},
    {16, 0, nullptr, u"24 (True-Color)"},
};

// The header keeps the resolution in 16 bits.
const FormatRange kDpiRange = {50, 19200};
const int32_t kDpiDefault = 96;

// ReadPageInfo reports 32773 for any non-zero encoding byte, else 1.
const FormatEnumEntry kCompression[] = {{1, u"No compression"}, {32773, u"Run-Length"}};
// planes x bits per plane of the layouts the reader accepts
const uint32_t kBitsPerPixel[] = {1, 2, 3, 4, 8, 24};
// The version byte at header offset 1.
const FormatEnumEntry kVersions[] = {
    {0, u"Version 2.5 of PC Paintbrush"},
    {2, u"Version 2.8 with palette information"},
    {3, u"Version 2.8 without palette information"},
    {4, u"PC Paintbrush for Windows"},
    {5, u"Version 3.0 or later"},
};

}  // namespace

// The ITYP default is entry 3 by position, 24-bit colour; reordering kWriteTypes would change it.
extern const FormatParameter kPcxWritingParams[3] = {
    {param::kITYP, TableSize(kWriteTypes), kParamEnumSub, &kWriteTypes[3], kWriteTypes,
     u"Image Type"},
    {param::kDPIX, 1, kParamRange, &kDpiDefault, &kDpiRange, u"X-DPI"},
    {param::kDPIY, 1, kParamRange, &kDpiDefault, &kDpiRange, u"Y-DPI"},
};

extern const FormatParameter kPcxReadingParams[7] = {
    {param::kCOMP, TableSize(kCompression), kParamEnum, nullptr, kCompression, u"Compression"},
    {param::kBPP, TableSize(kBitsPerPixel), kParamInteger, nullptr, kBitsPerPixel,
     u"Bits Per Pixel"},
    {param::kDPIX, 0, kParamInteger, nullptr, nullptr, u"X-DPI"},
    {param::kDPIY, 0, kParamInteger, nullptr, nullptr, u"Y-DPI"},
    {param::kVER, TableSize(kVersions), kParamEnum, nullptr, kVersions, u"Version"},
    {param::kXorg, 0, kParamInteger, nullptr, nullptr, u"X origin"},
    {param::kYorg, 0, kParamInteger, nullptr, nullptr, u"Y origin"},
};

int32_t PcxParameters(FormatParameterList* list, uint32_t flags, int selector) {
  return FillParameterTables(list, flags, selector, kPcxWritingParams,
                             TableSize(kPcxWritingParams), kPcxReadingParams,
                             TableSize(kPcxReadingParams));
}
