// Registration of the format with the module registry.
#include "module/format_registration.h"
#include "jpeg2000_params.h"

namespace {
const FormatTypePair kJpeg2000ClassTable[] = {{1, 16}, {2, 16}, {3, 10}, {4, 10}, {5, 16}, {6, 16}};
const FormatTypePair kJpeg2000ConversionTable[] = {{1, 10}, {10, 10}, {11, 10}, {12, 10}, {13, 10}, {14, 10}, {15, 10}};
}  // namespace

extern const FormatRegistration kJpeg2000Registration = {
    FourCC("JP2K"),
    u"JPEG2000 - JPEG 2000",
    u"*.jp2;*.jpc;*.j2k",
    u"JPEG 2000",
    u"image/x-jp2",
    true, 16,  // best type
    true, kJpeg2000ClassTable, CountOf(kJpeg2000ClassTable), kJpeg2000ConversionTable, CountOf(kJpeg2000ConversionTable),
    FlagsRule::kKeep,
    Jpeg2000Parameters,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // probe .. read page
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // read all .. move pages
};
