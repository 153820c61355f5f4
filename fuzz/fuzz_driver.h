// A host in miniature for robustness runs: it drives one format's entry
// points in the host's calling order on bytes that may be anything, with
// options that the fuzz target takes from the last bytes of its input, and
// reports both the statuses and any broken invariant (a leaked module
// allocation, a frame row left locked, our own file refused by our reader).
//
// Shared by the libFuzzer target (fuzz/format_fuzzer.cpp) and the replay of
// saved crashes (tests/regress), so a saved input replays exactly as found.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "module/format_registration.h"

namespace fbfuzz {

// Option bits (Options::flags).
enum : uint8_t {
  kAllPages = 0x01,       // read every page from `page` on (at most kMaxPages), not just one
  kRoundTrip = 0x02,      // write the first page read back and decode our own file
  kCallback = 0x04,       // pass a progress callback (else a null one)
  kCancel = 0x08,         // the callback cancels at tick `limit`
  kFailingStream = 0x10,  // stream reads fail once limit * 64 bytes have been read
  kRepeat = 0x20,         // every page is described and read twice on the same handle
  kWriteMode = 0x40,      // the file describes a page to write (see WriteFromBytes)
  kFailingWrites = 0x80,  // writes fail once limit * 16 bytes have been written
};

struct Options {
  uint8_t flags = 0;
  uint8_t page = 0;        // first page to read; for read all pages, the records handed over (0 all)
  uint8_t limit = 0;       // cancel tick or read limit, per the flags; else a writing option
  uint32_t fail_alloc = 0;  // the n-th module allocation from the start fails; 0 none
  bool fail_alloc_on = false;  // ... and every later one too (sweeps only)
  // Byte limits of the stream read and of the stream written (-1 none): past
  // them every read or write fails with the stream's I/O error. The option
  // bytes set them from `limit` (kFailingStream, kFailingWrites); sweeps set
  // them to any offset.
  int64_t read_limit = -1;
  int64_t write_limit = -1;
  bool keep_written = false;  // Outcome::written receives the file written
};

// The options are the last kTrailerSize bytes of a fuzz input; the file is
// everything before them. Shorter inputs are all file with default options.
constexpr size_t kTrailerSize = 4;
Options SplitInput(const uint8_t* data, size_t size, size_t* file_size);

// Host limits that keep a run fast whatever the file claims: frames above
// kFrameByteLimit are refused as a host with little memory would refuse them.
constexpr int64_t kFrameByteLimit = int64_t{16} << 20;
constexpr uint32_t kMaxPages = 16;       // pages read one by one
constexpr uint32_t kMaxAllPages = 256;   // records handed to read all pages
constexpr int64_t kRoundTripBytes = int64_t{4} << 20;

struct Outcome {
  int32_t probe = 0;
  int32_t status = 0;  // first failing status, else the last warning, else 0
  uint32_t page_count = 0;
  uint32_t pages_read = 0;
  uint64_t pixels = 0;      // a hash of the frames read (read mode)
  bool wrote = false;       // the round trip wrote a file
  int32_t write_status = 0;
  bool alloc_failure_reached = false;  // the allocation asked to fail was made
  std::vector<uint8_t> written;        // with Options::keep_written
  std::string fault;        // the first invariant broken; empty when none
};

// The registration at a registry index (0 to 14), null beyond.
const FormatRegistration* FormatAt(uint32_t index);

Outcome Run(const FormatRegistration& format, const uint8_t* file, size_t size,
            const Options& options);

}  // namespace fbfuzz
