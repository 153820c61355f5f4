// Transfer, seek and size semantics shared by the memory and the file stream,
// and the file stream's buffering checked against the memory stream.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/dsio.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Files of this run live in one fresh directory, removed at exit.
std::string TempPath(const char* name) {
  // Never destroyed, so the exit handler can still use it.
  static const std::string* dir = [] {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/corelib_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    return new std::string(made ? made : "/nonexistent");
  }();
  // A static initializer runs once, so the handler is registered once however many paths are
  // requested. It comes after dir, which the handler reads.
  static const bool cleanup = std::atexit([] { std::filesystem::remove_all(*dir); }) == 0;
  (void)cleanup;
  return *dir + "/" + name;
}

// The stream's destructor flushes and closes the file, so the bytes are in place when a caller
// opens the path next.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The values go 1, 8, 15 and so on, modulo 256. As 7 is odd, they repeat only after 256 bytes, so
// data read from a nearby wrong offset does not match.
Bytes Iota(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

enum class Kind { kMemory, kFile };

// A stream holding bytes, positioned at 0.
std::unique_ptr<DSIO> MakeStream(Kind kind, const Bytes& bytes, bool writable) {
  if (kind == Kind::kMemory) {
    auto m = std::make_unique<DSizedMemoryBlock>();
    EXPECT_EQ(m->Assign(bytes.data(), bytes.size()), 0);
    // Write access is taken away only after Assign has filled the block.
    if (!writable) m->SetAccessFlags(kAccessRead);
    return m;
  }
  // Each stream gets a file of its own, so nothing written in one test is seen by another.
  static int serial = 0;
  std::string path = TempPath(("s" + std::to_string(serial++)).c_str());
  WriteFile(path, bytes);
  auto f = std::make_unique<DFileStream>();
  EXPECT_EQ(f->Open(path.c_str(), writable ? DFileStream::kReadWrite : DFileStream::kRead), 0);
  return f;
}

// Reads the whole stream by RandomRead, so a test can look at the bytes in the middle of a
// sequence. It also checks on each use that the position did not move.
Bytes Contents(DSIO& s) {
  int64_t saved = s.GetCurPos();
  Bytes out(static_cast<size_t>(s.GetDataSize()));
  IoResult r = s.RandomRead(out.data(), static_cast<uint32_t>(out.size()), kSeekBegin, 0);
  EXPECT_EQ(IoStatus(r), 0);
  EXPECT_EQ(s.GetCurPos(), saved);
  return out;
}

class StreamTest : public ::testing::TestWithParam<Kind> {};

TEST_P(StreamTest, ShortReadMovesNothingAndTheRepeatReadsTheRest) {
  const Bytes data = Iota(10);
  auto s = MakeStream(GetParam(), data, false);
  // 6 of the 10 bytes remain from here, so the request for 10 below is short.
  ASSERT_EQ(s->Seek(kSeekBegin, 4), 4);
  uint8_t buf[16];
  std::fill(std::begin(buf), std::end(buf), 0xEE);
  IoResult r = s->Read(buf, 10);
  EXPECT_EQ(IoStatus(r), corelib::kShortTransfer);
  EXPECT_EQ(IoCount(r), 6u);
  EXPECT_EQ(s->GetCurPos(), 4);
  EXPECT_EQ(buf[0], 0xEE) << "a short read must not move bytes";

  // On a short transfer the count tells how much is available, so repeating the read with that
  // count succeeds.
  r = s->Read(buf, IoCount(r));
  EXPECT_EQ(IoStatus(r), 0);
  EXPECT_EQ(IoCount(r), 6u);
  EXPECT_EQ(Bytes(buf, buf + 6), Bytes(data.begin() + 4, data.end()));
  EXPECT_EQ(buf[6], 0xEE);
  EXPECT_EQ(s->GetCurPos(), 10);

  // At the end even one byte is a short transfer, with count 0, while a request for no bytes still
  // succeeds.
  r = s->Read(buf, 1);
  EXPECT_EQ(IoStatus(r), corelib::kShortTransfer);
  EXPECT_EQ(IoCount(r), 0u);
  EXPECT_EQ(IoStatus(s->Read(buf, 0)), 0);
}

TEST_P(StreamTest, ReadWithoutBufferSkips) {
  const Bytes data = Iota(10);
  auto s = MakeStream(GetParam(), data, false);
  EXPECT_EQ(IoStatus(s->Read(nullptr, 3)), 0);
  EXPECT_EQ(s->GetCurPos(), 3);
  // 7 bytes remain after position 3. A skip follows the same rule as a read: asking for 8 moves
  // nothing.
  IoResult r = s->Read(nullptr, 8);
  EXPECT_EQ(IoStatus(r), corelib::kShortTransfer);
  EXPECT_EQ(IoCount(r), 7u);
  EXPECT_EQ(s->GetCurPos(), 3);
  uint8_t b = 0;
  EXPECT_EQ(IoStatus(s->Read(&b, 1)), 0);
  EXPECT_EQ(b, data[3]);
}

TEST_P(StreamTest, RandomReadKeepsThePosition) {
  const Bytes data = Iota(10);
  auto s = MakeStream(GetParam(), data, false);
  ASSERT_EQ(s->Seek(kSeekBegin, 2), 2);
  uint8_t buf[8] = {0};
  // The offset is relative to the end: 10 - 3 starts at byte 7 and reads the last three.
  IoResult r = s->RandomRead(buf, 3, kSeekEnd, -3);
  EXPECT_EQ(IoStatus(r), 0);
  EXPECT_EQ(Bytes(buf, buf + 3), Bytes(data.end() - 3, data.end()));
  EXPECT_EQ(s->GetCurPos(), 2);

  // Bytes 5 to 9 are 5 of the 8 requested; neither this short read nor a full one may change the
  // position.
  r = s->RandomRead(buf, 8, kSeekBegin, 5);
  EXPECT_EQ(IoStatus(r), corelib::kShortTransfer);
  EXPECT_EQ(IoCount(r), 5u);
  EXPECT_EQ(s->GetCurPos(), 2);

  // Before the start: the seek fails and its status is the read's.
  r = s->RandomRead(buf, 26, kSeekEnd, -26);
  // The target would be 10 - 26 = -16, so the failure comes from the seek and nothing is
  // transferred.
  EXPECT_LT(IoStatus(r), 0);
  EXPECT_EQ(IoCount(r), 0u);
  EXPECT_EQ(s->GetCurPos(), 2);
}

TEST_P(StreamTest, FailedSeekCarriesItsStatusInTheHighHalf) {
  struct Case {
    bool writable;
    int origin;
    int64_t offset;
    int32_t status;
  };
  // Each case starts at position 3 of 10 bytes. Current -4 and end -11 both lead to -1; current
  // INT64_MAX would overflow when 3 is added; 3 is no valid origin. The last two show that a
  // read-only stream also refuses targets past its end.
  const Case cases[] = {
      {true, kSeekBegin, -1, corelib::kOutOfRange},
      {true, kSeekCurrent, -4, corelib::kOutOfRange},
      {true, kSeekEnd, -11, corelib::kOutOfRange},
      {true, kSeekCurrent, INT64_MAX, corelib::kOutOfRange},
      {true, 3, 0, corelib::kInvalidArgument},
      {false, kSeekBegin, 11, corelib::kOutOfRange},  // read-only: not past the end
      {false, kSeekEnd, 1, corelib::kOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "origin " << c.origin << " offset " << c.offset);
    auto s = MakeStream(GetParam(), Iota(10), c.writable);
    ASSERT_EQ(s->Seek(kSeekBegin, 3), 3);
    int64_t r = s->Seek(c.origin, c.offset);
    // Failure shows as a negative result, which no valid position can be; SeekStatus then extracts
    // the status from it.
    EXPECT_LT(r, 0);
    EXPECT_EQ(SeekStatus(r), c.status);
    EXPECT_EQ(s->GetCurPos(), 3);
  }
  auto s = MakeStream(GetParam(), Iota(10), false);
  // The end itself is still a valid position on a read-only stream; only what lies beyond it is
  // refused.
  EXPECT_EQ(s->Seek(kSeekEnd, 0), 10);
  EXPECT_EQ(s->Seek(kSeekCurrent, -10), 0);
}

TEST_P(StreamTest, WritingPastTheEndExtendsWithZeros) {
  const Bytes data = Iota(10);
  auto s = MakeStream(GetParam(), data, true);
  // Seeking past the end of a writable stream moves the position but not the size; the size
  // changes with the write.
  EXPECT_EQ(s->Seek(kSeekBegin, 20), 20);
  EXPECT_EQ(s->GetDataSize(), 10);
  // Nothing to read there yet.
  uint8_t b;
  EXPECT_EQ(IoStatus(s->Read(&b, 1)), corelib::kShortTransfer);
  IoResult r = s->Write("xy", 2);
  EXPECT_EQ(IoStatus(r), 0);
  EXPECT_EQ(IoCount(r), 2u);
  EXPECT_EQ(s->GetCurPos(), 22);
  EXPECT_EQ(s->GetDataSize(), 22);
  Bytes expect = data;
  // The gap from 10 to 19 must read as zeros, and the two written bytes end at 22.
  expect.resize(20, 0);
  expect.push_back('x');
  expect.push_back('y');
  EXPECT_EQ(Contents(*s), expect);
}

TEST_P(StreamTest, SetNewSizeTruncatesAndExtends) {
  const Bytes data = Iota(10);
  auto s = MakeStream(GetParam(), data, true);
  ASSERT_EQ(s->SetNewSize(4), 0);
  EXPECT_EQ(s->GetDataSize(), 4);
  EXPECT_EQ(Contents(*s), Bytes(data.begin(), data.begin() + 4));
  uint8_t buf[8];
  // One byte more than the 4 that are left: the cut bytes must not be readable, even if they are
  // still in a buffer.
  IoResult r = s->RandomRead(buf, 5, kSeekBegin, 0);
  EXPECT_EQ(IoStatus(r), corelib::kShortTransfer);
  EXPECT_EQ(IoCount(r), 4u);

  ASSERT_EQ(s->SetNewSize(12), 0);
  Bytes expect(data.begin(), data.begin() + 4);
  // Bytes 4 to 9 held data before the truncation. After growing again they must be zero and not
  // the old values.
  expect.resize(12, 0);
  EXPECT_EQ(Contents(*s), expect);
  EXPECT_EQ(s->SetNewSize(-1), corelib::kInvalidArgument);
}

TEST_P(StreamTest, ReadOnlyStreamRefusesChanges) {
  auto s = MakeStream(GetParam(), Iota(10), false);
  EXPECT_EQ(s->GetAccessFlags(), kAccessRead);
  EXPECT_EQ(IoStatus(s->Write("a", 1)), corelib::kAccessDenied);
  EXPECT_EQ(s->SetNewSize(2), corelib::kAccessDenied);
  EXPECT_EQ(Contents(*s), Iota(10));
}

TEST_P(StreamTest, CopyFromMovesAllOrNothing) {
  const Bytes data = Iota(40000);
  DSizedMemoryBlock source;
  ASSERT_EQ(source.Assign(data.data(), data.size()), 0);
  auto s = MakeStream(GetParam(), Bytes{9}, true);
  ASSERT_EQ(s->Seek(kSeekEnd, 0), 1);
  ASSERT_EQ(source.Seek(kSeekBegin, 100), 100);
  // The source has 39900 bytes left after position 100, so this copy is short. It must leave both
  // streams as they were, which the second copy relies on when it starts again from byte 100.
  IoResult r = s->CopyFrom(&source, 40000);
  EXPECT_EQ(IoStatus(r), corelib::kShortTransfer);
  EXPECT_EQ(IoCount(r), 39900u);
  EXPECT_EQ(s->GetDataSize(), 1);
  r = s->CopyFrom(&source, 39900);
  EXPECT_EQ(IoStatus(r), 0);
  Bytes expect{9};
  expect.insert(expect.end(), data.begin() + 100, data.end());
  EXPECT_EQ(Contents(*s), expect);
  EXPECT_EQ(source.GetCurPos(), 40000);
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamTest, ::testing::Values(Kind::kMemory, Kind::kFile),
                         [](const ::testing::TestParamInfo<Kind>& p) {
                           // The returned text becomes part of the test name.
                           return std::string(p.param == Kind::kMemory ? "Memory" : "File");
                         });

TEST(MemoryStream, CreateReservesWithoutData) {
  DSizedMemoryBlock m;
  // Create sets aside capacity only: the total size grows while the data size stays 0 until
  // something is written.
  ASSERT_EQ(m.Create(1000, 0xFFFFFFFE), 0);
  EXPECT_EQ(m.GetDataSize(), 0);
  EXPECT_GE(m.GetTotalSize(), 1000);
  EXPECT_EQ(m.Create(-1, 0xFFFFFFFE), corelib::kInvalidArgument);
  EXPECT_EQ(IoStatus(m.Write("abc", 3)), 0);
  ASSERT_NE(m.GetReadBuffer(1, 2), nullptr);
  // After the write there are 3 bytes, so offset 1 with length 2 just fits. Offset 2 with length 2
  // would reach byte 3 and gives null.
  EXPECT_EQ(m.GetReadBuffer(1, 2)[0], 'b');
  EXPECT_EQ(m.GetReadBuffer(2, 2), nullptr);
}

// The file stream's window must be invisible: a long random mix of small and
// large reads, writes, seeks and resizes gives the same results and the same
// bytes as the memory stream, both through the stream and in the file.
TEST(FileStream, BufferingMatchesTheMemoryStream) {
  // The fixed seed makes every run take the same steps, so the step number in a failure message is
  // enough to find it again.
  std::mt19937 engine(12345);
  auto rng = [&engine]() { return static_cast<uint32_t>(engine()); };
  const Bytes start = Iota(150000);
  const std::string path = TempPath("model");
  WriteFile(path, start);
  DFileStream file;
  ASSERT_EQ(file.Open(path.c_str(), DFileStream::kReadWrite), 0);
  DSizedMemoryBlock model;
  ASSERT_EQ(model.Assign(start.data(), start.size()), 0);

  Bytes a(200000), b(200000), src(200000);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(rng());
  // Mixes very small requests, medium ones, ones up to 69999 bytes and exactly 65536, so that
  // requests both fit in the file stream's window and exceed it.
  auto size_pick = [&]() -> uint32_t {
    switch (rng() % 4) {
      case 0: return rng() % 8;
      case 1: return rng() % 300;
      case 2: return rng() % 70000;
      default: return 65536;
    }
  };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    switch (rng() % 6) {
      case 0:
      case 1: {
        uint32_t n = size_pick();
        IoResult x = file.Read(a.data(), n), y = model.Read(b.data(), n);
        // The whole result is compared, status and count together, so short reads must agree as
        // well. The bytes are compared only on success, as a short read moves none.
        ASSERT_EQ(x, y);
        if (IoStatus(x) == 0) {
          ASSERT_TRUE(std::equal(a.begin(), a.begin() + n, b.begin()));
        }
        break;
      }
      case 2:
      case 3: {
        uint32_t n = size_pick();
        // n is below 70000 and src has 200000 bytes, so the divisor stays positive and the range
        // at + n stays inside src.
        size_t at = rng() % (src.size() - n);
        ASSERT_EQ(file.Write(src.data() + at, n), model.Write(src.data() + at, n));
        break;
      }
      case 4: {
        int origin = static_cast<int>(rng() % 3);
        // Offsets run from -100000 to 99999, so some seeks fail and others pass the end; the error
        // results must match too.
        int64_t offset = static_cast<int64_t>(rng() % 200000) - 100000;
        ASSERT_EQ(file.Seek(origin, offset), model.Seek(origin, offset));
        break;
      }
      default:
        // Resizes are rare, one in eight of this branch, so that long runs of reads and writes
        // happen between them.
        if (rng() % 8 == 0) {
          int64_t size = rng() % 250000;
          ASSERT_EQ(file.SetNewSize(size), model.SetNewSize(size));
        } else {
          uint32_t n = size_pick();
          int64_t offset = rng() % 250000;
          IoResult x = file.RandomRead(a.data(), n, kSeekBegin, offset);
          ASSERT_EQ(x, model.RandomRead(b.data(), n, kSeekBegin, offset));
          if (IoStatus(x) == 0) {
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + n, b.begin()));
          }
        }
    }
    // Checked after every step, so a difference is reported where it arises and not many steps
    // later.
    ASSERT_EQ(file.GetCurPos(), model.GetCurPos());
    ASSERT_EQ(file.GetDataSize(), model.GetDataSize());
  }
  // Closing comes before the file is read back, because written bytes may still be in the stream's
  // buffer.
  ASSERT_EQ(file.Close(), 0);
  Bytes expect(model.Data(), model.Data() + model.GetDataSize());
  EXPECT_EQ(ReadFile(path), expect);
}

TEST(FileStream, OpenModes) {
  const std::string path = TempPath("modes");
  DFileStream s;
  EXPECT_LT(s.Open(TempPath("missing").c_str(), DFileStream::kRead), 0);
  // Opening for reading and writing does not create a missing file either.
  EXPECT_LT(s.Open(TempPath("missing").c_str(), DFileStream::kReadWrite), 0);
  EXPECT_EQ(s.Open("/tmp", DFileStream::kRead), corelib::kIoError);  // not a file

  WriteFile(path, Iota(100));
  ASSERT_EQ(s.Open(path.c_str(), DFileStream::kWrite), 0);  // truncates
  EXPECT_EQ(s.GetDataSize(), 0);
  // A stream opened with kWrite can also be read.
  EXPECT_EQ(s.GetAccessFlags(), kAccessRead | kAccessWrite);
  EXPECT_EQ(IoStatus(s.Write("abc", 3)), 0);
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(ReadFile(path), (Bytes{'a', 'b', 'c'}));
  // The type can still be asked for after Close.
  EXPECT_EQ(s.GetType(), static_cast<uint32_t>(kStreamTypeFile));
  EXPECT_LT(IoStatus(s.Read(nullptr, 1)), 0) << "a closed stream reads nothing";
}

}  // namespace
