// Registration of the format with the module registry.
#include "formats/pcx/pcx_format.h"
#include "module/format_registration.h"
#include "pcx_params.h"

namespace {
const FormatTypePair kPcxClassTable[] = {{1, 5}, {2, 9}, {3, 9}, {4, 9}, {5, 16}, {6, 16}};
const FormatTypePair kPcxConversionTable[] = {{2, 5}, {3, 5}, {4, 5}, {6, 9}, {7, 9}, {8, 9}, {10, 9}, {11, 9}, {12, 9}};
}  // namespace

extern const FormatRegistration kPcxRegistration = {
    FourCC("PCX "),
    u"PCX - PC Paintbrush File Format",
    u"*.pcx;*.pcc",
    u"PC Paintbrush File Format",
    u"image/x-pcx",
    true, 16,  // best type
    true, kPcxClassTable, CountOf(kPcxClassTable), kPcxConversionTable, CountOf(kPcxConversionTable),
    FlagsRule::kKeep,
    PcxParameters,
    pcx::Probe, pcx::Create, pcx::Free, pcx::Open, pcx::PageInfo, pcx::ReadPage,
    nullptr,  // read all pages
    pcx::PrepareWrite, pcx::WritePages,
    nullptr, nullptr, nullptr,  // insert, delete, move pages
};

extern const FormatRegistration kDcxRegistration = {
    FourCC("DCX "),
    u"DCX - Multipage PCX",
    u"*.dcx",
    u"Multipage PCX",
    u"image/x-dcx",
    true, 16,  // best type
    true, kPcxClassTable, CountOf(kPcxClassTable), kPcxConversionTable, CountOf(kPcxConversionTable),
    FlagsRule::kSetF00030,
    PcxParameters,
    dcx::Probe, dcx::Create, dcx::Free, dcx::Open, dcx::PageInfo, dcx::ReadPage,
    nullptr,  // read all pages
    dcx::PrepareWrite, dcx::WritePages,
    dcx::InsertPages, dcx::DeletePages, dcx::MovePages,
};
