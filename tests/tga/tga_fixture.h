// Helpers of the TGA tests: hand-made files, direct entry-point drivers and
// the netpbm oracle.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module/status_codes.h"
#include "tests/support/harness.h"

namespace tgatest {

// A TGA file assembled field by field (little-endian on output).
struct TgaFile {
  uint8_t map_type = 0;
  uint8_t image_type = 2;
  uint16_t map_first = 0;
  uint16_t map_length = 0;
  uint8_t map_bits = 0;
  uint16_t x_origin = 0;
  uint16_t y_origin = 0;
  uint16_t width = 1;
  uint16_t height = 1;
  uint8_t depth = 24;
  uint8_t descriptor = 0x20;
  std::vector<uint8_t> id;
  std::vector<uint8_t> map;     // stored colour map bytes
  std::vector<uint8_t> pixels;  // pixel data as stored (raw or packets)
  std::vector<uint8_t> extension;  // appended after the pixels when not empty
  bool footer = false;             // the version 2 footer, pointing at extension

  std::vector<uint8_t> Bytes() const;
};

// A 495-byte extension area; size_field lets a test damage it.
struct ExtensionArea {
  uint16_t size_field = 495;
  std::string author, comments, job, software;  // comments may hold zero bytes
  uint32_t key_colour = 0;
  uint8_t attributes = 3;
  std::vector<uint8_t> Bytes() const;
};

// netpbm's decode of a file (tgatoppm, with -alphaout for the alpha plane).
fbtest::Rgba Tgatoppm(const std::string& path, bool with_alpha);

// Our decode through the harness; the RGBA image of page 0.
struct OurDecode {
  fbtest::Decoded decoded;
  fbtest::Rgba rgba;
  const fbtest::Page* page() const { return decoded.pages.empty() ? nullptr : decoded.pages[0].get(); }
};
OurDecode DecodeOurs(const std::vector<uint8_t>& bytes, DCallback* callback = nullptr);

// Drops the alpha channel (sets it opaque) for readers that do not report it.
fbtest::Rgba Opaque(fbtest::Rgba image);

// The host's calls one by one on a stream, for tests that look between them.
struct Direct {
  explicit Direct(const std::vector<uint8_t>& bytes);
  ~Direct();
  std::unique_ptr<DSizedMemoryBlock> stream;
  void* handle = nullptr;
  fbtest::Page page;
  uint32_t page_count = 0;
  int32_t create_status = 0;
  int32_t Open();
  int32_t PageInfo();
  // Allocates the frame that the record describes, then read page.
  int32_t ReadPage(DCallback* callback = nullptr);
};

}  // namespace tgatest
