// Registration of the format with the module registry.
#include "module/format_registration.h"

namespace {

}  // namespace

extern const FormatRegistration kPbmRegistration = {
    FourCC("PBM "),
    u"PBM - Portable Bitmap",
    u"*.pbm",
    u"Portable Bitmap",
    u"image/x-pbm",
    true, 1,  // best type
    false, nullptr, 0, nullptr, 0,  // tables not set
    FlagsRule::kKeep,
    nullptr,  // parameter descriptors
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // probe .. read page
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // read all .. move pages
};


extern const FormatRegistration kPgmRegistration = {
    FourCC("PGM "),
    u"PGM - Portable Graymap",
    u"*.pgm",
    u"Portable Graymap",
    u"image/x-pgm",
    true, 10,  // best type
    false, nullptr, 0, nullptr, 0,  // tables not set
    FlagsRule::kKeep,
    nullptr,  // parameter descriptors
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // probe .. read page
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // read all .. move pages
};


extern const FormatRegistration kPpmRegistration = {
    FourCC("PPM "),
    u"PPM - Portable Pixelmap",
    u"*.ppm",
    u"Portable Pixelmap",
    u"image/x-ppm",
    true, 16,  // best type
    false, nullptr, 0, nullptr, 0,  // tables not set
    FlagsRule::kKeep,
    nullptr,  // parameter descriptors
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // probe .. read page
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // read all .. move pages
};
