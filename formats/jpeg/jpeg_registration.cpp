// Registration of the format with the module registry.
#include "formats/jpeg/jpeg_format.h"
#include "module/format_registration.h"
#include "jpeg_params.h"

namespace {
const FormatTypePair kJpegClassTable[] = {{1, 16}, {2, 16}, {3, 10}, {4, 10}, {5, 16}, {6, 16}};
const FormatTypePair kJpegConversionTable[] = {{1, 10}, {12, 11}, {13, 10}, {14, 11}, {15, 11}, {18, 17}, {23, 17}};
}  // namespace

extern const FormatRegistration kJpegRegistration = {
    FourCC("JPEG"),
    u"JPEG - Joint Photographic Experts Group",
    u"*.jpg;*.jpeg",
    u"JPEG",
    u"image/x-jpeg",
    true, 16,  // best type
    true, kJpegClassTable, CountOf(kJpegClassTable), kJpegConversionTable, CountOf(kJpegConversionTable),
    FlagsRule::kKeep,
    JpegParameters,
    jpeg::Probe, jpeg::Create, jpeg::Free, jpeg::Open, jpeg::PageInfo, jpeg::ReadPage,
    nullptr,  // read all pages
    jpeg::PrepareWrite, jpeg::WritePages,
    nullptr, nullptr, nullptr,  // insert, delete, move pages
};
