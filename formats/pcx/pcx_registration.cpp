// Registration of the format with the module registry.
#include "formats/pcx/pcx_format.h"
#include "module/format_registration.h"
#include "pcx_params.h"

namespace {
// Both registrations below take this table, so changing a pair changes PCX and DCX together. The
// 16 given to BestType in each chain also appears here, as the second number of the pairs for 5
// and 6.
const FormatTypePair kPcxClassTable[] = {{1, 5}, {2, 9}, {3, 9}, {4, 9}, {5, 16}, {6, 16}};
// Also shared by both formats. Its second numbers are only 5 and 9, never 16.
const FormatTypePair kPcxConversionTable[] = {{2, 5}, {3, 5}, {4, 5}, {6, 9}, {7, 9}, {8, 9}, {10, 9}, {11, 9}, {12, 9}};
}  // namespace

// A namespace-scope const has internal linkage by default; extern lets other source files link to
// this object. The code is padded with a space to four characters.
extern const FormatRegistration kPcxRegistration =
    RegistrationBuilder(FourCC("PCX "))
        .LongName(u"PCX - PC Paintbrush File Format")
        .Filter(u"*.pcx;*.pcc")
        .ShortName(u"PC Paintbrush File Format")
        .MimeType(u"image/x-pcx")
        .BestType(16)
        .ClassTable(kPcxClassTable)
        .ConversionTable(kPcxConversionTable)
        .Parameters(PcxParameters)
        .Reader(pcx::Probe, pcx::Create, pcx::Free, pcx::Open, pcx::PageInfo)
        .ReadPage(pcx::ReadPage)
        .Writer(pcx::PrepareWrite, pcx::WritePages)
        .Build();

// Differs from PCX in its dcx callbacks, the Flags rule and the Editor step, which supplies page
// insertion, deletion and moving; tables and parameters are the same objects.
extern const FormatRegistration kDcxRegistration =
    RegistrationBuilder(FourCC("DCX "))
        .LongName(u"DCX - Multipage PCX")
        .Filter(u"*.dcx")
        .ShortName(u"Multipage PCX")
        .MimeType(u"image/x-dcx")
        .BestType(16)
        .ClassTable(kPcxClassTable)
        .ConversionTable(kPcxConversionTable)
        .Flags(FlagsRule::kSetF00030)
        .Parameters(PcxParameters)
        .Reader(dcx::Probe, dcx::Create, dcx::Free, dcx::Open, dcx::PageInfo)
        .ReadPage(dcx::ReadPage)
        .Writer(dcx::PrepareWrite, dcx::WritePages)
        .Editor(dcx::InsertPages, dcx::DeletePages, dcx::MovePages)
        .Build();
