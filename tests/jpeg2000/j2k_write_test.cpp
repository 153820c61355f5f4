// Writing: what we write opens in opj_decompress and ImageMagick, lossless
// exactly and lossy ever closer as the quality rises; the parameters and
// the writer's failures.
#include <gtest/gtest.h>

#include <cstring>

#include "host/jpeg2000.h"
#include "platform/corelib30/test_hooks.h"
#include "tests/jpeg2000/j2k_fixture.h"

using fbtest::Rgba;

namespace {

// Every container, type and a range of qualities; both peers decode each
// file, to the same pixels as our reader (the same library decodes), and
// quality 100 gives back the page exactly.
TEST(J2kWrite, PeersReadWhatWeWrite) {
  const std::string dir = fbtest::TempDir();
  const Rgba photo = j2ktest::PhotoImage(131, 97);
  for (uint32_t type : {10u, 16u})
    for (uint32_t container : {0u, 1u})
      for (uint32_t quality : {1u, 50u, 95u, 100u}) {
        const std::string name = "t" + std::to_string(type) + "_c" + std::to_string(container) + "_q" +
                                 std::to_string(quality) + (container == 0 ? ".jp2" : ".j2k");
        SCOPED_TRACE(name);
        const Rgba source = type == 10 ? j2ktest::Gray(photo) : photo;
        const fbtest::WriteResult w =
            j2ktest::EncodeOurs(source, type, {{param::kJ2ST, container}, {param::kJQLT, quality}});
        ASSERT_EQ(w.status, status::kCodecOk);
        EXPECT_TRUE(container == 0 ? j2ktest::IsJp2(w.bytes) : j2ktest::IsCodestream(w.bytes));
        const std::string path = dir + "/" + name;
        fbtest::WriteFileBytes(path, w.bytes);
        const Rgba opj = j2ktest::OpjDecode(path);
        const Rgba magick = fbtest::DecodeWithImageMagick(path);
        ASSERT_EQ(opj.width, 131);
        ASSERT_EQ(opj.height, 97);
        EXPECT_TRUE(fbtest::SameRgba(opj, magick));
        const j2ktest::Ours ours = j2ktest::DecodeOurs(w.bytes);
        ASSERT_EQ(ours.decoded.status, status::kCodecOk);
        EXPECT_EQ(ours.page()->Integer(param::kITYP), type);
        EXPECT_TRUE(fbtest::SameRgba(opj, ours.rgba));
        if (quality == 100) {
          EXPECT_TRUE(fbtest::SameRgba(source, opj));
        } else {
          EXPECT_LT(j2ktest::MeanError(source, opj), quality == 1 ? 45 : quality == 50 ? 3 : 1.5);
        }
      }
}

// On a photo-like picture a higher quality never costs accuracy, and
// never makes a smaller file.
TEST(J2kWrite, HigherQualityNeverWorse) {
  const Rgba photo = j2ktest::PhotoImage(160, 120);
  double last_error = 1e9;
  size_t last_size = 0;
  for (uint32_t quality : {1u, 10u, 25u, 50u, 75u, 90u, 95u, 99u, 100u}) {
    SCOPED_TRACE(quality);
    const fbtest::WriteResult w = j2ktest::EncodeOurs(photo, 16, {{param::kJQLT, quality}});
    ASSERT_EQ(w.status, status::kCodecOk);
    const j2ktest::Ours ours = j2ktest::DecodeOurs(w.bytes);
    ASSERT_EQ(ours.decoded.status, status::kCodecOk);
    const double error = j2ktest::MeanError(photo, ours.rgba);
    EXPECT_LE(error, last_error);
    EXPECT_GE(w.bytes.size(), last_size);
    last_error = error;
    last_size = w.bytes.size();
  }
  EXPECT_EQ(last_error, 0);
}

// JQLT: absent or 0 is the default 95, above 100 is lossless; J2ST absent
// writes a JP2 file, 1 a codestream.
TEST(J2kWrite, QualityAndContainerValues) {
  const Rgba photo = j2ktest::PhotoImage(40, 30);
  const auto bytes = [&](std::vector<std::pair<uint32_t, uint32_t>> values) {
    const fbtest::WriteResult w = j2ktest::EncodeOurs(photo, 16, values);
    EXPECT_EQ(w.status, status::kCodecOk);
    return w.bytes;
  };
  const std::vector<uint8_t> q95 = bytes({{param::kJQLT, 95}});
  EXPECT_EQ(bytes({}), q95);
  EXPECT_EQ(bytes({{param::kJQLT, 0}}), q95);
  const std::vector<uint8_t> q100 = bytes({{param::kJQLT, 100}});
  EXPECT_NE(q100, q95);
  EXPECT_EQ(bytes({{param::kJQLT, 150}}), q100);
  EXPECT_TRUE(j2ktest::IsJp2(q95));
  EXPECT_TRUE(j2ktest::IsCodestream(bytes({{param::kJ2ST, 1}})));
  EXPECT_TRUE(j2ktest::IsJp2(bytes({{param::kJ2ST, 0}})));
}

// Pages a peer cannot be asked about: the tiniest, and odd sizes where
// the wavelet levels must be fewer.
TEST(J2kWrite, SmallPagesRoundTrip) {
  for (const auto& size : {std::pair<int, int>{1, 1}, {1, 7}, {5, 2}, {17, 3}}) {
    const Rgba photo = j2ktest::PhotoImage(size.first, size.second);
    const fbtest::WriteResult w = j2ktest::EncodeOurs(photo, 16, {{param::kJQLT, 100}});
    ASSERT_EQ(w.status, status::kCodecOk) << size.first << "x" << size.second;
    EXPECT_TRUE(fbtest::SameRgba(photo, j2ktest::DecodeOurs(w.bytes).rgba));
    EXPECT_EQ(j2ktest::EncodeOurs(photo, 10, {{param::kJQLT, 1}}).status, status::kCodecOk);
  }
}

TEST(J2kWrite, PrepareWriteLayouts) {
  struct Case {
    bool has_type;
    uint32_t type;
    int32_t result;
    uint32_t colour_class, bits, palette;
  };
  const Case cases[] = {
      {true, 10, 0, kClassGray, 8, 256},
      {true, 16, 0, kClassTrueColour, 24, 0},
      {true, 1, status::kTypeNotWritable, 0, 0, 0},
      {true, 21, status::kTypeNotWritable, 0, 0, 0},
      {false, 0, status::kTypeNotWritable, 0, 0, 0},
  };
  for (const Case& c : cases) {
    fbtest::Page first, second;
    if (c.has_type) {
      ASSERT_EQ(ValueList_SetInteger(&first.values, param::kITYP, c.type), 1);
    }
    FormatPageInfo* pages[] = {&first.info, &second.info};
    int32_t statuses[2] = {0, 0};
    EXPECT_EQ(kJpeg2000Registration.prepare_write(2, nullptr, pages, nullptr, statuses), c.result)
        << c.type;
    EXPECT_EQ(statuses[0], c.result);
    EXPECT_EQ(statuses[1], status::kPageNotWritten);
    if (c.result != 0) continue;
    EXPECT_EQ(first.info.colour_class, c.colour_class);
    EXPECT_EQ(first.info.header.biBitCount, c.bits);
    EXPECT_EQ(first.info.header.biClrUsed, c.palette);
  }
  fbtest::Page page;
  FormatPageInfo* pages[] = {&page.info};
  EXPECT_EQ(kJpeg2000Registration.prepare_write(0, nullptr, pages, nullptr, nullptr), status::kOutOfRange);
}

// The provider's failure ends the write with its status; a page too large
// to gather is refused before anything is allocated; the provider may fill
// a padded frame row, also for the last row.
struct Provider {
  int rows = 0;
  int fail_at = -1;
  uint32_t bytes = 0;  // written per call
  static int32_t Next(uint8_t* row, void* context) {
    auto* p = static_cast<Provider*>(context);
    if (p->rows++ == p->fail_at) return status::kBadArgument;
    std::memset(row, 0x5A, p->bytes);
    return 0;
  }
};

int32_t WriteWith(Provider* provider, int32_t width, int32_t height, DSizedMemoryBlock* out) {
  fbtest::Page page;
  EXPECT_EQ(ValueList_SetInteger(&page.values, param::kITYP, 16), 1);
  page.info.header.biWidth = width;
  page.info.header.biHeight = height;
  page.info.header.biBitCount = 24;
  void* handle = nullptr;
  EXPECT_EQ(kJpeg2000Registration.create(0, &handle), 0);
  FormatPageInfo* pages[] = {&page.info};
  RowProviderFn providers[] = {Provider::Next};
  void* contexts[] = {provider};
  const int32_t st = kJpeg2000Registration.write_pages(handle, out, pages, providers, contexts, 1, nullptr);
  EXPECT_EQ(kJpeg2000Registration.free(handle), 0);
  return st;
}

TEST(J2kWrite, WritePagesFailures) {
  DSizedMemoryBlock out;
  Provider failing{0, 2, 15};
  EXPECT_EQ(WriteWith(&failing, 5, 4, &out), status::kBadArgument);
  EXPECT_EQ(failing.rows, 3);
  Provider unused;
  EXPECT_EQ(WriteWith(&unused, 0x7FFFFFFF, 0x7FFFFFFF, &out), status::kOutOfMemory);
  EXPECT_EQ(unused.rows, 0);
  // 5 pixels of 3 bytes: 15 bytes, a frame row of 16.
  Provider padded{0, -1, 16};
  EXPECT_EQ(WriteWith(&padded, 5, 4, &out), status::kCodecOk);
  EXPECT_TRUE(j2ktest::IsJp2(fbtest::StreamBytes(out)));
  // A longer file the stream held before leaves nothing behind.
  const std::vector<uint8_t> written = fbtest::StreamBytes(out);
  DSizedMemoryBlock reused;
  const std::vector<uint8_t> junk(written.size() + 500, 0xEE);
  ASSERT_GE(reused.Assign(junk.data(), junk.size()), 0);
  Provider again{0, -1, 16};
  EXPECT_EQ(WriteWith(&again, 5, 4, &reused), status::kCodecOk);
  EXPECT_EQ(fbtest::StreamBytes(reused), written);
  // The output stream's failure is what the writer reports.
  corelib_test::FailingStream full(-1, 100);
  Provider cut{0, -1, 15};
  EXPECT_EQ(WriteWith(&cut, 5, 4, &full), corelib::kIoError);
}

}  // namespace
