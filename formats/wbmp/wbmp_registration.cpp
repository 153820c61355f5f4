// Registration of the format with the module registry.
#include "formats/wbmp/wbmp_format.h"
#include "module/format_registration.h"
#include "wbmp_params.h"

extern const FormatRegistration kWbmpRegistration = {
    FourCC("WBMP"),
    u"WBMP - Wireless Mono Bitmap",
    u"*.wbm;*.wbmp",
    u"Wireless Mono Bitmap",
    u"image/x-wbmp",
    true, 1,  // best type
    true, nullptr, 0, nullptr, 0,  // empty tables
    FlagsRule::kKeep,
    WbmpParameters,
    wbmp::Probe, wbmp::Create, wbmp::Free, wbmp::Open, wbmp::PageInfo, wbmp::ReadPage,
    nullptr,  // read all pages
    wbmp::PrepareWrite, wbmp::WritePages,
    nullptr, nullptr, nullptr,  // insert, delete, move pages
};
