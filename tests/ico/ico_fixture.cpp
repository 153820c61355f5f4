/*
 * Builds icon files in memory, decodes them through the module and gives pages as RGBA for
 * comparison. Dib::Bytes output becomes an Entry's data, and Icon joins the entries into the file
 * DecodeIcon takes. Header fields are written unchecked, so a test can make them disagree with the
 * data.
 */
#include "tests/ico/ico_fixture.h"

extern const FormatRegistration kIcoRegistration;

namespace icotest {

const FormatRegistration& kIco = kIcoRegistration;

std::vector<uint8_t> Dib::Bytes() const {
  std::vector<uint8_t> v;
  Le32(v, header_size);
  Le32(v, static_cast<uint32_t>(width));
  // The cast keeps a negative height's bit pattern: -8 is stored as F8 FF FF FF.
  Le32(v, static_cast<uint32_t>(height));
  Le16(v, 1);     // planes
  Le16(v, bits);
  Le32(v, compression);
  Le32(v, 0);     // image size
  Le32(v, 0);     // resolutions
  Le32(v, 0);
  Le32(v, colours_used);
  Le32(v, 0);     // colours important
  Append(v, palette);
  Append(v, colour);
  Append(v, mask);
  return v;
}

std::vector<uint8_t> Icon(const std::vector<Entry>& entries, uint16_t type) {
  std::vector<uint8_t> v;
  Le16(v, 0);
  Le16(v, type);
  Le16(v, static_cast<uint32_t>(entries.size()));
  // Images start right after the directory: at 22 for one entry, 38 for two.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(entries.size());
  for (const Entry& e : entries) {
    v.push_back(e.width);
    v.push_back(e.height);
    v.push_back(e.colours);
    v.push_back(0);
    Le16(v, 1);
    Le16(v, e.bits);
    // An overridden size changes only this field; offsets still advance by the real data size.
    Le32(v, e.size_field >= 0 ? static_cast<uint32_t>(e.size_field) : static_cast<uint32_t>(e.data.size()));
    Le32(v, offset);
    offset += static_cast<uint32_t>(e.data.size());
  }
  for (const Entry& e : entries) Append(v, e.data);
  return v;
}

fbtest::Rgba Visible(fbtest::Rgba image) {
  // Adding 3 to i, not subtracting from size(), avoids unsigned wraparound on an empty image.
  for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    if (image.pixels[i + 3] == 0) image.pixels[i] = image.pixels[i + 1] = image.pixels[i + 2] = 0;
  }
  return image;
}

OurIcon DecodeIcon(const std::vector<uint8_t>& bytes, DCallback* callback) {
  OurIcon out;
  out.decoded = fbtest::Decode(kIco, bytes, 1000, callback);
  for (const auto& page : out.decoded.pages) {
    EXPECT_TRUE(page->LocksBalanced());
    out.pages.push_back(fbtest::PageToRgba(*page));
  }
  return out;
}

fbtest::Rgba ImageMagickFrame(const std::string& path, int index) {
  std::string out;
  // Quoting keeps the shell from expanding the brackets that select the image.
  const int st = fbtest::RunCommand(
      "convert " + fbtest::ShellQuote(path + "[" + std::to_string(index) + "]") + " -depth 8 pam:- 2>/dev/null", &out);
  EXPECT_EQ(st, 0) << path << "[" << index << "]";
  return fbtest::ParsePnm(std::vector<uint8_t>(out.begin(), out.end()));
}

}  // namespace icotest
