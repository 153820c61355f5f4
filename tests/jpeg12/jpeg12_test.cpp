// The 12-bit JPEG coder against an independent 12-bit implementation: the
// DICOM toolkit's encoder writes extended sequential, spectral-selection
// and progressive files from 12-bit images, its decoder gives the reference
// samples, and it decodes what our encoder writes. At 8 bits the same code
// is compared with the packaged JPEG tools (restart intervals, 4:2:0).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/corelib30/test_hooks.h"
#include "platform/imgcodec30/jpeg12/jpeg12.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A scratch directory for one test or case. The process id and a serial number keep concurrent
// runs and successive objects apart; the destructor deletes the whole tree, so a path from
// operator/ is good only while the object lives.
class TempDir {
 public:
  TempDir() {
    static int serial = 0;
    path_ = fs::temp_directory_path() /
            ("fb_jpeg12_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The parentheses make the redirection cover a whole chain of commands, not just its last one.
// Only exit status 0 counts as success.
bool Shell(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

// A file that cannot be opened gives an empty result, which callers have to check for.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// All four are needed: dump2dcm builds the source, dcmcjpeg compresses it, dcmdjpeg gives the
// reference samples and img2dcm wraps our own files.
bool HaveDicomTools() { return Shell("command -v dcmcjpeg && command -v dcmdjpeg && command -v dump2dcm && command -v img2dcm"); }

// A 12-bit test image: smooth gradients, a sharp edge and some noise, with
// channels that differ. samples holds width × height × channels values.
std::vector<uint16_t> TestImage(uint32_t w, uint32_t h, uint32_t channels) {
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<uint16_t> s;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        // The gradient stays within 548 to 3548; the offsets by c shift its phase so that the
        // channels differ.
        double v = 2048 + 1500 * std::sin((x + 3.0 * c) / 6.0) * std::cos((y + 5.0 * c) / 9.0);
        // Beyond the edge the channels are flat at 600, 1500 and 2400, so swapped channels show up
        // as a large error.
        if (x > w / 2 && y > h / 3) v = 600 + 900 * c;
        // The remainder is cast to int before the subtraction, giving noise from -20 to 20 rather
        // than an unsigned wrap.
        v += static_cast<int>(rng() % 41) - 20;
        s.push_back(static_cast<uint16_t>(std::lround(std::fmin(4095, std::fmax(0, v)))));
      }
    }
  }
  return s;
}

// An uncompressed DICOM file holding the samples (12 of 16 bits stored).
std::string MakeDicom(const TempDir& dir, const std::string& name, uint32_t w, uint32_t h,
                      uint32_t channels, const std::vector<uint16_t>& samples) {
  // Two bytes a sample, low byte first, to match the little-endian transfer syntax named in the
  // dump: 0x0ABC is stored as BC 0A.
  Bytes raw;
  for (uint16_t v : samples) {
    raw.push_back(static_cast<uint8_t>(v));
    raw.push_back(static_cast<uint8_t>(v >> 8));
  }
  WriteFile(dir / (name + ".raw"), raw);
  std::ofstream dump(dir / (name + ".dump"));
  dump << "(0002,0010) UI =LittleEndianExplicit\n(0008,0016) UI =SecondaryCaptureImageStorage\n"
       << "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.1]\n"
       << "(0028,0002) US " << channels << "\n(0028,0004) CS [" << (channels == 3 ? "RGB" : "MONOCHROME2")
       << "]\n" << (channels == 3 ? "(0028,0006) US 0\n" : "") << "(0028,0010) US " << h
       << "\n(0028,0011) US " << w << "\n(0028,0100) US 16\n(0028,0101) US 12\n(0028,0102) US 11\n"
       << "(0028,0103) US 0\n(7fe0,0010) OW =" << (dir / (name + ".raw")) << "\n";
  // Closing flushes the text to disk; dump2dcm would otherwise read an incomplete file.
  dump.close();
  const std::string dcm = dir / (name + ".dcm");
  // An empty name reports the failure, and the caller asserts on it.
  if (!Shell("dump2dcm +te " + (dir / (name + ".dump")) + " " + dcm)) return "";
  return dcm;
}

// The JPEG stream inside an encapsulated DICOM file.
Bytes ExtractJpeg(const std::string& dcm) {
  const Bytes d = ReadFile(dcm);
  const uint8_t soi[] = {0xFF, 0xD8, 0xFF};
  auto start = std::search(d.begin(), d.end(), std::begin(soi), std::end(soi));
  // The end marker is sought backwards from the end of the file, so whatever the container puts
  // after the stream is left off, and an FF D9 inside the data cannot cut it short.
  size_t end = d.size();
  while (end >= 2 && !(d[end - 2] == 0xFF && d[end - 1] == 0xD9)) --end;
  if (start == d.end() || end < 2) return {};
  return Bytes(start, d.begin() + static_cast<std::ptrdiff_t>(end));
}

// The reference decoder's samples, reduced to 8 bits as ours are.
Bytes ReferenceDecode(const TempDir& dir, const std::string& compressed, uint32_t count) {
  const std::string out = dir / "reference.dcm";
  if (!Shell("dcmdjpeg +cp " + compressed + " " + out)) return {};
  const Bytes d = ReadFile(out);
  // The samples are taken to be the last thing in the file, two bytes each, so the header need not
  // be parsed: 61 x 37 in three channels is 6771 samples, the last 13542 bytes.
  if (d.size() < size_t{count} * 2) return {};
  Bytes r;
  const size_t base = d.size() - size_t{count} * 2;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t v = d[base + 2 * i] | (d[base + 2 * i + 1] << 8);
    // Scales 0..4095 to 0..255 with rounding: 2048 gives (522240 + 2047) / 4095 = 128, and 4095
    // gives 255.
    r.push_back(static_cast<uint8_t>((std::min<uint32_t>(v, 4095) * 255 + 2047) / 4095));
  }
  return r;
}

// Joins the decoded rows into one buffer. Rows have to arrive from 0 upwards without gaps; a
// skipped or repeated one is refused, so the decode does not end with status 0.
class Collect : public jpeg12::RowSink {
 public:
  Collect(uint32_t w, uint32_t channels) : row_bytes_(size_t{w} * channels) {}
  bool PutRow(uint32_t y, const uint8_t* samples) override {
    if (y != rows_) return false;
    data.insert(data.end(), samples, samples + row_bytes_);
    ++rows_;
    return true;
  }
  Bytes data;

 private:
  size_t row_bytes_;
  uint32_t rows_ = 0;
};

// Our samples are blue, green, red; the reference's red, green, blue.
void ExpectClose(const Bytes& ours, const Bytes& reference, uint32_t channels, int tolerance,
                 const std::string& what) {
  ASSERT_EQ(ours.size(), reference.size()) << what;
  int worst = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    // Mirrors the index within its pixel: 3, 4, 5 become 5, 4, 3. Grey samples are compared in
    // place.
    const size_t j = channels == 3 ? i - i % 3 + (2 - i % 3) : i;
    worst = std::max(worst, std::abs(int{ours[i]} - int{reference[j]}));
  }
  EXPECT_LE(worst, tolerance) << what;
}

// One run of the reference encoder: its options, and the frame marker they must lead to, so that a
// case cannot pass on a file of another coding process.
struct DicomCase {
  const char* name;
  uint32_t channels;
  const char* options;
  uint32_t frame_marker;
};

TEST(Jpeg12, DecodesWhatAnIndependentEncoderWrote) {
  if (!HaveDicomTools()) GTEST_SKIP() << "the DICOM toolkit (dcmtk) is not installed";
  const DicomCase cases[] = {
      {"grey extended", 1, "+ee +bt", 0xC1},     {"grey spectral", 1, "+es +bt", 0xC2},
      {"grey progressive", 1, "+ep +bt", 0xC2},  {"colour 4:4:4", 3, "+ee +bt +s4", 0xC1},
      {"colour 4:2:2", 3, "+ee +bt +n2", 0xC1},  {"colour 4:1:1", 3, "+ee +bt +n1", 0xC1},
      {"colour progressive", 3, "+ep +bt +n2", 0xC2}, {"colour as RGB", 3, "+ee +bt +cr", 0xC1},
  };
  // Neither side is a multiple of 8 (61 = 7 x 8 + 5, 37 = 4 x 8 + 5), so the last blocks of rows
  // and columns are only partly used.
  const uint32_t w = 61, h = 37;
  for (const DicomCase& c : cases) {
    // A new directory for each case, so no output of an earlier case can be taken for this one's.
    TempDir dir;
    const std::string src = MakeDicom(dir, "src", w, h, c.channels, TestImage(w, h, c.channels));
    ASSERT_FALSE(src.empty());
    const std::string jpg = dir / "jpeg.dcm";
    ASSERT_TRUE(Shell(std::string("dcmcjpeg ") + c.options + " " + src + " " + jpg)) << c.name;
    const Bytes file = ExtractJpeg(jpg);
    ASSERT_FALSE(file.empty()) << c.name;

    jpeg12::FrameInfo info;
    ASSERT_EQ(jpeg12::ReadFrameInfo(file.data(), file.size(), &info), 0) << c.name;
    EXPECT_EQ(info.width, w);
    EXPECT_EQ(info.height, h);
    EXPECT_EQ(info.precision, 12u) << c.name;
    EXPECT_EQ(info.frame_marker, c.frame_marker) << c.name;
    EXPECT_EQ(info.colour, c.channels == 3);

    Collect ours(w, c.channels);
    ASSERT_EQ(jpeg12::Decode(file.data(), file.size(), c.channels == 3, &ours), 0) << c.name;
    const Bytes reference = ReferenceDecode(dir, jpg, w * h * c.channels);
    ASSERT_FALSE(reference.empty()) << c.name;
    // One step of 255 is allowed, about 16 of the 4095 levels, as the two decoders may round
    // differently.
    ExpectClose(ours.data, reference, c.channels, 1, c.name);
  }
}

// Serves rows from a packed buffer. It holds a reference, so the pixels must outlive it, and y is
// not checked against their size.
class Rows : public jpeg12::RowSource {
 public:
  Rows(const Bytes& pixels, size_t row_bytes) : pixels_(pixels), row_bytes_(row_bytes) {}
  bool GetRow(uint32_t y, uint8_t* samples) override {
    std::memcpy(samples, pixels_.data() + y * row_bytes_, row_bytes_);
    return true;
  }

 private:
  const Bytes& pixels_;
  size_t row_bytes_;
};

// Output may come in pieces of any size; they are joined in the order of the calls.
class Gather : public jpeg12::ByteSink {
 public:
  bool Write(const uint8_t* bytes, size_t count) override {
    data.insert(data.end(), bytes, bytes + count);
    return true;
  }
  Bytes data;
};

Bytes Encode12(const Bytes& pixels, uint32_t w, uint32_t h, uint32_t channels, int quality, bool sub) {
  Rows rows(pixels, size_t{w} * channels);
  Gather out;
  // EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure the
  // bytes gathered so far are still returned.
  EXPECT_EQ(jpeg12::Encode(w, h, channels == 3, quality, sub, &rows, &out), 0);
  return out.data;
}

// Both buffers need the same length, and it must not be zero, as the sum is divided by it.
double MeanError(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}

TEST(Jpeg12, AnIndependentDecoderReadsWhatWeWrite) {
  if (!HaveDicomTools()) GTEST_SKIP() << "the DICOM toolkit (dcmtk) is not installed";
  struct Case {
    const char* name;
    uint32_t channels;
    bool sub;
  } cases[] = {{"grey", 1, false}, {"colour 4:4:4", 3, false}, {"colour 4:2:0", 3, true}};
  const uint32_t w = 77, h = 75;
  for (const Case& c : cases) {
    // 8-bit input as the host hands it over (blue, green, red).
    const std::vector<uint16_t> image = TestImage(w, h, c.channels);
    Bytes pixels;
    for (size_t i = 0; i < image.size(); ++i) {
      // Swaps red and blue for the encoder's input; the shift below takes 12 bits to 8, 4095
      // becoming 255.
      const size_t j = c.channels == 3 ? i - i % 3 + (2 - i % 3) : i;
      pixels.push_back(static_cast<uint8_t>(image[j] >> 4));
    }
    // Starts above any possible error so that the first quality passes. The qualities must stay in
    // ascending order for the comparison at the end of the loop.
    double previous_error = 1e9;
    for (int quality : {50, 90, 100}) {
      TempDir dir;
      const Bytes file = Encode12(pixels, w, h, c.channels, quality, c.sub);
      ASSERT_GT(file.size(), 100u);
      WriteFile(dir / "ours.jpg", file);
      const std::string dcm = dir / "ours.dcm";
      // The reference decoder reads DICOM files only, so our stream is wrapped in one first.
      ASSERT_TRUE(Shell("img2dcm " + (dir / "ours.jpg") + " " + dcm)) << c.name;
      const Bytes reference = ReferenceDecode(dir, dcm, w * h * c.channels);
      ASSERT_FALSE(reference.empty()) << c.name;

      Collect ours(w, c.channels);
      ASSERT_EQ(jpeg12::Decode(file.data(), file.size(), c.channels == 3, &ours), 0) << c.name;
      ExpectClose(ours.data, reference, c.channels, 1, std::string(c.name) + " decoded by both");
      // Two decoders can agree on a wrongly encoded picture; only the distance from the source
      // shows that the encoder kept it.
      const double error = MeanError(ours.data, pixels);
      // 4:2:0 halves the chroma resolution, whatever the quality.
      EXPECT_LT(error, quality == 100 ? (c.sub ? 2.0 : 1.0) : 4.0) << c.name << " at quality " << quality;
      EXPECT_LE(error, previous_error) << c.name << ": higher quality, larger error";
      previous_error = error;
    }
  }
}

bool HaveJpegTools() { return Shell("command -v cjpeg && command -v djpeg"); }

// PGM or PPM bytes after the header (maxval 255).
Bytes PnmSamples(const Bytes& pnm) {
  // Skips four header fields, each ending at the first whitespace after it. In "P6\n53 29\n255\n"
  // they end at 2, 5, 8 and 12, so the samples begin at 13.
  size_t pos = 0;
  for (int fields = 0; fields < 4 && pos < pnm.size(); ++pos) {
    if (std::isspace(pnm[pos]) && pos > 0 && !std::isspace(pnm[pos - 1])) ++fields;
    // Leaves before pos moves on; otherwise the + 1 below would drop the first sample as well.
    if (fields == 4) break;
  }
  return Bytes(pnm.begin() + static_cast<std::ptrdiff_t>(pos + 1), pnm.end());
}

TEST(Jpeg12, AtEightBitsAgreesWithThePackagedDecoder) {
  if (!HaveJpegTools()) GTEST_SKIP() << "cjpeg/djpeg are not installed";
  const uint32_t w = 53, h = 29;
  const std::vector<uint16_t> image = TestImage(w, h, 3);
  TempDir dir;
  {
    std::ofstream ppm(dir / "src.ppm", std::ios::binary);
    ppm << "P6\n" << w << " " << h << "\n255\n";
    for (uint16_t v : image) ppm.put(static_cast<char>(v >> 4));
  }
  // A plain restart number counts rows of coding units, a B suffix single units: at 2x1 sampling
  // 53 pixels make 4 units a row, so "-restart 1" restarts every 4, while "2B" restarts in the
  // middle of rows.
  const char* options[] = {"-sample 2x2", "-sample 1x1 -progressive", "-restart 1 -sample 2x1",
                           "-grayscale -restart 2B", "-progressive -sample 2x2 -restart 3"};
  for (const char* o : options) {
    const std::string jpg = dir / "a.jpg";
    ASSERT_TRUE(Shell(std::string("cjpeg -quality 85 ") + o + " -outfile " + jpg + " " + (dir / "src.ppm")));
    const bool grey = std::string(o).find("grayscale") != std::string::npos;
    ASSERT_TRUE(Shell("djpeg -dct int -outfile " + (dir / "ref.pnm") + " " + jpg));
    const Bytes reference = PnmSamples(ReadFile(dir / "ref.pnm"));
    const Bytes file = ReadFile(jpg);
    Collect ours(w, grey ? 1 : 3);
    ASSERT_EQ(jpeg12::Decode(file.data(), file.size(), !grey, &ours), 0) << o;
    // Our transform is in floating point, the reference's in integers: a
    // step of 1 in each of Y, Cb and Cr can move a colour sample by 3.
    ExpectClose(ours.data, reference, grey ? 1 : 3, grey ? 1 : 3, o);
  }
}

// Takes every row, so that damaged files are decoded as far as they go and only the status is
// judged.
class Discard : public jpeg12::RowSink {
 public:
  bool PutRow(uint32_t, const uint8_t*) override { return true; }
};

TEST(Jpeg12, DamagedFilesFailCleanly) {
  const uint32_t w = 40, h = 24;
  Bytes pixels(size_t{w} * h * 3);
  // The cast wraps at 256: i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + i / 97);
  const Bytes file = Encode12(pixels, w, h, 3, 80, true);
  Discard sink;
  // Every prefix: the frame may be missing (unsupported) or the data short
  // (rows delivered, a warning); never a crash or a read past the data.
  for (size_t n = 0; n < file.size(); n += 7) {
    // Each cut is a buffer of its own size, so a read past the data leaves the allocation, where a
    // memory checker can see it. The first cut is empty.
    Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    const int32_t st = jpeg12::Decode(cut.data(), cut.size(), true, &sink);
    // Plain success is not accepted: even the longest cut lacks the last byte of the end marker.
    EXPECT_TRUE(st == jpeg12::kDataEnded || st == jpeg12::kUnsupported) << n << " " << std::hex << st;
  }
  // Random damage anywhere after the markers' start.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    // Starts from the intact file each time, so damage does not add up over the rounds.
    Bytes bad = file;
    // Offsets run from 2 to the last byte, which spares the start-of-image marker.
    for (int k = 0; k < 4; ++k) bad[2 + rng() % (bad.size() - 2)] = static_cast<uint8_t>(rng());
    const int32_t st = jpeg12::Decode(bad.data(), bad.size(), round % 2 == 0, &sink);
    // Success is allowed here, as changed bytes may still form a file that decodes.
    EXPECT_TRUE(st == 0 || st == jpeg12::kDataEnded || st == jpeg12::kUnsupported) << std::hex << st;
  }
  // A file cut in half: the rows after the cut are mid-grey, as for
  // coefficients of zero, not black.
  {
    Bytes flat(size_t{w} * h, 200);
    const Bytes whole = Encode12(flat, w, h, 1, 90, false);
    size_t scan = 0;
    while (scan + 1 < whole.size() && !(whole[scan] == 0xFF && whole[scan + 1] == 0xDA)) ++scan;
    // With one component the scan header is 10 bytes, marker included, so scan + 14 already lies
    // in the coded data. A third of what follows is kept.
    const size_t cut = scan + 14 + (whole.size() - scan - 14) / 3;
    Bytes half(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    Collect rows(w, 1);
    EXPECT_EQ(jpeg12::Decode(half.data(), half.size(), false, &rows), jpeg12::kDataEnded);
    // All 960 samples must arrive although the data ended early.
    ASSERT_EQ(rows.data.size(), size_t{w} * h);
    EXPECT_NEAR(rows.data[0], 200, 1);
    // The middle level 2048 of 4095 comes out as 128. Had the last block's average been carried
    // on, this would be near 200.
    EXPECT_EQ(rows.data.back(), 128);
  }
  // Coding processes this coder does not offer.
  for (int sof : {0xC3, 0xC9, 0xCA, 0xC5}) {
    Bytes other = file;
    for (size_t i = 0; i + 1 < other.size(); ++i) {
      // Only the marker code changes and the segment stays valid, so the refusal must come from
      // the coding process. Coded data holds no FF C1, as an FF there is followed by a zero byte.
      if (other[i] == 0xFF && other[i + 1] == 0xC1) other[i + 1] = static_cast<uint8_t>(sof);
    }
    EXPECT_EQ(jpeg12::Decode(other.data(), other.size(), true, &sink), jpeg12::kUnsupported);
  }
}

TEST(Jpeg12, StopsWhenTheCallerAsksAndLeaksNothing) {
  const uint32_t w = 20, h = 20;
  Bytes pixels(size_t{w} * h, 128);
  // Taken before the first coder call, so the final comparison covers the complete encode as well
  // as the stopped and refused calls.
  const long before = corelib_test::OutstandingAllocations();
  const Bytes file = Encode12(pixels, w, h, 1, 75, false);
  class StopAt : public jpeg12::RowSink {
   public:
    // Row 5 lies inside the first row of blocks, so the decoder is stopped with decoded rows still
    // undelivered.
    bool PutRow(uint32_t y, const uint8_t*) override { return y < 5; }
  } stop;
  EXPECT_EQ(jpeg12::Decode(file.data(), file.size(), false, &stop), jpeg12::kStopped);
  class Refuse : public jpeg12::ByteSink {
   public:
    bool Write(const uint8_t*, size_t) override { return false; }
  } refuse;
  Rows rows(pixels, w);
  EXPECT_EQ(jpeg12::Encode(w, h, false, 75, false, &rows, &refuse), jpeg12::kStopped);
  // The sink still refuses everything, yet the result is not kStopped: the zero width decides the
  // status.
  EXPECT_EQ(jpeg12::Encode(0, h, false, 75, false, &rows, &refuse), jpeg12::kUnsupported);
  EXPECT_EQ(corelib_test::OutstandingAllocations(), before);
}

}  // namespace
