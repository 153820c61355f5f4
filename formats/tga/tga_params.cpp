// The parameter descriptor tables: writing options (selector 0) and the
// values page info reports (any other selector).
#include "formats/tga/tga_format.h"
#include "params/param_tables.h"

namespace tga {
namespace {

// The count in kDitherSub is a literal 2, not a TableSize, so it must change with this table.
const FormatEnumEntry kDitherValues[] = {{0, u"No"}, {1, u"Yes"}};
const FormatParameter kDitherSub[] = {
    {param::kDITH, 2, kParamEnum, &kDitherValues[1], kDitherValues, u"Dither"},
};

// Only Indexed carries a sub-parameter, the dither choice. kWriting points at entry 5 by position,
// so inserting or reordering rows here changes which type it selects.
const FormatEnumSubEntry kWriteTypes[] = {
    {9, 1, kDitherSub, u"Indexed"},          {10, 0, nullptr, u"Grayscale"},
    {19, 0, nullptr, u"HiColor"},            {24, 0, nullptr, u"HiColor with Alpha"},
    {16, 0, nullptr, u"TrueColor"},          {21, 0, nullptr, u"TrueColor with Alpha"},
};
// These codes must cover what DecideLayout and PageInfo report as ITYP: 16-bit gray gives 13, and
// a mapped page whose map has alpha stays 9 although its frame is 32-bit.
const FormatEnumEntry kReadTypes[] = {
    {9, u"Indexed"},  {10, u"Grayscale"}, {13, u"Grayscale with Alpha"}, {19, u"HiColor"},
    {24, u"HiColor with Alpha"}, {16, u"TrueColor"}, {21, u"TrueColor with Alpha"},
};
const FormatEnumEntry kCompressions[] = {{1, u"No compression"}, {32773, u"Run-Length"}};
// The same depths Probe accepts. PageInfo reports the stored depth, not the frame's: a 15-bit file
// gives 15 although its frame has 24 bits.
const uint32_t kDepths[] = {8, 15, 16, 24, 32};
// PageInfo reports 2 when the footer signature matches, else 1.
const FormatEnumEntry kVersions[] = {{1, u"Version 1.0"}, {2, u"Version 2.0 or later"}};

const FormatParameter kWriting[] = {
    {param::kITYP, TableSize(kWriteTypes), kParamEnumSub, &kWriteTypes[5], kWriteTypes,
     u"Image Type"},
    {param::kCOMP, TableSize(kCompressions), kParamEnum, &kCompressions[0], kCompressions,
     u"Compression"},
    TextParameter(0),
    TextParameter(1),
    TextParameter(5),
    TextParameter(9),
};

// The origins list no values, since PageInfo passes on any 16-bit number from the header.
const FormatParameter kReading[] = {
    {param::kITYP, TableSize(kReadTypes), kParamEnum, nullptr, kReadTypes, u"Image Type"},
    {param::kCOMP, TableSize(kCompressions), kParamEnum, nullptr, kCompressions, u"Compression"},
    {param::kBPP, TableSize(kDepths), kParamInteger, nullptr, kDepths, u"Bits Per Pixel"},
    {param::kVER, TableSize(kVersions), kParamEnum, nullptr, kVersions, u"Version"},
    {param::kXorg, 0, kParamInteger, nullptr, nullptr, u"X origin"},
    {param::kYorg, 0, kParamInteger, nullptr, nullptr, u"Y origin"},
    TextParameter(0),
    TextParameter(1),
    TextParameter(4),
    TextParameter(5),
    TextParameter(9),
};

}  // namespace

int32_t Parameters(FormatParameterList* list, uint32_t flags, int selector) {
  return FillParameterTables(list, flags, selector, kWriting, TableSize(kWriting), kReading,
                             TableSize(kReading));
}

}  // namespace tga
