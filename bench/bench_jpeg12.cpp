// Our 12-bit JPEG decoder beside the packaged 8-bit decoder on the same
// picture: a 2048 × 2048 photo-like colour image, 4:2:0, decoded from
// memory to blue, green, red rows.
//
// At the same quality setting a 12-bit file holds about five times the
// entropy-coded data of an 8-bit one (its steps are sixteen times finer
// against the sample range), so two 12-bit files are measured: the same
// quality (90), and the quality whose file is about as large as the 8-bit
// one. Rounds are interleaved (ours at equal size, ours at equal quality,
// the packaged decoder, ...) so that drift in clock speed and load hits all
// alike; the table gives the minimum of each over the rounds, and for ours
// the most memory a decode holds at once.
//
//   bench_jpeg12 [rounds] [filter]
// With a filter only the decoders whose name holds it run (for a profile of
// one of them); the ratio needs the packaged decoder among them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

// The packaged library's header needs size_t and FILE declared first.
#include <jpeglib.h>

#include "host/memory_account.h"
#include "platform/imgcodec30/jpeg12/jpeg12.h"

namespace {

constexpr uint32_t kSize = 2048;
using Bytes = std::vector<uint8_t>;

Bytes Photo() {
  Bytes p(size_t{kSize} * kSize * 3);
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
  explicit Rows(const Bytes& p) : p_(p) {}
  bool GetRow(uint32_t y, uint8_t* s) override {
    std::memcpy(s, p_.data() + size_t{y} * kSize * 3, size_t{kSize} * 3);
    return true;
  }

 private:
  const Bytes& p_;
};

class Gather : public jpeg12::ByteSink {
 public:
  bool Write(const uint8_t* b, size_t n) override {
    data.insert(data.end(), b, b + n);
    return true;
  }
  Bytes data;
};

class Frame : public jpeg12::RowSink {
 public:
  explicit Frame(Bytes* frame) : frame_(frame) {}
  bool PutRow(uint32_t y, const uint8_t* s) override {
    std::memcpy(frame_->data() + size_t{y} * kSize * 3, s, size_t{kSize} * 3);
    return true;
  }

 private:
  Bytes* frame_;
};

Bytes Encode12(const Bytes& photo, int quality) {
  Rows rows(photo);
  Gather out;
  if (jpeg12::Encode(kSize, kSize, true, quality, true, &rows, &out) != 0) out.data.clear();
  return out.data;
}

Bytes Encode8(const Bytes& photo) {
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
  Bytes out(buffer, buffer + size);
  free(buffer);
  return out;
}

bool Decode12(const Bytes& file, Bytes* frame) {
  Frame sink(frame);
  return jpeg12::Decode(file.data(), file.size(), true, &sink) == 0;
}

bool Decode8(const Bytes& file, Bytes* frame) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&d);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = frame->data() + size_t{d.output_scanline} * kSize * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

double MeanError(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}

// The most host memory one decode holds at once: the smallest memory limit
// under which it still succeeds.
uint64_t PeakBytes(const Bytes& file, Bytes* frame) {
  uint64_t fails = 0, works = uint64_t{1} << 32;
  while (works - fails > 1024) {
    const uint64_t mid = fails + (works - fails) / 2;
    corelib::SetMemoryLimit(mid);
    (Decode12(file, frame) ? works : fails) = mid;
  }
  corelib::SetMemoryLimit(0);
  return works;
}

double Seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const char* filter = argc > 2 ? argv[2] : "";
  const Bytes photo = Photo();
  const Bytes file8 = Encode8(photo);
  const Bytes same_quality = Encode12(photo, 90);
  Bytes same_size;
  int size_quality = 90;
  for (; size_quality >= 5; size_quality -= 5) {
    same_size = Encode12(photo, size_quality);
    if (same_size.size() <= file8.size()) break;
  }
  struct Decoder {
    const char* name;
    const Bytes* file;
    bool (*decode)(const Bytes&, Bytes*);
    Bytes frame;
    double best = 1e9;
    bool run() const { return std::strstr(name, filter_) != nullptr; }
    const char* filter_;
  } decoders[] = {
      {"ours, 12-bit, equal file size", &same_size, Decode12, {}, 1e9, filter},
      {"ours, 12-bit, equal quality", &same_quality, Decode12, {}, 1e9, filter},
      {"libjpeg, 8-bit, quality 90", &file8, Decode8, {}, 1e9, filter},
  };
  for (Decoder& d : decoders) {
    d.frame.assign(photo.size(), 0);
    if (!d.decode(*d.file, &d.frame)) {
      std::fprintf(stderr, "%s: decode failed\n", d.name);
      return 1;
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (Decoder& d : decoders) {
      if (d.run()) d.best = std::min(d.best, Seconds([&] { (void)d.decode(*d.file, &d.frame); }));
    }
  }
  std::printf("2048 x 2048 colour 4:2:0 to BGR rows, file in memory, minimum of %d interleaved rounds\n", rounds);
  const double peer = decoders[2].best;
  for (Decoder& d : decoders) {
    if (!d.run()) continue;
    std::printf("%-31s %8zu bytes %8.2f ms", d.name, d.file->size(), d.best * 1e3);
    if (decoders[2].run()) std::printf("  %5.2f x libjpeg", d.best / peer);
    std::printf("  mean error %.2f", MeanError(d.frame, photo));
    if (d.decode == Decode12) std::printf("  peak memory %.0f KiB", static_cast<double>(PeakBytes(*d.file, &d.frame)) / 1024);
    std::printf("\n");
  }
  std::printf("(equal file size: 12-bit quality %d)\n", size_quality);
  return 0;
}
