// Registration of the format with the module registry.
#include "module/format_registration.h"

namespace {
const FormatTypePair kPngClassTable[] = {{1, 2}, {2, 9}, {3, 10}, {4, 13}, {5, 16}, {6, 21}};
const FormatTypePair kPngConversionTable[] = {{4, 5}, {6, 9}, {7, 9}, {8, 9}, {11, 12}, {14, 15}, {17, 18}, {19, 16}, {20, 16}, {22, 23}, {24, 21}};
}  // namespace

extern const FormatRegistration kPngRegistration = {
    FourCC("PNG "),
    u"PNG - Portable Network Graphic",
    u"*.png",
    u"Portable Network Graphic",
    u"image/png",
    true, 21,  // best type
    true, kPngClassTable, CountOf(kPngClassTable), kPngConversionTable, CountOf(kPngConversionTable),
    FlagsRule::kKeep,
    nullptr,  // parameter descriptors
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // probe .. read page
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // read all .. move pages
};
