// The deflate stream against zlib itself: round trips in both directions
// with tiny buffers, the result codes a caller steers by, buffer settings
// made before set-up, reuse after Reset, and failures of set-up.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <vector>

#include "host/codec.h"
#include "platform/corelib30/test_hooks.h"

namespace {

using corelib_test::FailAllocationAt;
using corelib_test::OutstandingAllocations;

std::vector<uint8_t> Sample(size_t n) {
  // Compressible but not trivial: a ramp with noise.
  std::mt19937 rng(99);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i / 7) + (rng() % 4 == 0 ? rng() : 0));
  return v;
}

std::vector<uint8_t> ZlibCompress(const std::vector<uint8_t>& data) {
  uLongf size = compressBound(data.size());
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), 6), Z_OK);
  out.resize(size);
  return out;
}

std::vector<uint8_t> ZlibUncompress(const std::vector<uint8_t>& data, size_t expected) {
  uLongf size = expected + 16;
  std::vector<uint8_t> out(size);
  EXPECT_EQ(uncompress(out.data(), &size, data.data(), data.size()), Z_OK);
  out.resize(size);
  return out;
}

struct ZipDeleter {
  void operator()(DZip* z) const { delete z; }
};
using ZipPtr = std::unique_ptr<DZip, ZipDeleter>;

// Inflates compressed through zip, feeding in_chunk input bytes at a time
// into out_chunk bytes of output room, and checks the result codes on the
// way: -5 exactly when all input is consumed with output room left, 0 when
// the output is full, 1 at the end.
std::vector<uint8_t> Inflate(DZip& zip, const std::vector<uint8_t>& compressed, size_t in_chunk,
                             size_t out_chunk) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(out_chunk);
  size_t fed = 0;
  zip.SetOutBuffer(buffer.data(), static_cast<uint32_t>(out_chunk));
  for (int guard = 0; guard < 10000000; ++guard) {
    const int r = zip.Decompress(1);
    const size_t produced = out_chunk - zip.avail_out;
    if (r == DZip::kStreamEnd) {
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(produced));
      return out;
    }
    if (r == DZip::kBufferError) {
      EXPECT_EQ(zip.avail_in, 0u);
      EXPECT_NE(zip.avail_out, 0u);
      if (fed == compressed.size()) {
        ADD_FAILURE() << "asks for input after all was given";
        return out;
      }
      const size_t n = std::min(in_chunk, compressed.size() - fed);
      zip.SetInBuffer(compressed.data() + fed, static_cast<uint32_t>(n));
      fed += n;
      continue;
    }
    EXPECT_EQ(r, DZip::kOk);
    if (r != DZip::kOk) return out;
    EXPECT_EQ(zip.avail_out, 0u) << "kOk with output room means it did not ask for input";
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(produced));
    zip.SetOutBuffer(buffer.data(), static_cast<uint32_t>(out_chunk));
  }
  ADD_FAILURE() << "no end";
  return out;
}

std::vector<uint8_t> Deflate(DZip& zip, const std::vector<uint8_t>& data, size_t in_chunk,
                             size_t out_chunk) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(out_chunk);
  size_t fed = 0;
  for (int guard = 0; guard < 10000000; ++guard) {
    if (zip.avail_in == 0 && fed < data.size()) {
      const size_t n = std::min(in_chunk, data.size() - fed);
      zip.SetInBuffer(data.data() + fed, static_cast<uint32_t>(n));
      fed += n;
    }
    zip.SetOutBuffer(buffer.data(), static_cast<uint32_t>(out_chunk));
    const int r = zip.Compress(fed == data.size() ? DZip::kFinish : DZip::kNoFlush);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(out_chunk - zip.avail_out));
    if (r == DZip::kStreamEnd) return out;
    EXPECT_EQ(r, DZip::kOk);
    if (r != DZip::kOk) return out;
  }
  ADD_FAILURE() << "no end";
  return out;
}

class DZipTest : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = OutstandingAllocations(); }
  void TearDown() override {
    FailAllocationAt(0);
    EXPECT_EQ(OutstandingAllocations(), baseline_) << "memory of the deflate stream leaked";
  }
  long baseline_ = 0;
};

TEST_F(DZipTest, InflatesZlibDataWithAnyBufferSizes) {
  const std::vector<uint8_t> data = Sample(70000);
  const std::vector<uint8_t> compressed = ZlibCompress(data);
  struct { size_t in, out; } sizes[] = {{1, 1}, {1, 7}, {13, 1}, {100, 4096}, {1 << 20, 1 << 20}};
  for (const auto& s : sizes) {
    ZipPtr zip(new DZip());
    ASSERT_TRUE(zip);
    ASSERT_EQ(zip->InitDecompress(15), DZip::kOk);
    EXPECT_EQ(Inflate(*zip, compressed, s.in, s.out), data) << s.in << "/" << s.out;
    EXPECT_EQ(zip->total_out, data.size());
    EXPECT_EQ(zip->total_in, compressed.size());
  }
  // Raw deflate (no zlib wrapper): the same stream less header and Adler-32.
  const std::vector<uint8_t> raw(compressed.begin() + 2, compressed.end() - 4);
  for (const auto& s : sizes) {
    ZipPtr zip(new DZip());
    ASSERT_EQ(zip->InitDecompress(-15), DZip::kOk);
    EXPECT_EQ(Inflate(*zip, raw, s.in, s.out), data) << "raw " << s.in << "/" << s.out;
  }
}

TEST_F(DZipTest, DeflatesDataZlibInflates) {
  const std::vector<uint8_t> data = Sample(50000);
  for (int level : {0, 1, 6, 9}) {
    for (int strategy : {0, 1, 2, 3, 4}) {
      ZipPtr zip(new DZip());
      ASSERT_EQ(zip->InitCompress(level, 8, 15, 9, strategy), DZip::kOk);
      const std::vector<uint8_t> compressed = Deflate(*zip, data, 333, 50);
      EXPECT_EQ(ZlibUncompress(compressed, data.size()), data)
          << "level " << level << " strategy " << strategy;
    }
  }
}

TEST_F(DZipTest, BufferSettingsBeforeInitAreKept) {
  const std::vector<uint8_t> data = Sample(1000);
  const std::vector<uint8_t> compressed = ZlibCompress(data);
  std::vector<uint8_t> out(2000);
  ZipPtr zip(new DZip());
  zip->SetInBuffer(compressed.data(), static_cast<uint32_t>(compressed.size()));
  zip->SetOutBuffer(out.data(), static_cast<uint32_t>(out.size()));
  ASSERT_EQ(zip->InitDecompress(15), DZip::kOk);
  EXPECT_EQ(zip->avail_in, compressed.size());
  EXPECT_EQ(zip->Decompress(3), DZip::kStreamEnd);
  EXPECT_EQ(zip->avail_in, 0u);
  EXPECT_EQ(zip->avail_out, out.size() - data.size());
  out.resize(data.size());
  EXPECT_EQ(out, data);

  // The same for compression.
  std::vector<uint8_t> packed(2000);
  ZipPtr deflater(new DZip());
  deflater->SetInBuffer(data.data(), static_cast<uint32_t>(data.size()));
  deflater->SetOutBuffer(packed.data(), static_cast<uint32_t>(packed.size()));
  ASSERT_EQ(deflater->InitCompress(6, 8, 15, 9, 0), DZip::kOk);
  EXPECT_EQ(deflater->Compress(DZip::kFinish), DZip::kStreamEnd);
  packed.resize(packed.size() - deflater->avail_out);
  EXPECT_EQ(ZlibUncompress(packed, data.size()), data);
}

TEST_F(DZipTest, ResetMakesTheStreamReusable) {
  const std::vector<uint8_t> a = Sample(3000);
  const std::vector<uint8_t> b(5000, 0x42);
  ZipPtr zip(new DZip());
  ASSERT_EQ(zip->InitDecompress(15), DZip::kOk);
  EXPECT_EQ(Inflate(*zip, ZlibCompress(a), 64, 64), a);
  ASSERT_EQ(zip->Reset(), DZip::kOk);
  EXPECT_EQ(zip->total_out, 0u);
  EXPECT_EQ(Inflate(*zip, ZlibCompress(b), 64, 64), b);

  ZipPtr deflater(new DZip());
  ASSERT_EQ(deflater->InitCompress(9, 8, 15, 9, 0), DZip::kOk);
  const std::vector<uint8_t> first = Deflate(*deflater, a, 100, 100);
  ASSERT_EQ(deflater->Reset(), DZip::kOk);
  EXPECT_EQ(Deflate(*deflater, a, 100, 100), first);  // same settings, same output
}

TEST_F(DZipTest, DamagedAndTruncatedData) {
  const std::vector<uint8_t> data = Sample(4000);
  std::vector<uint8_t> compressed = ZlibCompress(data);
  std::vector<uint8_t> out(8000);

  std::vector<uint8_t> bad = compressed;
  bad[0] = 0x79;  // not a deflate header
  ZipPtr zip(new DZip());
  ASSERT_EQ(zip->InitDecompress(15), DZip::kOk);
  zip->SetInBuffer(bad.data(), static_cast<uint32_t>(bad.size()));
  zip->SetOutBuffer(out.data(), static_cast<uint32_t>(out.size()));
  EXPECT_EQ(zip->Decompress(1), DZip::kDataError);

  // A wrong Adler-32 after intact deflate data is damage too.
  bad = compressed;
  bad.back() ^= 0x01;
  ASSERT_EQ(zip->Reset(), DZip::kOk);
  zip->SetInBuffer(bad.data(), static_cast<uint32_t>(bad.size()));
  zip->SetOutBuffer(out.data(), static_cast<uint32_t>(out.size()));
  EXPECT_EQ(zip->Decompress(1), DZip::kDataError);

  // Truncated: everything is decoded that can be, then it asks for input.
  ASSERT_EQ(zip->Reset(), DZip::kOk);
  zip->SetInBuffer(compressed.data(), static_cast<uint32_t>(compressed.size() / 2));
  zip->SetOutBuffer(out.data(), static_cast<uint32_t>(out.size()));
  EXPECT_EQ(zip->Decompress(1), DZip::kBufferError);
  EXPECT_EQ(zip->Decompress(1), DZip::kBufferError);  // and again, without looping forever
  EXPECT_GT(zip->total_out, 0u);

  ZipPtr idle(new DZip());
  EXPECT_EQ(idle->Decompress(1), DZip::kNotInitialised);
  EXPECT_EQ(idle->Compress(0), DZip::kNotInitialised);
  EXPECT_EQ(idle->Reset(), DZip::kNotInitialised);
}

// Once the data are found damaged the stream stays failed until Reset, as
// zlib's does, and its counts stay within what it was given: callers that
// go on asking (a reader decoding row after row) get the error again rather
// than output decoded from a state that went astray. The data: an image's
// deflate stream found by fuzzing, cut short inside a distance code.
TEST_F(DZipTest, DamagedStreamStaysFailed) {
  const std::vector<uint8_t> damaged = {
      0x78, 0x9C, 0xD5, 0xD2, 0x31, 0x0A, 0xC0, 0x30, 0x0C, 0x43, 0x51, 0x39, 0x5B, 0xEF, 0x7F, 0xC6, 0xDC,
      0xA0, 0x93, 0xC0, 0x28, 0x7B, 0x32, 0xD5, 0x2A, 0x04, 0xA3, 0xD9, 0x8F, 0x3F, 0x38, 0x80, 0xA7, 0xB8,
      0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x31, 0x02, 0x00, 0x80, 0x60, 0x00, 0x00, 0x3E, 0x3E, 0x3E};
  ZipPtr zip(new DZip());
  ASSERT_EQ(zip->InitDecompress(15), DZip::kOk);
  zip->SetInBuffer(damaged.data(), static_cast<uint32_t>(damaged.size()));
  std::vector<uint8_t> row(65);
  int failures = 0;
  for (int call = 0; call < 50; ++call) {
    zip->SetOutBuffer(row.data(), static_cast<uint32_t>(row.size()));
    const int r = zip->Decompress(3);
    ASSERT_LE(zip->avail_in, damaged.size()) << "call " << call;
    ASSERT_LE(zip->total_in, damaged.size()) << "call " << call;
    if (failures != 0) {
      EXPECT_EQ(r, DZip::kDataError) << "call " << call;
      EXPECT_EQ(zip->avail_out, row.size()) << "output after the failure, call " << call;
    }
    if (r == DZip::kDataError) ++failures;
    if (r == DZip::kStreamEnd || r == DZip::kBufferError) break;
  }
  EXPECT_GT(failures, 1);
  // Reset starts afresh.
  ASSERT_EQ(zip->Reset(), DZip::kOk);
  zip->SetInBuffer(nullptr, 0);
  const std::vector<uint8_t> data = Sample(100);
  const std::vector<uint8_t> good = ZlibCompress(data);
  EXPECT_EQ(Inflate(*zip, good, 1 << 20, 1 << 20), data);
}

TEST_F(DZipTest, InitFailuresAreReported) {
  ZipPtr zip(new DZip());
  EXPECT_EQ(zip->InitCompress(12, 8, 15, 9, 0), DZip::kStreamError);
  EXPECT_EQ(zip->InitCompress(6, 7, 15, 9, 0), DZip::kStreamError);
  EXPECT_EQ(zip->InitDecompress(3), DZip::kStreamError);
  EXPECT_FALSE(zip->IsInitialised());
  // Each allocation of the set-up failing in turn: reported, nothing kept.
  for (long n = 1; n <= 6; ++n) {
    FailAllocationAt(n);
    const int r = zip->InitCompress(6, 8, 15, 9, 0);
    FailAllocationAt(0);
    if (r == DZip::kOk) {
      zip->End();
      continue;
    }
    EXPECT_EQ(r, DZip::kMemoryError) << "allocation " << n;
    EXPECT_FALSE(zip->IsInitialised());
  }
  for (long n = 1; n <= 3; ++n) {
    FailAllocationAt(n);
    const int r = zip->InitDecompress(15);
    FailAllocationAt(0);
    if (r == DZip::kOk) {
      zip->End();
      continue;
    }
    EXPECT_EQ(r, DZip::kMemoryError) << "allocation " << n;
  }
  FailAllocationAt(1);
  DZip* none = new DZip();
  FailAllocationAt(0);
  EXPECT_EQ(none, nullptr);
}

TEST_F(DZipTest, AllMemoryComesFromTheHostAllocator) {
  ZipPtr zip(new DZip());
  const long with_object = OutstandingAllocations();
  EXPECT_GT(with_object, baseline_);
  ASSERT_EQ(zip->InitCompress(9, 8, 15, 9, 0), DZip::kOk);
  EXPECT_GT(OutstandingAllocations(), with_object + 1);  // the stream and zlib's state
  zip->End();
  EXPECT_EQ(OutstandingAllocations(), with_object);
}

}  // namespace
