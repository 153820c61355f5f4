// Our 12-bit JPEG decoder beside the packaged 8-bit decoder on the same
// picture: a 2048 × 2048 photo-like colour image at quality 90, 4:2:0,
// decoded from memory to blue, green, red rows.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/imgcodec30/jpeg12/jpeg12.h"

namespace {

constexpr uint32_t kSize = 2048;

std::vector<uint8_t> Photo() {
  std::vector<uint8_t> p(size_t{kSize} * kSize * 3);
  uint32_t seed = 1;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      seed = seed * 1103515245u + 12345u;
      const double base = 128 + 60 * std::sin(x / 37.0) * std::cos(y / 53.0) + 30 * std::sin((x + y) / 11.0);
      for (int c = 0; c < 3; ++c) {
        const double v = base + 20 * c * std::sin(y / 17.0) + static_cast<double>((seed >> (8 + 4 * c)) % 9) - 4;
        p[(size_t{y} * kSize + x) * 3 + c] = static_cast<uint8_t>(std::fmax(0, std::fmin(255, v)));
      }
    }
  }
  return p;
}

class Rows : public jpeg12::RowSource {
 public:
  explicit Rows(const std::vector<uint8_t>& p) : p_(p) {}
  bool GetRow(uint32_t y, uint8_t* s) override {
    std::memcpy(s, p_.data() + size_t{y} * kSize * 3, size_t{kSize} * 3);
    return true;
  }

 private:
  const std::vector<uint8_t>& p_;
};

class Gather : public jpeg12::ByteSink {
 public:
  bool Write(const uint8_t* b, size_t n) override {
    data.insert(data.end(), b, b + n);
    return true;
  }
  std::vector<uint8_t> data;
};

class Frame : public jpeg12::RowSink {
 public:
  Frame() : frame(size_t{kSize} * kSize * 3) {}
  bool PutRow(uint32_t y, const uint8_t* s) override {
    std::memcpy(frame.data() + size_t{y} * kSize * 3, s, size_t{kSize} * 3);
    return true;
  }
  std::vector<uint8_t> frame;
};

std::vector<uint8_t> Encode12(int quality) {
  const std::vector<uint8_t> photo = Photo();
  Rows rows(photo);
  Gather out;
  if (jpeg12::Encode(kSize, kSize, true, quality, true, &rows, &out) != 0) out.data.clear();
  return out.data;
}

// At the same quality setting a 12-bit file holds about five times the
// entropy-coded data of an 8-bit one (its steps are sixteen times finer
// against the sample range), so two files are measured: the same quality,
// and the quality whose file is about as large as the 8-bit one.
const std::vector<uint8_t>& File12SameQuality() {
  static const std::vector<uint8_t> file = Encode12(90);
  return file;
}

const std::vector<uint8_t>& File8() {
  static const std::vector<uint8_t> file = [] {
    const std::vector<uint8_t> photo = Photo();
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = kSize;
    c.image_height = kSize;
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < kSize) {
      JSAMPROW row = const_cast<uint8_t*>(photo.data() + size_t{c.next_scanline} * kSize * 3);
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> out(buffer, buffer + size);
    free(buffer);
    return out;
  }();
  return file;
}

const std::vector<uint8_t>& File8();

const std::vector<uint8_t>& File12SameSize() {
  static const std::vector<uint8_t> file = [] {
    std::vector<uint8_t> best;
    for (int q = 90; q >= 5; q -= 5) {
      best = Encode12(q);
      if (best.size() <= File8().size()) break;
    }
    return best;
  }();
  return file;
}

void Decode12(benchmark::State& state, const std::vector<uint8_t>& file) {
  Frame frame;
  for (auto _ : state) {
    if (jpeg12::Decode(file.data(), file.size(), true, &frame) != 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(frame.frame.data());
  }
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
void Ours12BitSameQuality(benchmark::State& state) { Decode12(state, File12SameQuality()); }
void Ours12BitSameSize(benchmark::State& state) { Decode12(state, File12SameSize()); }
BENCHMARK(Ours12BitSameQuality)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours12BitSameSize)->Unit(benchmark::kMillisecond);

void Packaged8Bit(benchmark::State& state) {
  const std::vector<uint8_t>& file = File8();
  std::vector<uint8_t> frame(size_t{kSize} * kSize * 3);
  for (auto _ : state) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&d);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = frame.data() + size_t{d.output_scanline} * kSize * 3;
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(Packaged8Bit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
