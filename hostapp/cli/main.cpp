// formatbase: lists the formats of the module, shows their parameters,
// describes image files and converts them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli_common.h"
#include "platform/imgcodec30/jpeg2000_threads.h"

namespace {

const char kUsage[] =
    "usage: formatbase [--module PATH] [--quiet] [--max-memory SIZE] [--threads N]\n"
    "                  COMMAND [ARGS]\n"
    "commands:\n"
    "  formats [--json]                       the formats of the module\n"
    "  params FORMAT [--read] [--json]        a format's writing (or reading) parameters\n"
    "  info FILE... [--json] [--from FORMAT]  describe image files\n"
    "  convert INPUT OUTPUT [OPTIONS]         convert an image (see formatbase convert --help)\n"
    "  convert INPUT... --outdir DIR --to FORMAT [--jobs N]   convert many, N at once\n"
    "  dcx insert|delete|move FILE ...        edit the pages of a DCX file (see formatbase dcx --help)\n"
    "options:\n"
    "  --module PATH  the format module to load (else $FORMATBASE_MODULE, else\n"
    "                 ../lib/libformatbase.so beside the tool, else the installed one)\n"
    "  --quiet, -q    no progress bar\n"
    "  --max-memory SIZE\n"
    "                 the most memory the work may hold at once: decoded and\n"
    "                 converted pages, the module's own (bytes; K, M, G suffixes;\n"
    "                 default 2G; 0 for no limit)\n"
    "  --threads N    the threads that may decode or encode one JPEG 2000 image\n"
    "                 (0 or auto: every core the tool may run on, the default;\n"
    "                 a batch converting several files at once gives each 1\n"
    "                 unless this is given)\n"
    "  --             the arguments that follow are not options\n"
    "exit status: 0 success (warnings go to stderr), 1 an error, 2 wrong usage,\n"
    "             3 some files of a batch failed, 128 + N cancelled by signal N\n";

}  // namespace

namespace fbcli {
// The parameter list must match the definition in cmd_dcx.cpp, or the program does not link.
int RunDcx(const std::vector<std::string>& args);
}  // namespace fbcli

int main(int argc, char** argv) {
  // Global options may stand anywhere; the rest goes to the command.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // From here on nothing is taken as a global option, so "info -- --quiet" describes a file
    // named --quiet.
    if (a == "--") {
      // The command sees the end of its options too.
      for (; i < argc; ++i) args.push_back(argv[i]);
      break;
    }
    if (a == "--max-memory" || a.rfind("--max-memory=", 0) == 0) {
      std::string v;
      // "--max-memory" has 12 characters; anything longer is the form with "=", whose value starts
      // at 13, so "--max-memory=512M" gives "512M". In the other form the next argument is
      // consumed. A missing value leaves v empty for ParseMemorySize to judge.
      if (a.size() > 12) v = a.substr(13);
      else if (i + 1 < argc) v = argv[++i];
      if (!fbcli::ParseMemorySize(v, &fbcli::Globals().max_memory))
        return fbcli::ReportUsage("--max-memory needs a size in bytes (K, M, G suffixes; 0: no limit)", kUsage);
    } else if (a == "--threads" || a.rfind("--threads=", 0) == 0) {
      std::string v;
      // Same scheme with 9 characters: "--threads=4" gives "4", and "--threads 4" takes the next
      // argument.
      if (a.size() > 9) v = a.substr(10);
      else if (i + 1 < argc) v = argv[++i];
      if (!fbcli::ParseThreads(v, &fbcli::Globals().threads))
        return fbcli::ReportUsage("--threads needs a number of threads (0 or auto: one per core; at most " +
                                      std::to_string(kJ2kMaxThreads) + ")",
                                  kUsage);
    } else if (a == "--module") {
      if (i + 1 >= argc) return fbcli::ReportUsage("--module needs a path", kUsage);
      fbcli::Globals().module = argv[++i];
    } else if (a.rfind("--module=", 0) == 0) {
      fbcli::Globals().module = a.substr(9);
    } else if (a == "--quiet" || a == "-q") {
      fbcli::Globals().quiet = true;
    } else {
      // Options not known here are passed on in their order, and it is the command that accepts or
      // refuses them.
      args.push_back(a);
    }
  }
  if (args.empty()) return fbcli::ReportUsage("no command given", kUsage);
  // Set after the loop, since a global option may follow the command's name, and before any
  // command runs, so that the limit holds for its work.
  fbhost::SetMemoryLimit(fbcli::Globals().max_memory);
  fbcli::SetCodecThreads(1);  // a batch sets it again for its jobs
  // args[0] stays in the list when a command gets it, which is why the commands start reading at
  // args[1].
  const std::string& command = args[0];
  // Reached only when help comes first among the remaining arguments; "info --help" goes to the
  // command, which has its own text.
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return fbcli::kExitOk;
  }
  if (command == "formats") return fbcli::RunFormats(args);
  if (command == "params") return fbcli::RunParams(args);
  if (command == "info") return fbcli::RunInfo(args);
  if (command == "dcx") return fbcli::RunDcx(args);  // cmd_dcx.cpp
  // RunConvert may be null, and then only this command ends with an error while the others work as
  // usual.
  if (command == "convert") {
    // The conversion engine lives in cmd_convert.cpp.
    if (RunConvert == nullptr) return fbcli::ReportError("this build has no convert command");
    // Builds the argc and argv that a main function would get. The pointers lead into the strings
    // of args, which must stay unchanged until RunConvert returns. The closing null is not
    // counted: "convert a b" gives a count of 3 and 4 entries.
    std::vector<char*> cargv;
    for (std::string& a : args) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    return RunConvert(static_cast<int>(args.size()), cargv.data());
  }
  return fbcli::ReportUsage("unknown command '" + command + "'", kUsage);
}
