// What the benchmarks share: the module's read and write entry points as a
// host calls them, timing, and the peak memory of one run.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "host/corelib30.h"
#include "module/format_registration.h"

namespace bench {

// The steps every decode starts with, as a host takes them: a page record
// with its list and no transparent or key colour yet; create and open (the
// handle, to be freed, and the page count); the frame made again only when
// the page's size or depth differs from what it holds.
void InitPageRecord(FormatPageInfo* info, FormatValueList* values);
int32_t CreateAndOpen(const FormatRegistration& f, DSIO* stream, void** handle, uint32_t* pages);
int32_t FitFrame(const FormatPageInfo& info, DFrameBuffer* frame);

// One decode of page 0 through the format's entry points, as a host calls
// them (read page, or read all pages for one page), into a frame the caller
// keeps between runs (made again only when the page's size or depth
// differs); the decode's status.
int32_t DecodeOnce(const FormatRegistration& f, DSIO* stream, DFrameBuffer* frame);

// Wall-clock seconds of one run.
double Seconds(const std::function<void()>& run);

// One write of the frame as a single page through prepare write and write
// pages, with the given (parameter, value) pairs in the page's list; the
// file, empty when the writer refused.
std::vector<uint8_t> EncodeFrame(const FormatRegistration& f, const DFrameBuffer& frame,
                                 const std::vector<std::pair<uint32_t, uint32_t>>& settings);

// The growth of the resident size, at its peak, over one run in a child
// process (what the parent freed and earlier peaks do not count); KiB, -1
// when that could not be measured.
long PeakGrowthKiB(const std::function<void()>& run);

}  // namespace bench
