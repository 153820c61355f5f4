// Registration of the format with the module registry.
#include "module/format_registration.h"
#include "jbig_params.h"
#include "formats/jbig/jbig_format.h"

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
    jbig::Probe, jbig::Create, jbig::Free, jbig::Open, jbig::PageInfo, jbig::ReadPage,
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
    jbig2::Probe, jbig2::Create, jbig2::Free, jbig2::Open, jbig2::PageInfo,
    nullptr,  // read page
    jbig2::ReadAllPages, jbig2::PrepareWrite, jbig2::WritePages,
    nullptr, nullptr, nullptr,  // insert, delete, move pages
};
