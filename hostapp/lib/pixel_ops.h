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

class DCallback;
class DFrameBuffer;

namespace fbhost {

// The progress of work that goes over rows: started (when there is a
// callback) for rows Tick units, finished when it goes. Row() ticks once and
// turns false, for good, once the callback asked to cancel; the work stops
// where it is then.
class RowProgress {
 public:
  RowProgress(DCallback* progress, int64_t rows);
  ~RowProgress();
  RowProgress(const RowProgress&) = delete;
  RowProgress& operator=(const RowProgress&) = delete;
  bool Row();
  bool cancelled() const { return cancelled_; }

 private:
  DCallback* progress_;
  bool cancelled_ = false;
};

// The operations below tick rows (optional) once per row they go over.
// Swaps red and blue: in the pixels of 24- and 32-bit frames, in the palette
// of palette pages (where the pixels hold no colour).
void SwapRedBlue(FormatPageInfo& page, RowProgress* rows = nullptr);
// The same on one row of width pixels of size 3 or 4 bytes.
void SwapRedBlueRow(uint8_t* row, int width, int size);
void MirrorFrame(DFrameBuffer& frame, RowProgress* rows = nullptr);  // left to right
void FlipFrame(DFrameBuffer& frame, RowProgress* rows = nullptr);    // upside down
void RotateFrame180(DFrameBuffer& frame, RowProgress* rows = nullptr);

// sample' = 255 * (sample / 255) ^ (1 / gamma) on colour samples (pixels of
// gray and true-colour frames, the palette of palette pages); alpha is left
// alone. A gamma of 1 (within 1e-6), not above 0 or not finite changes
// nothing; returns whether it was applied.
bool ApplyGamma(FormatPageInfo& page, double gamma, RowProgress* rows = nullptr);

// Carries out the requests a reader appended, in their order. Requests that
// only make sense before writing (13, 14) and unknown codes are refused with
// corelib::kNotSupported before anything is changed. With apply_gamma false
// request 12 is skipped. One line per request goes to log when given.
// progress (optional) ticks per row; a cancel stops with kCancelled, the
// page half done.
int32_t CarryOutReadRequests(FormatPageInfo& page, const FormatRequestList* requests,
                             bool apply_gamma, std::vector<std::string>* log,
                             DCallback* progress = nullptr);

// A human-readable name of a request, e.g. "12 gamma 2.2".
std::string DescribeRequest(const FormatRequest& request);

}  // namespace fbhost
