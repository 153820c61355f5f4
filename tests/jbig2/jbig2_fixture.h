// Helpers of the JBIG2 tests: pages written through the module, and the
// peer decoder's reading of a file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/jbig/bilevel_fixture.h"

namespace jbig2test {

using bileveltest::Bilevel;

// Writing options; -1 leaves the value out of the page's list.
struct Options {
  int encoding = -1;      // ENC
  int organisation = -1;  // ACC
  int compression = -1;   // COMP
};

// Sets the value unless it is -1.
void SetIfGiven(FormatValueList* values, uint32_t id, int value);

// Writes the images as the pages of one file through prepare write and
// write pages; a failure of either fails the test (empty bytes).
std::vector<uint8_t> WriteJbig2(const std::vector<Bilevel>& images, const Options& options);

// jbig2dec's pages of the file (empty, and a test failure, when it fails).
std::vector<Bilevel> PeerDecode(const std::vector<uint8_t>& file);

// Our pages of the file, through the harness (which expects success).
std::vector<Bilevel> OurDecode(const std::vector<uint8_t>& file);

}  // namespace jbig2test
