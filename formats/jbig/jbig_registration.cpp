// Registration of the format with the module registry.
#include "module/format_registration.h"
#include "jbig_params.h"

extern const FormatRegistration kJbigRegistration = {
    FourCC("JBIG"),
    u"JBIG - Joint Bi-level Image experts Group",
    u"*.jbg",
    u"Joint Bi-level Image experts Group",
    u"image/x-jbig",
    false, 0,  // best type
    false, nullptr, 0, nullptr, 0,  // tables not set
    FlagsRule::kOr800000,
    JbigParameters,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // probe .. read page
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // read all .. move pages
};


extern const FormatRegistration kJbig2Registration = {
    FourCC("JBG2"),
    u"JBIG2 - Joint Bi-level Image experts Group v2",
    u"*.jb2",
    u"Joint Bi-level Image experts Group v2",
    u"image/x-jbig2",
    true, 1,  // best type
    false, nullptr, 0, nullptr, 0,  // tables not set
    FlagsRule::kKeep,
    Jbig2Parameters,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // probe .. read page
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // read all .. move pages
};
