// Meanings of the statuses a host meets: the module's own codes, and those of
// the runtime and codec libraries that the module passes on.
#include <cstdio>

#include "formatbase_host.h"
#include "host/corelib_status.h"
#include "host/errors.h"

namespace fbhost {
namespace {

struct Meaning {
  uint32_t status;
  const char* text;
};

const Meaning kMeanings[] = {
    {0x00000000u, "success"},
    {0x82650001u, "null or inaccessible argument (handle, record or pointer)"},
    {0x82650002u, "the stream is not in this format"},
    {0x82650003u, "invalid or unsupported file content (bad signature, unsupported image type or depth)"},
    {0x82650004u, "argument out of range (page index beyond the page count, page count 0, position beyond the end)"},
    {0x82650005u, "damaged or truncated data, or no decodable page"},
    {0x82650007u, "the page is larger than JPEG can hold: 65500 x 65500 pixels at most"},
    {0x82650008u, "format index above 14"},
    {0x82650011u, "the image type asked for cannot be written by this format"},
    {0x82650014u, "a required parameter is missing or has an unusable value"},
    {0x826501F4u, "cancelled"},
    {0x826502BCu, "a registration record is smaller than required"},
    {0x826503E8u, "out of memory"},
    {0x826503EAu, "the file would grow beyond 4 GiB"},
    {0x82652710u, "error initializing zip codec"},
    {0x82652712u, "error compressing data"},
    {0x42650004u, "the page is larger than the format can hold and was cropped"},
    {0x42650005u, "the data ended early or an optional block could not be read; what was decoded is kept"},
    {0x42650006u, "a text of more than 1,048,576 characters was cut at that length"},
    {0x426503EAu, "pages after the 4 GiB limit were not written"},
    {0x42652711u, "the compressed data did not fit the image and decoding stopped early; the rows decoded are kept"},
    {0x4203FFFEu, "this page was not written: the format holds one page per file"},
    {0x0203FFFFu, "the writer reads this page's frame buffer itself"},
    // Runtime library (facility 2).
    {0x820203EAu, "fewer bytes than asked (end of the data)"},
    {0x82020001u, "invalid argument"},
    {0x82020002u, "input or output error"},
    {0x82020003u, "operation not supported by the stream"},
    {0x82020004u, "out of range"},
    {0x82020005u, "access denied"},
    {0x82020006u, "too large"},
    {0x820203E8u, "out of memory"},
    // Codec library (facility 5).
    {0x02050000u, "success"},
    {0x82050003u, "unsupported content (codec)"},
    {0x820503E8u, "out of memory (codec)"},
    {0x82050001u, "invalid argument (codec)"},
    {0x820507D1u, "damaged or truncated JPEG 2000 data"},
    {0x820507D2u, "the JPEG 2000 image is too large to decode"},
    {0x820507D3u, "the JPEG 2000 encoder failed"},
    {0xC20303E8u, "decoding raised an error"},
};

}  // namespace

std::string StatusHex(int32_t status) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<uint32_t>(status));
  return buffer;
}

std::string StatusMeaning(int32_t status) {
  const uint32_t s = static_cast<uint32_t>(status);
  const char* known = nullptr;
  for (const Meaning& m : kMeanings) {
    if (m.status == s) known = m.text;
  }
  // The registry keys texts by facility and code only. For an error the
  // registered text is the owner's own word; a warning with the same code
  // means something milder (0x42652711: the data did not fit the image,
  // while 0x2711 is registered as "Error decompressing data"), so our own
  // meaning comes first there.
  // Copied under the registry's lock: another thread may load or unload a
  // module (and so replace or remove these texts) at any moment.
  char text[512];
  const char* registered = nullptr;
  if ((s & 0xC0000000u) && CopyFacilityErrorText(s, text, sizeof text, nullptr) == 0 && text[0] != 0) {
    registered = text;
  }
  if (IsError(status) && registered != nullptr) return registered;
  if (known != nullptr) return known;
  return registered != nullptr ? registered : "";
}

std::string DescribeStatus(int32_t status) {
  std::string out = StatusHex(status);
  const std::string meaning = StatusMeaning(status);
  if (!meaning.empty()) out += " (" + meaning + ")";
  return out;
}

}  // namespace fbhost
