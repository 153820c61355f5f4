// The animated GIF case of the comparison benchmark: a file of many frames
// written by giflib, and giflib's decode of it composed into every frame the
// way a viewer shows them, as the peer of our page-by-page composition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

struct Image;

// frames images over a first one that covers the screen: each later one a
// rectangle moving across it, with transparent holes, left in place or
// restored to what lay below (the two disposals whose result does not depend
// on a reader's choice of background).
std::vector<uint8_t> AnimatedGifFile(const Image& indexed, uint32_t frames);

// giflib's DGifSlurp, then every frame composed onto a blue, green, red,
// alpha canvas and copied into out (frame after frame, rows stride bytes
// apart). False when giflib refuses the file.
bool GiflibComposeAll(const std::vector<uint8_t>& file, size_t stride, uint8_t* out);

}  // namespace bench
