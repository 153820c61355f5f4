// The JNG peer: the file's two streams handed to the bare libraries, the
// chunk walk and the gathering of JDAT data timed with them as our reader
// has to do the same.
#include "bench/bench_jng.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace bench {

namespace {

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

struct Streams {
  uint32_t width = 0, height = 0;
  bool alpha = false;
  std::vector<uint8_t> jdat;
  std::vector<const uint8_t*> idat;  // start of each IDAT chunk's data
  std::vector<uint32_t> idat_size;
};

bool Split(const std::vector<uint8_t>& file, Streams* s) {
  size_t pos = 8;
  while (pos + 12 <= file.size()) {
    const uint32_t length = Be32(&file[pos]);
    if (length > file.size() - pos - 12) return false;
    const uint8_t* type = &file[pos + 4];
    const uint8_t* data = &file[pos + 8];
    if (std::memcmp(type, "JHDR", 4) == 0 && length >= 16) {
      s->width = Be32(data);
      s->height = Be32(data + 4);
      s->alpha = (data[8] & 4) != 0;
      if (s->alpha && (data[12] != 8 || data[13] != 0)) return false;  // 8-bit PNG alpha only
    } else if (std::memcmp(type, "JDAT", 4) == 0) {
      s->jdat.insert(s->jdat.end(), data, data + length);
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      s->idat.push_back(data);
      s->idat_size.push_back(length);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      return true;
    }
    pos += size_t{length} + 12;
  }
  return false;
}

// The IDAT alpha rows (a filter byte, then one byte a pixel) into byte 3 of
// each 4-byte pixel.
bool InflateAlpha(const Streams& s, const Layout& l, uint8_t* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::vector<uint8_t> row(size_t{s.width} + 1);
  size_t chunk = 0;
  bool ok = true;
  for (uint32_t y = 0; ok && y < s.height; ++y) {
    z.next_out = row.data();
    z.avail_out = static_cast<uInt>(row.size());
    while (ok && z.avail_out != 0) {
      if (z.avail_in == 0 && chunk < s.idat.size()) {
        z.next_in = const_cast<Bytef*>(s.idat[chunk]);
        z.avail_in = s.idat_size[chunk++];
      }
      const int st = inflate(&z, Z_NO_FLUSH);
      ok = st == Z_OK || (st == Z_STREAM_END && z.avail_out == 0);
    }
    ok = ok && row[0] == 0;
    uint8_t* pixel = out + y * l.stride + 3;
    for (uint32_t x = 0; ok && x < s.width; ++x) pixel[4 * x] = row[x + 1];
  }
  inflateEnd(&z);
  return ok;
}

// The peer's file: the JPEG stream, and for a frame with alpha the alpha
// rows deflated, with the CRC a chunk of them costs.
struct PeerFile {
  std::vector<uint8_t> jpeg, alpha;
};

PeerFile PeerEncode(const DFrameBuffer& f) {
  PeerFile p;
  const auto w = static_cast<uint32_t>(f.GetWidth()), h = static_cast<uint32_t>(f.GetHeight());
  const size_t stride = static_cast<size_t>(f.GetLineByteWidth());
  const int pixel = f.GetBitCount() / 8;
  p.jpeg = LibjpegEncode(f.GetBits(), w, h, stride, 90, pixel);
  if (pixel != 4) return p;
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return p;
  std::vector<uint8_t> row(size_t{w} + 1, 0);
  p.alpha.resize(deflateBound(&z, static_cast<uLong>(row.size() * h)));
  z.next_out = p.alpha.data();
  z.avail_out = static_cast<uInt>(p.alpha.size());
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* in = f.GetBits() + y * stride + 3;
    for (uint32_t x = 0; x < w; ++x) row[x + 1] = in[4 * x];
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    (void)deflate(&z, y + 1 == h ? Z_FINISH : Z_NO_FLUSH);
  }
  p.alpha.resize(z.total_out);
  deflateEnd(&z);
  (void)crc32(0, p.alpha.data(), static_cast<uInt>(p.alpha.size()));
  return p;
}

// Our file decoded beside the peer's JPEG decoded with the frame's own
// alpha: equal when our colour matches libjpeg's and our alpha is lossless.
bool SameDecoded(const std::vector<uint8_t>& ours, const PeerFile& theirs, const DFrameBuffer& f) {
  const size_t stride = static_cast<size_t>(f.GetLineByteWidth());
  const bool alpha = f.GetBitCount() == 32;
  std::vector<uint8_t> a(stride * static_cast<size_t>(f.GetHeight())), b(a.size());
  Layout l{stride, true, false, alpha};
  if (!JngPeerDecode(ours, l, a.data()) || !LibjpegDecode(theirs.jpeg, l, b.data())) return false;
  if (alpha)
    for (size_t i = 3; i < b.size(); i += 4) b[i] = f.GetBits()[i];
  return a == b;
}

double Seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void RunJngEncode(int rounds, const DFrameBuffer& colour, const DFrameBuffer& with_alpha, const JngEncoder& encode) {
  struct Row {
    const char* name;
    const DFrameBuffer* frame;
    uint32_t image_type;
  };
  for (const Row& r : {Row{"jng encode q90", &colour, 16}, Row{"jng encode+alpha q90", &with_alpha, 21}}) {
    const std::vector<uint8_t> ours = encode(*r.frame, r.image_type);
    const PeerFile theirs = PeerEncode(*r.frame);
    const bool same = !ours.empty() && !theirs.jpeg.empty() && SameDecoded(ours, theirs, *r.frame);
    double best = 1e30, peer = 1e30;
    for (int i = 0; i < rounds; ++i) {
      best = std::min(best, Seconds([&] { (void)encode(*r.frame, r.image_type); }));
      peer = std::min(peer, Seconds([&] { (void)PeerEncode(*r.frame); }));
    }
    std::printf("%-22s %8.2f ms  %zu bytes\n", r.name, best * 1e3, ours.size());
    std::printf("%-22s   vs %-9s %8.2f ms  ours/peer %5.2f  (%s, %zu bytes)\n", "",
                r.image_type == 21 ? "jpeg+zlib" : "libjpeg", peer * 1e3, best / peer,
                same ? "same pixels" : "PIXELS DIFFER", theirs.jpeg.size() + theirs.alpha.size());
  }
}

bool JngPeerDecode(const std::vector<uint8_t>& file, const Layout& l, uint8_t* out) {
  Streams s;
  if (!Split(file, &s)) return false;
  Layout colour = l;
  colour.four = s.alpha;
  if (!LibjpegDecode(s.jdat, colour, out)) return false;
  return !s.alpha || InflateAlpha(s, l, out);
}

}  // namespace bench
