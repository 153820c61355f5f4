// Registration of the format with the module registry.
#include "module/format_registration.h"
#include "jbig_params.h"
#include "formats/jbig/jbig_format.h"

// Has no Writer call, in line with the missing writing table in JbigParameters. ReadPage depends
// on the header state that a successful Open or PageInfo leaves in the context, and returns
// kInvalidContent without it.
extern const FormatRegistration kJbigRegistration =
    RegistrationBuilder(FourCC("JBIG"))
        .LongName(u"JBIG - Joint Bi-level Image experts Group")
        .Filter(u"*.jbg")
        .ShortName(u"Joint Bi-level Image experts Group")
        .MimeType(u"image/x-jbig")
        .Flags(FlagsRule::kOr800000)
        .Parameters(JbigParameters)
        .Reader(jbig::Probe, jbig::Create, jbig::Free, jbig::Open, jbig::PageInfo)
        .ReadPage(jbig::ReadPage)
        .Build();

// Unlike JBIG, this registers ReadAllPages, which takes an array of page records, and a Writer
// pair, whose options are the writing table in Jbig2Parameters.
extern const FormatRegistration kJbig2Registration =
    RegistrationBuilder(FourCC("JBG2"))
        .LongName(u"JBIG2 - Joint Bi-level Image experts Group v2")
        .Filter(u"*.jb2")
        .ShortName(u"Joint Bi-level Image experts Group v2")
        .MimeType(u"image/x-jbig2")
        .BestType(1)
        .Parameters(Jbig2Parameters)
        .Reader(jbig2::Probe, jbig2::Create, jbig2::Free, jbig2::Open, jbig2::PageInfo)
        .ReadAllPages(jbig2::ReadAllPages)
        .Writer(jbig2::PrepareWrite, jbig2::WritePages)
        .Build();
