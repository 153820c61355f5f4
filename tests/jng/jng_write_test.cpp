// JNG writing: every image type with every alpha storage, read by
// ImageMagick and by us; the chunk layout; prepare write; quality rules and
// failures.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/jng/jng_format.h"
#include "module/status_codes.h"
#include "tests/jng/jng_fixtures.h"

namespace {

using jngtest::Bytes;

// The 12-bit types share the frame of their 8-bit partners, so 11 is laid out like 10, 14 like 13,
// 17 like 16 and 22 like 21. Types 21 and 22 reach the default, as does any type not listed.
uint32_t BitsOf(uint32_t type) {
  switch (type) {
    case 10: case 11: return 8;
    case 13: case 14: return 16;
    case 16: case 17: return 24;
    default: return 32;
  }
}

// A page of the picture in the layout prepare write asks for.
void FillPage(fbtest::Page* page, uint32_t type, const fbtest::Rgba& p) {
  const uint32_t bits = BitsOf(type);
  // A failed ASSERT returns from FillPage only; the calling test runs on with a page that has no
  // pixels.
  ASSERT_EQ(page->CreateFrame(p.width, p.height, static_cast<int32_t>(bits)), 0);
  const fbtest::Rgba g = jpegtest::Grey(p);
  // Bytes per pixel, which also pick the layout below: 1 is grey, 2 is grey and alpha, 3 is
  // colour, 4 is colour and alpha.
  const uint32_t n = bits / 8;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      uint8_t* px = page->Row(y) + n * x;
      const uint8_t* s = p.At(x, y);
      if (n <= 2) {
        px[0] = g.At(x, y)[0];
      } else {
        // The picture holds red first and the page holds blue first, so the outer two samples
        // change places.
        px[0] = s[2];
        px[1] = s[1];
        px[2] = s[0];
      }
      // In both layouts with alpha it is the last byte of the pixel, at index 1 or 3.
      if (n == 2 || n == 4) px[n - 1] = s[3];
    }
  EXPECT_NE(ValueList_SetInteger(&page->values, param::kITYP, type), 0);
}

// Encodes one page of the default 61 x 37 picture. The extra values are set after FillPage has set
// the type, and a value that cannot be set is recorded as a failure without stopping the encode.
fbtest::WriteResult Write(uint32_t type, std::vector<std::pair<uint32_t, uint32_t>> values = {}) {
  fbtest::Page page;
  FillPage(&page, type, jpegtest::Picture());
  for (const auto& v : values) EXPECT_NE(ValueList_SetInteger(&page.values, v.first, v.second), 0);
  return fbtest::Encode(kJngRegistration, {&page});
}

// What a PNG alpha sample of `depth` bits keeps of an alpha byte.
uint8_t KeptAlpha(uint8_t v, int depth) {
  switch (depth) {
    case 1: return v >= 128 ? 255 : 0;
    // The division truncates before the level is spread back over 0 to 255: alpha 200 gives 600 /
    // 255 = 2 and so 170 here, and 3000 / 255 = 11 and so 187 at 4 bits. Only 255 reaches the top
    // level.
    case 2: return static_cast<uint8_t>(v * 3 / 255 * 85);
    case 4: return static_cast<uint8_t>(v * 15 / 255 * 17);
    default: return v;
  }
}

TEST(JngWrite, EveryTypeAndAlphaReadByImageMagickAndUs) {
  const fbtest::Rgba source = jpegtest::Picture();
  const std::string dir = fbtest::TempDir();
  // Indexed by ATYP. The last entry is the alpha stored as JPEG, whose samples have 8 bits like
  // those of entry 3; the compression byte of JHDR tells the two apart.
  const int kDepth[6] = {1, 2, 4, 8, 16, 8};
  for (uint32_t type : {10u, 13u, 16u, 21u}) {
    const bool alpha = type == 13 || type == 21;
    // A type without alpha runs once, with an ATYP of 0 that must leave the alpha fields of JHDR
    // at zero.
    for (uint32_t atyp = 0; atyp < (alpha ? 6u : 1u); ++atyp) {
      const std::string name = "t" + std::to_string(type) + "-a" + std::to_string(atyp);
      SCOPED_TRACE(name);
      const fbtest::WriteResult w = Write(type, {{param::kATYP, atyp}});
      ASSERT_EQ(w.status, 0);
      EXPECT_EQ(w.page_statuses.at(0), alpha ? status::kPageReadsFrame : 0);
      const std::vector<pngtest::ParsedChunk> chunks = pngtest::ParseChunks(w.bytes);
      ASSERT_GE(chunks.size(), 3u);
      EXPECT_EQ(chunks.front().type, "JHDR");
      EXPECT_EQ(chunks.back().type, "IEND");
      const Bytes& jhdr = chunks.front().data;
      // The colour type is 8 for grey and 10 for colour, with 4 added for alpha: type 13 gives 12
      // and type 21 gives 14.
      EXPECT_EQ(jhdr[8], (type >= 16 ? 10 : 8) | (alpha ? 4 : 0));
      EXPECT_EQ(jhdr[12], alpha ? kDepth[atyp] : 0);
      EXPECT_EQ(jhdr[13], alpha && atyp == 5 ? 8 : 0);
      if (alpha && atyp < 5) {
        // Every alpha row unfiltered.
        const Bytes rows = pngtest::Inflate(pngtest::ImageData(w.bytes));
        // A row is one filter byte and then the samples packed and rounded up to whole bytes. For
        // 61 pixels, 1 bit gives 68 / 8 = 8 and a stride of 9, and 4 bits give 251 / 8 = 31 and a
        // stride of 32.
        const size_t stride = (61 * static_cast<size_t>(kDepth[atyp]) + 7) / 8 + 1;
        ASSERT_EQ(rows.size(), stride * 37);
        for (size_t r = 0; r < 37; ++r) EXPECT_EQ(rows[r * stride], 0) << r;
      }

      const std::string path = dir + "/" + name + ".jng";
      fbtest::WriteFileBytes(path, w.bytes);
      const fbtest::Decoded d = fbtest::Decode(kJngRegistration, w.bytes);
      ASSERT_EQ(d.status, 0);
      const fbtest::Page& page = *d.pages[0];
      EXPECT_EQ(page.Integer(param::kITYP), type);
      EXPECT_EQ(page.Integer(param::kATYP), alpha ? atyp : 0xFFFFFFFFu);
      const fbtest::Rgba ours = fbtest::PageToRgba(page);
      // Both decoders read the same file, so they must agree exactly. The source can only be
      // compared by mean error, because the JPEG colour is lossy.
      EXPECT_TRUE(fbtest::SameRgba(fbtest::DecodeWithImageMagick(path), ours));
      const fbtest::Rgba want = type >= 16 ? source : jpegtest::Grey(source);
      EXPECT_LT(jpegtest::MeanError(want, ours), type >= 16 ? 12.0 : 4.0);
      if (!alpha) continue;
      double alpha_error = 0;
      // Starts at the first alpha byte and steps a pixel at a time, so i / 4 is the pixel's index
      // in a failure message.
      for (size_t i = 3; i < ours.pixels.size(); i += 4) {
        if (atyp == 5) {
          alpha_error += std::abs(ours.pixels[i] - source.pixels[i]);
        } else {
          // Alpha stored as PNG samples loses only what its depth cannot hold, so the expected
          // byte is exact.
          ASSERT_EQ(ours.pixels[i], KeptAlpha(source.pixels[i], kDepth[atyp])) << i / 4;
        }
      }
      // The sum stays 0 for the PNG storages, so this bound only tests the JPEG alpha.
      EXPECT_LT(alpha_error / static_cast<double>(ours.pixels.size() / 4), 8.0);
    }
  }
}

TEST(JngWrite, JpegOutputLeavesInFullChunks) {
  // Noise compresses badly: at quality 100 this is well over two chunks.
  fbtest::Rgba noise = jpegtest::Picture(300, 200);
  uint32_t seed = 1;
  // The fixed seed gives the same noise on each run. The top byte is taken because the low bits of
  // such a generator repeat after short periods.
  for (uint8_t& v : noise.pixels) v = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  fbtest::Page page;
  FillPage(&page, 16, noise);
  EXPECT_NE(ValueList_SetInteger(&page.values, param::kJQLT, 100), 0);
  const fbtest::WriteResult w = fbtest::Encode(kJngRegistration, {&page});
  ASSERT_EQ(w.status, 0);
  Bytes jpeg;
  std::vector<size_t> sizes;
  for (const pngtest::ParsedChunk& c : pngtest::ParseChunks(w.bytes))
    if (c.type == "JDAT") {
      sizes.push_back(c.data.size());
      jpeg.insert(jpeg.end(), c.data.begin(), c.data.end());
    }
  ASSERT_GE(sizes.size(), 3u);
  // The last chunk is left out here, as it takes whatever remains.
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 32768u);
  EXPECT_LT(sizes.back(), 32768u);
  // The chunks hold one JPEG stream, which djpeg reads as we do.
  const std::string path = fbtest::TempDir() + "/noise.jpg";
  fbtest::WriteFileBytes(path, jpeg);
  const fbtest::Decoded d = fbtest::Decode(kJngRegistration, w.bytes);
  ASSERT_EQ(d.status, 0);
  EXPECT_TRUE(fbtest::SameRgba(jpegtest::Djpeg(path), fbtest::PageToRgba(*d.pages[0])));

  // Exactly 65536 bytes from the codec make two full chunks and leave
  // nothing for a third.
  void* handle = nullptr;
  ASSERT_EQ(jng::Create(0, &handle), 0);
  auto* c = static_cast<jng::JngContext*>(handle);
  DSizedMemoryBlock out;
  ASSERT_GE(out.Create(0, 0xFFFFFFFEu), 0);
  c->stream = &out;
  // The codec is driven without WritePages, so the test itself sets the stream, the signature and
  // the chunk type before any data go in.
  ASSERT_EQ(c->WriteRaw(png::kJngSignature, 8), 8u);
  c->out_chunk_type = png::chunk::kJDAT;
  jng::JngJpegCodec codec(c, true);
  const Bytes data(65536, 0x5A);
  EXPECT_EQ(codec.PutCompressedData(data.data(), 1000), 0);
  // The first call leaves a part-filled buffer, so this one must top it up with 31768 bytes and
  // then fill a second chunk: 1000 + 64536 = 2 x 32768.
  EXPECT_EQ(codec.PutCompressedData(data.data(), 64536), 0);
  EXPECT_EQ(c->out_fill, 0u);
  EXPECT_EQ(pngtest::ParseChunks(fbtest::StreamBytes(out)).size(), 2u);
  EXPECT_EQ(jng::Free(handle), 0);
}

TEST(JngWrite, QualityAndTypes) {
  // Equal bytes show how a quality is mapped: 0 gives the same file as 75, and 150 the same as
  // 100. The JPEG alpha has its own quality value with the same meaning for 0.
  const Bytes q75 = Write(16, {{param::kJQLT, 75}}).bytes;
  EXPECT_EQ(Write(16, {{param::kJQLT, 0}}).bytes, q75);
  EXPECT_EQ(Write(16, {{param::kJQLT, 150}}).bytes, Write(16, {{param::kJQLT, 100}}).bytes);
  EXPECT_EQ(Write(21, {{param::kATYP, 5}, {param::kAJQV, 0}}).bytes,
            Write(21, {{param::kATYP, 5}, {param::kAJQV, 75}}).bytes);
  // 12-bit samples: JHDR says 12 bits and the file reads back with the
  // 12-bit types.
  for (uint32_t type : {11u, 14u, 17u, 22u}) {
    const fbtest::WriteResult w = Write(type);
    ASSERT_EQ(w.status, 0) << type;
    const std::vector<pngtest::ParsedChunk> chunks = pngtest::ParseChunks(w.bytes);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().data[9], 12);
    EXPECT_EQ(chunks.back().type, "IEND");
    const fbtest::Decoded d = fbtest::Decode(kJngRegistration, w.bytes);
    ASSERT_EQ(d.status, 0) << type;
    EXPECT_EQ(d.pages[0]->Integer(param::kITYP), type);
    EXPECT_EQ(d.pages[0]->Integer(param::kBPC), 12u);
  }
  fbtest::Page pages[3];
  FormatPageInfo* records[3] = {&pages[0].info, &pages[1].info, &pages[2].info};
  int32_t statuses[3] = {0, 0, 0};
  // Only the first page has a type that is refused; the second page's status shows that the
  // failure also marks pages other than the one that caused it.
  EXPECT_NE(ValueList_SetInteger(&pages[0].values, param::kITYP, 12), 0);
  EXPECT_EQ(jng::PrepareWrite(3, nullptr, records, nullptr, statuses), status::kTypeNotWritable);
  EXPECT_EQ(statuses[1], status::kPageNotWritten);
  EXPECT_EQ(jng::PrepareWrite(0, nullptr, records, nullptr, statuses), status::kOutOfRange);
}

TEST(JngWrite, FailuresStopTheWrite) {
  fbtest::Page page;
  FillPage(&page, 16, jpegtest::Picture());
  FormatPageInfo* records[1] = {&page.info};
  void* handle = nullptr;
  ASSERT_EQ(jng::Create(0, &handle), 0);
  // A lambda has to capture nothing to become a plain function pointer, so the call count travels
  // through the context pointer.
  RowProviderFn failing = [](uint8_t*, void* calls) -> int32_t {
    return ++*static_cast<int*>(calls) == 7 ? static_cast<int32_t>(0x82020002u) : 0;
  };
  int calls = 0;
  void* contexts[1] = {&calls};
  DSizedMemoryBlock out;
  ASSERT_GE(out.Create(0, 0xFFFFFFFEu), 0);
  // The provider's own status must come back unchanged, and the count of 7 out of 37 rows shows
  // that no row is asked for after the failure.
  EXPECT_EQ(jng::WritePages(handle, &out, records, &failing, contexts, 1, nullptr),
            static_cast<int32_t>(0x82020002u));
  EXPECT_EQ(calls, 7);
  // A stream that takes only the header chunks.
  RowProviderFn zero = [](uint8_t*, void*) -> int32_t { return 0; };
  for (int64_t limit : {20, 60, 300}) {
    corelib_test::FailingStream full(-1, limit);
    // The handle has already been through a failed write, so each failure must leave it fit for
    // the next call. The contexts may be null because this provider ignores its argument.
    EXPECT_LT(jng::WritePages(handle, &full, records, &zero, nullptr, 1, nullptr), 0) << limit;
  }
  EXPECT_TRUE(page.LocksBalanced());
  EXPECT_EQ(jng::Free(handle), 0);
}

// The colour is one JPEG image, which holds at most 65500 pixels a side: a
// page past that is refused by prepare write, and by write pages for a host
// that skips prepare write; the largest side is written.
TEST(JngWrite, SidesPast65500AreRefused) {
  const struct {
    int width, height;
    // The limit is tested from both sides on the width, with 65500 accepted and 65501 refused, and
    // once on the height.
    int32_t status;
  } cases[] = {{65500, 1, 0}, {65501, 1, status::kTooLargeForJpeg}, {1, 70000, status::kTooLargeForJpeg}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    fbtest::Page page;
    FillPage(&page, 21, jpegtest::Picture(c.width, c.height));
    const fbtest::WriteResult w = fbtest::Encode(kJngRegistration, {&page});
    EXPECT_EQ(w.status, c.status) << std::hex << w.status;
    if (c.status == 0) {
      const fbtest::Decoded d = fbtest::Decode(kJngRegistration, w.bytes);
      ASSERT_EQ(d.status, 0);
      EXPECT_EQ(d.pages[0]->info.header.biWidth, c.width);
      continue;
    }
    // From here the refused page goes straight to WritePages, which must find the limit by itself.
    FormatPageInfo* records[1] = {&page.info};
    RowProviderFn zero = [](uint8_t*, void*) -> int32_t { return 0; };
    void* handle = nullptr;
    ASSERT_EQ(jng::Create(0, &handle), 0);
    DSizedMemoryBlock out;
    ASSERT_GE(out.Create(0, 0xFFFFFFFEu), 0);
    EXPECT_EQ(jng::WritePages(handle, &out, records, &zero, nullptr, 1, nullptr), c.status);
    // The refusal has to come before the first byte is written, the signature included.
    EXPECT_EQ(out.GetDataSize(), 0);
    EXPECT_EQ(jng::Free(handle), 0);
  }
}

}  // namespace
