// formatbase convert INPUT OUTPUT: reads the chosen pages of INPUT, carries
// out the requests the reader appended, and writes them with the target
// format, converted into the layout it asks for.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli_common.h"
#include "cmd_batch.h"
#include "hostapp/lib/convert_values.h"
#include "hostapp/lib/convert_write.h"
#include "hostapp/lib/pixel_ops.h"

namespace {

const char kUsage[] =
    "usage: formatbase convert INPUT OUTPUT [--to FORMAT] [--from FORMAT]\n"
    "                          [--page N | --pages N-M] [--split] [--set ID=VALUE]...\n"
    "                          [--no-gamma] [--max-memory SIZE] [--threads N] [--quiet]\n"
    "                          [-v] [--]\n"
    "  INPUT, OUTPUT     files; - is standard input or output (OUTPUT - needs --to).\n"
    "                    A pipe or a device is written directly; a file is replaced\n"
    "                    only when the conversion succeeded (a link stays a link)\n"
    "  --to FORMAT       the target format (identifier, index or extension); else\n"
    "                    OUTPUT's extension\n"
    "  --from FORMAT     read INPUT as this format, without probing\n"
    "  --page N          the page to convert (default 0 for single-page targets)\n"
    "  --pages N-M       pages N to M (multi-page targets receive all pages by default)\n"
    "  --split           write every chosen page to its own file: OUTPUT-0.ext, ...\n"
    "                    (numbers as wide as the last: OUTPUT-00.ext ... OUTPUT-12.ext)\n"
    "  --set ID=VALUE    a writing parameter (integer, real with a decimal point, or text);\n"
    "                    see formatbase params FORMAT\n"
    "  --no-gamma        do not apply the gamma of the input file\n"
    "  --max-memory SIZE the most memory the conversion may hold at once: decoded\n"
    "                    and converted pages and the module's own (bytes; K, M, G\n"
    "                    suffixes; default 2G; 0 for no limit)\n"
    "  --threads N       the threads that may decode or encode a JPEG 2000 image\n"
    "                    (default, 0 or auto: every core the tool may run on)\n"
    "  -v                print what was read, the requests carried out and what was written\n"
    "  --                what follows are file names, not options\n"
    "Ctrl-C, SIGTERM or SIGHUP cancel (exit status 128 + the signal) and leave the\n"
    "output as it was; a second one ends the program at once.\n";

// A signal during a conversion (Ctrl-C, SIGTERM, SIGHUP) cancels it through
// the progress callbacks, so that every stage stops at its next row and the
// temporary file is removed. A second signal, for work that does not stop in
// time, removes the temporary file itself and ends the program as the signal
// would.
volatile std::sig_atomic_t g_signal = 0;
// Links the writing side to the signal handler: WriteOutputs hands its address to every write job
// as temp_note, and OnSignal reads it on a second signal to learn whether there is a file to
// unlink. It has to be global because a signal handler receives no context.
fbhost::TempFileNote g_temp;

// The first signal is only recorded, and its number is kept because Failed builds the exit status
// from it. A second one, even of another kind, takes the path below the test: Ctrl-C followed by
// SIGTERM ends the program as SIGTERM would.
void OnSignal(int sig) {
  if (g_signal == 0) {
    g_signal = sig;
    return;
  }
  if (g_temp.active) unlink(g_temp.path);
  // The default action must be back before the raise, or the signal would enter this handler
  // again. As sigaction blocks a signal while its own handler runs, the raised one stays pending
  // and ends the process when the handler returns.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void CatchSignals() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets system calls that the first signal interrupts resume where they can, so it
  // does not show up as a stray EINTR failure. The cancel is then noticed at the next Tick or
  // explicit test of g_signal.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  // A reader that goes away makes writes fail with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
}

// Joins two jobs in one callback object: it drives the progress bar and passes a pending signal to
// the stage that is running. Each stage gets its own instance with its own label, while g_signal
// is common to them all, so a cancel during reading also stops later stages.
class Progress : public DCallback {
 public:
  explicit Progress(const std::string& label) : bar_(label) {}
  void Start(int64_t total, int64_t a, int64_t b) override { bar_.Start(total, a, b); }
  int Tick(int64_t n) override {
    bar_.Tick(n);
    // Zero asks the caller to stop, nonzero to go on. The bar is advanced first, so it also counts
    // the step on which the cancel is noticed.
    return g_signal ? 0 : 1;
  }
  void Finish() override { bar_.Finish(); }

 private:
  fbcli::ProgressBar bar_;
};

// Every failure goes through here: once a signal came, the failure is the
// cancel, whatever the stage made of it.
int Failed(const std::string& message) {
  // A cancelled stage comes back as an ordinary error, so the signal is tested before the message
  // is used. SIGINT is 2 and gives exit status 130; SIGTERM is 15 and gives 143.
  if (g_signal) {
    fbcli::ReportError("cancelled");
    return 128 + g_signal;
  }
  return fbcli::ReportError(message);
}

// What the steps of the command return to go on (otherwise an exit code).
constexpr int kGoOn = -1;

// The parsed command line. first and last are an inclusive range and mean something only when
// has_page or has_range is set; otherwise RunConvert picks the pages, since a stored 0 could not
// tell "page 0" from "not given".
struct Options {
  std::string input, output;
  std::string to, from;
  bool has_page = false, has_range = false, split = false, no_gamma = false, verbose = false;
  uint32_t first = 0, last = 0;
  std::vector<fbhost::Setting> settings;
};

bool ParseUnsigned(const std::string& s, uint64_t* out) {
  // Accepts plain digits only, so a sign, a space or an empty string fails. Eighteen digits stay
  // below 10^18, well within 64 bits, so strtoull cannot overflow and its error state needs no
  // check. Leading zeros count toward the eighteen. On failure *out is left untouched.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18) return false;
  *out = std::strtoull(s.c_str(), nullptr, 10);
  return true;
}

// Returns kGoOn when parsing succeeded, else the exit code.
int Parse(int argc, char** argv, Options* o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Fetches the option's value and moves i past it, so the loop does not see the value as an
    // argument of its own. The next argument is taken whatever it looks like: in "--to -v", "-v"
    // is the format. At the end of the line it returns false and leaves *out alone.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(fbcli::kBatchUsage, stdout);
      return fbcli::kExitOk;
    } else if (a == "--to") {
      if (!value(&o->to)) return fbcli::ReportUsage("--to needs a format", kUsage);
    } else if (a == "--from") {
      if (!value(&o->from)) return fbcli::ReportUsage("--from needs a format", kUsage);
    } else if (a == "--page") {
      uint64_t n;
      if (!value(&v) || !ParseUnsigned(v, &n) || n > UINT32_MAX)
        return fbcli::ReportUsage("--page needs a page number", kUsage);
      o->has_page = true;
      o->first = o->last = static_cast<uint32_t>(n);
    } else if (a == "--pages") {
      uint64_t n, m;
      // A missing value and a value without a dash both end as npos, so one test covers the two.
      // The split is at the first dash: "3-7" gives 3 and 7, while "-7" fails on its empty left
      // part and "1-2-3" on the dash left in "2-3".
      const size_t dash = value(&v) ? v.find('-') : std::string::npos;
      if (dash == std::string::npos || !ParseUnsigned(v.substr(0, dash), &n) ||
          !ParseUnsigned(v.substr(dash + 1), &m) || n > m || m > UINT32_MAX)
        return fbcli::ReportUsage("--pages needs N-M with N <= M", kUsage);
      o->has_range = true;
      o->first = static_cast<uint32_t>(n);
      o->last = static_cast<uint32_t>(m);
    } else if (a == "--split") {
      o->split = true;
    } else if (a == "--set") {
      fbhost::Setting s;
      std::string error;
      if (!value(&v)) return fbcli::ReportUsage("--set needs ID=VALUE", kUsage);
      if (!fbhost::ParseSetting(v, &s, &error)) return fbcli::ReportUsage(error, kUsage);
      o->settings.push_back(s);
    } else if (a == "--no-gamma") {
      o->no_gamma = true;
    } else if (a == "--") {
      // Takes the rest of the line unexamined, which is how a file whose name begins with a dash
      // can be given.
      positional.insert(positional.end(), argv + i + 1, argv + argc);
      break;
    } else if (a == "--quiet" || a == "-q") {
      fbcli::Globals().quiet = true;
    } else if (a == "-v" || a == "--verbose") {
      // A lone "-" has size 1, so it escapes the unknown-option test further down and becomes a
      // positional argument, standing for standard input or output.
      o->verbose = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return fbcli::ReportUsage("unknown option '" + a + "'", kUsage);
    } else {
      positional.push_back(a);
    }
  }
  // The checks that involve several arguments wait until the loop is over, so the order in which
  // options were typed does not matter.
  if (o->has_page && o->has_range) return fbcli::ReportUsage("--page and --pages exclude each other", kUsage);
  if (positional.size() < 2) return fbcli::ReportUsage("convert needs INPUT and OUTPUT", kUsage);
  if (positional.size() > 2) return fbcli::ReportUsage("unexpected argument '" + positional[2] + "'", kUsage);
  o->input = positional[0];
  o->output = positional[1];
  // Without --to the target comes from OUTPUT's extension, and "-" has none.
  if (o->output == "-" && o->to.empty())
    return fbcli::ReportUsage("writing to standard output needs --to FORMAT", kUsage);
  if (o->output == "-" && o->split) return fbcli::ReportUsage("--split needs a file name, not -", kUsage);
  return kGoOn;
}

// OUTPUT with "-N" before its extension, N as wide as the last page's
// number so that the files sort in page order.
std::string SplitName(const std::string& path, uint32_t page, uint32_t last) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot counts as an extension only in the last path component and not as its first character
  // after a slash. In "a.b/out" the dot lies before the slash, and in "dir/.conf" it directly
  // follows it, so both get the number at the very end.
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  std::string number = std::to_string(page);
  // Pads with zeros to the width of last: page 3 of a range ending at 12 turns "out.png" into
  // "out-03.png". page must not exceed last, because with more digits than last the unsigned
  // subtraction would wrap to a huge count.
  number.insert(0, std::to_string(last).size() - number.size(), '0');
  const std::string suffix = "-" + number;
  return has_ext ? path.substr(0, dot) + suffix + path.substr(dot) : path + suffix;
}

// On standard output, unless the image goes there.
void Verbose(const Options& o, const std::string& line) {
  // With OUTPUT "-" standard output carries the image bytes, and a line of text among them would
  // corrupt the image.
  if (o.verbose) std::fprintf(o.output == "-" ? stderr : stdout, "%s\n", line.c_str());
}

std::string PageText(const fbhost::Page& p) {
  return std::to_string(p.width()) + " x " + std::to_string(p.height()) + ", " +
         fbhost::ColourClassName(p.colour_class()) + ", " + std::to_string(p.bits()) +
         " bits per pixel, " + std::to_string(p.palette_entries()) + " palette entries";
}

std::string WriteError(const std::string& path, const fbhost::WriteOutcome& w) {
  std::string m = path + ": " + w.stage + " failed";
  // A number is added only for a negative status. Trailing newlines are stripped at the end
  // because the message may bring its own.
  if (w.status < 0) m += " " + fbhost::DescribeStatus(w.status);
  if (!w.message.empty()) m += ": " + w.message;
  while (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

// The target from --to, else from OUTPUT's extension; it must write.
int FindTarget(const fbhost::Module& module, const Options& o, const fbhost::Format** out) {
  const fbhost::Format* target = nullptr;
  if (!o.to.empty()) {
    target = fbcli::FindFormatOrReport(module, o.to, kUsage);
    if (!target) return fbcli::kExitUsage;
  } else {
    // The first match in the module's order wins. CanWrite is part of the test so that a read-only
    // format sharing the extension cannot hide a writable one later in the list.
    for (const fbhost::Format& f : module.formats())
      if (f.CanWrite() && f.MatchesExtension(o.output)) {
        target = &f;
        break;
      }
    if (!target)
      return fbcli::ReportUsage("no writable format has the extension of '" + o.output +
                                    "'; give --to FORMAT (writable: " + fbcli::WritableFormats(module) + ")",
                                kUsage);
  }
  // Only a format named with --to can fail here, as the search by extension already passed over
  // those that cannot write.
  if (!target->CanWrite())
    return fbcli::ReportUsage(
        target->id_text() + " cannot be written (writable: " + fbcli::WritableFormats(module) + ")", kUsage);
  *out = target;
  return kGoOn;
}

// The settings must suit the target's writing table before anything is read.
int CheckSettings(const fbhost::Format& target, const Options& o) {
  // Success has to be translated: RunConvert returns at once on anything but kGoOn, so passing
  // kExitOk through would end the command as successful without converting anything.
  const int code = fbcli::CheckWriteSettings(target, o.settings);
  return code == fbcli::kExitOk ? kGoOn : code;
}

std::string InputName(const Options& o) { return o.input == "-" ? "standard input" : o.input; }

// refusals is the value of MemoryRefusals taken before the failed step began, which MemoryAdvice
// gets together with the status and the size needed. Callers must therefore take it before the
// work, not after the failure.
std::string ReadError(const Options& o, const fbhost::Error& error, int32_t s, uint64_t refusals) {
  return InputName(o) + ": " + error.message + (s ? " " + fbhost::DescribeStatus(s) : "") +
         fbcli::MemoryAdvice(s, refusals, error.needed);
}

// Reads pages first..last and carries out the requests their reader appended.
int ReadPages(fbhost::Document& doc, const Options& o, uint32_t first, uint32_t last,
              std::vector<std::unique_ptr<fbhost::Page>>* pages) {
  fbhost::Error error;
  Progress progress("reading " + InputName(o));
  const uint64_t refusals = fbhost::MemoryRefusals();
  // A format without a read_page function cannot deliver a single page, so the whole document is
  // read even when one page is wanted.
  if (!doc.format().functions().read_page) {
    // Pages composed from earlier ones come all at once.
    std::vector<std::unique_ptr<fbhost::Page>> all;
    const int32_t s = doc.ReadAllPages(&all, &progress, &error);
    if (fbhost::IsError(s)) return Failed(ReadError(o, error, s, refusals));
    if (fbhost::IsWarning(s)) fbcli::ReportWarning(InputName(o) + ": " + fbhost::DescribeStatus(s));
    // Only the chosen pages are moved out; the others are freed with the local vector when this
    // branch ends. The indexing relies on RunConvert having checked last against the page count.
    for (uint32_t i = first; i <= last; ++i) pages->push_back(std::move(all[i]));
  } else {
    for (uint32_t i = first; i <= last; ++i) {
      auto page = std::make_unique<fbhost::Page>();
      const int32_t s = doc.ReadPage(i, page.get(), &progress, &error);
      if (fbhost::IsError(s)) return Failed(ReadError(o, error, s, refusals));
      if (fbhost::IsWarning(s))
        fbcli::ReportWarning(InputName(o) + ": page " + std::to_string(i) + ": " + fbhost::DescribeStatus(s));
      pages->push_back(std::move(page));
    }
  }
  progress.Finish();
  // Requests are carried out in a second pass, after every chosen page has been read.
  for (size_t k = 0; k < pages->size(); ++k) {
    // Tested here as well as in Tick, because a page with little or nothing to adjust may never
    // report progress. Failed ignores its message once a signal is set, hence the empty string.
    if (g_signal) return Failed("");
    fbhost::Page& p = *(*pages)[k];
    // k counts within the chosen range, while messages use the page number in the input: with
    // --pages 3-5, k = 1 is page 4.
    const uint32_t index = first + static_cast<uint32_t>(k);
    // Printed before the requests run, so -v shows the page as the reader delivered it.
    Verbose(o, "  page " + std::to_string(index) + ": " + PageText(p));
    std::vector<std::string> log;
    Progress adjusting("adjusting " + InputName(o));
    const int32_t s = fbhost::CarryOutReadRequests(p.info, &p.requests, !o.no_gamma, &log, &adjusting);
    if (s < 0)
      return Failed(InputName(o) + ": page " + std::to_string(index) +
                    ": the reader asked for a request this host does not know " + fbhost::DescribeStatus(s));
    for (const std::string& line : log) Verbose(o, "    request " + line);
  }
  return kGoOn;
}

using Outputs = std::vector<std::pair<std::string, std::vector<const FormatPageInfo*>>>;

// All pages into OUTPUT, or with --split one file per page.
Outputs PlanOutputs(const Options& o, uint32_t first, uint32_t last,
                    const std::vector<std::unique_ptr<fbhost::Page>>& pages) {
  // The plan borrows pointers to the info of each page and copies no pixels, so pages must outlive
  // it. Split names carry input page numbers, not positions: --pages 9-10 yields "-09" and "-10".
  Outputs outputs;
  if (o.split) {
    for (size_t k = 0; k < pages.size(); ++k)
      outputs.push_back({SplitName(o.output, first + static_cast<uint32_t>(k), last), {&pages[k]->info}});
  } else {
    std::vector<const FormatPageInfo*> all;
    for (const auto& p : pages) all.push_back(&p->info);
    outputs.push_back({o.output, all});
  }
  return outputs;
}

// Writes the outputs one after the other and stops at the first failure. With --split, files
// finished in earlier rounds are not removed here.
int WriteOutputs(const fbhost::Format& target, const Options& o, const Outputs& outputs) {
  const fbhost::WriteTarget write_target{&target.info(), &target.functions()};
  for (const auto& out : outputs) {
    const std::string name = out.first == "-" ? "standard output" : out.first;
    fbhost::WriteJob job;
    job.pages = out.second;
    job.settings = o.settings;
    // Lets OnSignal find the temporary file of this job if a second signal arrives.
    job.temp_note = &g_temp;
    Progress converting("converting for " + name), writing("writing " + name);
    job.convert_progress = &converting;
    job.callback = &writing;
    // Taken anew for each output, so that advice after a failure concerns this file and not an
    // earlier one.
    const uint64_t refusals = fbhost::MemoryRefusals();
    const fbhost::WriteOutcome w = fbhost::WriteFile(write_target, job, out.first);
    // Both bars are finished before the outcome is looked at, so this happens on failure too and
    // ahead of any log, warning or error text.
    converting.Finish();
    writing.Finish();
    for (const std::string& line : w.log) Verbose(o, "  " + line);
    if (!w.ok())
      return Failed(WriteError(name, w) + fbcli::MemoryAdvice(w.status, refusals, w.needed));
    for (const std::string& warning : w.warnings) fbcli::ReportWarning(name + ": " + warning);
    // What the file lacks of the source: in the account of -v, else a warning.
    for (const std::string& loss : w.losses) {
      if (o.verbose) Verbose(o, "  " + loss);
      else fbcli::ReportWarning(name + ": " + loss);
    }
    if (fbhost::IsWarning(w.status)) fbcli::ReportWarning(name + ": " + fbhost::DescribeStatus(w.status));
    Verbose(o, "wrote " + name + ": " + target.id_text() + ", " + std::to_string(w.pages_written) +
                   (w.pages_written == 1 ? " page" : " pages"));
  }
  return fbcli::kExitOk;
}

// The output must be writable before anything is decoded; for --split, the
// folder of the numbered files.
int CheckOutput(const Options& o) {
  fbhost::OutputPlan plan;
  std::string error;
  if (!fbhost::PlanOutput(o.split ? SplitName(o.output, 0, 0) : o.output, &plan, &error))
    return fbcli::ReportError(error);
  if (plan.kind == fbhost::OutputPlan::kStandardOutput && isatty(STDOUT_FILENO))
    return fbcli::ReportError("will not write image data to a terminal; redirect standard output");
  return kGoOn;
}

}  // namespace

// Runs the command as a chain of steps, each returning kGoOn or the exit code to leave with.
// Everything that can be judged without INPUT, namely arguments, output, target and settings, is
// checked before it is opened, so a mistake costs no decoding. target points into the module's
// format list and the write plan into pages, so both owners are locals that live until the last
// write is done.
int RunConvert(int argc, char** argv) {
  // The batch form has to be recognised first, since Parse knows neither --outdir nor --jobs and
  // would reject them as unknown options.
  if (fbcli::IsBatchConvert(argc, argv)) return fbcli::RunBatchConvert(argc, argv);
  Options o;
  int code = Parse(argc, argv, &o);
  if (code != kGoOn) return code;
  auto module = fbcli::LoadModule();
  if (!module) return fbcli::kExitError;
  if ((code = CheckOutput(o)) != kGoOn) return code;
  const fbhost::Format* target = nullptr;
  if ((code = FindTarget(*module, o, &target)) != kGoOn) return code;
  if ((code = CheckSettings(*target, o)) != kGoOn) return code;

  fbhost::DocumentOptions doc_options;
  if (!o.from.empty()) {
    doc_options.format = fbcli::FindFormatOrReport(*module, o.from, kUsage);
    if (!doc_options.format) return fbcli::kExitUsage;
  }
  // Installed just before INPUT is opened. Until then a signal simply has its usual effect, and
  // from here on failures that a signal may have caused go through Failed.
  CatchSignals();
  fbhost::Error error;
  const uint64_t refusals = fbhost::MemoryRefusals();
  auto doc = o.input == "-" ? fbhost::Document::OpenDescriptor(*module, STDIN_FILENO, "", doc_options, &error)
                            : fbhost::Document::OpenFile(*module, o.input, doc_options, &error);
  if (!doc) return Failed(ReadError(o, error, error.status, refusals));
  const uint32_t count = doc->page_count();
  Verbose(o, "read " + InputName(o) + ": " + doc->format().id_text() + ", " + std::to_string(count) +
                 (count == 1 ? " page" : " pages"));

  // Which pages go out: multi-page targets (and --split) take every page
  // unless told otherwise, single-page targets page 0.
  const bool multi = target->MultiPage();
  uint32_t first = o.first, last = o.last;
  if (!o.has_page && !o.has_range) {
    first = 0;
    // For five pages a multi-page target or --split gives 0 to 4, any other target 0 to 0. The
    // test for count > 0 keeps an empty document from wrapping 0 - 1 to 4294967295; last stays 0
    // and the next check reports that there is no page 0.
    last = (multi || o.split) && count > 0 ? count - 1 : 0;
  }
  // Since first never exceeds last, testing last covers the whole range. It also keeps last below
  // the largest 32-bit value, so the "i <= last" loops in ReadPages are sure to end.
  if (last >= count)
    return fbcli::ReportError(InputName(o) + ": has " + std::to_string(count) + " page" +
                              (count == 1 ? "" : "s") + ", no page " + std::to_string(last));
  // Warns only when page 0 was chosen by default; someone who named pages knows that others are
  // left out.
  if (!multi && !o.split && !o.has_page && !o.has_range && count > 1)
    fbcli::ReportWarning(InputName(o) + " has " + std::to_string(count) + " pages; " + target->id_text() +
                         " holds one page per file, so only page 0 is written (use --page N or --split)");

  std::vector<std::unique_ptr<fbhost::Page>> pages;
  if ((code = ReadPages(*doc, o, first, last, &pages)) != kGoOn) return code;
  return WriteOutputs(*target, o, PlanOutputs(o, first, last, pages));
}
