// Registration of the format with the module registry.
#include "module/format_registration.h"
#include "formats/ico/ico_format.h"
#include "formats/ico/ico_params.h"

extern const FormatRegistration kIcoRegistration = {
    FourCC("ICO "),
    u"ICO - Windows Icon",
    u"*.ico",
    u"Windows Icon",
    u"image/x-icon",
    false, 0,  // best type
    false, nullptr, 0, nullptr, 0,  // tables not set
    FlagsRule::kOr800000,
    IcoParameters,
    ico::Probe, ico::Create, ico::Free, ico::Open, ico::PageInfo, ico::ReadPage,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // read all .. move pages
};
