// Registration of the format with the module registry.
#include "module/format_registration.h"

namespace {
const FormatTypePair kGifClassTable[] = {{1, 2}};
const FormatTypePair kGifConversionTable[] = {{1, 2}};
}  // namespace

extern const FormatRegistration kGifRegistration = {
    FourCC("GIF "),
    u"GIF - Compuserve GIF",
    u"*.gif",
    u"Compuserve GIF",
    u"image/gif",
    true, 9,  // best type
    true, kGifClassTable, CountOf(kGifClassTable), kGifConversionTable, CountOf(kGifConversionTable),
    FlagsRule::kKeep,
    nullptr,  // parameter descriptors
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // probe .. read page
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // read all .. move pages
};
