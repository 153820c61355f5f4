// Damaged input, failing streams and memory, cancellation, bad handles.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/corelib30/test_hooks.h"
#include "tests/tga/tga_fixture.h"

namespace {

// A 24-bit page of 200 x 20 pixels, written by our writer (top-left origin,
// so frame rows are file rows).
std::vector<uint8_t> SampleFile(uint32_t compression, int width = 200, int height = 20) {
  fbtest::Page page;
  EXPECT_EQ(page.CreateFrame(width, height, 24), 0);
  // Each value covers nine bytes, three whole pixels, so a run-length coder finds repeats. The
  // factor y + 1 makes rows differ: bytes 9 to 17 hold 1 in row 0 and 2 in row 1, so a row decoded
  // to the wrong place does not match.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 3; ++x) page.Row(y)[x] = static_cast<uint8_t>((x / 9) * (y + 1));
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 16));
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCOMP, compression));
  return fbtest::Encode(kTgaRegistration, {&page}).bytes;
}

// Rows from the top that equal the complete decode.
int MatchingRows(const tgatest::Direct& cut, const tgatest::Direct& full) {
  // Counting stops at the first row that differs, so a good row below a bad one is not counted.
  // The 600 is 200 pixels of 3 bytes: both pages need SampleFile's default width.
  int rows = 0;
  while (rows < full.page.info.header.biHeight &&
         std::memcmp(cut.page.Row(rows), full.page.Row(rows), 600) == 0)
    ++rows;
  return rows;
}

TEST(TgaFault, TruncatedFilesKeepDecodedRows) {
  for (uint32_t compression : {1u, 32773u}) {
    SCOPED_TRACE(compression);
    const std::vector<uint8_t> bytes = SampleFile(compression);
    tgatest::Direct full(bytes);
    ASSERT_EQ(full.Open(), 0);
    ASSERT_EQ(full.PageInfo(), 0);
    ASSERT_EQ(full.ReadPage(), 0);
    // After the pixels come a 495-byte extension area and a 26-byte footer (two 4-byte offsets, 18
    // signature bytes). A cut there would leave the image whole, so the cuts stay below data_end.
    const size_t data_end = bytes.size() - 495 - 26;
    int previous = 0;
    // The first cut keeps the 18-byte header and one data byte. With 12000 raw pixel bytes the
    // step is 1714, so cuts fall at 19, 1733, 3447 and so on up to 12017, one byte short of the
    // full image.
    for (size_t cut = 19; cut < data_end; cut += (data_end - 18) / 7) {
      std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
      tgatest::Direct d(part);
      ASSERT_EQ(d.Open(), 0);
      ASSERT_EQ(d.PageInfo(), 0);
      EXPECT_EQ(d.ReadPage(), status::kWarnTruncated) << cut;
      EXPECT_TRUE(d.page.LocksBalanced());
      const int rows = MatchingRows(d, full);
      // Raw rows have a fixed size, so their count can be exact: a cut at 1733 leaves 1715 pixel
      // bytes, two full rows and 515 bytes of a third. For the other compression the count may
      // only not shrink as the cut moves on.
      if (compression == 1) {
        EXPECT_EQ(rows, static_cast<int>((cut - 18) / 600)) << cut;
      }
      EXPECT_GE(rows, previous) << cut;
      EXPECT_LT(rows, 20) << cut;
      previous = rows;
    }
  }
  // A stream that answers a read past its end quietly (success, fewer
  // bytes): the page is just as truncated.
  struct QuietEnd : DSizedMemoryBlock {
    IoResult Read(void* buffer, uint32_t count) override {
      const int64_t left = GetDataSize() - GetCurPos();
      // A position past the end makes left negative; it becomes 0 before the cast, which would
      // otherwise turn it into a huge count. The base class is thus not asked for more than
      // remains, and the short count is the reader's one sign of the end.
      const uint32_t n = left < static_cast<int64_t>(count) ? static_cast<uint32_t>(left < 0 ? 0 : left) : count;
      const IoResult r = DSizedMemoryBlock::Read(buffer, n);
      return MakeIoResult(0, IoCount(r));
    }
  };
  for (uint32_t compression : {1u, 32773u}) {
    SCOPED_TRACE(compression);
    const std::vector<uint8_t> bytes = SampleFile(compression);
    // In the raw file 1000 data bytes are row 0 and 400 bytes of row 1. The stream that Direct
    // makes here is replaced before Open, while its handle stays in use.
    tgatest::Direct d(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 18 + 1000));
    auto quiet = std::make_unique<QuietEnd>();
    ASSERT_EQ(IoStatus(quiet->Write(bytes.data(), 18 + 1000)), 0);
    ASSERT_EQ(quiet->Seek(kSeekBegin, 0), 0);
    d.stream = std::move(quiet);
    ASSERT_EQ(d.Open(), 0);
    ASSERT_EQ(d.PageInfo(), 0);
    EXPECT_EQ(d.ReadPage(), status::kWarnTruncated);
    EXPECT_TRUE(d.page.LocksBalanced());
  }
}

TEST(TgaFault, SampleTruncatedInsideAPacket) {
  FB_REQUIRE_CORPUS();
  const tgatest::OurDecode sample = tgatest::DecodeOurs(
      fbtest::ReadFileBytes(fbtest::CorpusPath("pillow/cross_scan_line_truncated.tga")));
  EXPECT_EQ(sample.decoded.status, status::kWarnTruncated);
}

TEST(TgaFault, CancelledReadAndWrite) {
  // 0x20 marks a top-left origin and 0x00 a bottom-left one, which adds a flip request and so
  // doubles the progress total.
  for (int descriptor : {0x20, 0x00}) {
    tgatest::TgaFile f;
    f.descriptor = static_cast<uint8_t>(descriptor);
    f.width = 3;
    f.height = 10;
    f.pixels.assign(90, 7);
    corelib_test::CancellingCallback cb(4);
    tgatest::Direct d(f.Bytes());
    ASSERT_EQ(d.Open(), 0);
    ASSERT_EQ(d.PageInfo(), 0);
    EXPECT_EQ(d.ReadPage(&cb), status::kCancelled);
    // The callback cancels on its fourth tick and no further tick may follow, yet the finish call
    // must still come, once, to pair with the start.
    EXPECT_EQ(cb.ticks, 4);
    EXPECT_EQ(cb.starts, 1);
    EXPECT_EQ(cb.finishes, 1);
    // Rows and the request for the host's own pass over the page.
    EXPECT_EQ(cb.total, descriptor == 0 ? 20 : 10);
    EXPECT_TRUE(d.page.LocksBalanced());
  }
  fbtest::Page page;
  ASSERT_EQ(page.CreateFrame(5, 10, 24), 0);
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 16));
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCOMP, 1));
  corelib_test::CancellingCallback cb(2);
  const fbtest::WriteResult w = fbtest::Encode(kTgaRegistration, {&page}, &cb);
  EXPECT_EQ(w.status, status::kCancelled);
  EXPECT_EQ(cb.finishes, 1);
  // The signature is 17 characters and a zero byte, 18 in all. This check keeps the subtraction
  // below from wrapping on a shorter file.
  ASSERT_GE(w.bytes.size(), 18u);
  EXPECT_EQ(std::memcmp(&w.bytes[w.bytes.size() - 18], "TRUEVISION-XFILE.", 18) == 0, false)
      << "a cancelled file has no footer";
}

TEST(TgaFault, AllocationFailures) {
  // A non-null start value shows that a failed create clears the handle and does not just leave it
  // alone.
  void* handle = reinterpret_cast<void*>(1);
  corelib_test::FailAllocationAt(1);
  EXPECT_EQ(kTgaRegistration.create(0, &handle), status::kOutOfMemory);
  corelib_test::FailAllocationAt(0);
  EXPECT_EQ(handle, nullptr);

  // Read page: its pixel source.
  {
    tgatest::Direct d(SampleFile(32773));
    ASSERT_EQ(d.Open(), 0);
    ASSERT_EQ(d.PageInfo(), 0);
    // Made before the hook is armed, because Direct::ReadPage creates a missing frame itself and
    // that could take the failure meant for read_page. It also puts the frame into the count taken
    // next.
    ASSERT_EQ(d.page.CreateFrame(200, 20, 24), 0);
    const long before = corelib_test::OutstandingAllocations();
    corelib_test::FailAllocationAt(1);
    const int32_t st = d.ReadPage();
    corelib_test::FailAllocationAt(0);
    EXPECT_EQ(st, status::kOutOfMemory);
    EXPECT_EQ(corelib_test::OutstandingAllocations(), before);
    EXPECT_TRUE(d.page.LocksBalanced());
  }
  // Read page of a bottom-left file: the flip request it appends first.
  {
    tgatest::TgaFile f;
    f.descriptor = 0;
    f.width = 2;
    f.height = 2;
    f.pixels.assign(12, 5);
    tgatest::Direct d(f.Bytes());
    ASSERT_EQ(d.Open(), 0);
    ASSERT_EQ(d.PageInfo(), 0);
    ASSERT_EQ(d.page.CreateFrame(2, 2, 24), 0);
    corelib_test::FailAllocationAt(1);
    const int32_t st = d.ReadPage();
    corelib_test::FailAllocationAt(0);
    EXPECT_EQ(st, status::kOutOfMemory);
    EXPECT_TRUE(d.page.Requests().empty());
  }
  // Page info: the values it sets.
  for (long n = 1;; ++n) {
    // n rises until PageInfo succeeds, when the failure point lies beyond its last allocation; the
    // cap ends the loop if that never happens. Each n gets a new handle and page, so nothing set
    // by an earlier attempt carries over.
    ASSERT_LT(n, 50);
    tgatest::Direct d(SampleFile(1));
    ASSERT_EQ(d.Open(), 0);
    corelib_test::FailAllocationAt(n);
    const int32_t st = d.PageInfo();
    corelib_test::FailAllocationAt(0);
    if (st == 0) break;
    EXPECT_EQ(st, status::kOutOfMemory) << n;
  }
  // Write pages: the row buffer and the writer.
  for (long n = 1; n <= 2; ++n) {
    fbtest::Page page;
    ASSERT_EQ(page.CreateFrame(4, 4, 24), 0);
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 16));
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCOMP, 32773));
    FormatPageInfo* pages[] = {&page.info};
    void* h = nullptr;
    ASSERT_EQ(kTgaRegistration.create(0, &h), 0);
    auto stream = fbtest::MemoryStream({});
    RowProviderFn providers[] = {[](uint8_t*, void*) -> int32_t { return 0; }};
    // Taken once the handle and stream exist and compared before the handle is freed, so
    // write_pages must release its own buffers on failure and not leave them to free.
    const long before = corelib_test::OutstandingAllocations();
    corelib_test::FailAllocationAt(n);
    const int32_t st = kTgaRegistration.write_pages(h, stream.get(), pages, providers, nullptr, 1, nullptr);
    corelib_test::FailAllocationAt(0);
    EXPECT_EQ(st, status::kOutOfMemory) << n;
    EXPECT_EQ(corelib_test::OutstandingAllocations(), before);
    kTgaRegistration.free(h);
  }
}

// Streams that fail part way: every failure comes back as a status.
TEST(TgaFault, FailingStreams) {
  const std::vector<uint8_t> bytes = SampleFile(32773);
  for (int64_t limit : {0, 10, 18, 40, 500, 2000}) {
    SCOPED_TRACE(limit);
    // The first argument limits reads and the second writes, with -1 for no limit. Limits 0 and 10
    // fall inside the 18-byte header, 18 right behind it.
    corelib_test::FailingStream stream(limit, -1);
    ASSERT_EQ(stream.Assign(bytes.data(), bytes.size()), 0);
    void* handle = nullptr;
    ASSERT_EQ(kTgaRegistration.create(0, &handle), 0);
    uint32_t count = 0;
    fbtest::Page page;
    int32_t st = kTgaRegistration.open(handle, &stream, &count);
    // Each call runs only if the one before got through, so st ends up with the first failure,
    // whichever entry point met it. page_info must come before CreateFrame, which takes its size
    // from the header filled in here.
    if (!status::Failed(st)) st = kTgaRegistration.page_info(handle, 0, &stream, &page.info);
    if (!status::Failed(st)) {
      ASSERT_EQ(page.CreateFrame(page.info.header.biWidth, page.info.header.biHeight, 24), 0);
      st = kTgaRegistration.read_page(handle, 0, &stream, &page.info, &page.requests, nullptr);
      EXPECT_TRUE(page.LocksBalanced());
    }
    EXPECT_TRUE(status::Failed(st)) << std::hex << st;
    kTgaRegistration.free(handle);
  }
  // 17 stops one byte short of the header and 18 at the first pixel byte. 700 and 2500 stop 82
  // bytes into the second and the fifth 600-byte row.
  for (int64_t limit : {0, 17, 18, 700, 2500}) {
    SCOPED_TRACE(limit);
    corelib_test::FailingStream stream(-1, limit);
    fbtest::Page page;
    ASSERT_EQ(page.CreateFrame(200, 20, 24), 0);
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 16));
    EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCOMP, 1));
    FormatPageInfo* pages[] = {&page.info};
    RowProviderFn providers[] = {[](uint8_t*, void*) -> int32_t { return 0; }};
    void* handle = nullptr;
    ASSERT_EQ(kTgaRegistration.create(0, &handle), 0);
    EXPECT_TRUE(status::Failed(
        kTgaRegistration.write_pages(handle, &stream, pages, providers, nullptr, 1, nullptr)));
    kTgaRegistration.free(handle);
  }
}

// A row provider's failure stops the page and comes back unchanged.
TEST(TgaFault, ProviderFailure) {
  fbtest::Page page;
  ASSERT_EQ(page.CreateFrame(4, 4, 24), 0);
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 16));
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kCOMP, 1));
  FormatPageInfo* pages[] = {&page.info};
  // The whole 32-bit value is compared below, so write_pages may not replace a provider's status
  // with one of its own.
  RowProviderFn providers[] = {[](uint8_t*, void*) -> int32_t { return static_cast<int32_t>(0x82020002u); }};
  void* handle = nullptr;
  ASSERT_EQ(kTgaRegistration.create(0, &handle), 0);
  auto stream = fbtest::MemoryStream({});
  EXPECT_EQ(kTgaRegistration.write_pages(handle, stream.get(), pages, providers, nullptr, 1, nullptr),
            static_cast<int32_t>(0x82020002u));
  EXPECT_EQ(stream->GetDataSize(), 18);  // the header only
  kTgaRegistration.free(handle);
}

// Damaged headers, maps and packets: whatever the bytes say, decoding ends
// with a status, inside the frame (the sanitizer builds watch the bounds).
TEST(TgaFault, MutatedFilesDecodeSafely) {
  std::vector<std::vector<uint8_t>> seeds = {
      SampleFile(32773, 40, 6), SampleFile(1, 40, 6)};
  // Two peer-written files add a colour map and 16-bit pixels when the
  // corpus is there.
  if (!fbtest::CorpusDir().empty())
    for (const char* name : {"pillow/tga/common/200x32_p_tl_rle.tga", "pillow/p_16.tga"})
      seeds.push_back(fbtest::ReadFileBytes(fbtest::CorpusPath(name)));
  // The fixed seed makes each run produce the same files, so a failure can be repeated. Adding or
  // reordering a draw changes every file after it. The shift drops the low bits, which repeat with
  // short periods in this kind of generator.
  uint32_t state = 12345;
  auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (const std::vector<uint8_t>& seed : seeds) {
    // The mutations rely on this size: header positions go up to 39, and the cut below takes a
    // remainder by size - 18, which must not be zero.
    ASSERT_GT(seed.size(), 64u);
    for (int i = 0; i < 300; ++i) {
      std::vector<uint8_t> bytes = seed;
      const uint32_t flips = 1 + next() % 4;
      for (uint32_t k = 0; k < flips; ++k) {
        // Mostly the header and what follows it, sometimes anywhere.
        const size_t at = k % 2 == 0 ? next() % 40 : next() % bytes.size();
        bytes[at] = static_cast<uint8_t>(next());
      }
      // About one file in four is also cut, to a length from 18 to one byte less than the seed, so
      // the header is always there in full.
      if (next() % 4 == 0) bytes.resize(18 + next() % (bytes.size() - 18));
      const fbtest::Decoded d = fbtest::Decode(kTgaRegistration, bytes);
      // No status is asserted, since a changed byte may leave a file valid; what must hold either
      // way is that each locked row was unlocked.
      for (const auto& page : d.pages) EXPECT_TRUE(page->LocksBalanced());
    }
  }
}

TEST(TgaFault, BadHandles) {
  // Constant data: readable, not writable.
  void* read_only = const_cast<FormatRegistration*>(&kTgaRegistration);
  auto stream = fbtest::MemoryStream(SampleFile(1));
  fbtest::Page page;
  uint32_t count = 0;
  RowProviderFn providers[] = {[](uint8_t*, void*) -> int32_t { return 0; }};
  FormatPageInfo* pages[] = {&page.info};
  for (void* handle : {static_cast<void*>(nullptr), read_only}) {
    EXPECT_EQ(kTgaRegistration.free(handle), status::kBadArgument);
    EXPECT_EQ(kTgaRegistration.open(handle, stream.get(), &count), status::kBadArgument);
    EXPECT_EQ(kTgaRegistration.page_info(handle, 0, stream.get(), &page.info), status::kBadArgument);
    EXPECT_EQ(kTgaRegistration.read_page(handle, 0, stream.get(), &page.info, &page.requests, nullptr),
              status::kBadArgument);
    EXPECT_EQ(kTgaRegistration.write_pages(handle, stream.get(), pages, providers, nullptr, 1, nullptr),
              status::kBadArgument);
  }
}

}  // namespace
