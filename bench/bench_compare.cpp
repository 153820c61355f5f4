// Decoding speed of every format beside its peer decoders, like with like:
// one process and thread, the file already in memory, each peer producing
// the layout our frame has (or told apart in the table where it cannot),
// both checked for equal pixels before any timing, then rounds interleaved
// (ours, peer 1, peer 2, ours, ...) so that clock and cache drift hit every
// decoder alike. Per case: the minimum over the rounds of our time and each
// peer's, their ratio, and memcpy of the output frame, the floor that no
// decoder of the frame goes below.
//
//   bench_compare [rounds] [case-name-filter] [file.png ...]
// Files named after the filter join the table as PNG cases.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_animation.h"
#include "bench/bench_images.h"
#include "bench/bench_j2k.h"
#include "bench/bench_jng.h"
#include "bench/bench_module.h"
#include "bench/bench_peers.h"
#include "bench/bench_png_encode.h"
#include "host/corelib30.h"
#include "module/format_registration.h"
#include "params/format_params.h"

namespace {

using bench::Layout;
using PeerFn = bool (*)(const std::vector<uint8_t>&, const Layout&, uint8_t*);

// One decoder to compare with. decode writes the pixels of a file in memory into a buffer laid out
// as Layout says, and returns false when it fails.
struct Peer {
  const char* name;
  PeerFn decode;
  bool red_first_only;  // cannot produce blue-first rows
};

// One row of the table: the input, our format that reads it and the peers that read it too.
// scale16 is handed on in the Layout of every peer, in the timing and in the memory run alike.
struct Case {
  std::string name;
  const FormatRegistration* format;
  std::vector<uint8_t> file;
  std::vector<Peer> peers;
  bool scale16 = false;
};

// Our frame against a peer's rows; swap compares red-first peer rows with
// our blue-first ones.
bool SamePixels(const DFrameBuffer& frame, const uint8_t* peer, size_t stride, bool swap) {
  // This is 0 for frames below 8 bits, and the swapped loop would then never advance. RunCase
  // therefore asks for a swap only at 24 bits or more.
  const size_t bytes_per_pixel = static_cast<size_t>(frame.GetBitCount()) / 8;
  // Rounded up to whole bytes, so a 1-bit row of 4960 pixels compares 620 bytes. Padding between
  // row_bytes and the stride is left out, since decoders may leave anything there.
  const size_t row_bytes = (static_cast<size_t>(frame.GetWidth()) * frame.GetBitCount() + 7) / 8;
  for (int32_t y = 0; y < frame.GetHeight(); ++y) {
    const uint8_t* ours = frame.GetBits() + static_cast<size_t>(y) * frame.GetLineByteWidth();
    const uint8_t* theirs = peer + y * stride;
    if (!swap) {
      if (std::memcmp(ours, theirs, row_bytes) != 0) return false;
      continue;
    }
    // Steps pixel by pixel with bytes 0 and 2 exchanged. The closing memcmp covers what follows
    // the three colours: nothing at 24 bits, the one alpha byte at 32.
    for (size_t x = 0; x < row_bytes; x += bytes_per_pixel)
      if (ours[x] != theirs[x + 2] || ours[x + 1] != theirs[x + 1] || ours[x + 2] != theirs[x] ||
          std::memcmp(ours + x + 3, theirs + x + 3, bytes_per_pixel - 3) != 0)
        return false;
  }
  return true;
}

// What RunCase keeps of a peer between the pixel check and the timing. layout is the one the check
// settled on, so the timed runs produce what was compared; best starts so high that the first
// round always replaces it.
struct Timed {
  std::string name, check;
  double best = 1e30;
  PeerFn decode = nullptr;
  Layout layout;
};

// Decodes once to learn the shape of the frame, finds a matching layout for each peer, then times
// everybody in turn and prints one line for us and one per peer.
void RunCase(const Case& c, int rounds) {
  DSizedMemoryBlock stream;
  stream.Assign(c.file.data(), c.file.size());
  DFrameBuffer frame;
  // An empty file, from an input that could not be made or read, ends here like a refused one,
  // before any peer runs.
  if (c.file.empty() || bench::DecodeOnce(*c.format, &stream, &frame) < 0) {
    std::printf("%-22s our decoder refused the input\n", c.name.c_str());
    return;
  }
  // Peers write their rows at our stride, so that one buffer size fits them all and rows line up
  // for the comparison.
  const size_t stride = static_cast<size_t>(frame.GetLineByteWidth());
  const size_t frame_bytes = stride * static_cast<size_t>(frame.GetHeight());
  std::vector<uint8_t> buffer(frame_bytes), copy(frame_bytes);
  const bool colour = frame.GetBitCount() >= 24;

  std::vector<Timed> peers;
  for (const Peer& p : c.peers) {
    Timed t;
    t.name = p.name;
    t.decode = p.decode;
    t.layout = {stride, false, c.scale16};
    // The peer's layout that gives our bytes exactly, else the nearest one
    // (red and blue the other way round, which the table says).
    bool same = false;
    // Tries plain rows first, then blue-first ones, then both again with red and blue exchanged in
    // the comparison. A red-first peer beside a blue-first frame fails the first try, skips the
    // second and matches on the third, which the table reports as swapped.
    for (bool swapped : {false, true})
      for (bool bgr : {false, true}) {
        // Once same is set the remaining turns do nothing, which leaves t.layout at the matching
        // choice. Without colour channels neither the swap nor blue-first has a meaning.
        if (same || (swapped && !colour) || (bgr && (p.red_first_only || !colour))) continue;
        t.layout.bgr = bgr;
        // Cleared before each try, so that correct rows left by an earlier try or an earlier peer
        // cannot pass for this one's output.
        std::fill(buffer.begin(), buffer.end(), 0);
        if (p.decode(c.file, t.layout, buffer.data()) &&
            SamePixels(frame, buffer.data(), stride, swapped)) {
          same = true;
          t.check = swapped ? "same, R/B swapped" : bgr ? "same, blue first" : "same";
        }
      }
    // A peer that failed to decode lands here as well. It is still timed, so its figures mean
    // something only together with this remark.
    if (!same) t.check = "PIXELS DIFFER";
    peers.push_back(t);
  }
  double ours = 1e30, memcpy_best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    // The minimum is kept because interruptions by the system only ever add time to a run.
    ours = std::min(ours, bench::Seconds([&] { (void)bench::DecodeOnce(*c.format, &stream, &frame); }));
    for (Timed& t : peers) {
      // stb_image allocates its own output: nothing to copy while timed.
      uint8_t* out = t.decode == bench::StbDecode ? nullptr : buffer.data();
      t.best = std::min(t.best, bench::Seconds([&] { (void)t.decode(c.file, t.layout, out); }));
    }
    // Copies whole strides, padding included, the same number of bytes that the frame occupies.
    memcpy_best = std::min(memcpy_best, bench::Seconds([&] {
      std::memcpy(copy.data(), frame.GetBits(), frame_bytes);
    }));
  }
  std::printf("%-22s %8.2f ms  memcpy %6.2f ms  %6.2f x memcpy\n", c.name.c_str(), ours * 1e3,
              memcpy_best * 1e3, ours / memcpy_best);
  for (const Timed& t : peers)
    std::printf("%-22s   vs %-9s %8.2f ms  ours/peer %5.2f  (%s)\n", "", t.name.c_str(), t.best * 1e3,
                ours / t.best, t.check.c_str());
}

// ---- Encoding --------------------------------------------------------------

// One write of the frame with image type and (when not 0) quality.
std::vector<uint8_t> EncodeOnce(const FormatRegistration& f, const DFrameBuffer& frame, uint32_t image_type,
                                uint32_t quality) {
  std::vector<std::pair<uint32_t, uint32_t>> settings = {{param::kITYP, image_type}};
  // A quality of 0 is not sent at all, rather than sent as the value 0; the jbig2 case in
  // MoreCases relies on that.
  if (quality != 0) settings.emplace_back(param::kJQLT, quality);
  return bench::EncodeFrame(f, frame, settings);
}

// A frame holding an image: blue-first 24- or 32-bit for RGB and RGBA, 1-bit
// (1 white) for a text page.
void FillFrame(const bench::Image& im, DFrameBuffer* frame) {
  // One channel is taken to mean a page, so a grey photo passed here would turn into black and
  // white.
  const bool page = im.channels == 1;
  const uint32_t n = im.channels;
  if (frame->Create(static_cast<int32_t>(im.width), static_cast<int32_t>(im.height), page ? 1 : 8 * n) < 0) return;
  for (uint32_t y = 0; y < im.height; ++y) {
    uint8_t* row = frame->GetBits() + static_cast<size_t>(y) * frame->GetLineByteWidth();
    const uint8_t* in = &im.pixels[size_t{y} * im.width * im.channels];
    if (page) {
      // The loop below only sets bits, so the row has to start out as zeros.
      std::memset(row, 0, (im.width + 7) / 8);
      // The leftmost pixel is the highest bit: x 10 goes to byte 1 with mask 0x80 >> 2 = 0x20. Any
      // sample other than 0 counts as white.
      for (uint32_t x = 0; x < im.width; ++x)
        if (in[x] != 0) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      continue;
    }
    // The image holds red first and the frame blue first, so samples 0 and 2 change places while
    // green and alpha stay.
    for (uint32_t x = 0; x < im.width; ++x) {
      row[n * x] = in[n * x + 2];
      row[n * x + 1] = in[n * x + 1];
      row[n * x + 2] = in[n * x];
      if (n == 4) row[4 * x + 3] = in[4 * x + 3];
    }
  }
}

// Our JPEG writer against bare libjpeg at the same quality and its default
// 4:2:0 sampling, from the same blue-first rows; checked by decoding both
// files to the same pixels.
void RunJpegEncode(int rounds) {
  const char* name = "jpeg encode q90";
  const bench::Image photo = bench::Photo(2048, 2048, 3, 1);
  DFrameBuffer frame;
  FillFrame(photo, &frame);
  const std::vector<uint8_t> ours = EncodeOnce(kJpegRegistration, frame, 16, 90);
  const std::vector<uint8_t> theirs = bench::LibjpegEncode(frame.GetBits(), static_cast<uint32_t>(frame.GetWidth()),
                                                          static_cast<uint32_t>(frame.GetHeight()),
                                                          static_cast<size_t>(frame.GetLineByteWidth()), 90);
  const size_t stride = static_cast<size_t>(frame.GetLineByteWidth());
  std::vector<uint8_t> a(stride * photo.height), b(a.size());
  const bench::Layout layout{stride, true, false};
  // JPEG loses detail, so the two results are compared with each other and not with the photo.
  // Both go through the same decoder, which leaves the encoders as the only source of a
  // difference.
  const bool same = !ours.empty() && !theirs.empty() && bench::LibjpegDecode(ours, layout, a.data()) &&
                    bench::LibjpegDecode(theirs, layout, b.data()) && a == b;
  double best = 1e30, peer = 1e30;
  // Each round encodes once with either side, so a slow spell of the machine touches both.
  for (int r = 0; r < rounds; ++r) {
    best = std::min(best, bench::Seconds([&] { (void)EncodeOnce(kJpegRegistration, frame, 16, 90); }));
    peer = std::min(peer, bench::Seconds([&] {
      (void)bench::LibjpegEncode(frame.GetBits(), static_cast<uint32_t>(frame.GetWidth()),
                                 static_cast<uint32_t>(frame.GetHeight()), stride, 90);
    }));
  }
  std::printf("%-22s %8.2f ms  %zu bytes\n", name, best * 1e3, ours.size());
  std::printf("%-22s   vs %-9s %8.2f ms  ours/peer %5.2f  (%s, %zu bytes)\n", "", "libjpeg", peer * 1e3, best / peer,
              same ? "same pixels" : "PIXELS DIFFER", theirs.size());
}

// Our JPEG 2000 writer at quality 100 (lossless) against bare OpenJPEG with
// the settings it uses there, from the same blue-first rows; both files must
// decode to the rows.
void RunJp2Encode(int rounds) {
  const char* name = "jp2 encode lossless";
  DFrameBuffer frame;
  FillFrame(bench::Photo(2048, 2048, 3, 1), &frame);
  const auto width = static_cast<uint32_t>(frame.GetWidth()), height = static_cast<uint32_t>(frame.GetHeight());
  const size_t stride = static_cast<size_t>(frame.GetLineByteWidth());
  // One lambda serves the check and the timing, so the file that was verified comes from the very
  // call that is timed.
  const auto theirs_once = [&] { return bench::OpenjpegEncode(frame.GetBits(), width, height, stride, 0); };
  const std::vector<uint8_t> ours = EncodeOnce(kJpeg2000Registration, frame, 16, 100), theirs = theirs_once();
  std::vector<uint8_t> a(stride * height), b(a.size());
  const bench::Layout layout{stride, true, false};
  // Being lossless, the result must also equal the source rows. That memcmp spans whole strides; a
  // row of 2048 pixels at 3 bytes is 6144 bytes, already a multiple of 4, so no padding to 4 bytes
  // would come into it.
  const bool same = bench::OpenjpegDecode(ours, layout, a.data()) && bench::OpenjpegDecode(theirs, layout, b.data()) &&
                    a == b && std::memcmp(a.data(), frame.GetBits(), a.size()) == 0;
  double best = 1e30, peer = 1e30;
  for (int r = 0; r < rounds; ++r) {
    best = std::min(best, bench::Seconds([&] { (void)EncodeOnce(kJpeg2000Registration, frame, 16, 100); }));
    peer = std::min(peer, bench::Seconds([&] { (void)theirs_once(); }));
  }
  std::printf("%-22s %8.2f ms  %zu bytes\n", name, best * 1e3, ours.size());
  std::printf("%-22s   vs %-9s %8.2f ms  ours/peer %5.2f  (%s, %zu bytes)\n", "", "openjpeg", peer * 1e3, best / peer,
              same ? "both lossless" : "PIXELS DIFFER", theirs.size());
}

// Makes the two frames and passes our writer in as a callback with the quality fixed at 90,
// because EncodeOnce is local to this file. The bench:: prefix on the call matters: without it the
// function would look for itself.
void RunJngEncode(int rounds) {
  DFrameBuffer colour, with_alpha;
  FillFrame(bench::Photo(2048, 2048, 3, 1), &colour);
  FillFrame(bench::Photo(2048, 2048, 4, 3), &with_alpha);
  bench::RunJngEncode(rounds, colour, with_alpha, [](const DFrameBuffer& f, uint32_t image_type) {
    return EncodeOnce(kJngRegistration, f, image_type, 90);
  });
}

// The formats added after the first table, each against the bare library
// it is built on.
std::vector<Case> MoreCases(const bench::Image& photo, const bench::Image& page) {
  // The JNG and JBIG2 inputs come from our own writers, which take frames and not images. photo
  // must therefore have three channels and page one, or FillFrame builds another kind of frame.
  DFrameBuffer page_frame, colour, with_alpha;
  FillFrame(page, &page_frame);
  FillFrame(photo, &colour);
  FillFrame(bench::Photo(photo.width, photo.height, 4, 3), &with_alpha);
  return {
      {"jng photo q90", &kJngRegistration, EncodeOnce(kJngRegistration, colour, 16, 90),
       {{"libjpeg", bench::JngPeerDecode, false}}},
      {"jng photo+alpha q90", &kJngRegistration, EncodeOnce(kJngRegistration, with_alpha, 21, 90),
       {{"jpeg+zlib", bench::JngPeerDecode, false}}},
      {"jbig page 600dpi", &kJbigRegistration, bench::JbigFile(page), {{"jbigkit", bench::JbigkitDecode, false}}},
      {"jbig2 page 600dpi", &kJbig2Registration, EncodeOnce(kJbig2Registration, page_frame, 1, 0),
       {{"jbig2dec", bench::Jbig2decDecode, false}}},
      {"jp2 photo 10:1", &kJpeg2000Registration, bench::Jp2File(photo, 10),
       {{"openjpeg", bench::OpenjpegDecode, false}, {"opj 1 thr", bench::OpenjpegDecode1, false},
        {"opj 2 thr", bench::OpenjpegDecode2, false}}},
  };
}

// Builds every input before the first case runs, so all files are in memory together and even a
// narrow filter pays for making them all.
std::vector<Case> Cases() {
  using namespace bench;
  const uint32_t n = 2048;
  const Image photo = Photo(n, n, 3, 1), shot = Screenshot(n, n, 2), rgba = Photo(n, n, 4, 3);
  const Image grey = Photo(n, n, 1, 4), indexed = Palettised(photo);
  const Image big = Photo(4096, 4096, 4, 5);
  // An A4 page at 600 dots per inch. The width is a multiple of 8, so 1-bit rows fill their 620
  // bytes exactly.
  const Image page = TextPage(4960, 7016, 6);
  const Peer png = {"libpng", LibpngDecode, false}, spng = {"libspng", SpngDecode, true};
  const Peer stb = {"stb_image", StbDecode, true};
  // A case with an empty peer list is still decoded and set against memcpy alone. The trailing
  // true of the rgb16 case is scale16.
  std::vector<Case> cases = {
      {"png photo rgb8", &kPngRegistration, PngFile(photo, 8, false, false), {png, spng, stb}},
      {"png screenshot rgb8", &kPngRegistration, PngFile(shot, 8, false, false), {png, spng, stb}},
      {"png photo rgba8", &kPngRegistration, PngFile(rgba, 8, false, false), {png, spng, stb}},
      {"png photo grey8", &kPngRegistration, PngFile(grey, 8, false, false), {png, spng, stb}},
      {"png palette8", &kPngRegistration, PngFile(indexed, 8, false, true), {png, spng}},
      {"png photo rgb16", &kPngRegistration, PngFile(photo, 16, false, false), {png, spng}, true},
      {"png photo adam7", &kPngRegistration, PngFile(photo, 8, true, false), {png, spng}},
      {"gif photo 256", &kGifRegistration, GifFile(indexed), {{"giflib", GiflibDecode, false}}},
      {"tga raw24 bottom-up", &kTgaRegistration, TgaFile(Photo(4096, 4096, 3, 5), false, false), {stb}},
      {"tga raw24 top-down", &kTgaRegistration, TgaFile(Photo(4096, 4096, 3, 5), false, true), {stb}},
      {"tga rle32", &kTgaRegistration, TgaFile(big, true, true), {stb}},
      {"tga rle32 screenshot", &kTgaRegistration, TgaFile(shot, true, true), {stb}},
      {"ppm photo", &kPpmRegistration, PnmFile(photo), {stb}},
      {"pgm photo", &kPgmRegistration, PnmFile(grey), {stb}},
      {"pbm page 600dpi", &kPbmRegistration, PbmFile(page), {}},
      {"pcx photo 24", &kPcxRegistration, PcxFile(photo), {}},
      {"pcx screenshot 24", &kPcxRegistration, PcxFile(shot), {}},
      {"dcx photo 24", &kDcxRegistration, DcxFile(photo), {}},
      {"wbmp page 600dpi", &kWbmpRegistration, WbmpFile(page), {}},
      {"ico 256 rgba", &kIcoRegistration, IcoFile(Photo(256, 256, 4, 7)), {}},
      {"jpeg photo q90", &kJpegRegistration, JpegFile(photo), {{"libjpeg", LibjpegDecode, false}}},
  };
  // The loop variable is not const, so the file bytes are moved into the table and not copied once
  // more.
  for (Case& c : MoreCases(photo, page)) cases.push_back(std::move(c));
  return cases;
}

// ---- Peak memory ---------------------------------------------------------

// Our decode and each peer's, each from a fresh output (our frame, the
// peer's buffer) that counts in its peak.
void MemoryCase(const Case& c) {
  DSizedMemoryBlock stream;
  stream.Assign(c.file.data(), c.file.size());
  // Measured before the probe below exists, so that the frame decoded for its size has no part in
  // this figure.
  const long ours = bench::PeakGrowthKiB([&] {
    DFrameBuffer frame;
    (void)bench::DecodeOnce(*c.format, &stream, &frame);
  });
  std::printf("%-22s ours %8.1f MiB", c.name.c_str(), static_cast<double>(ours) / 1024);
  // The frame inside the measured call is gone by now, so a second decode supplies the stride and
  // height for the peers' buffers. It also shows whether the input was accepted at all.
  DFrameBuffer probe;
  if (bench::DecodeOnce(*c.format, &stream, &probe) < 0) {
    std::printf("  (our decoder refused the input)\n");
    return;
  }
  const size_t stride = static_cast<size_t>(probe.GetLineByteWidth());
  const size_t bytes = stride * static_cast<size_t>(probe.GetHeight());
  for (const Peer& p : c.peers) {
    const long theirs = bench::PeakGrowthKiB([&] {
      bench::Layout layout{stride, false, c.scale16};
      // Allocated inside the measured call so that it counts. stb_image brings its own output,
      // hence an empty vector and a null pointer for it.
      std::vector<uint8_t> out(p.decode == bench::StbDecode ? 0 : bytes);
      (void)p.decode(c.file, layout, out.empty() ? nullptr : out.data());
    });
    // A growth of 0 would make the division meaningless, so the ratio is then printed as 0.00.
    std::printf("  %s %8.1f MiB (%.2f)", p.name, static_cast<double>(theirs) / 1024,
                theirs > 0 ? static_cast<double>(ours) / static_cast<double>(theirs) : 0.0);
  }
  std::printf("  frame %.1f MiB\n", static_cast<double>(bytes) / (1024 * 1024));
}

// ---- Animation: every page of a many-image GIF, composed ----------------

// One decode of all pages through read all pages, into frames kept between
// runs; the pages' count, or a negative status.
int32_t DecodeAllOnce(const FormatRegistration& f, DSIO* stream, std::vector<DFrameBuffer>* frames) {
  void* handle = nullptr;
  uint32_t pages = 0;
  // When this fails, st stays negative and each later step is skipped, down to the clean-up, which
  // runs in any case.
  int32_t st = bench::CreateAndOpen(f, stream, &handle, &pages);
  // All three are sized once and not grown afterwards, because the records hold pointers into
  // values and the list for the decoder holds pointers into infos.
  std::vector<FormatValueList> values(pages);
  std::vector<FormatPageInfo> infos(pages);
  std::vector<FormatPageInfo*> all(pages);
  // Replaced only when the page count changes, so the timed rounds decode into the frames left by
  // the first run.
  if (frames->size() != pages) *frames = std::vector<DFrameBuffer>(pages);
  for (uint32_t i = 0; st >= 0 && i < pages; ++i) {
    FormatPageInfo& info = infos[i];
    bench::InitPageRecord(&info, &values[i]);
    st = f.page_info(handle, i, stream, &info);
    DFrameBuffer& frame = (*frames)[i];
    // Needs the size that page_info has just filled in, and has to come before the frame is handed
    // to the decoder.
    if (st >= 0) st = bench::FitFrame(info, &frame);
    info.frame = &frame;
    all[i] = &info;
  }
  if (st >= 0) st = f.read_all_pages(handle, pages, stream, all.data(), nullptr, nullptr);
  if (handle != nullptr) f.free(handle);
  for (FormatValueList& v : values) ValueList_Clear(&v);
  return st < 0 ? st : static_cast<int32_t>(pages);
}

// Times a decode of all pages against giflib with composition, both ending with every frame in
// memory as 32-bit pixels.
void RunAnimation(int rounds) {
  const uint32_t frames = 30;
  const std::vector<uint8_t> file =
      bench::AnimatedGifFile(bench::Palettised(bench::Photo(1024, 768, 3, 7)), frames);
  const char* name = "gif animation 30";
  DSizedMemoryBlock stream;
  stream.Assign(file.data(), file.size());
  std::vector<DFrameBuffer> ours;
  // The count is tested before ours[0] is touched, as a failed decode may leave no frames. 32 bits
  // are required because the giflib side writes four bytes per pixel.
  if (file.empty() || DecodeAllOnce(kGifRegistration, &stream, &ours) != static_cast<int32_t>(frames) ||
      ours[0].GetBitCount() != 32) {
    std::printf("%-22s our decoder refused the input\n", name);
    return;
  }
  const size_t stride = static_cast<size_t>(ours[0].GetLineByteWidth());
  const size_t frame_bytes = stride * static_cast<size_t>(ours[0].GetHeight());
  // Room for every composed frame one after the other: 1024 x 768 x 4 bytes is 3 MiB a frame, 90
  // MiB for the 30.
  std::vector<uint8_t> peer(frame_bytes * frames), copy(frame_bytes * frames);
  bool same = bench::GiflibComposeAll(file, stride, peer.data());
  // No swap is needed here, since the giflib composition already writes blue first.
  for (uint32_t i = 0; same && i < frames; ++i)
    same = SamePixels(ours[i], peer.data() + i * frame_bytes, stride, false);
  double best = 1e30, peer_best = 1e30, memcpy_best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    best = std::min(best, bench::Seconds([&] { (void)DecodeAllOnce(kGifRegistration, &stream, &ours); }));
    peer_best = std::min(peer_best, bench::Seconds([&] { (void)bench::GiflibComposeAll(file, stride, peer.data()); }));
    memcpy_best = std::min(memcpy_best, bench::Seconds([&] {
      // The floor for an animation is a copy of all its frames, not of one.
      for (uint32_t i = 0; i < frames; ++i) std::memcpy(copy.data() + i * frame_bytes, ours[i].GetBits(), frame_bytes);
    }));
  }
  std::printf("%-22s %8.2f ms  memcpy %6.2f ms  %6.2f x memcpy\n", name, best * 1e3, memcpy_best * 1e3,
              best / memcpy_best);
  std::printf("%-22s   vs %-9s %8.2f ms  ours/peer %5.2f  (%s)\n", "", "giflib", peer_best * 1e3,
              best / peer_best, same ? "same" : "PIXELS DIFFER");
}

// A file that cannot be opened gives an empty vector, which RunCase reports as a refused input.
std::vector<uint8_t> ReadFile(const char* path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path, "rb")) {
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) != 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the number of rounds is parsed, since atoi would turn this word into 0 and the
  // run into a one-round timing.
  if (argc > 1 && std::strcmp(argv[1], "memory") == 0) {
    // bench_compare memory [case-name-filter]: peak memory of one decode.
    const std::string filter = argc > 2 ? argv[2] : "";
    std::printf("peak resident growth of one decode, child process each; ours/peer in brackets\n");
    for (const Case& c : Cases())
      if (filter.empty() || c.name.find(filter) != std::string::npos) MemoryCase(c);
    return 0;
  }
  // At least one round, even for 0 or a word that is no number; with none the starting value 1e30
  // would be printed as a time.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  const std::string filter = argc > 2 ? argv[2] : "";
  std::printf("decode, minimum of %d interleaved rounds, file in memory\n", rounds);
  // With files given, only they are run: the function returns before the built-in cases. The
  // filter argument has to be there to hold its place, but is not applied to them.
  if (argc > 3) {
    for (int i = 3; i < argc; ++i) {
      Case c{argv[i], &kPngRegistration, ReadFile(argv[i]),
             {{"libpng", bench::LibpngDecode, false}, {"libspng", bench::SpngDecode, true}}};
      RunCase(c, rounds);
    }
    return 0;
  }
  for (const Case& c : Cases())
    if (filter.empty() || c.name.find(filter) != std::string::npos) RunCase(c, rounds);
  bench::RunPngEncodeCases(rounds, filter);
  // These names repeat the ones the functions use, so that the filter works on them as on the
  // table. A renamed case has to be changed in both places.
  if (filter.empty() || std::string("gif animation 30").find(filter) != std::string::npos) RunAnimation(rounds);
  if (filter.empty() || std::string("jpeg encode q90").find(filter) != std::string::npos) RunJpegEncode(rounds);
  if (filter.empty() || std::string("jp2 encode lossless").find(filter) != std::string::npos) RunJp2Encode(rounds);
  if (filter.empty() || std::string("jng encode+alpha q90").find(filter) != std::string::npos) RunJngEncode(rounds);
  return 0;
}
