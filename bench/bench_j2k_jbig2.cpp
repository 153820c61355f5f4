// JPEG 2000 and JBIG2 beside the bare libraries they are built on, like
// with like: the file in memory on both sides, one thread, the peer giving
// the frame's layout (blue, green, red bytes; packed bits with 1 white), the
// pair checked for equal pixels before any timing, rounds interleaved and
// the minimum of each kept.
//
//   bench_j2k_jbig2 [rounds] [case-name-filter] [memory]
//
// Cases: JPEG 2000 decode of a 2048 x 2048 photo-like image (lossless and
// quality 95 as our writer makes them, and OpenJPEG's default encoding),
// the two encodings at the same parameters on both sides (sizes compared),
// the peer's decode on 1, 2 and 4 threads; the "N thr" cases run both
// sides on N threads (ours as a host allows it, JPEG2000_SetThreads), the
// others on the caller's thread only; JBIG2 decode of a 600 dpi A4 text
// page as our writer makes it (generic region and symbols) and of every
// corpus file (FB_CORPUS or /work/shared/corpus). "memory" prints instead
// the peak resident growth of one decode of each side, each in a child.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <jbig2.h>
}

#include "bench/bench_images.h"
#include "bench/bench_j2k.h"
#include "bench/bench_module.h"
#include "host/corelib30.h"
#include "module/format_registration.h"
#include "params/format_params.h"
#include "platform/imgcodec30/jpeg2000_threads.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Ours, through the module's entry points as a host calls them ---------

// The file is in memory on both sides: its stream, like the peer's bytes,
// exists before the decode.
struct InMemory {
  explicit InMemory(const Bytes& file) { (void)stream.Assign(file.data(), file.size()); }
  DSizedMemoryBlock stream;
};

int32_t DecodeOnce(const FormatRegistration& f, InMemory& in, DFrameBuffer* frame) {
  return bench::DecodeOnce(f, &in.stream, frame);
}

// ---- Every page of a multi-page JBIG2 file -----------------------------------

// Ours: page info of every page, one frame each, then read all pages.
struct AllPages {
  std::vector<FormatValueList> values;
  std::vector<FormatPageInfo> info;
  std::vector<std::unique_ptr<DFrameBuffer>> frames;
};

int32_t DecodeAllPages(InMemory& in, AllPages* all) {
  const FormatRegistration& f = kJbig2Registration;
  DSizedMemoryBlock& stream = in.stream;
  void* handle = nullptr;
  uint32_t pages = 0;
  int32_t st = bench::CreateAndOpen(f, &stream, &handle, &pages);
  if (st >= 0 && all->info.size() != pages) {
    all->values.assign(pages, FormatValueList{});
    all->info.assign(pages, FormatPageInfo{});
    all->frames.clear();
    for (uint32_t i = 0; i < pages; ++i) all->frames.push_back(std::make_unique<DFrameBuffer>());
  }
  std::vector<FormatPageInfo*> records;
  for (uint32_t i = 0; i < pages && st >= 0; ++i) {
    FormatPageInfo& info = all->info[i];
    bench::InitPageRecord(&info, &all->values[i]);
    st = f.page_info(handle, i, &stream, &info);
    DFrameBuffer& frame = *all->frames[i];
    if (st >= 0) st = bench::FitFrame(info, &frame);
    info.frame = &frame;
    records.push_back(&info);
  }
  if (st >= 0) st = f.read_all_pages(handle, pages, &stream, records.data(), nullptr, nullptr);
  if (handle != nullptr) f.free(handle);
  for (uint32_t i = 0; i < records.size(); ++i) ValueList_Clear(&all->values[i]);
  return st;
}

// jbig2dec: every page, each copied inverted into its own buffer of the
// frame's stride.
bool Jbig2decAllPages(const Bytes& file, const AllPages& layout, std::vector<Bytes>* out) {
  Jbig2Ctx* ctx = jbig2_ctx_new(nullptr, static_cast<Jbig2Options>(0), nullptr, nullptr, nullptr);
  if (ctx == nullptr) return false;
  bool ok = jbig2_data_in(ctx, file.data(), file.size()) >= 0;
  (void)jbig2_complete_page(ctx);
  out->resize(layout.frames.size());
  size_t n = 0;
  for (Jbig2Image* page; ok && (page = jbig2_page_out(ctx)) != nullptr; ++n) {
    if (n < out->size()) {
      const size_t stride = static_cast<size_t>(layout.frames[n]->GetLineByteWidth());
      Bytes& rows = (*out)[n];
      rows.resize(stride * page->height);
      const size_t row_bytes = (page->width + 7) / 8;
      for (uint32_t y = 0; y < page->height; ++y)
        for (size_t i = 0; i < row_bytes && i < stride; ++i)
          rows[y * stride + i] = static_cast<uint8_t>(~page->data[size_t{y} * page->stride + i]);
    }
    jbig2_release_page(ctx, page);
  }
  jbig2_ctx_free(ctx);
  return ok && n == out->size();
}

bool SameRows(const DFrameBuffer& frame, const uint8_t* peer, size_t stride);

void RunAllPages(const std::string& name, const Bytes& file, int rounds) {
  InMemory in(file);
  AllPages all;
  if (DecodeAllPages(in, &all) < 0 || all.frames.size() < 2) return;
  std::vector<Bytes> theirs;
  bool same = Jbig2decAllPages(file, all, &theirs);
  for (size_t i = 0; same && i < all.frames.size(); ++i)
    same = theirs[i].size() >= static_cast<size_t>(all.frames[i]->GetLineByteWidth()) *
                                    static_cast<size_t>(all.frames[i]->GetHeight()) &&
           SameRows(*all.frames[i], theirs[i].data(), static_cast<size_t>(all.frames[i]->GetLineByteWidth()));
  double ours = 1e30, peer = 1e30;
  for (int r = 0; r < rounds; ++r) {
    ours = std::min(ours, bench::Seconds([&] { (void)DecodeAllPages(in, &all); }));
    peer = std::min(peer, bench::Seconds([&] { (void)Jbig2decAllPages(file, all, &theirs); }));
  }
  std::printf("%-24s %9.2f ms  %8zu bytes, %zu pages\n", name.c_str(), ours * 1e3, file.size(), all.frames.size());
  std::printf("%-24s   vs %-12s %9.2f ms  ours/peer %5.2f  (%s)\n", "", "jbig2dec", peer * 1e3, ours / peer,
              same ? "same pixels" : "PIXELS DIFFER");
}

// ---- Cases -------------------------------------------------------------------

using PeerFn = std::function<bool(const Bytes&, size_t, uint8_t*)>;

struct Peer {
  std::string name;
  PeerFn decode;
};

struct DecodeCase {
  std::string name;
  const FormatRegistration* format;
  Bytes file;
  std::vector<Peer> peers;
  uint32_t threads = 0;  // our JPEG 2000 codec's
};

bool SameRows(const DFrameBuffer& frame, const uint8_t* peer, size_t stride) {
  const size_t bits = static_cast<size_t>(frame.GetWidth()) * frame.GetBitCount();
  const size_t whole = bits / 8, rest = bits % 8;
  const uint8_t mask = static_cast<uint8_t>(0xFF00u >> rest);
  for (int32_t y = 0; y < frame.GetHeight(); ++y) {
    const uint8_t* ours = frame.GetBits() + static_cast<size_t>(y) * stride;
    const uint8_t* theirs = peer + static_cast<size_t>(y) * stride;
    if (std::memcmp(ours, theirs, whole) != 0) return false;
    if (rest != 0 && ((ours[whole] ^ theirs[whole]) & mask) != 0) return false;
  }
  return true;
}

void RunDecode(const DecodeCase& c, int rounds) {
  JPEG2000_SetThreads(c.threads);
  DFrameBuffer frame;
  InMemory in(c.file);
  if (c.file.empty() || DecodeOnce(*c.format, in, &frame) < 0) {
    std::printf("%-24s our decoder refused the input\n", c.name.c_str());
    return;
  }
  const size_t stride = static_cast<size_t>(frame.GetLineByteWidth());
  Bytes buffer(stride * static_cast<size_t>(frame.GetHeight()));
  std::vector<double> best(c.peers.size(), 1e30);
  std::vector<bool> same(c.peers.size());
  for (size_t i = 0; i < c.peers.size(); ++i) {
    std::fill(buffer.begin(), buffer.end(), 0);
    same[i] = c.peers[i].decode(c.file, stride, buffer.data()) && SameRows(frame, buffer.data(), stride);
  }
  double ours = 1e30;
  for (int r = 0; r < rounds; ++r) {
    ours = std::min(ours, bench::Seconds([&] { (void)DecodeOnce(*c.format, in, &frame); }));
    for (size_t i = 0; i < c.peers.size(); ++i)
      best[i] = std::min(best[i], bench::Seconds([&] { (void)c.peers[i].decode(c.file, stride, buffer.data()); }));
  }
  std::printf("%-24s %9.2f ms  %8zu bytes\n", c.name.c_str(), ours * 1e3, c.file.size());
  for (size_t i = 0; i < c.peers.size(); ++i)
    std::printf("%-24s   vs %-12s %9.2f ms  ours/peer %5.2f  (%s)\n", "", c.peers[i].name.c_str(),
                best[i] * 1e3, ours / best[i], same[i] ? "same pixels" : "PIXELS DIFFER");
}

void RunMemory(const DecodeCase& c) {
  JPEG2000_SetThreads(c.threads);
  DFrameBuffer frame;
  InMemory in(c.file);
  if (c.file.empty() || DecodeOnce(*c.format, in, &frame) < 0) return;
  // The frame (ours) and the output buffer (the peer's) exist before the
  // measurement: each side's own memory is what is counted.
  const size_t stride = static_cast<size_t>(frame.GetLineByteWidth());
  Bytes buffer(stride * static_cast<size_t>(frame.GetHeight()), 1);
  const long ours = bench::PeakGrowthKiB([&] { (void)DecodeOnce(*c.format, in, &frame); });
  std::printf("%-24s ours %8ld KiB\n", c.name.c_str(), ours);
  for (const Peer& p : c.peers) {
    const long theirs = bench::PeakGrowthKiB([&] { (void)p.decode(c.file, stride, buffer.data()); });
    std::printf("%-24s   vs %-12s %8ld KiB  ours/peer %5.2f\n", "", p.name.c_str(), theirs,
                theirs > 0 ? static_cast<double>(ours) / static_cast<double>(theirs) : 0.0);
  }
}

void FillFrame(const bench::Image& image, DFrameBuffer* frame) {
  const bool bilevel = image.channels == 1;
  (void)frame->Create(static_cast<int32_t>(image.width), static_cast<int32_t>(image.height), bilevel ? 1 : 24);
  for (uint32_t y = 0; y < image.height; ++y) {
    uint8_t* row = frame->GetBits() + static_cast<size_t>(y) * frame->GetLineByteWidth();
    const uint8_t* in = image.pixels.data() + size_t{y} * image.width * image.channels;
    if (bilevel) {
      std::memset(row, 0, (image.width + 7) / 8);
      for (uint32_t x = 0; x < image.width; ++x)
        if (in[x] != 0) row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    } else {
      for (uint32_t x = 0; x < image.width; ++x) {
        row[3 * x] = in[3 * x + 2];
        row[3 * x + 1] = in[3 * x + 1];
        row[3 * x + 2] = in[3 * x];
      }
    }
  }
}

// Our writer's quality 95 as a compression ratio (see the codec's encoder).
float OurRatio(uint32_t quality) { return static_cast<float>(4.0 * std::pow(50.0, (99.0 - quality) / 98.0)); }

void RunEncode(const std::string& name, const DFrameBuffer& frame, const bench::Image& rgb, uint32_t quality,
               int threads, int rounds) {
  JPEG2000_SetThreads(static_cast<uint32_t>(threads));
  const std::vector<std::pair<uint32_t, uint32_t>> settings = {{param::kITYP, 16}, {param::kJQLT, quality}};
  const float ratio = quality == 100 ? 0.0f : OurRatio(quality);
  const Bytes ours = bench::EncodeFrame(kJpeg2000Registration, frame, settings);
  // The peer writes the same blue-first rows, its planes made from them.
  const size_t stride = static_cast<size_t>(frame.GetLineByteWidth());
  auto peer_encode = [&] {
    return bench::OpenjpegEncode(frame.GetBits(), rgb.width, rgb.height, stride, ratio, threads < 2 ? 0 : threads);
  };
  const Bytes theirs = peer_encode();
  // Both files decoded by OpenJPEG: lossless ones must give the input back.
  const bench::Layout layout{stride, true, false};
  Bytes a(stride * rgb.height), b(a.size());
  const bool decoded =
      bench::OpenjpegDecodeOn(ours, layout, a.data(), 0) && bench::OpenjpegDecodeOn(theirs, layout, b.data(), 0);
  const bool exact = decoded && SameRows(frame, a.data(), stride) && SameRows(frame, b.data(), stride);
  double best = 1e30, peer = 1e30;
  for (int r = 0; r < rounds; ++r) {
    best = std::min(best, bench::Seconds([&] { (void)bench::EncodeFrame(kJpeg2000Registration, frame, settings); }));
    peer = std::min(peer, bench::Seconds([&] { (void)peer_encode(); }));
  }
  std::printf("%-24s %9.2f ms  %8zu bytes\n", name.c_str(), best * 1e3, ours.size());
  std::printf("%-24s   vs %-12s %9.2f ms  ours/peer %5.2f  size %5.3f  (%s)\n", "", "openjpeg", peer * 1e3,
              best / peer, theirs.empty() ? 0.0 : static_cast<double>(ours.size()) / static_cast<double>(theirs.size()),
              !decoded ? "NOT DECODED" : exact ? "both exact" : quality == 100 ? "NOT EXACT" : "decoded");
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> CorpusJbig2() {
  const char* root = std::getenv("FB_CORPUS");
  const std::string dir = std::string(root != nullptr ? root : "/work/shared/corpus") + "/jbig2";
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".jb2") == 0) names.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string filter = argc > 2 ? argv[2] : "";
  const bool memory = argc > 3 && std::string(argv[3]) == "memory";
  // A group of cases is made when its name and the filter overlap (either
  // holds the other); a case runs when its own name holds the filter.
  auto wanted = [&](const std::string& name) { return name.find(filter) != std::string::npos; };
  auto group = [&](const std::string& name) { return wanted(name) || filter.find(name) != std::string::npos; };

  const bench::Image photo = bench::Photo(2048, 2048, 3, 1);
  const bench::Image page = bench::TextPage(4960, 7016, 6);
  DFrameBuffer photo_frame, page_frame;
  FillFrame(photo, &photo_frame);
  FillFrame(page, &page_frame);

  std::vector<DecodeCase> cases;
  auto j2k_peers = [](std::initializer_list<int> threads) {
    std::vector<Peer> peers;
    for (int t : threads)
      peers.push_back({t == 0 ? "openjpeg" : "opj " + std::to_string(t) + " thr",
                       [t](const Bytes& f, size_t s, uint8_t* o) {
                         return bench::OpenjpegDecodeOn(f, bench::Layout{s, true, false}, o, t);
                       }});
    return peers;
  };
  const std::vector<Peer> jbig2_peer = {{"jbig2dec", [](const Bytes& f, size_t s, uint8_t* o) {
                                            return bench::Jbig2decDecode(f, bench::Layout{s, false, false}, o);
                                          }}};
  if (group("j2k decode")) {
    for (uint32_t quality : {100u, 95u}) {
      const std::string name = quality == 100 ? "j2k decode lossless" : "j2k decode q95";
      const Bytes file =
          bench::EncodeFrame(kJpeg2000Registration, photo_frame, {{param::kITYP, 16}, {param::kJQLT, quality}});
      cases.push_back({name, &kJpeg2000Registration, file, j2k_peers({0, 1, 2, 4})});
      for (int t : {2, 4})
        cases.push_back({name + " " + std::to_string(t) + " thr", &kJpeg2000Registration, file, j2k_peers({t}),
                         static_cast<uint32_t>(t)});
    }
    cases.push_back({"j2k decode opj default", &kJpeg2000Registration, bench::Jp2File(photo, 0), j2k_peers({0})});
  }
  if (group("jbig2 decode")) {
    cases.push_back({"jbig2 decode generic", &kJbig2Registration,
                     bench::EncodeFrame(kJbig2Registration, page_frame, {{param::kITYP, 1}, {param::kENC, 0}}), jbig2_peer});
    cases.push_back({"jbig2 decode symbols", &kJbig2Registration,
                     bench::EncodeFrame(kJbig2Registration, page_frame, {{param::kITYP, 1}, {param::kENC, 2}}), jbig2_peer});
    for (const std::string& path : CorpusJbig2())
      cases.push_back({"jbig2 decode " + path.substr(path.rfind('/') + 1), &kJbig2Registration, ReadFile(path),
                       jbig2_peer});
  }
  std::printf("%s, minimum of %d interleaved rounds, file in memory\n",
              memory ? "peak memory growth of one decode" : "time", rounds);
  for (const DecodeCase& c : cases)
    if (wanted(c.name)) memory ? RunMemory(c) : RunDecode(c, rounds);
  if (!memory && group("jbig2 all pages"))
    for (const std::string& path : CorpusJbig2())
      if (wanted("jbig2 all pages " + path.substr(path.rfind('/') + 1)))
        RunAllPages("jbig2 all pages " + path.substr(path.rfind('/') + 1, path.size() - path.rfind('/') - 5),
                    ReadFile(path), rounds);
  for (uint32_t quality : {100u, 95u})
    for (int t : {1, 2, 4}) {
      const std::string name = std::string(quality == 100 ? "j2k encode lossless" : "j2k encode q95") +
                               (t == 1 ? "" : " " + std::to_string(t) + " thr");
      if (!memory && wanted(name)) RunEncode(name, photo_frame, photo, quality, t, rounds);
    }
  return 0;
}
