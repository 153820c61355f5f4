// Registration of the format with the module registry.
#include "formats/wbmp/wbmp_format.h"
#include "module/format_registration.h"
#include "wbmp_params.h"

// Ties the WBMP reader, writer and parameter callback into one constant record, through which a
// host drives them: create yields the handle that open, page info, read page and write pages take,
// and free ends it. The extern keyword matters, since a namespace-scope const would otherwise be
// invisible to other sources.
extern const FormatRegistration kWbmpRegistration =
    RegistrationBuilder(FourCC("WBMP"))
        .LongName(u"WBMP - Wireless Mono Bitmap")
        .Filter(u"*.wbm;*.wbmp")
        .ShortName(u"Wireless Mono Bitmap")
        .MimeType(u"image/x-wbmp")
        .BestType(1)
        .EmptyTables()
        .Parameters(WbmpParameters)
        .Reader(wbmp::Probe, wbmp::Create, wbmp::Free, wbmp::Open, wbmp::PageInfo)
        .ReadPage(wbmp::ReadPage)
        .Writer(wbmp::PrepareWrite, wbmp::WritePages)
        .Build();
