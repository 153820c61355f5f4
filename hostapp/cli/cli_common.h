// What the commands of the formatbase tool share: the global options, the
// exit codes, messages, the module, progress, JSON output.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostapp/lib/convert_values.h"
#include "hostapp/lib/formatbase_host.h"

namespace fbcli {

enum ExitCode : int { kExitOk = 0, kExitError = 1, kExitUsage = 2 };

// The options that apply to every command. main takes them out of the
// command line (wherever they stand) before the command sees its arguments.
struct GlobalOptions {
  std::string module;  // --module PATH
  bool quiet = false;  // --quiet, -q: no progress bar
  uint64_t max_memory = fbhost::kDefaultMemoryLimit;  // --max-memory SIZE (0: none)
  // --threads N: the threads that may decode or encode one JPEG 2000 image
  // (auto and 0 are resolved to UsableCores()); 0 when not given.
  uint32_t threads = 0;
};
GlobalOptions& Globals();

// A size in bytes with an optional K, M or G suffix (powers of 1024); 0 is
// allowed. False for anything else.
bool ParseMemorySize(std::string text, uint64_t* out);
// The cores this process may run on (its CPU affinity), at least 1.
unsigned UsableCores();
// A number of threads for --threads: 1 to kJ2kMaxThreads, or 0 or auto for
// UsableCores(). False for anything else.
bool ParseThreads(const std::string& text, uint32_t* out);
// The threads the JPEG 2000 codec may use: --threads when given, else
// every usable core while one file is converted at a time and 1 while
// files_at_once > 1 (their jobs share the cores already).
void SetCodecThreads(size_t files_at_once);

// What to add to a failure for want of memory when the memory limit, not
// the machine, refused: the host refused a frame of needed bytes (the
// message names the size and the limit already), or the limit refused the
// module (refusals_before: fbhost::MemoryRefusals() before the work):
// "; the memory limit is 2 GiB: --max-memory SIZE raises it (0: no limit)".
// Empty otherwise.
std::string MemoryAdvice(int32_t status, uint64_t refusals_before, uint64_t needed);

// "formatbase: FILE: message" on stderr; returns kExitError / kExitUsage.
int ReportError(const std::string& message);
int ReportUsage(const std::string& message, const std::string& usage);
void ReportWarning(const std::string& message);

// Loads the module the global options (or the environment) point to;
// reports the failure and returns null.
std::unique_ptr<fbhost::Module> LoadModule();

// Parses a format given as identifier, index or file name extension;
// reports a usage error that lists the choices when nothing matches.
const fbhost::Format* FindFormatOrReport(const fbhost::Module& module, const std::string& name,
                                         const std::string& usage);

// The writable formats for a message: "PNG (*.png), GIF (*.gif), ...", or "none".
std::string WritableFormats(const fbhost::Module& module);
// Checks settings against the target's writing table before anything is
// read; kExitOk when they suit it, else the exit code after the report.
int CheckWriteSettings(const fbhost::Format& target, const std::vector<fbhost::Setting>& settings);

// A progress bar on stderr while stderr is a terminal and --quiet is not
// given; otherwise silent. Never cancels.
class ProgressBar : public DCallback {
 public:
  explicit ProgressBar(std::string label);
  ~ProgressBar() override;
  void Start(int64_t total, int64_t a, int64_t b = 0) override;
  int Tick(int64_t n) override;
  void Finish() override;
  bool enabled() const { return enabled_; }

 private:
  void Draw(bool force);
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  int64_t total_ = 0, done_ = 0;
  int last_percent_ = -1;
};

// JSON text.
std::string JsonString(const std::string& text);
std::string JsonNumber(double value);  // null for NaN and infinities

// The commands. Each gets its own arguments (args[0] is the command name).
int RunFormats(const std::vector<std::string>& args);
int RunParams(const std::vector<std::string>& args);
int RunInfo(const std::vector<std::string>& args);

}  // namespace fbcli

// The convert command (hostapp/cli/cmd_convert.cpp): argv[0] is "convert",
// the global options are already taken out (see fbcli::Globals()). Declared
// weak so the tool builds and says so when the command is not part of it.
int RunConvert(int argc, char** argv) __attribute__((weak));
