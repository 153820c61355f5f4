// Peer tools for the JPEG and JNG tests: a source picture written as PPM or
// PAM, files made from it by cjpeg and ImageMagick, and djpeg's decode.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace jpegtest {

using Bytes = std::vector<uint8_t>;

// A picture with smooth areas, edges and a varying alpha; odd sizes leave
// partial blocks at the right and bottom edges.
inline fbtest::Rgba Picture(int width = 61, int height = 37) {
  fbtest::Rgba p;
  p.width = width;
  p.height = height;
  p.pixels.resize(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* px = p.At(x, y);
      px[0] = static_cast<uint8_t>(x * 255 / width);
      px[1] = static_cast<uint8_t>(y * 255 / height);
      px[2] = static_cast<uint8_t>((x / 8 + y / 8) % 2 != 0 ? 220 : 40);
      px[3] = static_cast<uint8_t>((x * 7 + y * 3) % 256);
    }
  return p;
}

// The picture as a PAM file (RGB_ALPHA) or a PPM file (alpha dropped).
inline void WritePnm(const fbtest::Rgba& p, const std::string& path, bool alpha) {
  const std::string head =
      alpha ? "P7\nWIDTH " + std::to_string(p.width) + "\nHEIGHT " + std::to_string(p.height) +
                  "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
            : "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
  Bytes out(head.begin(), head.end());
  for (size_t i = 0; i < p.pixels.size(); i += 4)
    for (size_t k = 0; k < (alpha ? 4u : 3u); ++k) out.push_back(p.pixels[i + k]);
  fbtest::WriteFileBytes(path, out);
}

// Runs a shell command that writes `path`; its bytes.
inline Bytes Made(const std::string& command, const std::string& path) {
  EXPECT_EQ(fbtest::RunCommand(command + " 2>/dev/null"), 0) << command;
  return fbtest::ReadFileBytes(path);
}

// djpeg's decode of a file with its default settings (the library and
// settings the codec uses, so the samples must be equal).
inline fbtest::Rgba Djpeg(const std::string& path) {
  std::string out;
  EXPECT_EQ(fbtest::RunCommand("djpeg -pnm " + fbtest::ShellQuote(path) + " 2>/dev/null", &out), 0)
      << path;
  return fbtest::ParsePnm(Bytes(out.begin(), out.end()));
}

// The mean absolute difference of the colour samples: how far a lossy
// copy is from its source.
inline double MeanError(const fbtest::Rgba& a, const fbtest::Rgba& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i)
    if (i % 4 != 3) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / (static_cast<double>(a.pixels.size()) * 3 / 4);
}

// The picture with grey levels (Rec. 601) in place of its colours.
inline fbtest::Rgba Grey(fbtest::Rgba p) {
  for (size_t i = 0; i < p.pixels.size(); i += 4) {
    const int l = (299 * p.pixels[i] + 587 * p.pixels[i + 1] + 114 * p.pixels[i + 2] + 500) / 1000;
    p.pixels[i] = p.pixels[i + 1] = p.pixels[i + 2] = static_cast<uint8_t>(l);
  }
  return p;
}

}  // namespace jpegtest
