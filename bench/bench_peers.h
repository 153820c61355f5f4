// The peer decoders of the comparison benchmark, each decoding from memory
// into a caller buffer of top-first rows, stride bytes apart, in the layout
// the caller asks for (so that it matches the frame ours produces).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

struct Layout {
  size_t stride = 0;
  bool bgr = false;     // blue first, as our 24- and 32-bit frames hold it
  bool scale16 = false;  // 16-bit samples rounded to 8 bits
  bool four = false;     // colour JPEG rows of 4 bytes a pixel (the fourth left 255)
};

bool LibpngDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);
// libspng has no blue-first output: it is timed producing red first.
bool SpngDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);
bool GiflibDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);
bool LibjpegDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);
// Bare jbigkit: packed rows, 1 black, copied into the caller's stride.
bool JbigkitDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);
// Bare libjpeg writing blue-first rows at quality (its default 4:2:0
// sampling), 16 rows per call, into memory; empty on failure. With 4
// bytes a pixel the fourth is skipped.
std::vector<uint8_t> LibjpegEncode(const uint8_t* bgr, uint32_t width, uint32_t height, size_t stride,
                                   int quality, int pixel_bytes = 3);
// stb_image: red first, no padding; channels as in the file.
bool StbDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);

}  // namespace bench
