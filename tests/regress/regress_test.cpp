// Every input the fuzzers ever broke a format with, replayed as found (the
// file and the options its fuzz input carried), with the outcome it must
// have; and the shared corpus run through the same driver.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_driver.h"
#include "module/status_codes.h"
#include "tests/support/harness.h"

namespace {

using fbfuzz::Options;

// What a saved input must give: no broken invariant (always), and either any
// error or warning, or exactly one status.
enum class Expect { kErrorOrWarning, kExact };

struct Case {
  const char* name;  // test name
  const char* file;  // under tests/regress/
  uint32_t index;    // registry index of the format
  Options options;
  Expect expect;
  int32_t status;        // for kExact
  const char* disabled;  // non-null: still failing, with the reason (the lead fixes the format)
};

// Filled as the fuzzers find faults; every entry stays for good.
const std::vector<Case> kCases = {
    // Text-region refinements of a large page: the page decoding budget ends
    // them in well under a second (the decoding library alone takes minutes
    // and gigabytes).
    {"Jbig2TextRegionRefinementIsSlow", "jbig2/slow-3d828a7f2f9fdf39.jb2", 7,
     Options{fbfuzz::kAllPages | fbfuzz::kRoundTrip | fbfuzz::kCallback, 0, 0, 0},
     Expect::kErrorOrWarning, 0, nullptr},
    {"Jbig2TwoRecordsSlow", "jbig2/slow-48e09fb4eb22e317.jb2", 7,
     Options{fbfuzz::kAllPages, 2, 0, 0}, Expect::kErrorOrWarning, 0, nullptr},
};

bool Readable(const FormatRegistration& r) {
  return r.open != nullptr && (r.read_page != nullptr || r.read_all_pages != nullptr);
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SavedInput : public ::testing::TestWithParam<Case> {};

TEST_P(SavedInput, ReplaysSafely) {
  const Case& c = GetParam();
  if (c.disabled != nullptr) GTEST_SKIP() << "still failing: " << c.disabled;
  const FormatRegistration& format = *fbfuzz::FormatAt(c.index);
  if (!Readable(format)) GTEST_SKIP() << "format " << c.index << " has no reader in this tree";
  const std::vector<uint8_t> bytes = fbtest::ReadFileBytes(std::string("tests/regress/") + c.file);
  ASSERT_FALSE(bytes.empty());
  const auto start = std::chrono::steady_clock::now();
  const fbfuzz::Outcome out = fbfuzz::Run(format, bytes.data(), bytes.size(), c.options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.fault, "");
  // What the fuzzers flagged as a hang ends in a bounded time.
  EXPECT_LT(took, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  if (c.expect == Expect::kExact) {
    EXPECT_EQ(static_cast<uint32_t>(out.status), static_cast<uint32_t>(c.status));
  } else {
    EXPECT_NE(out.status, 0) << "a damaged file read as a plain success";
  }
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SavedInput);
INSTANTIATE_TEST_SUITE_P(Fuzz, SavedInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           return std::string(p.param.name);
                         });

// Findings saved whole by fuzz/run.sh: tests/regress/<target>/*.fuzz, the
// fuzz input as found (file, then the four option bytes). Each replays with
// no broken invariant, and a file read (not written) gives an error or a
// warning: what broke a reader was never a sound file.
const char* const kTargetNames[] = {"png",      "gif",  "ico",  "pbm", "pgm", "ppm", "jbig", "jbig2",
                                    "jpeg2000", "jpeg", "wbmp", "jng", "pcx", "dcx", "tga"};

TEST(SavedFindings, EveryFileReplaysSafely) {
  int replayed = 0;
  for (uint32_t index = 0; index < sizeof kTargetNames / sizeof kTargetNames[0]; ++index) {
    const std::filesystem::path dir = std::filesystem::path("tests/regress") / kTargetNames[index];
    if (!std::filesystem::is_directory(dir)) continue;
    const FormatRegistration& format = *fbfuzz::FormatAt(index);
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() != ".fuzz") continue;
      const std::vector<uint8_t> input = fbtest::ReadFileBytes(e.path().string());
      size_t file_size = 0;
      const Options o = fbfuzz::SplitInput(input.data(), input.size(), &file_size);
      const fbfuzz::Outcome out = fbfuzz::Run(format, input.data(), file_size, o);
      EXPECT_EQ(out.fault, "") << e.path();
      if ((o.flags & fbfuzz::kWriteMode) == 0 && Readable(format)) {
        EXPECT_NE(out.status, 0) << e.path() << ": a damaged file read as a plain success";
      }
      ++replayed;
    }
  }
  RecordProperty("replayed", replayed);
}

// ---- The driver sees what it is there to see -------------------------------

// A tiny format that breaks one invariant on request, so the checks that the
// fuzzers rely on are shown to fire (and not to fire on a sound format).
enum class Fault { kNone, kLeak, kRowLocked, kUnreadableOutput, kOtherPixels, kUnstableReread };
Fault g_fault = Fault::kNone;
std::vector<void*> g_leaked;  // kept so the test can release them after the check

int32_t FakeProbe(DSIO*) { return 1; }
int32_t FakeCreate(uint32_t, void** handle) {
  *handle = MKallocI(16, 255);
  return *handle != nullptr ? 0 : status::kOutOfMemory;
}
int32_t FakeFree(void* handle) {
  if (g_fault == Fault::kLeak)
    g_leaked.push_back(handle);
  else
    MKfree(handle);
  return 0;
}
int32_t FakeOpen(void*, DSIO* stream, uint32_t* pages) {
  uint8_t first = 0;
  *pages = IoStatus(stream->Read(&first, 1)) >= 0 && first == 'F' ? 1 : 0;
  return *pages == 1 ? 0 : status::kInvalidContent;
}
int32_t FakePageInfo(void*, uint32_t, DSIO*, FormatPageInfo* info) {
  info->colour_class = kClassGray;
  info->header.biWidth = 4;
  info->header.biHeight = 2;
  info->header.biBitCount = 8;
  return ValueList_SetInteger(info->values, param::kITYP, 10) ? 0 : status::kOutOfMemory;
}
int g_reads = 0;
int32_t FakeReadPage(void*, uint32_t, DSIO* stream, FormatPageInfo* info, FormatRequestList*,
                     DCallback*) {
  DBitsData lock;
  int32_t st = 0;
  uint8_t* row = info->frame->LockRow(0, kLockWrite, &lock, &st);
  if (row == nullptr) return st;
  // Our own files carry a 'W' after the 'F'.
  uint8_t second = 0;
  stream->Seek(kSeekBegin, 1);
  stream->Read(&second, 1);
  if (g_fault == Fault::kOtherPixels && second == 'W') row[0] = 1;
  if (g_fault == Fault::kUnstableReread) row[0] = static_cast<uint8_t>(++g_reads);
  return g_fault == Fault::kRowLocked ? 0 : info->frame->UnlockRow(&lock);
}
int32_t FakePrepare(uint32_t, uint64_t*, FormatPageInfo**, FormatRequestList**, int32_t* statuses) {
  statuses[0] = 0;
  return 0;
}
int32_t FakeWrite(void*, DSIO* out, FormatPageInfo**, RowProviderFn* providers, void** contexts,
                  uint32_t, DCallback*) {
  uint8_t row[4];
  for (int r = 0; r < 2; ++r)
    if (providers[0](row, contexts[0]) < 0) return status::kBadArgument;
  const uint8_t file[] = {g_fault == Fault::kUnreadableOutput ? uint8_t{'X'} : uint8_t{'F'}, 'W'};
  return IoStatus(out->Write(file, 2));
}

FormatRegistration FakeFormat() {
  FormatRegistration r{};
  r.probe = FakeProbe;
  r.create = FakeCreate;
  r.free = FakeFree;
  r.open = FakeOpen;
  r.page_info = FakePageInfo;
  r.read_page = FakeReadPage;
  r.prepare_write = FakePrepare;
  r.write_pages = FakeWrite;
  return r;
}

TEST(Driver, ReportsEachBrokenInvariant) {
  const struct {
    Fault fault;
    const char* expected;  // part of the fault text; empty: no fault
  } kTable[] = {
      {Fault::kNone, ""},
      {Fault::kLeak, "module allocations not released"},
      {Fault::kRowLocked, "left locked after read page 0"},
      {Fault::kUnreadableOutput, "our own file"},
      {Fault::kOtherPixels, "reads back with other pixels in row 0"},
      {Fault::kUnstableReread, "read again gives other pixels"},
  };
  const FormatRegistration fake = FakeFormat();
  const uint8_t file[] = {'F', 0, 0};
  Options o;
  o.flags = fbfuzz::kRoundTrip | fbfuzz::kRepeat;
  for (const auto& row : kTable) {
    g_fault = row.fault;
    const fbfuzz::Outcome out = fbfuzz::Run(fake, file, sizeof file, o);
    if (*row.expected == 0) {
      EXPECT_EQ(out.fault, "");
      EXPECT_TRUE(out.wrote);
    } else {
      EXPECT_NE(out.fault.find(row.expected), std::string::npos) << out.fault;
    }
  }
  g_fault = Fault::kNone;
  for (void* p : g_leaked) MKfree(p);
  g_leaked.clear();
}

TEST(Driver, OptionsComeFromTheLastFourBytes) {
  const uint8_t input[] = {'F', 1, 2, fbfuzz::kAllPages | fbfuzz::kCancel, 3, 9, 5};
  size_t file_size = 0;
  const Options o = fbfuzz::SplitInput(input, sizeof input, &file_size);
  EXPECT_EQ(file_size, 3u);
  EXPECT_EQ(o.flags, fbfuzz::kAllPages | fbfuzz::kCancel);
  EXPECT_EQ(o.page, 3);
  EXPECT_EQ(o.limit, 9);
  EXPECT_EQ(o.fail_alloc, 5);
  // Too short for options: all file, default options.
  EXPECT_EQ(fbfuzz::SplitInput(input, 3, &file_size).flags, 0);
  EXPECT_EQ(file_size, 3u);
}

// ---- The corpus through the driver ------------------------------------------

struct CorpusFormat {
  const char* name;
  uint32_t index;
  std::vector<std::string> extensions;
};

const CorpusFormat kCorpusFormats[] = {
    {"png", 0, {".png"}},  {"gif", 1, {".gif"}},  {"ico", 2, {".ico"}},
    {"pbm", 3, {".pbm"}},  {"pgm", 4, {".pgm"}},  {"ppm", 5, {".ppm"}},
    {"jbig2", 7, {".jb2"}}, {"jpeg2000", 8, {".jp2", ".j2k"}},
    {"pcx", 12, {".pcx"}}, {"dcx", 13, {".dcx"}}, {"tga", 14, {".tga"}},
};

std::vector<std::string> CorpusFiles(const CorpusFormat& f) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(fbtest::CorpusDir())) {
    if (!e.is_regular_file()) continue;
    const std::string ext = e.path().extension().string();
    if (std::find(f.extensions.begin(), f.extensions.end(), ext) != f.extensions.end())
      files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void PrintTo(const CorpusFormat& f, std::ostream* os) { *os << f.name; }

class Corpus : public ::testing::TestWithParam<CorpusFormat> {};

// Every page of every file, twice, with a progress callback, and the first page
// written back and read again: nothing leaks, no row stays locked, and what
// we write we can read.
TEST_P(Corpus, EveryFileReadsAndRoundTrips) {
  const CorpusFormat& f = GetParam();
  FB_REQUIRE_CORPUS();
  const FormatRegistration& r = *fbfuzz::FormatAt(f.index);
  if (!Readable(r)) GTEST_SKIP() << f.name << " has no reader yet";
  const std::vector<std::string> files = CorpusFiles(f);
  ASSERT_FALSE(files.empty());
  Options o;
  o.flags = fbfuzz::kAllPages | fbfuzz::kRoundTrip | fbfuzz::kCallback | fbfuzz::kRepeat;
  int written = 0;
  for (const std::string& file : files) {
    const std::vector<uint8_t> bytes = fbtest::ReadFileBytes(file);
    const fbfuzz::Outcome out = fbfuzz::Run(r, bytes.data(), bytes.size(), o);
    EXPECT_EQ(out.fault, "") << file;
    if (out.wrote && out.write_status >= 0) ++written;
  }
  // The round trip is the strongest check here; it must not pass vacuously.
  if (r.write_pages != nullptr) {
    EXPECT_GT(written, 0);
  }
}

// Every allocation of a read and a round trip failing in turn, on the
// smallest files that read cleanly (a refused file allocates little): each
// failure is reported, and nothing leaks.
TEST_P(Corpus, AllocationFailuresLeakNothing) {
  const CorpusFormat& f = GetParam();
  FB_REQUIRE_CORPUS();
  const FormatRegistration& r = *fbfuzz::FormatAt(f.index);
  if (!Readable(r)) GTEST_SKIP() << f.name << " has no reader yet";
  std::vector<std::pair<uintmax_t, std::vector<uint8_t>>> sound;
  for (const std::string& file : CorpusFiles(f)) {
    std::vector<uint8_t> bytes = fbtest::ReadFileBytes(file);
    const fbfuzz::Outcome out = fbfuzz::Run(r, bytes.data(), bytes.size(), Options{});
    // Clean: no failure and no warning (open may answer a positive value).
    const bool clean = out.status >= 0 && (static_cast<uint32_t>(out.status) >> 24) != 0x42;
    if (clean && out.pages_read != 0) sound.emplace_back(bytes.size(), std::move(bytes));
  }
  ASSERT_FALSE(sound.empty());
  std::sort(sound.begin(), sound.end());
  sound.resize(std::min<size_t>(sound.size(), 4));
  for (const auto& file : sound) {
    for (int n = 1; n < 128; ++n) {
      Options o;
      o.flags = fbfuzz::kRoundTrip;
      o.fail_alloc = static_cast<uint8_t>(n);
      const fbfuzz::Outcome out = fbfuzz::Run(r, file.second.data(), file.second.size(), o);
      EXPECT_EQ(out.fault, "") << file.first << "-byte file, allocation " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Corpus, ::testing::ValuesIn(kCorpusFormats),
                         [](const ::testing::TestParamInfo<CorpusFormat>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
