// PNG encoding beside libpng (bench_compare's encode cases).
#pragma once
#include <string>

namespace bench {

// Prints the encode cases whose names contain filter (all when empty).
void RunPngEncodeCases(int rounds, const std::string& filter);

}  // namespace bench
