// Reading: files that OpenJPEG's own encoder wrote, and the samples of the
// shared corpus, against opj_decompress; hand-made files for what its
// encoder does not write (a palette, an sRGB file of one channel).
#include <gtest/gtest.h>

#include <dirent.h>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "formats/common/byte_reader.h"
#include "host/jpeg2000.h"
#include "platform/corelib30/test_hooks.h"
#include "tests/jpeg2000/j2k_fixture.h"
#include "tests/support/corpus.h"

using fbtest::Rgba;
using j2ktest::DecodeOurs;
using j2ktest::Opaque;

namespace {

struct PeerCase {
  const char* name;
  const char* source;  // rgb8, gray8, gray12, rgb16 or yuv420
  const char* args;
  uint32_t bits;       // the page's bit count
};

// What opj_compress writes: both containers, lossless and lossy, tiles,
// resolution levels, precincts, progression orders, markers, and deep or
// subsampled components.
const PeerCase kPeerCases[] = {
    {"rgb.jp2", "rgb8", "", 24},
    {"rgb.j2k", "rgb8", "", 24},
    {"gray.jp2", "gray8", "", 8},
    {"lossy.jp2", "rgb8", "-r 20", 24},
    {"lossy_layers.j2k", "rgb8", "-r 40,20,10 -I", 24},
    {"tiles.j2k", "rgb8", "-t 32,24 -n 3", 24},
    {"tiles_lossy.jp2", "gray8", "-t 40,40 -r 8", 8},
    {"one_level.jp2", "rgb8", "-n 1", 24},
    {"precincts.j2k", "rgb8", "-c [32,32],[16,16] -p RPCL -SOP -EPH", 24},
    {"gray12.j2k", "gray12", "", 8},
    {"rgb16.jp2", "rgb16", "", 24},
    {"rgb16_lossy.jp2", "rgb16", "-r 30", 24},
    {"yuv420.jp2", "yuv420", "", 24},
    {"yuv420.j2k", "yuv420", "", 24},
};

// The source file of a case, made once per test program.
std::string Source(const std::string& dir, const std::string& kind) {
  const Rgba photo = j2ktest::PhotoImage(97, 61);
  const std::string path = dir + "/" + kind + (kind.rfind("rgb", 0) == 0 ? ".ppm" : ".pgm");
  if (kind == "rgb8") j2ktest::WritePnm(path, photo, false, 255);
  if (kind == "rgb16") j2ktest::WritePnm(path, photo, false, 65535);
  if (kind == "gray8") j2ktest::WritePnm(path, j2ktest::Gray(photo), true, 255);
  if (kind == "gray12") j2ktest::WritePnm(path, j2ktest::Gray(photo), true, 4095);
  if (kind != "yuv420") return path;
  // Planes of Y (96 x 60), then Cb and Cr at half size each way.
  const std::string raw = dir + "/yuv420.raw";
  std::vector<uint8_t> planes;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 96; ++x) planes.push_back(j2ktest::Gray(photo).At(x, y)[0]);
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 48; ++x) planes.push_back(photo.At(2 * x, 2 * y)[c == 0 ? 2 : 0]);
  fbtest::WriteFileBytes(raw, planes);
  return raw;
}

TEST(J2kRead, PeerFilesMatchOpjDecompress) {
  const std::string dir = fbtest::TempDir();
  for (const PeerCase& c : kPeerCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    std::string args = c.args;
    if (std::string(c.source) == "yuv420") args += " -F 96,60,3,8,u@1x1:2x2:2x2";
    ASSERT_TRUE(j2ktest::OpjCompress(Source(dir, c.source), path, args));
    const j2ktest::Ours ours = DecodeOurs(fbtest::ReadFileBytes(path));
    ASSERT_EQ(ours.decoded.status, status::kCodecOk);
    EXPECT_EQ(ours.page()->info.header.biBitCount, c.bits);
    EXPECT_EQ(ours.page()->Integer(param::kJ2ST), std::string(c.name).find(".jp2") != std::string::npos ? 0u : 1u);
    const Rgba peer = j2ktest::OpjDecode(path);
    // sYCC is converted by both sides in floating point: a step apart at most.
    EXPECT_TRUE(fbtest::SameRgba(peer, ours.rgba, std::string(c.source) == "yuv420" ? 1 : 0));
  }
}

// The JPEG 2000 samples of the corpus. What opj_decompress reads, we read
// to the same pixels (alpha aside: pages carry colour only); what it
// refuses, we refuse with a failure.
enum class Expect { kSameAsPeer, kReads, kRefused };
struct CorpusCase {
  const char* name;
  Expect expect;
};
const CorpusCase kCorpusCases[] = {
    {"00r0_gray_l.jp2", Expect::kSameAsPeer},  // one component subsampled 13:1
    {"00r1_graya_la.jp2", Expect::kSameAsPeer},
    {"16bit.cropped.jp2", Expect::kSameAsPeer},
    {"16bit.cropped.j2k", Expect::kSameAsPeer},
    {"9bit.j2k", Expect::kSameAsPeer},
    {"comment.jp2", Expect::kSameAsPeer},
    {"invalid_header_length.jp2", Expect::kSameAsPeer},
    {"issue_6194.j2k", Expect::kSameAsPeer},
    {"rgb_trns_ycbc.jp2", Expect::kSameAsPeer},
    {"rgb_trns_ycbc.j2k", Expect::kSameAsPeer},
    {"test-card-lossless.jp2", Expect::kSameAsPeer},
    {"test-card-lossy-tiled.jp2", Expect::kSameAsPeer},
    {"zero_dpi.jp2", Expect::kSameAsPeer},
    {"crash-d2c93af851d3ab9a19e34503626368b2ecde9c03.j2k", Expect::kSameAsPeer},
    // Components of different precisions, which the peer writes only as
    // separate planes: the first component is the page.
    {"crash-4fb027452e6988530aa5dabee76eecacb3b79f8a.j2k", Expect::kReads},
    {"crash-7d4c83eb92150fb8f1653a697703ae06ae7c4998.j2k", Expect::kReads},
    {"crash-ccca68ff40171fdae983d924e127a721cab2bd50.j2k", Expect::kReads},
    {"balloon_eciRGBv2_aware.jp2", Expect::kRefused},  // header box longer than the file
    {"expected_to_read.jp2", Expect::kRefused},        // no header box
    {"not_enough_data.jp2", Expect::kRefused},
    {"unbound_variable.jp2", Expect::kRefused},
    {"unknown_mode.j2k", Expect::kRefused},
    {"zero_height.j2k", Expect::kRefused},
};

TEST(J2kRead, CorpusSamplesAgreeWithOpjDecompress) {
  FB_REQUIRE_CORPUS();
  for (const CorpusCase& c : kCorpusCases) {
    const std::string path = fbtest::CorpusPath(std::string("pillow/") + c.name);
    SCOPED_TRACE(path);
    const j2ktest::Ours ours = DecodeOurs(fbtest::ReadFileBytes(path));
    if (c.expect == Expect::kRefused) {
      EXPECT_LT(ours.decoded.status, 0);
      EXPECT_TRUE(j2ktest::OpjDecode(path).pixels.empty()) << "the peer reads it";
      continue;
    }
    ASSERT_EQ(ours.decoded.status, status::kCodecOk);
    if (c.expect == Expect::kSameAsPeer) {
      EXPECT_TRUE(fbtest::SameRgba(Opaque(j2ktest::OpjDecode(path)), ours.rgba));
    }
  }
}

// ---- Hand-made files ------------------------------------------------------

std::vector<uint8_t> Box(const char* type, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> box(8);
  fbio::StoreBe32(box.data(), static_cast<uint32_t>(8 + content.size()));
  std::copy(type, type + 4, box.begin() + 4);
  box.insert(box.end(), content.begin(), content.end());
  return box;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A JP2 file around a codestream of one 8-bit component of palette
// indices: an sRGB colour specification, a palette of four colours and a
// component mapping that sends the index through the palette's three columns.
std::vector<uint8_t> PaletteFile(const std::vector<uint8_t>& codestream, uint32_t width, uint32_t height) {
  std::vector<uint8_t> ihdr(14);
  fbio::StoreBe32(ihdr.data(), height);
  fbio::StoreBe32(ihdr.data() + 4, width);
  fbio::StoreBe16(ihdr.data() + 8, 1);  // components
  ihdr[10] = 7;                         // 8 bits, unsigned
  ihdr[11] = 7;                         // wavelet compression
  const std::vector<uint8_t> colr = {1, 0, 0, 0, 0, 0, 16};
  std::vector<uint8_t> pclr = {0, 4, 3, 7, 7, 7};  // 4 entries, 3 columns of 8 bits
  const uint8_t colours[4][3] = {{255, 0, 0}, {0, 128, 0}, {20, 40, 250}, {250, 250, 10}};
  for (const auto& c : colours) pclr.insert(pclr.end(), c, c + 3);
  const std::vector<uint8_t> cmap = {0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2};
  const std::vector<uint8_t> signature = {0x0D, 0x0A, 0x87, 0x0A};
  const std::vector<uint8_t> ftyp = {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '};
  return Cat({Box("jP  ", signature), Box("ftyp", ftyp),
              Box("jp2h", Cat({Box("ihdr", ihdr), Box("colr", colr), Box("pclr", pclr), Box("cmap", cmap)})),
              Box("jp2c", codestream)});
}

TEST(J2kRead, PaletteIsApplied) {
  const std::string dir = fbtest::TempDir();
  Rgba indices = j2ktest::PhotoImage(48, 40);
  for (size_t i = 0; i < indices.pixels.size(); i += 4)
    indices.pixels[i] = indices.pixels[i + 1] = indices.pixels[i + 2] = static_cast<uint8_t>(i / 4 % 7 % 4);
  j2ktest::WritePnm(dir + "/indices.pgm", indices, true, 255);
  ASSERT_TRUE(j2ktest::OpjCompress(dir + "/indices.pgm", dir + "/indices.j2k", ""));
  const std::vector<uint8_t> file = PaletteFile(fbtest::ReadFileBytes(dir + "/indices.j2k"), 48, 40);
  fbtest::WriteFileBytes(dir + "/palette.jp2", file);
  const j2ktest::Ours ours = DecodeOurs(file);
  ASSERT_EQ(ours.decoded.status, status::kCodecOk);
  EXPECT_EQ(ours.page()->info.colour_class, kClassTrueColour);
  const Rgba peer = j2ktest::OpjDecode(dir + "/palette.jp2");
  ASSERT_FALSE(peer.pixels.empty());
  EXPECT_TRUE(fbtest::SameRgba(peer, ours.rgba));
  EXPECT_EQ(ours.rgba.At(0, 0)[0], 255);  // index 0: red
}

// A JP2 file that says sRGB over one gray component is a colour page, the
// gray repeated in each channel; its gray twin stays a gray page.
TEST(J2kRead, SrgbColourSpaceWithOneComponentIsColour) {
  const std::string dir = fbtest::TempDir();
  j2ktest::WritePnm(dir + "/g.pgm", j2ktest::Gray(j2ktest::PhotoImage(40, 36)), true, 255);
  ASSERT_TRUE(j2ktest::OpjCompress(dir + "/g.pgm", dir + "/g.jp2", ""));
  std::vector<uint8_t> file = fbtest::ReadFileBytes(dir + "/g.jp2");
  const j2ktest::Ours gray = DecodeOurs(file);
  ASSERT_EQ(gray.decoded.status, status::kCodecOk);
  EXPECT_EQ(gray.page()->info.header.biBitCount, 8);
  EXPECT_EQ(gray.page()->Integer(param::kITYP), 10u);

  const std::string colr = "colr";
  auto at = std::search(file.begin(), file.end(), colr.begin(), colr.end());
  ASSERT_NE(at, file.end());
  ASSERT_EQ(at[10], kJp2ColourGray);
  at[10] = kJp2ColourSRGB;
  const j2ktest::Ours colour = DecodeOurs(file);
  ASSERT_EQ(colour.decoded.status, status::kCodecOk);
  EXPECT_EQ(colour.page()->info.colour_class, kClassTrueColour);
  EXPECT_EQ(colour.page()->info.header.biBitCount, 24);
  EXPECT_EQ(colour.page()->Integer(param::kITYP), 16u);
  EXPECT_TRUE(fbtest::SameRgba(gray.rgba, colour.rgba));
}

TEST(J2kRead, OneBitImageIsBilevelBlackThenWhite) {
  const std::string dir = fbtest::TempDir();
  fbtest::WriteFileBytes(dir + "/b.j2k", j2ktest::OneBitCodestream(j2ktest::Gray(j2ktest::PhotoImage(29, 17))));
  const j2ktest::Ours ours = DecodeOurs(fbtest::ReadFileBytes(dir + "/b.j2k"));
  ASSERT_EQ(ours.decoded.status, status::kCodecOk);
  const FormatPageInfo& info = ours.page()->info;
  EXPECT_EQ(info.colour_class, kClassBilevel);
  EXPECT_EQ(info.header.biBitCount, 1);
  EXPECT_EQ(info.header.biClrUsed, 2u);
  EXPECT_EQ(ours.page()->Integer(param::kITYP), 1u);
  EXPECT_EQ(info.palette[0].red | info.palette[0].green | info.palette[0].blue, 0);
  EXPECT_EQ(info.palette[1].red & info.palette[1].green & info.palette[1].blue, 255);
  EXPECT_TRUE(fbtest::SameRgba(j2ktest::OpjDecode(dir + "/b.j2k"), ours.rgba));
}

// ---- Failures and the calling contract --------------------------------------

std::vector<uint8_t> PeerFile(const char* args, int width = 64, int height = 48) {
  const std::string dir = fbtest::TempDir();
  j2ktest::WritePnm(dir + "/s.ppm", j2ktest::PhotoImage(width, height), false, 255);
  EXPECT_TRUE(j2ktest::OpjCompress(dir + "/s.ppm", dir + "/s.jp2", args));
  return fbtest::ReadFileBytes(dir + "/s.jp2");
}

TEST(J2kRead, DamagedFilesFailQuietly) {
  const std::vector<uint8_t> good = PeerFile("");
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t probe;
  };
  std::vector<Case> cases = {
      {"cut in the codestream", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), 1},
      {"cut in the header box", std::vector<uint8_t>(good.begin(), good.begin() + 40), 1},
      {"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 12), 1},
      {"SOC and SIZ only", {0xFF, 0x4F, 0xFF, 0x51}, 1},
      {"not JPEG 2000", {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 0}, 4},
      {"empty", {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const j2ktest::Ours ours = DecodeOurs(c.bytes);
    const std::string printed = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    EXPECT_EQ(ours.decoded.probe, c.probe);
    EXPECT_LT(ours.decoded.status, 0);
    EXPECT_EQ(printed, "") << "the library's messages are not ours to print";
  }
}

// A callback that counts the threads of the process whenever it is called,
// and the calls that come from another thread than the one that made it.
class ThreadCounter : public DCallback {
 public:
  void Start(int64_t, int64_t, int64_t) override {}
  int Tick(int64_t) override {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    most = std::max(most, n);
    ++ticks;
    if (std::this_thread::get_id() != caller) ++elsewhere;
    return 1;
  }
  void Finish() override {}
  int most = 0, ticks = 0, elsewhere = 0;
  const std::thread::id caller = std::this_thread::get_id();
};

// Without the host's leave the codec starts no thread, whatever the
// environment asks of the library; with it, the library's workers run
// beside the caller's thread (none for a small file, where they would cost
// more than they save), and progress (ticked from the stream reads and the
// rows) still comes from the caller's thread.
TEST(J2kRead, DecodingRunsOnTheThreadsTheHostAllows) {
  const std::vector<uint8_t> large = PeerFile("-t 16,16 -n 4", 320, 320);
  const std::vector<uint8_t> small = PeerFile("-t 16,16 -n 4", 64, 64);
  ASSERT_GT(large.size(), 3u * 16 * 1024);
  ASSERT_LT(small.size(), 2u * 16 * 1024);
  struct Case {
    const std::vector<uint8_t>* file;
    uint32_t allowed;
    int workers;
  };
  const Case cases[] = {{&large, 0, 0}, {&large, 1, 0}, {&large, 3, 3}, {&small, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.file->size()) + " bytes, " + std::to_string(c.allowed) + " threads allowed");
    const j2ktest::Threads threads(c.allowed);
    setenv("OPJ_NUM_THREADS", "8", 1);
    ThreadCounter counter;
    const j2ktest::Ours ours = DecodeOurs(*c.file, &counter);
    unsetenv("OPJ_NUM_THREADS");
    ASSERT_EQ(ours.decoded.status, status::kCodecOk);
    EXPECT_GT(counter.ticks, 60);
    EXPECT_EQ(counter.elsewhere, 0);
    EXPECT_EQ(counter.most, 1 + (JPEG2000_HasThreads() ? c.workers : 0));
  }
}

TEST(J2kRead, CancelStarvesTheCodec) {
  // Several buffers of the codec: ticks come while it is decoding.
  const std::vector<uint8_t> file = PeerFile("-t 16,16 -n 4", 320, 320);
  ASSERT_GT(file.size(), 2u << 16);
  const j2ktest::Threads threads(4);  // the library's workers stop too
  for (long at : {1L, 2L}) {
    corelib_test::CancellingCallback callback(at);
    const j2ktest::Ours ours = DecodeOurs(file, &callback);
    EXPECT_EQ(ours.decoded.status, status::kCancelled) << "cancel at tick " << at;
    EXPECT_EQ(callback.starts, 1);
    EXPECT_EQ(callback.finishes, 1);
    EXPECT_EQ(callback.ticks, at) << "no tick after the cancel";
  }
  // Not cancelled: about one tick per row while the file is read and one
  // per row copied.
  corelib_test::CancellingCallback callback;
  ASSERT_EQ(DecodeOurs(file, &callback).decoded.status, status::kCodecOk);
  EXPECT_EQ(callback.total, 640);
  EXPECT_GE(callback.ticked, 320 + 310);
  EXPECT_LE(callback.ticked, 640);
}

// A small file with a large height: a tick for every width bytes read.
TEST(J2kRead, SmallFileOfManyRowsTicksByTheWidth) {
  const std::string dir = fbtest::TempDir();
  Rgba flat;
  flat.width = 3;
  flat.height = 2000;
  flat.pixels.assign(3 * 2000 * 4, 200);
  j2ktest::WritePnm(dir + "/flat.pgm", flat, true, 255);
  ASSERT_TRUE(j2ktest::OpjCompress(dir + "/flat.pgm", dir + "/flat.j2k", "-n 2"));
  const std::vector<uint8_t> file = fbtest::ReadFileBytes(dir + "/flat.j2k");
  ASSERT_LT(file.size(), 2000u);
  corelib_test::CancellingCallback callback;
  ASSERT_EQ(DecodeOurs(file, &callback).decoded.status, status::kCodecOk);
  const int64_t reading = callback.ticked - 2000;  // the copy ticks once per row
  EXPECT_GE(reading, static_cast<int64_t>(file.size()) / 3 - 1);
  EXPECT_LE(reading, static_cast<int64_t>(file.size()) / 3);
}

// Read page with a record that the file does not fill, or that no memory
// block can hold; and a page of no rows and no columns.
TEST(J2kRead, ReadPageChecksTheRecord) {
  const std::vector<uint8_t> file = PeerFile("");
  std::unique_ptr<DSizedMemoryBlock> stream = fbtest::MemoryStream(file);
  void* handle = nullptr;
  ASSERT_EQ(kJpeg2000Registration.create(0, &handle), 0);
  fbtest::Page page;
  ASSERT_EQ(kJpeg2000Registration.page_info(handle, 0, stream.get(), &page.info), status::kCodecOk);
  FormatPageInfo huge = page.info;
  huge.header.biWidth = huge.header.biHeight = 0x7FFFFFFF;
  EXPECT_EQ(kJpeg2000Registration.read_page(handle, 0, stream.get(), &huge, nullptr, nullptr),
            status::kCodecOutOfMemory);
  FormatPageInfo empty = page.info;
  empty.header.biWidth = empty.header.biHeight = 0;
  EXPECT_EQ(kJpeg2000Registration.read_page(handle, 0, stream.get(), &empty, nullptr, nullptr),
            status::kDamaged);
  ASSERT_GE(page.CreateFrame(32, 48, 24), 0);  // narrower than the image
  EXPECT_EQ(kJpeg2000Registration.read_page(handle, 0, stream.get(), &page.info, nullptr, nullptr),
            status::kInvalidContent);
  ASSERT_GE(page.CreateFrame(64, 48, 24), 0);
  corelib_test::CancellingCallback callback;
  EXPECT_EQ(kJpeg2000Registration.read_page(handle, 0, stream.get(), &page.info, nullptr, &callback),
            status::kCodecOk);
  EXPECT_TRUE(page.LocksBalanced());
  // The callback was read page's alone: reading headers later ticks nothing.
  const long ticks = callback.ticks;
  EXPECT_EQ(kJpeg2000Registration.page_info(handle, 0, stream.get(), &page.info), status::kCodecOk);
  EXPECT_EQ(callback.ticks, ticks);
  EXPECT_EQ(kJpeg2000Registration.free(handle), 0);
}

// A codestream whose header claims 40000 x 40000 pixels of three
// components: refused from the header, before the library allocates.
TEST(J2kRead, OversizedImageRefusedFromItsHeader) {
  const std::string dir = fbtest::TempDir();
  j2ktest::WritePnm(dir + "/s.ppm", j2ktest::PhotoImage(64, 48), false, 255);
  ASSERT_TRUE(j2ktest::OpjCompress(dir + "/s.ppm", dir + "/s.j2k", ""));
  std::vector<uint8_t> file = fbtest::ReadFileBytes(dir + "/s.j2k");
  const uint8_t codestream_start[] = {0xFF, 0x4F, 0xFF, 0x51};
  auto siz = std::search(file.begin(), file.end(), codestream_start, codestream_start + 4);
  ASSERT_NE(siz, file.end());
  // SIZ: marker, length, capabilities, then Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz.
  uint8_t* fields = &*siz + 8;
  for (int i : {0, 1, 4, 5}) fbio::StoreBe32(fields + 4 * i, 40000);
  const j2ktest::Ours ours = DecodeOurs(file);
  EXPECT_EQ(ours.decoded.status, kJ2kTooLarge);
  EXPECT_TRUE(ours.decoded.pages.empty());
}

TEST(J2kRead, ProbeWithoutMemoryAnswersNotThisFormat) {
  std::unique_ptr<DSizedMemoryBlock> stream = fbtest::MemoryStream(PeerFile(""));
  EXPECT_EQ(kJpeg2000Registration.probe(stream.get()), 1);
  corelib_test::FailAllocationAt(1);
  EXPECT_EQ(kJpeg2000Registration.probe(stream.get()), 4);
  corelib_test::FailAllocationAt(0);
  void* handle = reinterpret_cast<void*>(1);
  corelib_test::FailAllocationAt(1);
  EXPECT_EQ(kJpeg2000Registration.create(0, &handle), status::kOutOfMemory);
  corelib_test::FailAllocationAt(0);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
