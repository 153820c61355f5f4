// Registration of the format with the module registry.
#include "module/format_registration.h"
#include "formats/ico/ico_format.h"
#include "formats/ico/ico_params.h"

// Ties the names, filter and MIME type of ICO to the reader functions in one constant record.
// Without extern, a const at namespace scope would have internal linkage and be invisible
// elsewhere.
extern const FormatRegistration kIcoRegistration =
    RegistrationBuilder(FourCC("ICO "))
        .LongName(u"ICO - Windows Icon")
        .Filter(u"*.ico")
        .ShortName(u"Windows Icon")
        .MimeType(u"image/x-icon")
        .Flags(FlagsRule::kOr800000)
        .Parameters(IcoParameters)
        .Reader(ico::Probe, ico::Create, ico::Free, ico::Open, ico::PageInfo)
        .ReadPage(ico::ReadPage)
        .Build();
