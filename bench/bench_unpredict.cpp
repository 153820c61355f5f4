// Throughput of PNG row unfiltering, the hot loop of PNG decoding: every
// filter at every pixel size, over rows of a 2048-pixel-wide image.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "host/codec.h"

namespace {

constexpr uint32_t kWidth = 2048;
constexpr uint32_t kRows = 64;  // a band of rows, so the previous row is a real one

void UnPredictRow(benchmark::State& state) {
  const auto filter = static_cast<uint32_t>(state.range(0));
  const auto pixel_bits = static_cast<uint32_t>(state.range(1));
  const uint32_t row_bytes = (kWidth * pixel_bits + 7) / 8;
  std::vector<uint8_t> band(static_cast<size_t>(row_bytes) * kRows);
  std::mt19937 random(7);
  for (uint8_t& b : band) b = static_cast<uint8_t>(random());
  const std::vector<uint8_t> original = band;

  for (auto _ : state) {
    // Rows are unfiltered in place against the row above, as a decoder does;
    // the band is restored outside the timing so every pass sees the same data.
    for (uint32_t r = 0; r < kRows; ++r) {
      uint8_t* row = &band[static_cast<size_t>(r) * row_bytes];
      const uint8_t* previous = r == 0 ? nullptr : row - row_bytes;
      benchmark::DoNotOptimize(UnPredict_PNG_row(row_bytes, pixel_bits, row, previous, filter));
    }
    benchmark::ClobberMemory();
    state.PauseTiming();
    band = original;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * row_bytes * kRows);
  static const char* const kNames[] = {"none", "sub", "up", "average", "paeth"};
  state.SetLabel(std::string(kNames[filter]) + ", " + std::to_string(pixel_bits) + " bits");
}

BENCHMARK(UnPredictRow)
    ->ArgNames({"filter", "pixel_bits"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 8, 16, 24, 32, 48, 64}});

}  // namespace

BENCHMARK_MAIN();
