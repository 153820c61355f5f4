// Writing decoded pages with a format of the module: the write value list of
// each page, prepare write, converting each page into the layout the format
// asked for, create, write pages with one row provider per page, free.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "hostapp/lib/convert_values.h"
#include "hostapp/lib/output_file.h"
#include "module/format_records.h"
#include "module/status_codes.h"

class DCallback;
class DSIO;

namespace fbhost {

// Per-page statuses of prepare write, and the cancel status.
using status::kCancelled;
using status::kPageNotWritten;
using status::kPageReadsFrame;

struct WriteTarget {
  const FormatInfo* info = nullptr;
  const FormatFunctions* functions = nullptr;
};

struct WriteJob {
  // Decoded pages in order: each record with its value list and frame.
  std::vector<const FormatPageInfo*> pages;
  std::vector<Setting> settings;
  DCallback* callback = nullptr;  // writing progress; may be null
  // Progress of converting the pages into the target's layout; may be
  // null. Returning 0 from its Tick cancels, as for callback.
  DCallback* convert_progress = nullptr;
  // WriteFile notes its temporary file here while it exists (may be null).
  TempFileNote* temp_note = nullptr;
};

struct WriteOutcome {
  int32_t status = 0;       // 0, a warning, or the error that stopped the write
  std::string stage;        // for an error: what failed ("prepare write", "write pages", ...)
  std::string message;      // for an error without a status of its own, or more detail
  std::vector<std::string> log;       // what was done, for -v
  std::vector<std::string> warnings;  // e.g. only the first page was written
  // What the written file lacks that the source had, each once: "TGA
  // cannot hold the loop count" (see AddLosses).
  std::vector<std::string> losses;
  uint32_t pages_written = 0;
  uint64_t needed = 0;  // when the memory limit refused: the bytes asked for
  bool ok() const { return status >= 0; }
};

// Writes the pages into stream, which is left where the format left it.
// Unless the settings name ITYP or GRAY, an image type chosen for a page
// whose layout would map it onto a fixed palette lacking its colours (an
// indexed type that the format stores as black and white), or drop the
// transparency the page has, is passed over for the next type of the
// choice rule; the rule sees how many colours each page has.
WriteOutcome WritePages(const WriteTarget& target, const WriteJob& job, DSIO* stream);

// Writes the pages to path as OutputPlan describes (a regular file through
// a temporary file renamed over it only when everything succeeded, so that a
// failed write leaves no partial file and an existing file as it was; a
// pipe or device directly; "-" to standard output). Messages name path,
// never the temporary file.
WriteOutcome WriteFile(const WriteTarget& target, const WriteJob& job, const std::string& path);

// The writing table of a format (selector 0), or an empty one.
struct WritingTable {
  const FormatParameter* table = nullptr;
  uint32_t count = 0;
  int32_t status = 0;
};
WritingTable GetWritingTable(const FormatInfo& info);

}  // namespace fbhost
