// Registration of the format with the module registry.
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
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // probe .. read page
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // read all .. move pages
};
