/*
 * Builds a repeatable RGBA picture and passes it through two JPEG 2000 implementations, so that
 * tests can compare the results. On the peer side the picture becomes a PNM file, is compressed
 * and decompressed by shell commands, and is parsed back; one-bit data goes through the OpenJPEG
 * API instead. On our side the calls go through kJpeg2000Registration, with pages filled from the
 * picture or converted back to it. Both sides meet in fbtest::Rgba, four bytes per pixel with
 * alpha last, which the comparison helpers rely on.
 */
#include "tests/jpeg2000/j2k_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <openjpeg.h>

namespace j2ktest {

fbtest::Rgba PhotoImage(int width, int height) {
  fbtest::Rgba img;
  img.width = width;
  img.height = height;
  img.pixels.resize(static_cast<size_t>(width) * height * 4);
  // The seed is fixed, so the same size gives the same picture on each call.
  uint32_t noise = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      noise = noise * 1103515245u + 12345u;
      // Taken from the upper bits, because the low bits of such a generator repeat quickly; the
      // result runs from -4 to 4. Red and green share it, blue gets stripes eight columns wide
      // instead.
      const int grain = static_cast<int>((noise >> 16) % 9) - 4;
      const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      const int r = static_cast<int>(128 + 100 * std::sin(6 * fx + 2 * fy)) + grain;
      const int g = static_cast<int>(40 + 180 * fy * fx) + grain;
      const int b = static_cast<int>(128 + 90 * std::cos(9 * fy - 3 * fx)) + (x / 8 % 2) * 20;
      uint8_t* p = img.At(x, y);
      p[0] = static_cast<uint8_t>(std::clamp(r, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
      p[3] = 255;
    }
  return img;
}

fbtest::Rgba Gray(const fbtest::Rgba& image) {
  fbtest::Rgba out = image;
  for (size_t i = 0; i < out.pixels.size(); i += 4) {
    const uint8_t* p = &image.pixels[i];
    // The weights add up to 1000 and 500 rounds to nearest: (200, 100, 50) gives 124700 / 1000 =
    // 124, and white stays 255.
    const auto l = static_cast<uint8_t>((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);
    out.pixels[i] = out.pixels[i + 1] = out.pixels[i + 2] = l;
  }
  return out;
}

void WritePnm(const std::string& path, const fbtest::Rgba& image, bool gray, uint32_t maxval) {
  std::string header = std::string(gray ? "P5" : "P6") + "\n" + std::to_string(image.width) + " " +
                       std::to_string(image.height) + "\n" + std::to_string(maxval) + "\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  const int channels = gray ? 1 : 3;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      for (int c = 0; c < channels; ++c) {
        // 8-bit samples widened by bit replication, so that scaling back to
        // 8 bits gives them again.
        const uint32_t v8 = image.At(x, y)[c];
        // With maxval 4095, 128 becomes (524160 + 127) / 255 = 2056, or 0x808; with 65535 the
        // factor is exactly 257.
        const uint32_t v = maxval == 255 ? v8 : static_cast<uint32_t>((v8 * maxval + 127) / 255);
        // PNM stores samples of a maxval above 255 in two bytes, high byte first.
        if (maxval > 255) bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v));
      }
  fbtest::WriteFileBytes(path, bytes);
}

// The paths are quoted but args is not, so the shell splits it into separate options. A failure is
// recorded without ending the test, so callers must check the result before they read the output.
bool OpjCompress(const std::string& source, const std::string& out, const std::string& args) {
  std::string log;
  const int st = fbtest::RunCommand("opj_compress -i " + fbtest::ShellQuote(source) + " -o " +
                                        fbtest::ShellQuote(out) + " " + args + " 2>&1",
                                    &log);
  EXPECT_EQ(st, 0) << "opj_compress " << args << ": " << log;
  return st == 0;
}

namespace {
// Returning the full count tells the library that the whole block was taken.
OPJ_SIZE_T AppendBytes(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  out->insert(out->end(), static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + count);
  return count;
}
}  // namespace

std::vector<uint8_t> OneBitCodestream(const fbtest::Rgba& image) {
  opj_image_cmptparm_t parameters = {};
  parameters.dx = parameters.dy = 1;
  parameters.w = static_cast<OPJ_UINT32>(image.width);
  parameters.h = static_cast<OPJ_UINT32>(image.height);
  parameters.prec = 1;
  opj_image_t* img = opj_image_create(1, &parameters, OPJ_CLRSPC_GRAY);
  // opj_image_create sizes the components only; the image's extent on the reference grid has to be
  // set by hand.
  img->x1 = parameters.w;
  img->y1 = parameters.h;
  for (size_t i = 0; i < image.pixels.size() / 4; ++i) img->comps[0].data[i] = image.pixels[4 * i] >= 128;
  opj_cparameters_t settings;
  opj_set_default_encoder_parameters(&settings);
  settings.numresolution = 3;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  std::vector<uint8_t> out;
  opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_FALSE);
  // No free function is given, since the vector belongs to this function and outlives the stream.
  opj_stream_set_user_data(stream, &out, nullptr);
  opj_stream_set_write_function(stream, AppendBytes);
  // The calls must run in this order, and the first failure skips the rest. The bytes are complete
  // only after opj_end_compress.
  const bool ok = opj_setup_encoder(codec, &settings, img) && opj_start_compress(codec, img, stream) &&
                  opj_encode(codec, stream) && opj_end_compress(codec, stream);
  EXPECT_TRUE(ok);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(img);
  return out;
}

fbtest::Rgba OpjDecode(const std::string& path) {
  const std::string out = fbtest::TempDir() + "/peer.pnm";
  std::string log;
  // Subsampled components at the image's size, as a page holds them.
  if (fbtest::RunCommand("opj_decompress -upsample -i " + fbtest::ShellQuote(path) + " -o " +
                             fbtest::ShellQuote(out) + " 2>&1",
                         &log) != 0 ||
      !std::filesystem::exists(out))
    return {};
  return fbtest::ParsePnm(fbtest::ReadFileBytes(out));
}

Ours DecodeOurs(const std::vector<uint8_t>& bytes, DCallback* callback) {
  Ours ours;
  ours.decoded = fbtest::Decode(kJpeg2000Registration, bytes, 1, callback);
  // Only the first page is converted; after a failure rgba stays empty.
  if (ours.decoded.status >= 0 && ours.page() != nullptr) ours.rgba = fbtest::PageToRgba(*ours.page());
  return ours;
}

fbtest::WriteResult EncodeOurs(const fbtest::Rgba& image, uint32_t type,
                               const std::vector<std::pair<uint32_t, uint32_t>>& values) {
  fbtest::Page page;
  EXPECT_EQ(ValueList_SetInteger(&page.values, param::kITYP, type), 1);
  for (const auto& v : values) EXPECT_EQ(ValueList_SetInteger(&page.values, v.first, v.second), 1);
  // Any type other than 10 gets a 24-bit page.
  const bool gray = type == 10;
  EXPECT_GE(page.CreateFrame(image.width, image.height, gray ? 8 : 24), 0);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = image.At(x, y);
      if (gray) {
        page.Row(y)[x] = p[0];
      } else {
        uint8_t* q = page.Row(y) + 3 * x;
        // Page rows hold blue first, so red and blue change places.
        q[0] = p[2];
        q[1] = p[1];
        q[2] = p[0];
      }
    }
  return fbtest::Encode(kJpeg2000Registration, {&page});
}

fbtest::Rgba Opaque(fbtest::Rgba image) {
  for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  return image;
}

// Also -1 for empty images. That lies below any upper limit, so a test for a small error must rule
// it out separately.
double MeanError(const fbtest::Rgba& a, const fbtest::Rgba& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return -1;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i)
    if (i % 4 != 3) sum += std::abs(a.pixels[i] - b.pixels[i]);
  // Three of every four bytes count: two pixels are 8 bytes and 6 samples, so a single difference
  // of 12 gives 2.
  return sum / (static_cast<double>(a.pixels.size()) * 3 / 4);
}

bool IsJp2(const std::vector<uint8_t>& bytes) {
  // A big-endian box length of 12, the box type, then four bytes of content.
  static const uint8_t kSignature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  return bytes.size() >= 12 && std::equal(kSignature, kSignature + 12, bytes.begin());
}

bool IsCodestream(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0x4F && bytes[2] == 0xFF && bytes[3] == 0x51;
}

}  // namespace j2ktest
