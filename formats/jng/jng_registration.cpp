// Registration of the format with the module registry.
#include "formats/jng/jng_format.h"
#include "module/format_registration.h"
#include "jng_params.h"

namespace {
const FormatTypePair kJngClassTable[] = {{1, 16}, {2, 16}, {3, 10}, {4, 13}, {5, 16}, {6, 21}};
const FormatTypePair kJngConversionTable[] = {{1, 10}, {2, 16}, {3, 16}, {4, 16}, {5, 16}, {6, 16}, {7, 16}, {8, 16}, {9, 16}, {12, 11}, {15, 14}, {18, 17}, {23, 22}};
}  // namespace

extern const FormatRegistration kJngRegistration = {
    FourCC("JNG "),
    u"JNG - JPEG Network Graphic",
    u"*.jng",
    u"JPEG Network Graphic",
    u"image/jng",
    true, 21,  // best type
    true, kJngClassTable, CountOf(kJngClassTable), kJngConversionTable, CountOf(kJngConversionTable),
    FlagsRule::kKeep,
    JngParameters,
    jng::Probe, jng::Create, jng::Free, jng::Open, jng::PageInfo, jng::ReadPage,
    nullptr,  // read all pages
    jng::PrepareWrite, jng::WritePages,
    nullptr, nullptr, nullptr,  // insert, delete, move pages
};
