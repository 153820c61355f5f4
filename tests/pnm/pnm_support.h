// Helpers of the PBM/PGM/PPM tests: our decode through the harness, the
// peers' decodes, and files made by peer tools in a temporary folder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "module/status_codes.h"
#include "tests/support/harness.h"

namespace pnmtest {

extern const FormatRegistration* const kFormats[3];  // PBM, PGM, PPM

std::vector<uint8_t> Bytes(const std::string& text);

struct Ours {
  fbtest::Decoded decoded;
  fbtest::Rgba rgba;  // of page 0 when it was read
  const fbtest::Page* page() const {
    return decoded.pages.empty() ? nullptr : decoded.pages[0].get();
  }
};
Ours ReadOurs(const std::vector<uint8_t>& bytes, const FormatRegistration& format = *kFormats[0],
              DCallback* callback = nullptr);

// netpbm's decode of a file (pnmtopng, then libpng).
fbtest::Rgba Netpbm(const std::string& path);
// The comment ImageMagick reads from a file, without the blank after "#"
// and the CR of a CR LF line end.
std::string ImageMagickComment(const std::string& path);
// Runs a shell command that must succeed.
void Shell(const std::string& command);

// Drops the alpha channel of a decode.
fbtest::Rgba Opaque(fbtest::Rgba image);

}  // namespace pnmtest
