// Registration of the format with the module registry, and its descriptor
// tables: selector 0 the writing options, any other the values page info reports.
#include "formats/png/png_format.h"
#include "module/format_registration.h"
#include "params/param_tables.h"

namespace {
// Describes PNG to the host as constant tables, then ties them and the entry points into one
// registration row. The option tables are built bottom up: choices and ranges first, then
// parameters pointing at them, then the writing and reading lists that Parameters hands over.
// Image type numbers link the tables to each other and to the type PageInfo reports, so a number
// changed in one place must change in the others.
const FormatTypePair kPngClassTable[] = {{1, 2}, {2, 9}, {3, 10}, {4, 13}, {5, 16}, {6, 21}};
// Each left number is a type missing from kWriteTypes and each right number one it offers: 4
// becomes 5, while 6, 7 and 8 all become 9. Together the two tables cover 1 to 24 without a gap.
const FormatTypePair kPngConversionTable[] = {{4, 5}, {6, 9}, {7, 9}, {8, 9}, {11, 12}, {14, 15}, {17, 18}, {19, 16}, {20, 16}, {22, 23}, {24, 21}};

// Position equals value here, so &kNoYes[1] below makes Yes the default and &kNoYes[0] makes it
// No.
const FormatEnumEntry kNoYes[] = {{0, u"No"}, {1, u"Yes"}};

const FormatParameter kDither{param::kDITH, 2, kParamEnum, &kNoYes[1], kNoYes, u"Dither"};
const FormatParameter kGray{param::kGRAY, 2, kParamEnum, &kNoYes[0], kNoYes, u"Convert To Gray"};
const FormatParameter kDitherOnly[] = {kDither};
const FormatParameter kDitherGray[] = {kDither, kGray};
const FormatParameter kGrayOnly[] = {kGray};

// The second number is the length of the option array beside it and must change with it; rows
// without options pair 0 with a null pointer.
const FormatEnumSubEntry kWriteTypes[] = {
    {1, 1, kDitherOnly, u"Black&White"},
    {2, 2, kDitherGray, u"Indexed (1bpp)"},
    {3, 2, kDitherGray, u"Indexed (2bpp)"},
    {5, 2, kDitherGray, u"Indexed (4bpp)"},
    {9, 2, kDitherGray, u"Indexed (8bpp)"},
    {10, 0, nullptr, u"Gray (8bpp)"},
    {12, 0, nullptr, u"Gray (16bpp)"},
    {13, 0, nullptr, u"Gray with Alpha (8bpp)"},
    {15, 0, nullptr, u"Gray with Alpha (16bpp)"},
    {16, 1, kGrayOnly, u"True Color (24bpp)"},
    {18, 1, kGrayOnly, u"True Color (48bpp)"},
    {21, 1, kGrayOnly, u"True Color with Alpha (32bpp)"},
    {23, 1, kGrayOnly, u"True Color with Alpha (64bpp)"},
};
// Values 0 to 4 are the filter type numbers of the PNG standard; 5 is no PNG filter type but an
// extra choice.
const FormatEnumEntry kFilters[] = {{0, u"None"},    {1, u"Sub"},   {2, u"Up"},
                                    {3, u"Average"}, {4, u"Paeth"}, {5, u"Auto"}};
const FormatRange kLevelRange{0, 10};
const int32_t kLevelDefault = 0;
const FormatRange kDpiRange{50, 9600};
const int32_t kDpiDefault = 96;

// The image type default is picked by position: &kWriteTypes[9] is the row for type 16, 24bpp true
// colour. A row inserted above that one would silently shift the default.
const FormatParameter kWriting[] = {
    {param::kITYP, TableSize(kWriteTypes), kParamEnumSub, &kWriteTypes[9], kWriteTypes, u"Image Type"},
    {param::kINRL, 2, kParamEnum, &kNoYes[0], kNoYes, u"Interlaced"},
    {param::kCLEV, 1, kParamRange, &kLevelDefault, &kLevelRange, u"Compression Level"},
    {param::kFILT, TableSize(kFilters), kParamEnum, &kFilters[0], kFilters, u"Filter"},
    {param::kDPIX, 1, kParamRange, &kDpiDefault, &kDpiRange, u"Horizontal DPI"},
    {param::kDPIY, 1, kParamRange, &kDpiDefault, &kDpiRange, u"Vertical DPI"},
    TextParameter(0), TextParameter(1), TextParameter(2), TextParameter(3),
    TextParameter(4), TextParameter(5), TextParameter(6), TextParameter(7),
    TextParameter(8), TextParameter(9), TextParameter(10), TextParameter(11),
};

// Palette pages report bit depth plus one, so depths 1, 2, 4 and 8 give 2, 3, 5 and 9. Grey pages
// below 16 bits all report 10, even at depth 1.
const FormatEnumEntry kReadTypes[] = {
    {2, u"Indexed (1bpp)"},
    {3, u"Indexed (2bpp)"},
    {5, u"Indexed (4bpp)"},
    {9, u"Indexed (8bpp)"},
    {10, u"Gray (8bpp)"},
    {12, u"Gray (16bpp)"},
    {13, u"Gray with Alpha (8bpp)"},
    {15, u"Gray with Alpha (16bpp)"},
    {16, u"True-Color (24bpp)"},
    {18, u"True-Color (48bpp)"},
    {21, u"True-Color with Alpha (32bpp)"},
    {23, u"True-Color with Alpha (64bpp)"},
};
const FormatEnumEntry kCompression[] = {{8, u"Deflate"}};
const FormatRange kChannelRange{1, 4};
const uint32_t kChannelDepths[] = {1, 2, 4, 8, 16};

// These rows describe values found in a file, so the default pointer is null throughout. Gamma is
// reported only when the file supplied it.
const FormatParameter kReading[] = {
    {param::kITYP, TableSize(kReadTypes), kParamEnum, nullptr, kReadTypes, u"Image Type"},
    {param::kCOMP, 1, kParamEnum, nullptr, kCompression, u"Compression"},
    {param::kDPIX, 0, kParamInteger, nullptr, nullptr, u"Horizontal DPI"},
    {param::kDPIY, 0, kParamInteger, nullptr, nullptr, u"Vertical DPI"},
    {param::kBPP, 0, kParamInteger, nullptr, nullptr, u"Bits Per Pixel"},
    {param::kCHAN, 1, kParamRange, nullptr, &kChannelRange, u"Channels"},
    {param::kBPC, TableSize(kChannelDepths), kParamInteger, nullptr, kChannelDepths, u"Bits Per Channel"},
    {param::kINRL, 2, kParamEnum, nullptr, kNoYes, u"Interlaced"},
    {param::kGAMM, 0, kParamReal, nullptr, nullptr, u"Gamma"},
    TextParameter(0), TextParameter(1), TextParameter(2), TextParameter(3),
    TextParameter(4), TextParameter(5), TextParameter(6), TextParameter(7),
    TextParameter(8), TextParameter(9), TextParameter(10), TextParameter(11),
};
}  // namespace

namespace png {
int32_t Parameters(FormatParameterList* list, uint32_t flags, int selector) {
  return FillParameterTables(list, flags, selector, kWriting, TableSize(kWriting), kReading,
                             TableSize(kReading));
}
}  // namespace png

// A const at namespace scope is local to its file by default; extern makes this row visible to the
// linker. Its tag matches the kFMT value PageInfo writes, trailing space included.
extern const FormatRegistration kPngRegistration =
    RegistrationBuilder(FourCC("PNG "))
        .LongName(u"PNG - Portable Network Graphic")
        .Filter(u"*.png")
        .ShortName(u"Portable Network Graphic")
        .MimeType(u"image/png")
        .BestType(21)
        .ClassTable(kPngClassTable)
        .ConversionTable(kPngConversionTable)
        .Parameters(png::Parameters)
        .Reader(png::Probe, png::Create, png::Free, png::Open, png::PageInfo)
        .ReadPage(png::ReadPage)
        .Writer(png::PrepareWrite, png::WritePages)
        .Build();
