// JPEG writing: our files decode in djpeg and ImageMagick to what we decode
// and stay close to their source; the quality rules, prepare write and the
// failures of the row provider and the stream.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "formats/jpeg/jpeg_format.h"
#include "module/status_codes.h"
#include "tests/jpeg/jpeg_peers.h"

extern const FormatRegistration kJpegRegistration;

namespace {

using jpegtest::Bytes;

// A page of the picture in the layout prepare write asks for (grey 8-bit
// levels or blue, green, red).
void FillPage(fbtest::Page* page, uint32_t image_type, const fbtest::Rgba& p) {
  const bool grey = image_type == 10 || image_type == 11;
  ASSERT_EQ(page->CreateFrame(p.width, p.height, grey ? 8 : 24), 0);
  const fbtest::Rgba g = jpegtest::Grey(p);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      if (grey) {
        page->Row(y)[x] = g.At(x, y)[0];
      } else {
        uint8_t* px = page->Row(y) + 3 * x;
        px[0] = p.At(x, y)[2];
        px[1] = p.At(x, y)[1];
        px[2] = p.At(x, y)[0];
      }
    }
  EXPECT_NE(ValueList_SetInteger(&page->values, param::kITYP, image_type), 0);
}

fbtest::WriteResult Write(uint32_t image_type, int quality = -1, const fbtest::Rgba& p = jpegtest::Picture()) {
  fbtest::Page page;
  FillPage(&page, image_type, p);
  if (quality >= 0) {
    EXPECT_NE(ValueList_SetInteger(&page.values, param::kJQLT, static_cast<uint32_t>(quality)), 0);
  }
  return fbtest::Encode(kJpegRegistration, {&page});
}

TEST(JpegWrite, PeersReadOurFiles) {
  const fbtest::Rgba source = jpegtest::Picture();
  const std::string dir = fbtest::TempDir();
  for (uint32_t type : {10u, 16u}) {
    for (int quality : {1, 50, 75, 100}) {
      SCOPED_TRACE("type " + std::to_string(type) + " quality " + std::to_string(quality));
      const fbtest::WriteResult w = Write(type, quality);
      ASSERT_EQ(w.status, 0);
      const std::string path = dir + "/q" + std::to_string(type) + "-" + std::to_string(quality) + ".jpg";
      fbtest::WriteFileBytes(path, w.bytes);
      const fbtest::Decoded d = fbtest::Decode(kJpegRegistration, w.bytes);
      ASSERT_EQ(d.status, 0);
      EXPECT_EQ(d.pages[0]->Integer(param::kCHAN), type == 16 ? 3u : 1u);
      const fbtest::Rgba ours = fbtest::PageToRgba(*d.pages[0]);
      EXPECT_TRUE(fbtest::SameRgba(jpegtest::Djpeg(path), ours));
      EXPECT_TRUE(fbtest::SameRgba(fbtest::DecodeWithImageMagick(path), ours));
      // Close to the source; the picture's hard colour edges keep some
      // error in subsampled chroma even at quality 100.
      const double error = jpegtest::MeanError(type == 10 ? jpegtest::Grey(source) : source, ours);
      EXPECT_LT(error, quality == 1 ? 40.0 : type == 10 ? 4.0 : 12.0);
    }
  }
}

// Our 8-bit files are byte for byte cjpeg's from the same samples at the same
// quality (the same library at its defaults): no row lost, repeated or
// shifted on its way to the library. 61 pixels leave rows of a length that
// is not a multiple of 4 (handed over through the row buffer), 64 do not
// (written by the provider in place).
TEST(JpegWrite, FilesAreCjpegsFromTheSameSamples) {
  const std::string dir = fbtest::TempDir();
  for (int width : {61, 64}) {
    const fbtest::Rgba picture = jpegtest::Picture(width, 37);
    const fbtest::Rgba grey = jpegtest::Grey(picture);
    const std::string ppm = dir + "/s" + std::to_string(width) + ".ppm";
    const std::string pgm = dir + "/s" + std::to_string(width) + ".pgm";
    jpegtest::WritePnm(picture, ppm, false);
    const std::string head = "P5\n" + std::to_string(width) + " 37\n255\n";
    Bytes grey_file(head.begin(), head.end());
    for (size_t i = 0; i < grey.pixels.size(); i += 4) grey_file.push_back(grey.pixels[i]);
    fbtest::WriteFileBytes(pgm, grey_file);
    for (int quality : {30, 90}) {
      SCOPED_TRACE("width " + std::to_string(width) + " quality " + std::to_string(quality));
      const std::string q = std::to_string(quality);
      EXPECT_EQ(Write(16, quality, picture).bytes,
                jpegtest::Made("cjpeg -quality " + q + " " + ppm + " > " + dir + "/c.jpg", dir + "/c.jpg"));
      EXPECT_EQ(Write(10, quality, picture).bytes,
                jpegtest::Made("cjpeg -quality " + q + " " + pgm + " > " + dir + "/g.jpg", dir + "/g.jpg"));
    }
  }
}

// 12-bit types: written with 12-bit samples (SOF1, precision 12) and read
// back as 12-bit pages close to their source. The 12-bit coder itself is
// checked against an independent 12-bit coder in the codec's own tests.
TEST(JpegWrite, TwelveBitTypesRoundTrip) {
  const fbtest::Rgba source = jpegtest::Picture();
  for (uint32_t type : {11u, 17u}) {
    SCOPED_TRACE("type " + std::to_string(type));
    const fbtest::WriteResult w = Write(type, 90);
    ASSERT_EQ(w.status, 0);
    bool sof1_12 = false;
    for (size_t i = 0; i + 4 < w.bytes.size(); ++i) {
      if (w.bytes[i] == 0xFF && w.bytes[i + 1] == 0xC1) sof1_12 = w.bytes[i + 4] == 12;
    }
    EXPECT_TRUE(sof1_12);
    const fbtest::Decoded d = fbtest::Decode(kJpegRegistration, w.bytes);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.pages[0]->Integer(param::kITYP), type);
    EXPECT_EQ(d.pages[0]->Integer(param::kBPC), 12u);
    const fbtest::Rgba ours = fbtest::PageToRgba(*d.pages[0]);
    EXPECT_LT(jpegtest::MeanError(type == 11 ? jpegtest::Grey(source) : source, ours), type == 11 ? 2.0 : 12.0);
  }
}

TEST(JpegWrite, QualityOutsideTheRangeIsClamped) {
  const Bytes q75 = Write(16, 75).bytes, q100 = Write(16, 100).bytes;
  EXPECT_NE(q75, q100);
  EXPECT_EQ(Write(16, 0).bytes, q75);
  EXPECT_EQ(Write(16).bytes, q75);  // absent
  EXPECT_EQ(Write(16, 250).bytes, q100);
}

TEST(JpegWrite, PrepareWrite) {
  struct Case {
    uint32_t type;
    bool text_quality;  // JQLT given as a text
    int32_t status;
    uint32_t colour_class, bits;
  };
  const Case cases[] = {
      {10, false, 0, kClassGray, 8},       {11, false, 0, kClassGray, 8},
      {16, false, 0, kClassTrueColour, 24}, {17, false, 0, kClassTrueColour, 24},
      {12, false, status::kTypeNotWritable, 0, 0}, {21, false, status::kTypeNotWritable, 0, 0},
      {16, true, status::kTypeNotWritable, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    fbtest::Page pages[3];
    FormatPageInfo* records[3] = {&pages[0].info, &pages[1].info, &pages[2].info};
    int32_t statuses[3] = {0, 0, 0};
    EXPECT_NE(ValueList_SetInteger(&pages[0].values, param::kITYP, c.type), 0);
    if (c.text_quality) {
      EXPECT_NE(ValueList_SetText(&pages[0].values, param::kJQLT, "90", 2), 0);
    }
    EXPECT_EQ(jpeg::PrepareWrite(3, nullptr, records, nullptr, statuses), c.status);
    EXPECT_EQ(statuses[1], status::kPageNotWritten);
    if (c.status != 0) continue;
    EXPECT_EQ(pages[0].info.colour_class, c.colour_class);
    EXPECT_EQ(pages[0].info.header.biBitCount, c.bits);
  }
  EXPECT_EQ(jpeg::PrepareWrite(0, nullptr, nullptr, nullptr, nullptr), status::kOutOfRange);
}

// JPEG holds at most 65500 pixels a side: a page past that is refused by
// prepare write, and by write pages for a host that skips prepare write,
// with the status that says so; the largest sides are written.
TEST(JpegWrite, SidesPast65500AreRefused) {
  struct Case {
    int width, height;
    int32_t status;
  } cases[] = {
      {65500, 1, 0}, {1, 65500, 0},
      {65501, 1, status::kTooLargeForJpeg}, {1, 65501, status::kTooLargeForJpeg},
      {70000, 1, status::kTooLargeForJpeg}, {1, 70000, status::kTooLargeForJpeg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const fbtest::Rgba picture = jpegtest::Picture(c.width, c.height);
    for (uint32_t type : {10u, 16u}) {
      fbtest::Page page;
      FillPage(&page, type, picture);
      const fbtest::WriteResult w = fbtest::Encode(kJpegRegistration, {&page});
      EXPECT_EQ(w.status, c.status) << std::hex << w.status;
      if (c.status == 0) {
        const fbtest::Decoded d = fbtest::Decode(kJpegRegistration, w.bytes);
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(d.pages[0]->info.header.biWidth, c.width);
        EXPECT_EQ(d.pages[0]->info.header.biHeight, c.height);
        continue;
      }
      FormatPageInfo* records[1] = {&page.info};
      RowProviderFn zero = [](uint8_t*, void*) -> int32_t { return 0; };
      void* handle = nullptr;
      ASSERT_EQ(jpeg::Create(0, &handle), 0);
      DSizedMemoryBlock out;
      ASSERT_GE(out.Create(0, 0xFFFFFFFEu), 0);
      EXPECT_EQ(jpeg::WritePages(handle, &out, records, &zero, nullptr, 1, nullptr), c.status);
      EXPECT_EQ(jpeg::Free(handle), 0);
    }
  }
}

TEST(JpegWrite, FailuresStopTheWrite) {
  fbtest::Page page;
  FillPage(&page, 16, jpegtest::Picture());
  FormatPageInfo* records[1] = {&page.info};
  void* handle = nullptr;
  ASSERT_EQ(jpeg::Create(0, &handle), 0);
  // The row provider's failure is the result.
  RowProviderFn failing = [](uint8_t*, void* calls) -> int32_t {
    return ++*static_cast<int*>(calls) == 7 ? static_cast<int32_t>(0x82020002u) : 0;
  };
  int calls = 0;
  void* contexts[1] = {&calls};
  DSizedMemoryBlock out;
  ASSERT_GE(out.Create(0, 0xFFFFFFFEu), 0);
  EXPECT_EQ(jpeg::WritePages(handle, &out, records, &failing, contexts, 1, nullptr),
            static_cast<int32_t>(0x82020002u));
  EXPECT_EQ(calls, 7);
  // A stream that takes no more than 200 bytes.
  corelib_test::FailingStream full(-1, 200);
  RowProviderFn zero = [](uint8_t*, void*) -> int32_t { return 0; };
  EXPECT_LT(jpeg::WritePages(handle, &full, records, &zero, nullptr, 1, nullptr), 0);
  // No ITYP at all.
  ValueList_Remove(&page.values, param::kITYP);
  EXPECT_EQ(jpeg::WritePages(handle, &out, records, &zero, nullptr, 1, nullptr),
            status::kMissingParameter);
  EXPECT_EQ(jpeg::Free(handle), 0);
}

// A host that skips prepare write and hands rows of its own 32-bit record:
// the row buffer has room for them (the picture is not the one meant, but
// nothing lands outside a buffer).
TEST(JpegWrite, RowsOfALargerRecordStayInTheBuffer) {
  fbtest::Page page;
  ASSERT_EQ(page.CreateFrame(13, 5, 32), 0);
  EXPECT_NE(ValueList_SetInteger(&page.values, param::kITYP, 16), 0);
  FormatPageInfo* records[1] = {&page.info};
  RowProviderFn rows = [](uint8_t* row, void*) -> int32_t {
    std::memset(row, 0x80, 13 * 4);
    return 0;
  };
  void* handle = nullptr;
  ASSERT_EQ(jpeg::Create(0, &handle), 0);
  DSizedMemoryBlock out;
  ASSERT_GE(out.Create(0, 0xFFFFFFFEu), 0);
  EXPECT_EQ(jpeg::WritePages(handle, &out, records, &rows, nullptr, 1, nullptr), 0);
  EXPECT_EQ(jpeg::Free(handle), 0);
}

// The codec may take and give samples in any pieces: the bytes are the rows
// in order, without gaps or repeats. The provider here writes each row
// padded to 4 bytes, as a host copying whole frame rows may: nothing lands
// outside what the codec asked for.
TEST(JpegWrite, SamplesInAnyPieces) {
  jpeg::JPEG_FileCodec codec(0);
  codec.height = 7;
  codec.encode_row_length = 5;
  codec.provider_row_room = 8;
  codec.encode_row = static_cast<uint8_t*>(MKallocI(8, 255));
  codec.encode_position = 5;
  int next = 0;
  codec.provider = [](uint8_t* row, void* n) -> int32_t {
    for (int i = 0; i < 5; ++i) row[i] = static_cast<uint8_t>((*static_cast<int*>(n))++);
    std::memset(row + 5, 0xEE, 3);
    return 0;
  };
  codec.provider_context = &next;
  std::vector<uint8_t> got;
  // Parts of rows; one whole row without room for its padding; whole rows
  // (written by the provider in place) followed by parts of the next.
  for (uint32_t piece : {2u, 7u, 1u, 5u, 12u, 8u}) {
    std::vector<uint8_t> buffer(piece + 3, 0x77);
    ASSERT_EQ(codec.GetImageData(buffer.data(), piece), 0);
    for (uint32_t i = piece; i < piece + 3; ++i) EXPECT_EQ(buffer[i], 0x77) << "past a piece of " << piece;
    got.insert(got.end(), buffer.begin(), buffer.begin() + piece);
  }
  ASSERT_EQ(got.size(), 35u);
  for (int i = 0; i < 35; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(next, 35);  // each of the seven rows fetched once

  fbtest::Page page;
  ASSERT_EQ(page.CreateFrame(3, 2, 24), 0);
  codec.page = &page.info;
  codec.decode_row_length = 9;
  uint8_t samples[24];
  for (int i = 0; i < 24; ++i) samples[i] = static_cast<uint8_t>(i + 1);
  codec.PutImageData(samples, 4);
  codec.PutImageData(samples + 4, 20);  // ends past the last row: the rest is dropped
  codec.UnlockRow();
  EXPECT_EQ(std::memcmp(page.Row(0), samples, 9), 0);
  EXPECT_EQ(std::memcmp(page.Row(1), samples + 9, 9), 0);
  EXPECT_TRUE(page.LocksBalanced());
}

}  // namespace
