// JPEG 2000 and JBIG2 for the comparison benchmark: a JP2 file written by
// OpenJPEG, and the bare libraries as peers (OpenJPEG's decode of the whole
// image with its planes interleaved into the frame's layout; jbig2dec's page).
#pragma once

#include <openjpeg.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/bench_peers.h"

namespace bench {

struct Image;

// A file in memory as an OpenJPEG stream: read from data (size bytes), or
// written into out.
struct OpjMemory {
  std::vector<uint8_t>* out = nullptr;
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
};
opj_stream_t* OpjMemoryStream(OpjMemory* m, bool input);
// The RGB image as OpenJPEG's three 8-bit planes (null without memory).
opj_image_t* OpjImage(const Image& rgb);
// A message handler that drops the library's messages.
void OpjQuiet(const char*, void*);

// An RGB image as JP2, one quality layer at the given compression ratio.
std::vector<uint8_t> Jp2File(const Image& rgb, float ratio);

// Blue first, 8 bits; OpenJPEG with no worker thread, one and two.
bool OpenjpegDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);
bool OpenjpegDecode1(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);
bool OpenjpegDecode2(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);

// jbig2dec's first page, its packed rows copied into the caller's stride and
// inverted on the way (1 white, as our bilevel JBIG2 frames hold them: the
// copy a host makes anyway).
bool Jbig2decDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);

}  // namespace bench
