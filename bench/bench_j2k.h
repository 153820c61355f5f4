// JPEG 2000 and JBIG2 for the comparison benchmark: a JP2 file written by
// OpenJPEG, and the bare libraries as peers (OpenJPEG's decode of the whole
// image with its planes interleaved into the frame's layout; jbig2dec's page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/bench_peers.h"

namespace bench {

struct Image;

// An RGB image as JP2, one quality layer at the given compression ratio.
std::vector<uint8_t> Jp2File(const Image& rgb, float ratio);

// Blue-first rows written as JP2 by bare OpenJPEG, as Jp2File does (the
// planes made from the rows included); ratio 0 is lossless. threads worker
// threads (0: the caller's only).
std::vector<uint8_t> OpenjpegEncode(const uint8_t* bgr, uint32_t width, uint32_t height, size_t stride,
                                    float ratio, int threads = 0);

// The whole image decoded on threads worker threads (0: the caller's only),
// then its planes interleaved blue first, 8 bits, rows l.stride apart.
bool OpenjpegDecodeOn(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out, int threads);
// Blue first, 8 bits; OpenJPEG with no worker thread, one and two.
bool OpenjpegDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);
bool OpenjpegDecode1(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);
bool OpenjpegDecode2(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);

// jbig2dec's first page, its packed rows copied into the caller's stride and
// inverted on the way (1 white, as our bilevel JBIG2 frames hold them: the
// copy a host makes anyway).
bool Jbig2decDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);

}  // namespace bench
