// In-place operations the host carries out on a decoded page: the requests a
// reader appends (swap red and blue, mirror, flip, rotate, gamma).
//
// A page is its record (colour class, bit count, palette) plus its frame
// buffer (page.frame). Rows are top first; 24-bit pixels are blue, green,
// red, 32-bit pixels blue, green, red, alpha; 16-bit pixels gray, alpha;
// 8-bit pixels are gray levels (colour class 3) or palette indices; 1-bit
// pixels are palette indices packed most significant bit first.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "module/format_records.h"

class DFrameBuffer;

namespace fbhost {

// Swaps red and blue: in the pixels of 24- and 32-bit frames, in the palette
// of palette pages (where the pixels hold no colour).
void SwapRedBlue(FormatPageInfo& page);
void MirrorFrame(DFrameBuffer& frame);  // left to right
void FlipFrame(DFrameBuffer& frame);    // upside down
void RotateFrame180(DFrameBuffer& frame);

// sample' = 255 * (sample / 255) ^ (1 / gamma) on colour samples (pixels of
// gray and true-colour frames, the palette of palette pages); alpha is left
// alone. A gamma of 1 (within 1e-6), not above 0 or not finite changes
// nothing; returns whether it was applied.
bool ApplyGamma(FormatPageInfo& page, double gamma);

// Carries out the requests a reader appended, in their order. Requests that
// only make sense before writing (13, 14) and unknown codes are refused with
// corelib::kNotSupported before anything is changed. With apply_gamma false
// request 12 is skipped. One line per request goes to log when given.
int32_t CarryOutReadRequests(FormatPageInfo& page, const FormatRequestList* requests,
                             bool apply_gamma, std::vector<std::string>* log);

// A human-readable name of a request, e.g. "12 gamma 2.2".
std::string DescribeRequest(const FormatRequest& request);

}  // namespace fbhost
