#include "tests/pnm/pnm_support.h"

namespace pnmtest {

const FormatRegistration* const kFormats[3] = {&kPbmRegistration, &kPgmRegistration,
                                               &kPpmRegistration};

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

Ours ReadOurs(const std::vector<uint8_t>& bytes, const FormatRegistration& format,
              DCallback* callback) {
  Ours ours;
  ours.decoded = fbtest::Decode(format, bytes, 1000, callback);
  if (ours.page() != nullptr && ours.page()->frame != nullptr &&
      !status::Failed(ours.decoded.status))
    ours.rgba = fbtest::PageToRgba(*ours.page());
  return ours;
}

fbtest::Rgba Netpbm(const std::string& path) {
  // pamdepth scales any maximum to 255 by rounding; pnmtopng alone would
  // store a maximum such as 7 or 2 in fewer PNG bits.
  // Into a folder of our own: the input may sit in the read-only corpus.
  const std::string png = fbtest::TempDir() + "/netpbm.png";
  if (fbtest::RunCommand("pamdepth 255 " + fbtest::ShellQuote(path) + " 2>/dev/null | pnmtopng > " +
                         fbtest::ShellQuote(png) + " 2>/dev/null") != 0) {
    ADD_FAILURE() << "netpbm cannot read " << path;
    return {};
  }
  return fbtest::ReadPngFile(png);
}

std::string ImageMagickComment(const std::string& path) {
  std::string out;
  EXPECT_EQ(fbtest::RunCommand("identify -format %c " + fbtest::ShellQuote(path) + " 2>/dev/null", &out), 0)
      << path;
  // ImageMagick keeps the blank after "#" and ends a comment line at its LF
  // only, so it reports the CR of a CR LF line as text.
  if (!out.empty() && out[0] == ' ') out.erase(0, 1);
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

void Shell(const std::string& command) {
  ASSERT_EQ(fbtest::RunCommand(command + " 2>/dev/null"), 0) << command;
}

fbtest::Rgba Opaque(fbtest::Rgba image) {
  for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  return image;
}

}  // namespace pnmtest
