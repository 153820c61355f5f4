// Helpers of the JPEG 2000 tests: source images as PNM files for the peer
// encoder, the peer decoders, and our decoder and encoder through the
// format's entry points.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "module/status_codes.h"
#include "platform/imgcodec30/jpeg2000_threads.h"
#include "tests/support/harness.h"

extern const FormatRegistration kJpeg2000Registration;

namespace j2ktest {

// A smooth, photo-like test picture with some texture: 8 bits per sample.
fbtest::Rgba PhotoImage(int width, int height);
// The same as gray (luma).
fbtest::Rgba Gray(const fbtest::Rgba& image);

// Writes a binary PGM (gray) or PPM of the image, with samples scaled to
// maxval (255, 4095 or 65535).
void WritePnm(const std::string& path, const fbtest::Rgba& image, bool gray, uint32_t maxval);

// opj_compress on a PNM; false (and a test failure) when it fails.
bool OpjCompress(const std::string& source, const std::string& out, const std::string& args);
// A codestream of one component of one bit per sample (1 where the image's
// first channel is 128 or more), written with the library itself: its
// command-line encoder reads 8-bit files only.
std::vector<uint8_t> OneBitCodestream(const fbtest::Rgba& image);
// opj_decompress's decode of a file as RGBA (gray replicated, alpha kept);
// an empty image when it refuses the file.
fbtest::Rgba OpjDecode(const std::string& path);

// Our decode of a file; status of the calls and the page as RGBA.
struct Ours {
  fbtest::Decoded decoded;
  fbtest::Rgba rgba;
  const fbtest::Page* page() const { return decoded.pages.empty() ? nullptr : decoded.pages[0].get(); }
};
Ours DecodeOurs(const std::vector<uint8_t>& bytes, DCallback* callback = nullptr);

// One page in the layout our writer asks for (ITYP 10 gray or 16 colour),
// filled from the image, with the given writing values; encoded by us.
fbtest::WriteResult EncodeOurs(const fbtest::Rgba& image, uint32_t type,
                               const std::vector<std::pair<uint32_t, uint32_t>>& values);

// The codec's thread setting for the life of the object, back to the
// caller's thread only afterwards.
struct Threads {
  explicit Threads(uint32_t n) { JPEG2000_SetThreads(n); }
  ~Threads() { JPEG2000_SetThreads(0); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
};

// Alpha set opaque.
fbtest::Rgba Opaque(fbtest::Rgba image);
// Mean absolute difference over the colour channels; -1 when sizes differ.
double MeanError(const fbtest::Rgba& a, const fbtest::Rgba& b);

// The file signature: a JP2 signature box, or a codestream's SOC + SIZ.
bool IsJp2(const std::vector<uint8_t>& bytes);
bool IsCodestream(const std::vector<uint8_t>& bytes);

}  // namespace j2ktest
