// The pieces JNG builds on, driven directly: the decoder and encoder row
// pipelines in alpha-plane mode, where a grey PNG stream is the alpha
// channel of a page whose colour is stored elsewhere.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/png/png_context.h"
#include "module/status_codes.h"
#include "platform/corelib30/test_hooks.h"
#include "tests/png/png_fixtures.h"

using namespace pngtest;

namespace {

struct AlphaCase {
  uint8_t depth;
  uint8_t interlace;
  int frame_bits;
};

class AlphaPlaneDecode : public ::testing::TestWithParam<AlphaCase> {};

// The alpha samples land in the alpha byte of each pixel, the colour bytes
// stay, and a foreign chunk between the IDATs is passed over.
TEST_P(AlphaPlaneDecode, FillsOnlyTheAlphaBytes) {
  const AlphaCase k = GetParam();
  const uint32_t w = 13, h = 11;
  // A grey image of the case's depth, made by ImageMagick as the oracle of
  // both the compressed stream and the samples.
  const std::string dir = fbtest::TempDir();
  const std::string path = dir + "/alpha.png";
  std::string log;
  const std::string cmd = "convert -size 13x11 gradient:white-black -colorspace gray -depth " +
                          std::to_string(k.depth) + (k.interlace ? " -interlace PNG" : "") +
                          " -define png:color-type=0 -define png:bit-depth=" +
                          std::to_string(k.depth) + " " + fbtest::ShellQuote(path) + " 2>&1";
  ASSERT_EQ(fbtest::RunCommand(cmd, &log), 0) << log;
  const Bytes file = fbtest::ReadFileBytes(path);
  const fbtest::Rgba expected = fbtest::ReadPngFile(path);

  // Re-frame its image data as a JNG would hold it: some bytes of its own,
  // then the IDAT data split around a JDAT chunk.
  const Bytes z = ImageData(file);
  PngBuilder b;
  b.bytes = Bytes(40, 0xEE);
  const size_t half = z.size() / 2;
  b.Chunk("IDAT", Bytes(z.begin(), z.begin() + static_cast<long>(half)));
  b.Chunk("JDAT", Bytes(77, 0x42));
  b.Chunk("IDAT", Bytes(z.begin() + static_cast<long>(half), z.end()));
  b.End();
  std::unique_ptr<DSizedMemoryBlock> stream = fbtest::MemoryStream(b.bytes);

  png::PngContext* c = png::CreateAlphaPlaneContext(0, stream.get(), nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(png::SetImageHeader(c, w, h, k.depth, 0, 0, 0, k.interlace), 0);
  png::SetImageDataStart(c, 40 + 8, static_cast<uint32_t>(half));
  corelib_test::CheckedFrameBuffer frame;
  ASSERT_EQ(frame.Create(w, h, k.frame_bits), 0);
  std::memset(frame.GetBits(), 0x11, static_cast<size_t>(frame.GetByteCount()));
  EXPECT_EQ(png::DecodeImage(c, &frame), 0);
  png::DestroyPngContext(c);
  EXPECT_EQ(frame.held(), 0);

  const int step = k.frame_bits / 8;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = frame.GetBits() + static_cast<size_t>(y) * frame.GetLineByteWidth();
    for (uint32_t x = 0; x < w; ++x) {
      for (int i = 0; i < step - 1; ++i) ASSERT_EQ(row[x * step + i], 0x11) << x << "," << y;
      ASSERT_EQ(row[x * step + step - 1], expected.At(static_cast<int>(x), static_cast<int>(y))[0]) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, AlphaPlaneDecode,
                         ::testing::Values(AlphaCase{1, 0, 32}, AlphaCase{2, 1, 32}, AlphaCase{4, 0, 16},
                                           AlphaCase{8, 1, 16}, AlphaCase{16, 0, 32}, AlphaCase{1, 1, 16}));

// The encoder pipeline in alpha-plane mode packs delivered 0/1 bytes into a
// 1-bit grey stream; framed as a PNG, libpng reads it back.
TEST(AlphaPlaneEncode, OneBitPlaneRoundTrips) {
  const uint32_t w = 23, h = 9;
  DSizedMemoryBlock out;
  png::PngContext* c = png::CreateAlphaPlaneContext(0, &out, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(png::SetImageHeader(c, w, h, 1, 0, 0, 0, 0), 0);
  ASSERT_EQ(png::PrepareEncoder(c, 8, 1, png::kFilterNone, 0), 0);
  ASSERT_EQ(c->WriteRaw(png::kPngSignature, 8), 8u);
  uint8_t ihdr[13] = {0, 0, 0, w, 0, 0, 0, h, 1, 0, 0, 0, 0};
  ASSERT_EQ(c->WriteWholeChunk(png::chunk::kIHDR, 13, ihdr), 0);
  ASSERT_EQ(png::BeginImageData(c, 6), 0);
  uint8_t row[w];
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(((x * 7 + y * 3) % 5) < 2);
    ASSERT_EQ(png::EncodeRow(c, row, -1), 0);
  }
  ASSERT_EQ(png::FlushImageData(c), 0);
  c->zip->End();
  ASSERT_EQ(c->WriteWholeChunk(png::chunk::kIEND, 0, nullptr), 0);
  png::DestroyPngContext(c);

  const std::string path = fbtest::TempDir() + "/plane.png";
  fbtest::WriteFileBytes(path, fbtest::StreamBytes(out));
  const fbtest::Rgba back = fbtest::ReadPngFile(path);
  ASSERT_EQ(back.width, static_cast<int>(w));
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t v = ((x * 7 + y * 3) % 5) < 2 ? 255 : 0;
      ASSERT_EQ(back.At(static_cast<int>(x), static_cast<int>(y))[0], v) << x << "," << y;
    }
  }
}

// Random damage to real files: every decode ends with a status, never with
// a fault (the sanitizer build checks memory), and every lock is released.
TEST(DamagedFiles, ReadSafely) {
  FB_REQUIRE_CORPUS();
  const char* kFiles[] = {"basi0g01.png", "basi0g16.png", "basi2c16.png", "basi3p02.png", "basi4a08.png",
                          "basi6a16.png", "basn3p04.png", "tbbn3p08.png", "ctzn0g04.png", "s09i3p02.png",
                          "f04n2c08.png", "tp1n3p08.png", "bgwn6a08.png", "z09n2c08.png"};
  uint32_t seed = 99;
  auto next = [&seed] { seed = seed * 1664525u + 1013904223u; return seed >> 8; };
  for (const char* name : kFiles) {
    const Bytes file = fbtest::ReadFileBytes(fbtest::CorpusPath(std::string("pngsuite/") + name));
    ASSERT_FALSE(file.empty());
    for (int round = 0; round < 60; ++round) {
      Bytes damaged = file;
      if (round % 4 == 3) {
        damaged.resize(8 + next() % (file.size() - 8));
      } else {
        for (int n = 0; n < 1 + round % 5; ++n) {
          damaged[8 + next() % (file.size() - 8)] = static_cast<uint8_t>(next());
        }
      }
      const fbtest::Decoded d = fbtest::Decode(kPngRegistration, damaged);
      for (const auto& page : d.pages) EXPECT_TRUE(page->LocksBalanced()) << name << " " << round;
    }
  }
}

}  // namespace
