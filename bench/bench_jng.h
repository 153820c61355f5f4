// JNG beside the bare libraries its two streams are made for: libjpeg for
// the colour (JDAT) and zlib for the PNG alpha (IDAT).
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "host/corelib30.h"

#include "bench/bench_peers.h"

namespace bench {

// Walks the file's chunks, decodes the concatenated JDAT with libjpeg into
// the caller's rows (blue first when asked, 4 bytes a pixel when the file
// has alpha) and inflates the IDAT alpha (8-bit, filter 0 rows, as our
// writer makes it) into the fourth byte of each pixel.
bool JngPeerDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out);

// Our JNG writer at quality 90 (encode(frame, image type) gives the file)
// against bare libjpeg at the same quality plus, for the frame with alpha,
// zlib deflating the alpha rows as our writer's PNG alpha does (level 6,
// filter 0); the files are checked to decode to the same pixels.
using JngEncoder = std::function<std::vector<uint8_t>(const DFrameBuffer&, uint32_t image_type)>;
void RunJngEncode(int rounds, const DFrameBuffer& colour, const DFrameBuffer& with_alpha, const JngEncoder& encode);

}  // namespace bench
