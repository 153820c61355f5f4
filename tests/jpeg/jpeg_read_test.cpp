// JPEG reading: files written by cjpeg and ImageMagick decode to djpeg's
// (or ImageMagick's) pixels and report their process, channels, precision
// and densities; damaged, cut, flooded and cancelled decodes end cleanly.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/jpeg/jpeg_format.h"
#include "module/status_codes.h"
#include "tests/jpeg/jpeg_peers.h"

// Decodes JPEG files made by command-line tools, and byte sequences built or altered in memory,
// through the codec's registration. SourcePpm supplies the small source picture, and Expand and
// PeerFile turn it into commands whose output files are read back as bytes. Where pixels matter,
// the decoded page is compared with djpeg, ImageMagick or a decode of the uncut file. Most tests
// go through fbtest::Decode; the probe test and the one that reads a page twice call the codec's
// functions directly, the latter in the order Create, Open, PageInfo, ReadPage, Free. The tests of
// cancelling and of failing allocations also compare the number of outstanding allocations before
// and after.
extern const FormatRegistration kJpegRegistration;

namespace {

using jpegtest::Bytes;
using fbtest::ShellQuote;

std::string SourcePpm() {
  // The initialiser runs on the first call only, so the tests in one process share a single file
  // and none of them may change it.
  static const std::string path = [] {
    const std::string p = fbtest::TempDir() + "/source.ppm";
    jpegtest::WritePnm(jpegtest::Picture(), p, false);
    return p;
  }();
  return path;
}

// One command and what the page decoded from its output must report. The name also becomes the
// file name, so it has to be unique in the table.
struct PeerCase {
  const char* name;
  std::string command;  // {in} and {out} are replaced
  uint32_t process;     // JPDT
  uint32_t channels;
  uint32_t dpi_x, dpi_y;  // 0: not reported
};

// Finds the placeholders by their text, so they may come in either order: cjpeg names the output
// first and convert the input. Each must occur in the command, since replace throws when find
// returns npos; 4 and 5 are the lengths of the placeholders.
std::string Expand(std::string command, const std::string& in, const std::string& out) {
  command.replace(command.find("{in}"), 4, ShellQuote(in));
  command.replace(command.find("{out}"), 5, ShellQuote(out));
  return command;
}

TEST(JpegRead, PeerFilesDecodeAsDjpegDoes) {
  const PeerCase cases[] = {
      {"baseline", "cjpeg -baseline -outfile {out} {in}", 0, 3, 0, 0},
      // Quantiser values above 255 need the extended process.
      {"extended", "cjpeg -quality 5 -outfile {out} {in}", 1, 3, 0, 0},
      {"progressive", "cjpeg -progressive -outfile {out} {in}", 2, 3, 0, 0},
      {"arithmetic", "cjpeg -arithmetic -outfile {out} {in}", 3, 3, 0, 0},
      {"arith-progressive", "cjpeg -arithmetic -progressive -outfile {out} {in}", 4, 3, 0, 0},
      {"grey", "cjpeg -grayscale -outfile {out} {in}", 0, 1, 0, 0},
      {"grey-progressive", "cjpeg -grayscale -progressive -outfile {out} {in}", 2, 1, 0, 0},
      {"420", "cjpeg -sample 2x2 -outfile {out} {in}", 0, 3, 0, 0},
      {"444", "cjpeg -sample 1x1 -optimize -outfile {out} {in}", 0, 3, 0, 0},
      {"422-restart", "cjpeg -sample 2x1 -restart 1 -outfile {out} {in}", 0, 3, 0, 0},
      {"restart-blocks", "cjpeg -restart 3B -progressive -outfile {out} {in}", 2, 3, 0, 0},
      {"dpi", "convert {in} -density 300x150 -units PixelsPerInch {out}", 0, 3, 300, 150},
      // 40 and 118 dots per centimetre are 101.6 and 299.72 dots per inch.
      {"dpcm", "convert {in} -density 40x118 -units PixelsPerCentimeter {out}", 0, 3, 102, 300},
  };
  const std::string dir = fbtest::TempDir();
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir + "/" + c.name + ".jpg";
    // The file stays on disk after its bytes are read, because djpeg decodes it again by path
    // below.
    const Bytes bytes = jpegtest::Made(Expand(c.command, SourcePpm(), out), out);
    const fbtest::Decoded d = fbtest::Decode(kJpegRegistration, bytes);
    EXPECT_EQ(d.probe, 1);
    ASSERT_EQ(d.status, 0);
    ASSERT_EQ(d.pages.size(), 1u);
    const fbtest::Page& page = *d.pages[0];
    EXPECT_TRUE(page.LocksBalanced());
    EXPECT_EQ(page.Integer(param::kJPDT), c.process);
    EXPECT_EQ(page.Integer(param::kCHAN), c.channels);
    EXPECT_EQ(page.Integer(param::kBPC), 8u);
    // Three channels give the 24-bit colour type 16 and one channel the 8-bit grey type 10,
    // whatever the process or the sampling.
    EXPECT_EQ(page.Integer(param::kITYP), c.channels == 3 ? 16u : 10u);
    EXPECT_EQ(page.Integer(param::kCOMP), 7u);
    EXPECT_EQ(page.Integer(param::kDPIX, 0), c.dpi_x);
    EXPECT_EQ(page.Integer(param::kDPIY, 0), c.dpi_y);
    EXPECT_EQ(page.info.header.biBitCount, c.channels == 3 ? 24 : 8);
    EXPECT_TRUE(fbtest::SameRgba(jpegtest::Djpeg(out), fbtest::PageToRgba(page)));
  }
}

TEST(JpegRead, InksBecomeColour) {
  // ImageMagick writes CMYK with an Adobe marker and inverted inks.
  const std::string dir = fbtest::TempDir();
  const std::string out = dir + "/cmyk.jpg";
  const Bytes bytes = jpegtest::Made(
      "convert " + ShellQuote(SourcePpm()) + " -colorspace CMYK -quality 95 " + ShellQuote(out), out);
  const fbtest::Decoded d = fbtest::Decode(kJpegRegistration, bytes);
  ASSERT_EQ(d.status, 0);
  const fbtest::Page& page = *d.pages[0];
  EXPECT_EQ(page.info.colour_class, kClassTrueColour);
  // The file holds four inks, but the page reports the three channels left after the conversion to
  // colour.
  EXPECT_EQ(page.Integer(param::kCHAN), 3u);
  const std::string png = dir + "/cmyk.png";
  // The expected pixels come from ImageMagick's own conversion of the same JPEG, so the loss of
  // the compression is on both sides and only the ink conversion is compared.
  ASSERT_EQ(fbtest::RunCommand("convert " + ShellQuote(out) + " -colorspace sRGB " + ShellQuote(png)), 0);
  const fbtest::Rgba want = fbtest::ReadPngFile(png);
  EXPECT_TRUE(fbtest::SameRgba(want, fbtest::PageToRgba(page), 1));
}

// Hand-made headers: start of image, a frame header, a scan header.
Bytes Header(uint8_t sof, uint8_t precision, uint8_t components) {
  // The segment length counts its own two bytes, precision, height, width and component count, 8
  // in all, plus 3 for each component: 17 for three components. Height comes before width.
  Bytes b = {0xFF, 0xD8, 0xFF, sof, 0, static_cast<uint8_t>(8 + 3 * components), precision,
             0, 9, 0, 13, components};  // 13 x 9
  // Each component has its id, sampling factors of 1 x 1 and quantiser table 0.
  for (uint8_t i = 1; i <= components; ++i) b.insert(b.end(), {i, 0x11, 0});
  // The scan header's length is 6 plus 2 for each component, which is 12 for three.
  b.insert(b.end(), {0xFF, 0xDA, 0, static_cast<uint8_t>(6 + 2 * components), components});
  for (uint8_t i = 1; i <= components; ++i) b.insert(b.end(), {i, 0});
  // The scan covers coefficients 0 to 63 and is followed at once by the end marker, so there are
  // no entropy-coded data.
  b.insert(b.end(), {0, 63, 0, 0xFF, 0xD9});
  return b;
}

TEST(JpegRead, HeadersTheCodecCannotDecode) {
  struct Case {
    const char* name;
    Bytes bytes;
    // When this is not 0 the page is refused before it is described. When it is 0 the description
    // succeeds and the decode's status comes from reading the page.
    int32_t info_status;
    uint32_t type;  // ITYP when page info succeeds
  };
  const Case cases[] = {
      // 12-bit samples are described; these headers carry no tables, so
      // the scan cannot be decoded.
      {"12-bit colour", Header(0xC1, 12, 3), 0, 17},
      {"12-bit grey", Header(0xC1, 12, 1), 0, 11},
      {"two components", Header(0xC0, 8, 2), status::kCodecUnsupported, 0},
      {"lossless", Header(0xC3, 8, 1), status::kCodecUnsupported, 0},
      {"no frame", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, status::kCodecUnsupported, 0},
      {"garbage", Bytes{0xFF, 0xD8, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, status::kCodecUnsupported, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fbtest::Decoded d = fbtest::Decode(kJpegRegistration, c.bytes);
    if (c.info_status != 0) {
      EXPECT_EQ(d.status, c.info_status);
      // A refused header may leave no page at all, so the locks are checked only if there is one.
      EXPECT_TRUE(d.pages.empty() || d.pages[0]->LocksBalanced());
      continue;
    }
    ASSERT_EQ(d.pages.size(), 1u);
    const fbtest::Page& page = *d.pages[0];
    EXPECT_EQ(page.Integer(param::kITYP), c.type);
    EXPECT_EQ(page.Integer(param::kBPC), 12u);
    EXPECT_EQ(page.Integer(param::kJPDT), 1u);
    // The frame has 8 bits a sample even though BPC reports 12.
    EXPECT_EQ(page.info.header.biBitCount, c.type == 17 ? 24 : 8);
    EXPECT_EQ(d.status, status::kCodecUnsupported);  // read page
    EXPECT_TRUE(page.LocksBalanced());
  }
}

TEST(JpegRead, Probe) {
  // The answer is 1 once the bytes FF D8 FF are found and 4 otherwise. Two bytes are too few, and
  // what follows the third is not looked at, as the last case shows.
  const struct {
    Bytes bytes;
    int32_t answer;
  } cases[] = {
      {{}, 4}, {{0xFF, 0xD8}, 4}, {{0xFF, 0xD8, 0x00, 0xFF}, 4}, {{0xFF, 0xD8, 0xFF}, 1},
      {{0xFF, 0xD8, 0xFF, 0x00, 0x13}, 1},
  };
  for (const auto& c : cases) {
    auto stream = fbtest::MemoryStream(c.bytes);
    stream->Seek(kSeekBegin, static_cast<int64_t>(c.bytes.size()));  // a probe rewinds
    EXPECT_EQ(jpeg::Probe(stream.get()), c.answer) << c.bytes.size();
  }
}

// The options go into the command unquoted, so one string can hold several. A name used twice
// would overwrite the earlier file.
Bytes PeerFile(const std::string& options, const std::string& name) {
  const std::string out = fbtest::TempDir() + "/" + name + ".jpg";
  return jpegtest::Made("cjpeg " + options + " -outfile " + ShellQuote(out) + " " +
                            ShellQuote(SourcePpm()),
                        out);
}

// Rows from the top that equal the whole file's decode.
int MatchingRows(const fbtest::Page& cut, const fbtest::Page& full) {
  const int height = full.info.header.biHeight;
  // Counts three bytes a pixel, so both pages must be 24-bit and of the same size; padding at the
  // end of a row is not compared.
  const size_t bytes = static_cast<size_t>(full.info.header.biWidth) * 3;
  int rows = 0;
  while (rows < height && std::memcmp(cut.Row(rows), full.Row(rows), bytes) == 0) ++rows;
  return rows;
}

// Where the entropy-coded data of the first (or the last) scan begin.
size_t ScanData(const Bytes& b, bool last) {
  size_t at = 0;
  // A plain search works because an FF byte inside entropy-coded data is followed by a stuffed
  // zero or a restart marker, never by DA. The result is 0 when there is no scan.
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xDA) {
      // Skips the two marker bytes and the header, whose big-endian length includes itself: a
      // length of 12 puts the data 14 bytes after the marker.
      at = i + 2 + (static_cast<size_t>(b[i + 2]) << 8 | b[i + 3]);
      if (!last) break;
    }
  return at;
}

TEST(JpegRead, FilesCutShortKeepTheirRows) {
  const std::string big = fbtest::TempDir() + "/big.ppm";
  jpegtest::WritePnm(jpegtest::Picture(160, 128), big, false);
  for (const char* options : {"-baseline", "-progressive"}) {
    SCOPED_TRACE(options);
    const bool sequential = std::string(options) == "-baseline";
    const std::string path = fbtest::TempDir() + "/cut.jpg";
    const Bytes bytes = jpegtest::Made(
        std::string("cjpeg ") + options + " -outfile " + ShellQuote(path) + " " + ShellQuote(big), path);
    const fbtest::Decoded full = fbtest::Decode(kJpegRegistration, bytes);
    ASSERT_EQ(full.status, 0);
    // Cuts inside the entropy-coded data of the (last) scan.
    const size_t start = ScanData(bytes, !sequential) + 16;
    int previous = 0;
    // Steps by a sixth of the remaining data and stops short of the two bytes of the end marker:
    // with 6000 bytes after start the cuts lie 0, 1000, up to 5000 bytes past it. At least six
    // bytes must remain, or the step would be zero.
    for (size_t cut = start; cut < bytes.size() - 2; cut += (bytes.size() - start) / 6) {
      const Bytes part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
      const fbtest::Decoded d = fbtest::Decode(kJpegRegistration, part);
      EXPECT_EQ(d.status, status::kWarnTruncated) << cut;
      ASSERT_EQ(d.pages.size(), 1u);
      EXPECT_TRUE(d.pages[0]->LocksBalanced());
      const int rows = MatchingRows(*d.pages[0], *full.pages[0]);
      // At least one of the 128 rows must differ, which proves that the cut reached the pixels.
      EXPECT_LT(rows, 128) << cut;
      // Sequential data give the top rows whole, more of them the more is kept.
      if (sequential) {
        EXPECT_GE(rows, previous) << cut;
        // The first cut keeps just 16 bytes of scan data, which may not complete a single row, so
        // only later cuts must show some.
        if (cut > start) {
          EXPECT_GT(rows, 0) << cut;
        }
      }
      previous = rows;
    }
  }
}

TEST(JpegRead, ScanFloodIsRefused) {
  // A progressive file whose last scan is repeated thousands of times: each
  // repeat would be another pass over the coefficients.
  const Bytes bytes = PeerFile("-progressive", "flood");
  size_t last_scan = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) last_scan = i;
  // Index 0 holds the start-of-image marker, so 0 can only mean that no scan was found.
  ASSERT_GT(last_scan, 0u);
  // The end marker is taken off here and put back after the copies, so that the decoder meets them
  // as scans of the same image.
  Bytes flood(bytes.begin(), bytes.end() - 2);
  // Runs from the scan's marker to just before the end marker, so each copy is a complete scan
  // with its header and data.
  const Bytes scan(bytes.begin() + static_cast<long>(last_scan), bytes.end() - 2);
  for (int i = 0; i < 3000; ++i) flood.insert(flood.end(), scan.begin(), scan.end());
  flood.insert(flood.end(), {0xFF, 0xD9});
  const fbtest::Decoded d = fbtest::Decode(kJpegRegistration, flood);
  EXPECT_EQ(d.status, status::kCodecUnsupported);
  ASSERT_EQ(d.pages.size(), 1u);
  EXPECT_TRUE(d.pages[0]->LocksBalanced());
}

TEST(JpegRead, CancelStopsTheDecode) {
  const Bytes bytes = PeerFile("-baseline", "cancel");
  // Taken before the inner block, whose end destroys the callback and the decoded pages; what is
  // still outstanding after it was leaked by the cancelled decode.
  const long before = corelib_test::OutstandingAllocations();
  {
    corelib_test::CancellingCallback cb(5);
    const fbtest::Decoded d = fbtest::Decode(kJpegRegistration, bytes, 1, &cb);
    EXPECT_EQ(d.status, status::kCancelled);
    // The count stops at the tick that cancels, so progress is not reported again afterwards, and
    // a cancelled decode must not report a finish.
    EXPECT_EQ(cb.ticks, 5);
    EXPECT_EQ(cb.finishes, 0);
    ASSERT_EQ(d.pages.size(), 1u);
    EXPECT_TRUE(d.pages[0]->LocksBalanced());
  }
  EXPECT_EQ(corelib_test::OutstandingAllocations(), before);
}

TEST(JpegRead, PageDescribedAndReadTwiceOnOneHandle) {
  const Bytes bytes = PeerFile("-progressive", "twice");
  auto stream = fbtest::MemoryStream(bytes);
  void* handle = nullptr;
  ASSERT_EQ(jpeg::Create(0, &handle), 0);
  uint32_t pages = 0;
  ASSERT_EQ(jpeg::Open(handle, stream.get(), &pages), 0);
  fbtest::Page first, second;
  for (fbtest::Page* page : {&first, &second}) {
    // Each description prepares one decode, which ReadPage uses up, so the two calls have to be
    // paired in this order even for the same page.
    ASSERT_EQ(jpeg::PageInfo(handle, 0, stream.get(), &page->info), 0);
    ASSERT_EQ(page->CreateFrame(61, 37, 24), 0);
    ASSERT_EQ(jpeg::ReadPage(handle, 0, stream.get(), &page->info, &page->requests, nullptr), 0);
  }
  // Without a new description there is nothing left to decode.
  EXPECT_LT(jpeg::ReadPage(handle, 0, stream.get(), &second.info, &second.requests, nullptr), 0);
  EXPECT_EQ(jpeg::Free(handle), 0);
  // Equal pixels show that the second round starts afresh and takes nothing over from the first.
  EXPECT_TRUE(fbtest::SameRgba(fbtest::PageToRgba(first), fbtest::PageToRgba(second)));
}

TEST(JpegRead, EveryAllocationFailureIsReported) {
  const Bytes bytes = PeerFile("-progressive", "alloc");
  const long before = corelib_test::OutstandingAllocations();
  // Moves the failure one allocation further on each round, to reach a different point of the
  // decode.
  for (long n = 1; n < 12; ++n) {
    {
      corelib_test::FailAllocationAt(n);
      const fbtest::Decoded d = fbtest::Decode(kJpegRegistration, bytes);
      // Switched off straight after the decode, so that the checks below can allocate.
      corelib_test::FailAllocationAt(0);
      // Success is accepted too, because a decode may finish without reaching the n-th allocation.
      EXPECT_TRUE(d.status == status::kOutOfMemory || d.status == status::kCodecOutOfMemory ||
                  d.status == 0)
          << n;
      for (const auto& p : d.pages) EXPECT_TRUE(p->LocksBalanced());
    }
    // Checked after the inner block has released the decoded pages, so that only memory lost on
    // the failure path is counted.
    EXPECT_EQ(corelib_test::OutstandingAllocations(), before) << n;
  }
}

}  // namespace
