// How fast the inflaters at hand decompress one PNG's image data: the
// concatenated IDAT data of the 16-bit photo bench_compare decodes (libpng
// at its defaults), into a buffer holding every filtered row. Each inflater
// is timed whole-buffer and, where it streams, a row at a time (as a row
// decoder asks for it) and in larger pieces into a ring of rows; the output
// is checked equal to zlib's. Minimum over interleaved rounds.
//   build-bench/bin/bench_inflate [rounds]
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bench/bench_module.h"

namespace {

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The zlib stream of a PNG file: its IDAT chunks' data in order.
std::vector<uint8_t> ImageData(const std::vector<uint8_t>& png, uint32_t* width, uint32_t* height) {
  std::vector<uint8_t> data;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t length = Be32(&png[pos]);
    const uint8_t* type = &png[pos + 4];
    if (std::memcmp(type, "IHDR", 4) == 0) {
      *width = Be32(&png[pos + 8]);
      *height = Be32(&png[pos + 12]);
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      data.insert(data.end(), &png[pos + 8], &png[pos + 8] + length);
    }
    pos += size_t{length} + 12;
  }
  return data;
}

struct Input {
  std::vector<uint8_t> data;
  size_t row_bytes = 0;  // filter byte included
  uint32_t rows = 0;
};

// zlib, the output `piece` bytes at a time (written over a ring of `ring`
// bytes; 0: straight into the whole buffer).
bool Zlib(const Input& in, size_t piece, size_t ring, uint8_t* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data.data());
  z.avail_in = static_cast<uInt>(in.data.size());
  const size_t total = in.row_bytes * in.rows;
  int st = Z_OK;
  for (size_t done = 0; st == Z_OK && done < total;) {
    const size_t n = std::min(piece, total - done);
    z.next_out = out + (ring != 0 ? done % ring : done);
    z.avail_out = static_cast<uInt>(n);
    st = inflate(&z, Z_SYNC_FLUSH);
    done += n - z.avail_out;
  }
  inflateEnd(&z);
  return st == Z_OK || st == Z_STREAM_END;
}

bool Isal(const Input& in, size_t piece, size_t ring, uint8_t* out) {
  inflate_state s;
  isal_inflate_init(&s);
  s.crc_flag = ISAL_ZLIB;
  s.next_in = const_cast<uint8_t*>(in.data.data());
  s.avail_in = static_cast<uint32_t>(in.data.size());
  const size_t total = in.row_bytes * in.rows;
  for (size_t done = 0; done < total;) {
    const size_t n = std::min(piece, total - done);
    s.next_out = out + (ring != 0 ? done % ring : done);
    s.avail_out = static_cast<uint32_t>(n);
    if (isal_inflate(&s) != ISAL_DECOMP_OK) return false;
    const size_t got = n - s.avail_out;
    if (got == 0) return false;
    done += got;
  }
  return true;
}

bool Libdeflate(const Input& in, uint8_t* out) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) return false;
  size_t got = 0;
  const libdeflate_result r =
      libdeflate_zlib_decompress(d, in.data.data(), in.data.size(), out, in.row_bytes * in.rows, &got);
  libdeflate_free_decompressor(d);
  return r == LIBDEFLATE_SUCCESS && got == in.row_bytes * in.rows;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  uint32_t width = 0, height = 0;
  Input in;
  in.data = ImageData(bench::PngFile(bench::Photo(2048, 2048, 3, 1), 16, false, false), &width, &height);
  in.row_bytes = size_t{width} * 6 + 1;
  in.rows = height;
  const size_t total = in.row_bytes * in.rows;
  std::vector<uint8_t> want(total), out(total);
  if (!Zlib(in, total, 0, want.data())) return 1;
  const size_t row = in.row_bytes, ring = 64 * row;
  struct Way {
    std::string name;
    std::function<bool(uint8_t*)> run;
    bool ring;  // output over a ring of 64 rows, not the whole image
    double best;
  };
  std::vector<Way> ways = {
      {"zlib whole buffer", [&](uint8_t* o) { return Zlib(in, total, 0, o); }, false, 1e30},
      {"zlib a row a call", [&](uint8_t* o) { return Zlib(in, row, ring, o); }, true, 1e30},
      {"isa-l whole buffer", [&](uint8_t* o) { return Isal(in, total, 0, o); }, false, 1e30},
      {"isa-l a row a call", [&](uint8_t* o) { return Isal(in, row, ring, o); }, true, 1e30},
      {"isa-l 16 rows a call", [&](uint8_t* o) { return Isal(in, 16 * row, ring, o); }, true, 1e30},
      {"isa-l 64 rows a call", [&](uint8_t* o) { return Isal(in, 64 * row, ring, o); }, true, 1e30},
      {"libdeflate whole", [&](uint8_t* o) { return Libdeflate(in, o); }, false, 1e30},
  };
  for (Way& w : ways) {
    std::fill(out.begin(), out.end(), 0);
    if (!w.run(out.data()) || (!w.ring && out != want)) std::printf("%s: OUTPUT DIFFERS\n", w.name.c_str());
  }
  for (int r = 0; r < rounds; ++r)
    for (Way& w : ways) w.best = std::min(w.best, bench::Seconds([&] { (void)w.run(out.data()); }));
  std::printf("inflate of the 16-bit photo's image data: %zu bytes to %zu (%u x %u), minimum of %d rounds\n",
              in.data.size(), total, width, height, rounds);
  for (const Way& w : ways)
    std::printf("%-22s %8.2f ms  %5.2f x zlib whole buffer\n", w.name.c_str(), w.best * 1e3, w.best / ways[0].best);
  return 0;
}
