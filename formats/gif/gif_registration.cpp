// Registration of the format with the module registry.
#include "gif_context.h"
#include "module/format_registration.h"
#include "params/param_tables.h"

namespace {
// Describes the GIF format to the host: which parameters it offers for writing and reading, and
// which functions serve each task. The tables here are constant data that the registration below
// points to or hands out through the parameter callback.
const FormatTypePair kGifClassTable[] = {{1, 2}};
const FormatTypePair kGifConversionTable[] = {{1, 2}};

// Each value is the bit depth plus one, and the writer's BitsForType reverses this: 9 gives 8
// bits, so 256 colours.
const FormatEnumEntry kImageTypes[] = {
    {2, u"1 Bpp"}, {3, u"2 Bpp"}, {4, u"3 Bpp"}, {5, u"4 Bpp"},
    {6, u"5 Bpp"}, {7, u"6 Bpp"}, {8, u"7 Bpp"}, {9, u"8 Bpp"},
};
const FormatEnumEntry kNoYes[] = {{0, u"No"}, {1, u"Yes"}};
const FormatEnumEntry kCompressions[] = {{1, u"No Compression"}, {5, u"LZW"}};
const FormatRange kBitsPerPixel = {1, 8};

// The fourth field points into the entry table by position, so inserting or reordering entries
// changes what it selects: index 7 is 8 Bpp. The writer takes loop count and text 9, the comment,
// from the first page only, and omits a loop count above 65535.
const FormatParameter kWriting[] = {
    {param::kITYP, TableSize(kImageTypes), kParamEnum, &kImageTypes[7], kImageTypes, u"Image Type"},
    {param::kDITH, TableSize(kNoYes), kParamEnum, &kNoYes[1], kNoYes, u"Dither"},
    {param::kGRAY, TableSize(kNoYes), kParamEnum, &kNoYes[0], kNoYes, u"Convert To Grayscale"},
    {param::kLOOP, 0, kParamInteger, nullptr, nullptr, u"Loop Count"},
    TextParameter(9),
};

const FormatParameter kReading[] = {
    {param::kITYP, TableSize(kImageTypes), kParamEnum, nullptr, kImageTypes, u"Image Type"},
    {param::kBPP, 1, kParamRange, nullptr, &kBitsPerPixel, u"Bits Per Pixel"},
    {param::kCOMP, TableSize(kCompressions), kParamEnum, nullptr, kCompressions, u"Compression"},
    {param::kINRL, TableSize(kNoYes), kParamEnum, nullptr, kNoYes, u"Interlaced"},
    {param::kLOOP, 0, kParamInteger, nullptr, nullptr, u"Loop Count"},
    TextParameter(9),
};
}  // namespace

int32_t gif::Parameters(FormatParameterList* list, uint32_t flags, int selector) {
  // Both tables have the same type, so the compiler would not notice writing and reading being
  // swapped.
  return FillParameterTables(list, flags, selector, kWriting, TableSize(kWriting), kReading,
                             TableSize(kReading));
}

// No read page: pages build on each other, so all are read at once.
extern const FormatRegistration kGifRegistration =
    RegistrationBuilder(FourCC("GIF "))
        .LongName(u"GIF - Compuserve GIF")
        .Filter(u"*.gif")
        .ShortName(u"Compuserve GIF")
        .MimeType(u"image/gif")
        .BestType(9)
        .ClassTable(kGifClassTable)
        .ConversionTable(kGifConversionTable)
        .Parameters(gif::Parameters)
        .Reader(gif::Probe, gif::CreateContext, gif::FreeContext, gif::Open, gif::PageInfo)
        .ReadAllPages(gif::DecodePages)
        .Writer(gif::PreparePages, gif::WritePages)
        .Build();
