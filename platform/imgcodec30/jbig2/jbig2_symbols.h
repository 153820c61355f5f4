// Symbol coding of a page: its 8-connected components of black pixels,
// each distinct component bitmap coded once in a symbol dictionary, and a
// text region that places a copy of its symbol at every component. The
// components' pixels are disjoint, so OR-ing the placed symbols onto a
// white page gives the page back exactly.
#pragma once
#include <cstdint>

#include "jbig2_generic.h"

namespace jbig2 {

// The coded data of the two segments (after their fixed fields, which the
// functions write too). False when memory runs out or the page has too
// many components for this coding to pay (the caller codes it as a generic
// region instead).
struct SymbolSegments {
  PodArray<uint8_t> dictionary;
  PodArray<uint8_t> text_region;
};
[[nodiscard]] bool EncodeSymbols(const Bitmap& page, SymbolSegments* out);

}  // namespace jbig2
