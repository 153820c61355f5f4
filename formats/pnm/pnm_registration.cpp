// Registration of PBM, PGM and PPM with the module registry. The three
// formats share one registration routine keyed by the format identifier.
#include "formats/pnm/pnm_format.h"
#include "module/format_registration.h"
#include "pnm_params.h"

namespace {

// What tells the three formats apart in the registry.
struct PnmFormat {
  uint32_t id;
  const char16_t* long_name;
  const char16_t* filter;
  const char16_t* short_name;
  const char16_t* mime_type;
  uint32_t best_type;
  ParamDescriptorFn parameters;
  // The probe tells the three apart; opening and reading are shared.
  ProbeFn probe;
  PrepareWriteFn prepare_write;
  WritePagesFn write_pages;
};

constexpr PnmFormat kPnmFormats[] = {
    {FourCC("PBM "), u"PBM - Portable Bitmap", u"*.pbm", u"Portable Bitmap", u"image/x-pbm", 1,
     PbmParameters, pnm::ProbePbm, pnm::PrepareWritePbm, pnm::WritePagesPbm},
    {FourCC("PGM "), u"PGM - Portable Graymap", u"*.pgm", u"Portable Graymap", u"image/x-pgm",
     10, PgmParameters, pnm::ProbePgm, pnm::PrepareWritePgm, pnm::WritePagesPgm},
    {FourCC("PPM "), u"PPM - Portable Pixelmap", u"*.ppm", u"Portable Pixelmap", u"image/x-ppm",
     16, PpmParameters, pnm::ProbePpm, pnm::PrepareWritePpm, pnm::WritePagesPpm},
};

constexpr const PnmFormat& FindPnmFormat(uint32_t id) {
  return id == kPnmFormats[0].id ? kPnmFormats[0]
         : id == kPnmFormats[1].id ? kPnmFormats[1]
                                   : kPnmFormats[2];
}
static_assert(FindPnmFormat(FourCC("PBM ")).id == FourCC("PBM ") &&
                  FindPnmFormat(FourCC("PGM ")).id == FourCC("PGM ") &&
                  FindPnmFormat(FourCC("PPM ")).id == FourCC("PPM "),
              "each identifier finds its own row");

// The shared routine: stores the identifier and the fields of that format.
// Colour-class and conversion tables and the flags are left to the host.
constexpr FormatRegistration PnmRegistration(uint32_t id) {
  const PnmFormat& format = FindPnmFormat(id);
  return RegistrationBuilder(id)
      .LongName(format.long_name)
      .Filter(format.filter)
      .ShortName(format.short_name)
      .MimeType(format.mime_type)
      .BestType(format.best_type)
      .Parameters(format.parameters)
      .Reader(format.probe, pnm::Create, pnm::Free, pnm::Open, pnm::PageInfo)
      .ReadPage(pnm::ReadPage)
      .Writer(format.prepare_write, format.write_pages)
      .Build();
}

constexpr FormatRegistration kPbm = PnmRegistration(FourCC("PBM "));
constexpr FormatRegistration kPgm = PnmRegistration(FourCC("PGM "));
constexpr FormatRegistration kPpm = PnmRegistration(FourCC("PPM "));

}  // namespace

extern const FormatRegistration kPbmRegistration = kPbm;
extern const FormatRegistration kPgmRegistration = kPgm;
extern const FormatRegistration kPpmRegistration = kPpm;
