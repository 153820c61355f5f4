// Registration of the format with the module registry.
#include "formats/jpeg/jpeg_format.h"
#include "module/format_registration.h"
#include "jpeg_params.h"

namespace {
// The second number of each pair is 10 or 16, both types that PrepareWrite accepts.
const FormatTypePair kJpegClassTable[] = {{1, 16}, {2, 16}, {3, 10}, {4, 10}, {5, 16}, {6, 16}};
// No first number here is a writable type, while each second one is: in {12, 11}, PrepareWrite
// refuses 12 but takes 11.
const FormatTypePair kJpegConversionTable[] = {{1, 10}, {12, 11}, {13, 10}, {14, 11}, {15, 11}, {18, 17}, {23, 17}};
}  // namespace

// A namespace-scope const has internal linkage by default; extern lets other source files link to
// it.
extern const FormatRegistration kJpegRegistration =
    RegistrationBuilder(FourCC("JPEG"))
        .LongName(u"JPEG - Joint Photographic Experts Group")
        .Filter(u"*.jpg;*.jpeg")
        .ShortName(u"JPEG")
        .MimeType(u"image/x-jpeg")
        .BestType(16)
        .ClassTable(kJpegClassTable)
        .ConversionTable(kJpegConversionTable)
        .Parameters(JpegParameters)
        .Reader(jpeg::Probe, jpeg::Create, jpeg::Free, jpeg::Open, jpeg::PageInfo)
        .ReadPage(jpeg::ReadPage)
        .Writer(jpeg::PrepareWrite, jpeg::WritePages)
        .Build();
