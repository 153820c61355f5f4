/*
 * Supplies the option parsing, error reporting, module loading, progress bar and JSON text that
 * the tool's commands share. The options live in one object behind Globals(), so they must be
 * filled in before LoadModule, SetCodecThreads or a ProgressBar constructor reads them. The
 * parsers leave their output untouched when they return false. The error reporters print to stderr
 * and return the exit code, so that a caller can report and leave in one statement.
 */
#include "cli_common.h"

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host/corelib_status.h"
#include "hostapp/lib/convert_write.h"
#include "platform/imgcodec30/jpeg2000_threads.h"

namespace fbcli {

GlobalOptions& Globals() {
  static GlobalOptions options;
  return options;
}

bool ParseMemorySize(std::string text, uint64_t* out) {
  uint64_t scale = 1;
  if (!text.empty()) {
    // Setting bit 0x20 folds K, M and G to lower case and leaves digits as they are; "64M" gives
    // 64 x 1048576 = 67108864.
    const char c = static_cast<char>(text.back() | 0x20);
    if (c == 'k' || c == 'm' || c == 'g') {
      scale = c == 'k' ? 1ull << 10 : c == 'm' ? 1ull << 20 : 1ull << 30;
      text.pop_back();
    }
  }
  // A lone suffix is empty by now. The digit test also refuses the leading spaces and signs that
  // strtoull would accept.
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::strtoull(text.c_str(), nullptr, 10) * scale;
  return true;
}

unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  // Reached when the affinity call fails; hardware_concurrency may itself return 0 for unknown,
  // hence the floor of 1.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

bool ParseThreads(const std::string& text, uint32_t* out) {
  if (text == "auto") {
    *out = UsableCores();
    return true;
  }
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
  if (n > kJ2kMaxThreads) return false;
  *out = n == 0 ? UsableCores() : static_cast<uint32_t>(n);
  return true;
}

void SetCodecThreads(size_t files_at_once) {
  const uint32_t given = Globals().threads;
  // An explicit --threads 8 holds even with 4 files at once; without it, 4 files get 1 thread each
  // and a single file gets every usable core.
  JPEG2000_SetThreads(given != 0 ? given : files_at_once > 1 ? 1 : UsableCores());
}

std::string MemoryAdvice(int32_t status, uint64_t refusals_before, uint64_t needed) {
  const char kRaise[] = "--max-memory SIZE raises it (0: no limit)";
  if (needed != 0) return std::string("; ") + kRaise;
  const bool memory = status == status::kOutOfMemory || status == corelib::kOutOfMemory;
  // An out-of-memory status alone does not prove that the limit was the cause: if the refusal
  // count has not moved since refusals_before, raising the limit would not help.
  if (!memory || fbhost::MemoryRefusals() == refusals_before) return {};
  return "; the memory limit is " + fbhost::ByteText(fbhost::MemoryLimit()) + ": " + kRaise;
}

int ReportError(const std::string& message) {
  std::fprintf(stderr, "formatbase: %s\n", message.c_str());
  return kExitError;
}

int ReportUsage(const std::string& message, const std::string& usage) {
  std::fprintf(stderr, "formatbase: %s\n%s", message.c_str(), usage.c_str());
  return kExitUsage;
}

void ReportWarning(const std::string& message) {
  std::fprintf(stderr, "formatbase: warning: %s\n", message.c_str());
}

std::unique_ptr<fbhost::Module> LoadModule() {
  std::string error;
  auto module = fbhost::Module::Load(fbhost::Module::Locate(Globals().module), &error);
  if (!module) ReportError(error);
  return module;
}

const fbhost::Format* FindFormatOrReport(const fbhost::Module& module, const std::string& name,
                                         const std::string& usage) {
  // An identifier or index wins over an extension. The fallback wraps the bare name as a file
  // name, so jpg is looked up as x.jpg.
  if (const fbhost::Format* f = module.Find(name)) return f;
  // Else a file name extension: jpg, jb2, tpic.
  if (!name.empty() && name.find_first_of("./") == std::string::npos)
    if (const fbhost::Format* f = module.FindByExtension("x." + name)) return f;
  std::string choices;
  for (const fbhost::Format& f : module.formats()) {
    choices += (choices.empty() ? "" : ", ") + f.id_text();
  }
  ReportUsage("unknown format '" + name + "' (formats: " + choices + ", or an index 0-" +
                  std::to_string(module.size() == 0 ? 0 : module.size() - 1) + ")",
              usage);
  return nullptr;
}

std::string WritableFormats(const fbhost::Module& module) {
  std::string s;
  for (const fbhost::Format& f : module.formats())
    if (f.CanWrite()) s += (s.empty() ? "" : ", ") + f.id_text() + " (" + f.filter() + ")";
  return s.empty() ? "none" : s;
}

// A dry run: builds the value list against an empty page only to see whether the settings are
// accepted, then discards it. kInvalidArgument counts as wrong usage (exit 2), other negative
// statuses as errors (exit 1).
int CheckWriteSettings(const fbhost::Format& target, const std::vector<fbhost::Setting>& settings) {
  const fbhost::WritingTable table = fbhost::GetWritingTable(target.info());
  FormatPageInfo blank{};
  FormatValueList values{};
  ValueList_Init(&values, -4);
  std::string error;
  const int32_t s = fbhost::BuildWriteValues(target.info(), table.table, table.count, blank, settings,
                                             &values, &error);
  // Released before the status is examined, so that every return below leaves nothing held.
  ValueList_Clear(&values);
  while (!error.empty() && error.back() == '\n') error.pop_back();
  if (s == corelib::kInvalidArgument) return ReportUsage(error + "\n", "");
  if (s < 0) return ReportError(fbhost::DescribeStatus(s));
  return kExitOk;
}

// ---- Progress --------------------------------------------------------------------

ProgressBar::ProgressBar(std::string label)
    : label_(std::move(label)), enabled_(!Globals().quiet && isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Start(int64_t total, int64_t, int64_t) {
  // An unknown total is kept as 0, which makes Draw return before it divides by it.
  total_ = total > 0 ? total : 0;
  done_ = 0;
  last_percent_ = -1;
  Draw(true);
}

int ProgressBar::Tick(int64_t n) {
  if (n > 0) done_ += n;
  Draw(false);
  return 1;
}

// Wipes the bar's line so that later output starts clean. Clearing drawn_ makes the destructor's
// second call harmless.
void ProgressBar::Finish() {
  if (enabled_ && drawn_) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }
  drawn_ = false;
}

void ProgressBar::Draw(bool force) {
  if (!enabled_ || total_ == 0) return;
  const int64_t done = done_ < total_ ? done_ : total_;
  const int percent = static_cast<int>(done * 100 / total_);
  // Redraws only when the whole percentage changes: with a total of 2000, single ticks draw once
  // in 20. At 45 percent the bar has 45 * 30 / 100 = 13 marks and 17 dots.
  if (!force && percent == last_percent_) return;
  last_percent_ = percent;
  constexpr int kWidth = 30;
  const int filled = percent * kWidth / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
  std::fflush(stderr);
  drawn_ = true;
}

// ---- JSON ------------------------------------------------------------------------

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those of UTF-8 text, 0x80 and above, pass through
  // unchanged; as negative chars they would fall under the control character test.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Fifteen digits keep 0.1 as "0.1"; a value they do not restore, such as 0.1 + 0.2, gets
// seventeen, which identify any double. A whole 3 becomes "3.0".
std::string JsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  // The shortest form that reads back as the same double.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  if (std::strtod(buffer, nullptr) != value) std::snprintf(buffer, sizeof buffer, "%.17g", value);
  std::string s = buffer;
  // Keep a real recognisable as one.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace fbcli
