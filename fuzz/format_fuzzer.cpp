// libFuzzer target: one format of the registry, chosen at build time
// (FB_FUZZ_INDEX), driven as a host drives it. The last bytes of each input
// are options (page, round trip, callback, injected faults; see
// fuzz_driver.h); a broken invariant aborts so that the fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_driver.h"

#ifndef FB_FUZZ_INDEX
#error "FB_FUZZ_INDEX names the registry index of the format under test"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FormatRegistration* format = fbfuzz::FormatAt(FB_FUZZ_INDEX);
  if (format == nullptr) return 0;
  size_t file_size = 0;
  const fbfuzz::Options options = fbfuzz::SplitInput(data, size, &file_size);
  const fbfuzz::Outcome out = fbfuzz::Run(*format, data, file_size, options);
  if (!out.fault.empty()) {
    std::fprintf(stderr, "format %d: %s (options %02X %02X %02X %02X)\n", FB_FUZZ_INDEX,
                 out.fault.c_str(), options.flags, options.page, options.limit,
                 options.fail_alloc);
    std::abort();
  }
  return 0;
}
