// Registration of the format with the module registry.
#include "formats/jng/jng_format.h"
#include "module/format_registration.h"
#include "jng_params.h"

namespace {
// The second number of each pair is an ITYP id that the writer's kLayouts accepts.
const FormatTypePair kJngClassTable[] = {{1, 16}, {2, 16}, {3, 10}, {4, 13}, {5, 16}, {6, 21}};
// The first numbers are image types kLayouts lacks, the second ones it has: 12 maps to 11, 23 to
// 22.
const FormatTypePair kJngConversionTable[] = {{1, 10}, {2, 16}, {3, 16}, {4, 16}, {5, 16}, {6, 16}, {7, 16}, {8, 16}, {9, 16}, {12, 11}, {15, 14}, {18, 17}, {23, 22}};
}  // namespace

// PrepareWrite has to run before WritePages, which refuses a page whose biBitCount differs from
// the layout's.
extern const FormatRegistration kJngRegistration =
    RegistrationBuilder(FourCC("JNG "))
        .LongName(u"JNG - JPEG Network Graphic")
        .Filter(u"*.jng")
        .ShortName(u"JPEG Network Graphic")
        .MimeType(u"image/jng")
        .BestType(21)
        .ClassTable(kJngClassTable)
        .ConversionTable(kJngConversionTable)
        .Parameters(JngParameters)
        .Reader(jng::Probe, jng::Create, jng::Free, jng::Open, jng::PageInfo)
        .ReadPage(jng::ReadPage)
        .Writer(jng::PrepareWrite, jng::WritePages)
        .Build();
