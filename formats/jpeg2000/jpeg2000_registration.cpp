// Registration of the format with the module registry.
#include "formats/jpeg2000/jpeg2000_format.h"
#include "module/format_registration.h"
#include "jpeg2000_params.h"

namespace {
// The second number of each pair, here and in the next table, is 10 or 16, the two types that
// Components in the writer accepts.
const FormatTypePair kJpeg2000ClassTable[] = {{1, 16}, {2, 16}, {3, 10}, {4, 10}, {5, 16}, {6, 16}};
const FormatTypePair kJpeg2000ConversionTable[] = {{1, 10}, {10, 10}, {11, 10}, {12, 10}, {13, 10}, {14, 10}, {15, 10}};
}  // namespace

// A const at namespace scope has internal linkage in C++; extern makes the object visible to other
// translation units, which could not link to it otherwise.
extern const FormatRegistration kJpeg2000Registration =
    RegistrationBuilder(FourCC("JP2K"))
        .LongName(u"JPEG2000 - JPEG 2000")
        .Filter(u"*.jp2;*.jpc;*.j2k")
        .ShortName(u"JPEG 2000")
        .MimeType(u"image/x-jp2")
        .BestType(16)
        .ClassTable(kJpeg2000ClassTable)
        .ConversionTable(kJpeg2000ConversionTable)
        .Parameters(Jpeg2000Parameters)
        .Reader(jp2k::Probe, jp2k::Create, jp2k::Free, jp2k::Open, jp2k::PageInfo)
        .ReadPage(jp2k::ReadPage)
        .Writer(jp2k::PrepareWrite, jp2k::WritePages)
        .Build();
