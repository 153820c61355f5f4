// Our own JPEG coder for 12-bit samples, which the packaged JPEG library
// does not handle. It serves the codec library's JPEG class when a file's
// sample precision is 12 (and can be run at 8 bits as well, which lets it be
// compared with the packaged decoder).
//
// Decoding: sequential DCT with Huffman coding (SOF0, SOF1) and progressive
// Huffman (SOF2); one or three components with any sampling factors from 1
// to 4; restart intervals. Samples reach the caller as 8-bit values in the
// frame's byte order (blue, green, red for colour; one byte for grey), each
// 12-bit sample reduced by rounding, (v × 255 + 2047) / 4095.
//
// Encoding: sequential Huffman at 12 bits (SOF1) with Huffman tables
// computed from the image (the standard tables stop at the 8-bit
// categories), quantisation tables scaled by quality as for 8 bits, 4:4:4 or
// 4:2:0 colour. Input samples are 8-bit values widened by v × 4095 / 255.
//
// Everything the file says is checked: a decoder reads only the bytes it
// was given and writes only inside its own buffers.
#pragma once
#include <cstddef>
#include <cstdint>

namespace jpeg12 {

// Results: 0 success; kDataEnded a decode whose data ended early (every
// row was delivered, the missing part grey); kUnsupported for a corrupt file
// or one this coder does not handle (arithmetic coding, lossless,
// hierarchical); kOutOfMemory; kStopped when a callback asked to stop.
constexpr int32_t kDataEnded = static_cast<int32_t>(0x42050005u);
constexpr int32_t kUnsupported = static_cast<int32_t>(0x82050003u);
constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x820503E8u);
constexpr int32_t kStopped = static_cast<int32_t>(0x820501F4u);

struct FrameInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t components = 0;  // 1 or 3
  uint32_t precision = 0;   // 8 or 12
  uint32_t frame_marker = 0;  // 0xC0, 0xC1 or 0xC2
  bool colour = false;      // three components
  // Densities from a JFIF segment: unit 0 (aspect ratio only), 1 dots per
  // inch, 2 dots per centimetre.
  uint32_t density_unit = 0;
  uint32_t density_x = 0;
  uint32_t density_y = 0;
};

// Receives decoded rows, top first. Returning false stops the decode.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual bool PutRow(uint32_t y, const uint8_t* samples) = 0;
};

// Supplies rows to encode, top first (width × channels bytes). Returning
// false stops the encode.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual bool GetRow(uint32_t y, uint8_t* samples) = 0;
};

// Receives the encoded bytes. Returning false stops the encode.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Write(const uint8_t* bytes, size_t count) = 0;
};

// Reads the markers up to the frame header.
[[nodiscard]] int32_t ReadFrameInfo(const uint8_t* data, size_t size, FrameInfo* info);

// Decodes the whole image. colour_out chooses the delivered layout (three
// bytes per pixel, or one): grey files are replicated to colour, colour
// files reduced to luma, as the caller's frame needs.
[[nodiscard]] int32_t Decode(const uint8_t* data, size_t size, bool colour_out, RowSink* sink);

// Encodes width × height samples (colour: three bytes per pixel, blue,
// green, red) at quality 1..100; subsample chooses 4:2:0 for colour.
[[nodiscard]] int32_t Encode(uint32_t width, uint32_t height, bool colour, int quality,
                             bool subsample, RowSource* source, ByteSink* sink);

}  // namespace jpeg12
