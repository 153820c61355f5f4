// Registration of the format with the module registry.
#include "formats/tga/tga_format.h"
#include "module/format_registration.h"

namespace {
// The second number of each pair has to be an image type in the writer's kLayouts, since
// PrepareWrite answers others with kTypeNotWritable.
const FormatTypePair kTgaClassTable[] = {{1, 9}, {2, 9}, {3, 10}, {4, 21}, {5, 16}, {6, 21}};
// The first numbers have no layout in the writer, the second ones do: 20 maps to 19, stored as
// 15-bit.
const FormatTypePair kTgaConversionTable[] = {{2, 9}, {3, 9}, {4, 9}, {5, 9}, {6, 9}, {7, 9}, {8, 9}, {11, 10}, {12, 10}, {17, 16}, {18, 16}, {20, 19}};
}  // namespace

// A namespace-scope const has internal linkage by default; extern lets other translation units
// link to it.
extern const FormatRegistration kTgaRegistration =
    RegistrationBuilder(FourCC("TGA "))
        .LongName(u"TGA - Truevision Targa")
        .Filter(u"*.tga;*.vda;*.icb;*.vst;*.tpic")
        .ShortName(u"Truevision Targa")
        .MimeType(u"image/x-tga")
        .BestType(21)
        .ClassTable(kTgaClassTable)
        .ConversionTable(kTgaConversionTable)
        .Parameters(tga::Parameters)
        .Reader(tga::Probe, tga::Create, tga::Free, tga::Open, tga::PageInfo)
        .ReadPage(tga::ReadPage)
        .Writer(tga::PrepareWrite, tga::WritePages)
        .Build();
