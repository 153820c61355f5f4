// Every format driven through failure at each step, as a host meets it: the
// n-th allocation failing (once, and from then on), the stream refusing reads
// or writes from each byte offset, and files cut at every length. Each step
// must end with the failure reported (for writes, the stream's own status),
// no module allocation left, no frame row locked, and in bounded time.
//
// The files are our own writers' output for a small noisy page (40 x 9, a few
// image types per format), or for icons and JBIG, which are not written, a
// file made here; so no outside fixture is needed. The fuzz driver does the host's
// part and checks the invariants.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <jbig.h>
}

#include "fuzz/fuzz_driver.h"
#include "host/corelib_status.h"
#include "module/status_codes.h"

namespace {

using fbfuzz::Options;
using fbfuzz::Outcome;

struct Target {
  const char* name;
  uint32_t index;  // registry index
};

const Target kTargets[] = {
    {"png", 0},   {"gif", 1},  {"ico", 2},   {"pbm", 3},      {"pgm", 4},
    {"ppm", 5},   {"jbig", 6}, {"jbig2", 7}, {"jpeg2000", 8}, {"jpeg", 9},
    {"wbmp", 10}, {"jng", 11}, {"pcx", 12},  {"dcx", 13},     {"tga", 14},
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

// A page to write in the driver's write mode: image type, width - 1 (two
// bytes), height - 1, no extra option, then noise for the pixels and palette.
std::vector<uint8_t> PageToWrite(uint8_t image_type) {
  std::vector<uint8_t> page = {image_type, 39, 0, 8, 0};
  uint32_t seed = 12345u + image_type;
  for (int i = 0; i < 600; ++i) page.push_back(static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24));
  return page;
}

Options WriteMode() {
  Options o;
  o.flags = fbfuzz::kWriteMode;
  return o;
}

bool IsWarning(int32_t st) { return (static_cast<uint32_t>(st) >> 24) == 0x42; }

void Le(std::vector<uint8_t>* b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Icons are read, not written: a file of two images made here, a 4 x 4
// 8-bit bitmap with its palette and mask, and a PNG image from our own
// PNG writer.
std::vector<uint8_t> IconFile() {
  Options o = WriteMode();
  o.keep_written = true;
  const std::vector<uint8_t> page = PageToWrite(16);
  const std::vector<uint8_t> png = fbfuzz::Run(*fbfuzz::FormatAt(0), page.data(), page.size(), o).written;
  std::vector<uint8_t> dib;
  Le(&dib, 40, 4);
  Le(&dib, 4, 4);
  Le(&dib, 8, 4);  // colour and mask rows
  Le(&dib, 1, 2);
  Le(&dib, 8, 2);
  dib.resize(32, 0);
  Le(&dib, 4, 4);  // four palette entries
  dib.resize(40, 0);
  for (uint32_t i = 0; i < 4; ++i) Le(&dib, 0x00406080u * i, 4);
  for (uint32_t i = 0; i < 16; ++i) dib.push_back(static_cast<uint8_t>(i % 4));
  for (uint32_t y = 0; y < 4; ++y) Le(&dib, y == 1 ? 0x60u : 0u, 4);
  std::vector<uint8_t> b;
  Le(&b, 0, 2);
  Le(&b, 1, 2);
  Le(&b, 2, 2);
  const uint32_t first = 6 + 2 * 16;
  const std::vector<uint8_t>* images[2] = {&dib, &png};
  uint32_t offset = first;
  for (const auto* image : images) {
    Le(&b, 0, 4);  // size bytes (the images say), colour count, reserved
    Le(&b, 1, 2);
    Le(&b, 32, 2);
    Le(&b, static_cast<uint32_t>(image->size()), 4);
    Le(&b, offset, 4);
    offset += static_cast<uint32_t>(image->size());
  }
  for (const auto* image : images) b.insert(b.end(), image->begin(), image->end());
  return b;
}

// JBIG is read, not written: a 40 x 9 page of noise coded by jbigkit, in
// stripes of 4 rows with typical prediction, so that the file has several
// stripes to cut.
void Collect(unsigned char* data, size_t length, void* out) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(out);
  bytes->insert(bytes->end(), data, data + length);
}
std::vector<uint8_t> JbigFile() {
  std::vector<uint8_t> bits = PageToWrite(1);
  bits.resize(5 * 9);
  unsigned char* planes[1] = {bits.data()};
  std::vector<uint8_t> out;
  jbg_enc_state s;
  jbg_enc_init(&s, 40, 9, 1, planes, Collect, &out);
  jbg_enc_options(&s, -1, JBG_TPBON, 4, -1, -1);
  jbg_enc_out(&s);
  jbg_enc_free(&s);
  return out;
}

// Steps whose time exceeds this are reported as a hang: a small file must
// never make a loop spin.
constexpr auto kStepLimit = std::chrono::seconds(5);

Outcome Timed(const FormatRegistration& format, const std::vector<uint8_t>& bytes, size_t size,
              const Options& o) {
  const auto start = std::chrono::steady_clock::now();
  Outcome out = fbfuzz::Run(format, bytes.data(), size, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStepLimit);
  return out;
}

class Sweep : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    format_ = fbfuzz::FormatAt(GetParam().index);
    ASSERT_NE(format_, nullptr);
    // The image types this writer takes, at most three of them spread over
    // the range (each sweep is a few thousand runs).
    std::vector<uint8_t> taken;
    for (uint8_t type = 1; type <= 24; ++type) {
      Options o = WriteMode();
      o.keep_written = true;
      const std::vector<uint8_t> page = PageToWrite(type);
      const Outcome out = fbfuzz::Run(*format_, page.data(), page.size(), o);
      ASSERT_EQ(out.fault, "") << "image type " << int{type};
      if (out.wrote && out.write_status >= 0 && !out.written.empty()) {
        taken.push_back(type);
        files_.push_back(out.written);
      }
    }
    if (taken.empty() && GetParam().index == 2) files_.push_back(IconFile());
    if (taken.empty() && GetParam().index == 6) files_.push_back(JbigFile());
    if (taken.size() > 3) {
      types_ = {taken.front(), taken[taken.size() / 2], taken.back()};
    } else {
      types_ = taken;
    }
  }
  bool Writes() const { return !types_.empty(); }
  bool Reads() const {
    return format_->open != nullptr &&
           (format_->read_page != nullptr || format_->read_all_pages != nullptr);
  }
  // Our smallest file, the one the read sweeps cut and fail.
  const std::vector<uint8_t>& SmallestFile() const {
    return *std::min_element(files_.begin(), files_.end(),
                             [](const auto& a, const auto& b) { return a.size() < b.size(); });
  }

  const FormatRegistration* format_ = nullptr;
  std::vector<uint8_t> types_;
  std::vector<std::vector<uint8_t>> files_;
};

// However much of the file reaches the stream, a failed write is never a
// success, and the writer answers with the stream's status (the driver
// checks that) rather than a status of its own.
TEST_P(Sweep, WriteFailingAtEveryByte) {
  if (!Writes()) GTEST_SKIP() << GetParam().name << " has no writer";
  for (uint8_t type : types_) {
    const std::vector<uint8_t> page = PageToWrite(type);
    Options o = WriteMode();
    o.keep_written = true;
    const size_t size = fbfuzz::Run(*format_, page.data(), page.size(), o).written.size();
    for (size_t limit = 0; limit < size; ++limit) {
      o.write_limit = static_cast<int64_t>(limit);
      const Outcome out = Timed(*format_, page, page.size(), o);
      ASSERT_EQ(out.fault, "") << "image type " << int{type} << ", writes fail after " << limit;
      ASSERT_EQ(static_cast<uint32_t>(out.write_status), static_cast<uint32_t>(corelib::kIoError))
          << "image type " << int{type} << ", writes fail after " << limit << " of " << size;
    }
  }
}

// The n-th allocation failing, alone and with every later one, for n = 1, 2,
// ... until the operation completes without reaching it. In write mode and
// in a read with a round trip; nothing leaks, no row stays locked.
void SweepAllocations(const FormatRegistration& format, const std::vector<uint8_t>& bytes,
                      Options o, const char* what) {
  for (bool from_on : {false, true}) {
    o.fail_alloc_on = from_on;
    uint32_t n = 1;
    for (;; ++n) {
      o.fail_alloc = n;
      const Outcome out = Timed(format, bytes, bytes.size(), o);
      ASSERT_EQ(out.fault, "") << what << ", allocation " << n << (from_on ? " on" : "");
      if (!out.alloc_failure_reached) break;
      ASSERT_LT(n, 100000u) << what << ": allocations never end";
    }
    EXPECT_GT(n, 1u) << what << ": allocates nothing";
  }
}

TEST_P(Sweep, AllocationFailingAtEveryStep) {
  if (files_.empty()) GTEST_SKIP() << GetParam().name << " has no writer and no file";
  for (uint8_t type : types_)
    SweepAllocations(*format_, PageToWrite(type), WriteMode(), "writing");
  if (!Reads()) return;
  Options read;
  read.flags = fbfuzz::kRoundTrip | fbfuzz::kCallback;
  SweepAllocations(*format_, SmallestFile(), read, "reading");
}

// A file cut at every length, and a stream refusing reads from every byte
// offset on: no crash, no hang, nothing leaked, and never a plain success
// unless every pixel arrived (a cut may take only what follows the image):
// an error, no page, or a warning with the rows decoded so far.
TEST_P(Sweep, ReadCutOrFailingAtEveryByte) {
  if (files_.empty() || !Reads()) GTEST_SKIP() << GetParam().name << " has no reader and file";
  const std::vector<uint8_t>& file = SmallestFile();
  Options o;
  o.flags = fbfuzz::kAllPages;
  const Outcome whole = fbfuzz::Run(*format_, file.data(), file.size(), o);
  ASSERT_TRUE(whole.status >= 0 && !IsWarning(whole.status)) << std::hex << whole.status;
  auto check = [&](const Outcome& out, size_t at, const char* what) {
    ASSERT_EQ(out.fault, "") << what << " " << at << " of " << file.size();
    // No page at all is refused too: the host reports an empty file.
    EXPECT_TRUE(out.status < 0 || IsWarning(out.status) || out.pages_read == 0 ||
                out.pixels == whole.pixels)
        << what << " " << at << " of " << file.size() << ": status " << std::hex << out.status
        << " with other pixels";
  };
  for (size_t size = 0; size < file.size(); ++size)
    check(Timed(*format_, file, size, o), size, "cut at");
  for (size_t limit = 0; limit < file.size(); ++limit) {
    o.read_limit = static_cast<int64_t>(limit);
    check(Timed(*format_, file, file.size(), o), limit, "reads fail after");
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Sweep, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
