// Page decoding in a build without jbig2dec: files are still read and
// their pages described, but no page decodes.
#include "jbig2_internal.h"

namespace jbig2 {
int32_t DecodeWithLibrary(DJbig2Codec::Impl*, PageEntry*) { return DJbig2Codec::kUnsupported; }
void ReleaseLibraryState(DJbig2Codec::Impl*) {}
}  // namespace jbig2

bool DJbig2Codec::DecoderAvailable() { return false; }
