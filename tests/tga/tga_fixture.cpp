/*
 * Builds TGA files byte by byte and decodes them in three ways for the tests to compare. TgaFile
 * and ExtensionArea turn plain fields into bytes without checking them, so damaged files are as
 * easy to make as good ones. DecodeOurs runs the whole harness decode, Tgatoppm asks netpbm for
 * the same image, and Direct makes the host's calls singly. Direct's calls share one handle,
 * stream and page, and must run in the order Open, PageInfo, ReadPage.
 */
#include "tests/tga/tga_fixture.h"

#include <cstring>

namespace tgatest {
namespace {
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
// Longer text is cut to length and shorter text leaves the area's zeros behind it. The caller must
// keep at + length inside the area.
void PutField(std::vector<uint8_t>& area, size_t at, size_t length, const std::string& text) {
  std::memcpy(area.data() + at, text.data(), text.size() < length ? text.size() : length);
}
}  // namespace

// Only the id length is taken from its data; map_length, width and height are written as given and
// may contradict the vectors.
std::vector<uint8_t> TgaFile::Bytes() const {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(id.size()));
  out.push_back(map_type);
  out.push_back(image_type);
  Put16(out, map_first);
  Put16(out, map_length);
  out.push_back(map_bits);
  Put16(out, x_origin);
  Put16(out, y_origin);
  Put16(out, width);
  Put16(out, height);
  out.push_back(depth);
  out.push_back(descriptor);
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), map.begin(), map.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  // Taken before the extension is appended, so it is where the area starts: 21 for a header and
  // one 24-bit pixel.
  const uint32_t extension_offset = extension.empty() ? 0 : static_cast<uint32_t>(out.size());
  out.insert(out.end(), extension.begin(), extension.end());
  if (footer) {
    Put32(out, extension_offset);
    Put32(out, 0);
    const char signature[] = "TRUEVISION-XFILE.";
    out.insert(out.end(), signature, signature + sizeof(signature));  // with its zero byte
  }
  return out;
}

std::vector<uint8_t> ExtensionArea::Bytes() const {
  std::vector<uint8_t> area(495, 0);
  area[0] = static_cast<uint8_t>(size_field);
  area[1] = static_cast<uint8_t>(size_field >> 8);
  // The text lengths are one less than the fields, so a zero byte always ends them: author fills
  // at most bytes 2 to 41 and byte 42 stays zero.
  PutField(area, 2, 40, author);
  PutField(area, 43, 323, comments);
  PutField(area, 379, 40, job);
  PutField(area, 426, 40, software);
  for (int i = 0; i < 4; ++i) area[470 + i] = static_cast<uint8_t>(key_colour >> (8 * i));
  area[494] = attributes;
  return area;
}

fbtest::Rgba Tgatoppm(const std::string& path, bool with_alpha) {
  // The alpha plane goes to a file of its own, never beside the input
  // (which may be in a read-only corpus).
  const std::string alpha_path = fbtest::TempDir() + "/alpha.pgm";
  std::string ppm;
  std::string command = "tgatoppm ";
  if (with_alpha) command += "-alphaout=" + fbtest::ShellQuote(alpha_path) + " ";
  command += fbtest::ShellQuote(path) + " 2>/dev/null";
  if (fbtest::RunCommand(command, &ppm) != 0) {
    ADD_FAILURE() << "tgatoppm failed on " << path;
    return {};
  }
  fbtest::Rgba image = fbtest::ParsePnm(std::vector<uint8_t>(ppm.begin(), ppm.end()));
  if (with_alpha) {
    const fbtest::Rgba alpha = fbtest::ParsePnm(fbtest::ReadFileBytes(alpha_path));
    // The loop below indexes alpha by the image's size, so a smaller plane would be read past its
    // end.
    if (alpha.width != image.width || alpha.height != image.height) {
      ADD_FAILURE() << "tgatoppm alpha plane of " << path << " has another size";
      return image;
    }
    for (size_t i = 0; i < image.pixels.size(); i += 4) image.pixels[i + 3] = alpha.pixels[i];
  }
  return image;
}

OurDecode DecodeOurs(const std::vector<uint8_t>& bytes, DCallback* callback) {
  OurDecode d;
  d.decoded = fbtest::Decode(kTgaRegistration, bytes, 1000, callback);
  // On failure rgba stays empty, and the caller has to look at decoded.status.
  if (!d.decoded.pages.empty() && d.decoded.pages[0]->frame != nullptr &&
      !status::Failed(d.decoded.status))
    d.rgba = fbtest::PageToRgba(*d.decoded.pages[0]);
  return d;
}

fbtest::Rgba Opaque(fbtest::Rgba image) {
  for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  return image;
}

Direct::Direct(const std::vector<uint8_t>& bytes) : stream(fbtest::MemoryStream(bytes)) {
  create_status = kTgaRegistration.create(0, &handle);
}

Direct::~Direct() {
  // A failed create leaves no handle, and free answers null with kBadArgument.
  if (handle != nullptr) kTgaRegistration.free(handle);
}

int32_t Direct::Open() { return kTgaRegistration.open(handle, stream.get(), &page_count); }

int32_t Direct::PageInfo() {
  return kTgaRegistration.page_info(handle, 0, stream.get(), &page.info);
}

int32_t Direct::ReadPage(DCallback* callback) {
  // A frame the test made beforehand is kept, so allocation tests can arm their hook after it
  // exists.
  if (page.frame == nullptr) {
    const int32_t st =
        page.CreateFrame(page.info.header.biWidth, page.info.header.biHeight, page.info.header.biBitCount);
    if (status::Failed(st)) return st;
  }
  return kTgaRegistration.read_page(handle, 0, stream.get(), &page.info, &page.requests, callback);
}

}  // namespace tgatest
