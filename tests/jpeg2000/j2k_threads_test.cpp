// The codec on worker threads, as a host may allow it: the same pixels and
// the same bytes whatever the number of threads, and every call back into
// the host on the caller's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "host/jpeg2000.h"
#include "tests/jpeg2000/j2k_fixture.h"

using fbtest::Rgba;

namespace {

const uint32_t kThreadCounts[] = {2, 4};

// The threads of this process.
int ProcessThreads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// Our decode with 1 thread and with each of kThreadCounts: the same status
// and the same pixels.
void ExpectSameDecodes(const std::vector<uint8_t>& file) {
  j2ktest::Ours one;
  {
    const j2ktest::Threads threads(1);
    one = j2ktest::DecodeOurs(file);
  }
  for (uint32_t n : kThreadCounts) {
    SCOPED_TRACE(std::to_string(n) + " threads");
    const j2ktest::Threads threads(n);
    const j2ktest::Ours ours = j2ktest::DecodeOurs(file);
    EXPECT_EQ(ours.decoded.status, one.decoded.status);
    EXPECT_TRUE(fbtest::SameRgba(one.rgba, ours.rgba));
  }
}

// Large enough for many code-blocks of 64 x 64 in every component, and its
// files (lossless, or lossy at ratios up to 8) large enough for the codec
// to start 4 workers: the work the library shares among its threads.
const Rgba& Photo() {
  static const Rgba photo = j2ktest::PhotoImage(400, 300);
  return photo;
}

TEST(J2kThreads, PixelsDoNotDependOnTheThreads) {
  const std::string dir = fbtest::TempDir();
  j2ktest::WritePnm(dir + "/photo.ppm", Photo(), false, 255);
  struct PeerCase {
    const char* name;
    const char* args;
  };
  const PeerCase peer_cases[] = {
      {"lossless.jp2", ""},
      {"lossless.j2k", "-n 4"},
      {"lossy.jp2", "-r 5 -I"},
      {"lossy_tiles.j2k", "-r 8,4 -I -t 128,128 -p RPCL"},
  };
  for (const PeerCase& c : peer_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(j2ktest::OpjCompress(dir + "/photo.ppm", dir + "/" + c.name, c.args));
    const std::vector<uint8_t> file = fbtest::ReadFileBytes(dir + "/" + c.name);
    ASSERT_GE(file.size(), 4u * 16 * 1024);
    ASSERT_EQ(j2ktest::DecodeOurs(file).decoded.status, status::kCodecOk);
    ExpectSameDecodes(file);
  }
  for (uint32_t quality : {95u, 100u}) {
    SCOPED_TRACE("our writer, quality " + std::to_string(quality));
    const fbtest::WriteResult w = j2ktest::EncodeOurs(Photo(), 16, {{param::kJQLT, quality}});
    ASSERT_EQ(w.status, status::kCodecOk);
    ASSERT_GE(w.bytes.size(), 4u * 16 * 1024);
    ExpectSameDecodes(w.bytes);
  }
}

// The library's encoder gives the same bytes on any number of threads, so
// what we write does too (and opens wherever the one-thread file opens).
TEST(J2kThreads, EncodedBytesDoNotDependOnTheThreads) {
  for (uint32_t type : {10u, 16u})
    for (uint32_t quality : {50u, 100u}) {
      SCOPED_TRACE("type " + std::to_string(type) + ", quality " + std::to_string(quality));
      const Rgba source = type == 10 ? j2ktest::Gray(Photo()) : Photo();
      const std::vector<std::pair<uint32_t, uint32_t>> values = {{param::kJQLT, quality}};
      fbtest::WriteResult one;
      {
        const j2ktest::Threads threads(1);
        one = j2ktest::EncodeOurs(source, type, values);
      }
      ASSERT_EQ(one.status, status::kCodecOk);
      for (uint32_t n : kThreadCounts) {
        const j2ktest::Threads threads(n);
        const fbtest::WriteResult w = j2ktest::EncodeOurs(source, type, values);
        ASSERT_EQ(w.status, status::kCodecOk);
        EXPECT_TRUE(w.bytes == one.bytes) << n << " threads: " << w.bytes.size() << " bytes, "
                                          << one.bytes.size() << " on one";
      }
    }
}

// An encoder's output in memory; each operation notes whether it ran on
// another thread than the one that made the object, and the most threads
// the process had while it ran. It has no input.
class WatchedEncoder : public JPEG2000 {
 public:
  uint32_t ReadInput(void*, uint32_t) override { return Note(), 0; }
  int32_t SeekInput(int32_t, int32_t) override { return Note(), -1; }
  uint64_t WriteOutput(const void* buffer, uint32_t count) override {
    Note();
    if (output.size() < pos + count) output.resize(pos + count);
    std::memcpy(output.data() + pos, buffer, count);
    pos += count;
    return count;
  }
  // The JP2 writer goes back to fill in the length of the codestream box.
  int32_t SeekOutput(int32_t offset, int32_t origin) override {
    Note();
    const int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(pos) : static_cast<int64_t>(output.size());
    if (base + offset < 0) return 1;
    pos = static_cast<size_t>(base + offset);
    return 0;
  }
  int64_t InputSize() override { return -1; }

  std::vector<uint8_t> output;
  size_t pos = 0;
  int calls = 0, elsewhere = 0, most_threads = 0;

 private:
  void Note() {
    ++calls;
    if (std::this_thread::get_id() != caller_) ++elsewhere;
    most_threads = std::max(most_threads, ProcessThreads());
  }
  const std::thread::id caller_ = std::this_thread::get_id();
};

// Encoding on 4 threads: while the library's workers exist (from the start
// of the encode to its end) every write and seek of the file still comes
// from the caller's thread. (Decoding: the reading tests follow progress,
// which is ticked from the reads and the rows.)
TEST(J2kThreads, EncoderWritesOnTheCallersThread) {
  std::vector<uint8_t> bgr;
  for (size_t i = 0; i < Photo().pixels.size(); i += 4)
    bgr.insert(bgr.end(), {Photo().pixels[i + 2], Photo().pixels[i + 1], Photo().pixels[i]});
  const int before = ProcessThreads();
  const j2ktest::Threads threads(4);
  WatchedEncoder encoder;
  ASSERT_EQ(encoder.Encode(JPEG2000_JP2, 400, 300, 24, 3, bgr.data(), 100), kCodecSuccess) << encoder.LastMessage();
  EXPECT_TRUE(j2ktest::IsJp2(encoder.output));
  EXPECT_GT(encoder.calls, 0);
  EXPECT_EQ(encoder.elsewhere, 0) << "of " << encoder.calls;
  EXPECT_EQ(encoder.most_threads, JPEG2000_HasThreads() ? before + 4 : before) << "four workers";
}

}  // namespace
