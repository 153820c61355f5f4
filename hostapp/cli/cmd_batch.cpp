// formatbase convert INPUT... --outdir DIR --to FORMAT [--jobs N]: every
// input is read, adjusted and written into DIR, several files at once.
//
// One module serves the whole batch; each file gets its own document (its
// own handle) and its own temporary output, so the jobs share nothing but
// the module's constant tables, the error-text registry and the memory
// account, all of which are safe to use from several threads. A worker
// thread takes the next file when it is done with one; the files' results
// do not depend on the order they run in.
#include "cmd_batch.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cli_common.h"
#include "host/corelib_status.h"
#include "hostapp/lib/convert_write.h"
#include "hostapp/lib/pixel_ops.h"

namespace fbcli {

const char kBatchUsage[] =
    "\n"
    "usage: formatbase convert INPUT... --outdir DIR --to FORMAT [--jobs N]\n"
    "                          [--from FORMAT] [--page N] [--set ID=VALUE]...\n"
    "                          [--no-gamma] [--max-memory SIZE] [--threads N] [--quiet]\n"
    "                          [-v] [--]\n"
    "  Every INPUT is converted into DIR under its base name with the target's\n"
    "  extension (a/photo.png --to tga: DIR/photo.tga). Two inputs with the same\n"
    "  base name, or an output that is one of the inputs, are refused before\n"
    "  anything is converted. Multi-page targets receive every page, others page 0\n"
    "  (or page N of every input with --page N).\n"
    "  --outdir DIR      the folder the outputs go to\n"
    "  --jobs N          convert N files at once (default 1; 0 or auto: one per core)\n"
    "  --threads N       threads for one JPEG 2000 image (default: every core with\n"
    "                    --jobs 1, else 1 per file, as the files share the cores)\n"
    "  --max-memory SIZE bounds the whole batch: the files being converted share\n"
    "                    it. A file refused memory while other files were being\n"
    "                    converted is converted again, alone, once the others are\n"
    "                    done, so that the same files convert whatever N is\n"
    "  A file that fails is reported with its name and the others go on. Outputs\n"
    "  appear only complete. Ctrl-C, SIGTERM or SIGHUP stop every job and remove\n"
    "  their temporary files; the outputs finished before stay.\n"
    "  exit status: 0 every file converted; 1 an error before any file was\n"
    "  converted (nothing written); 2 wrong usage; 3 some files failed (the\n"
    "  others were written); 128 + N cancelled by signal N\n";

namespace {

constexpr int kGoOn = -1;
constexpr int kExitSomeFailed = 3;
// More jobs than that would only make threads wait for each other.
constexpr uint64_t kMaxJobs = 1024;

// ---- Signals ----------------------------------------------------------------------

// A signal cancels every job through the progress callbacks: each stops at
// its next row and removes its temporary file. A second signal, for work
// that does not stop in time, removes every temporary file itself and ends
// the program as the signal would. The worker threads block the signals, so
// the handler runs on the main thread; the workers read the flag as an
// atomic (lock-free, so the handler may set it).
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal flag is set in a handler");
fbhost::TempFileNote* g_notes = nullptr;  // one per worker, set before the handler
size_t g_note_count = 0;

void OnSignal(int sig) {
  const int saved_errno = errno;
  int none = 0;
  if (g_signal.compare_exchange_strong(none, sig)) {
    errno = saved_errno;
    return;
  }
  for (size_t i = 0; i < g_note_count; ++i)
    if (g_notes[i].active) unlink(g_notes[i].path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void CatchSignals(std::vector<fbhost::TempFileNote>* notes) {
  g_notes = notes->data();
  g_note_count = notes->size();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : kSignals) sigaction(sig, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

// ---- Options ----------------------------------------------------------------------

struct BatchOptions {
  std::vector<std::string> inputs;
  std::string outdir, to, from;
  bool has_page = false, no_gamma = false, verbose = false;
  uint32_t page = 0;
  uint64_t jobs = 1;  // 0: one per core
  std::vector<fbhost::Setting> settings;
};

bool ParseNumber(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::strtoull(s.c_str(), nullptr, 10);
  return *out <= max;
}

// Returns kGoOn when parsing succeeded, else the exit code.
int ParseOption(int argc, char** argv, int* i, BatchOptions* o) {
  const std::string a = argv[*i];
  auto value = [&](std::string* out) {
    if (*i + 1 >= argc) return false;
    *out = argv[++*i];
    return true;
  };
  std::string v;
  uint64_t n = 0;
  if (a == "--help" || a == "-h") {
    std::fputs(kBatchUsage + 1, stdout);
    return kExitOk;
  } else if (a == "--outdir") {
    if (!value(&o->outdir) || o->outdir.empty()) return ReportUsage("--outdir needs a folder", kBatchUsage);
  } else if (a == "--jobs") {
    if (!value(&v) || (v != "auto" && !ParseNumber(v, kMaxJobs, &n)))
      return ReportUsage("--jobs needs a number of files at once (0 or auto: one per core; at most " +
                             std::to_string(kMaxJobs) + ")",
                         kBatchUsage);
    o->jobs = n;
  } else if (a == "--to") {
    if (!value(&o->to)) return ReportUsage("--to needs a format", kBatchUsage);
  } else if (a == "--from") {
    if (!value(&o->from)) return ReportUsage("--from needs a format", kBatchUsage);
  } else if (a == "--page") {
    if (!value(&v) || !ParseNumber(v, UINT32_MAX, &n))
      return ReportUsage("--page needs a page number", kBatchUsage);
    o->has_page = true;
    o->page = static_cast<uint32_t>(n);
  } else if (a == "--set") {
    fbhost::Setting s;
    std::string error;
    if (!value(&v)) return ReportUsage("--set needs ID=VALUE", kBatchUsage);
    if (!fbhost::ParseSetting(v, &s, &error)) return ReportUsage(error, kBatchUsage);
    o->settings.push_back(s);
  } else if (a == "--no-gamma") {
    o->no_gamma = true;
  } else if (a == "--quiet" || a == "-q") {
    Globals().quiet = true;
  } else if (a == "-v" || a == "--verbose") {
    o->verbose = true;
  } else if (a == "--pages" || a == "--split") {
    return ReportUsage(a + " is for one input: formatbase convert INPUT OUTPUT " + a + " ...", kBatchUsage);
  } else {
    return ReportUsage("unknown option '" + a + "'", kBatchUsage);
  }
  return kGoOn;
}

int Parse(int argc, char** argv, BatchOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      o->inputs.insert(o->inputs.end(), argv + i + 1, argv + argc);
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      const int code = ParseOption(argc, argv, &i, o);
      if (code != kGoOn) return code;
    } else {
      o->inputs.push_back(a);
    }
  }
  if (o->outdir.empty())
    return ReportUsage("--jobs needs --outdir DIR, the folder the outputs go to", kBatchUsage);
  if (o->inputs.empty()) return ReportUsage("convert --outdir needs at least one INPUT", kBatchUsage);
  if (o->to.empty()) return ReportUsage("converting into a folder needs --to FORMAT", kBatchUsage);
  for (const std::string& input : o->inputs)
    if (input == "-" || input.empty())
      return ReportUsage("a batch reads files by name, not standard input", kBatchUsage);
  return kGoOn;
}

// ---- The plan ---------------------------------------------------------------------

struct Item {
  std::string input, output;
  double weight = 1;  // the input's size: the share of the progress bar
};

// "a/photo.png" -> "photo"; a leading dot is part of the name.
std::string BaseName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

// The outputs of every input, refused (before anything is converted) when
// two inputs would give the same output, an output is one of the inputs, or
// an output cannot be written.
int PlanItems(const BatchOptions& o, const fbhost::Format& target, std::vector<Item>* items) {
  const std::vector<std::string> extensions = target.extensions();
  std::string ext = extensions.empty() ? target.id_text() : extensions.front();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string folder = o.outdir.back() == '/' ? o.outdir : o.outdir + "/";
  std::map<std::string, size_t> by_output;
  std::map<std::pair<dev_t, ino_t>, size_t> by_file;
  for (const std::string& input : o.inputs) {
    Item item;
    item.input = input;
    const std::string base = BaseName(input);
    if (base.empty()) return ReportUsage("'" + input + "' names a folder, not a file", kBatchUsage);
    item.output = folder + base + "." + ext;
    const auto clash = by_output.emplace(item.output, items->size());
    if (!clash.second)
      return ReportError((*items)[clash.first->second].input + " and " + input +
                         " would both be written to " + item.output +
                         "; convert them into different folders");
    struct stat st {};
    if (stat(input.c_str(), &st) == 0) {
      by_file.emplace(std::make_pair(st.st_dev, st.st_ino), items->size());
      if (S_ISREG(st.st_mode)) item.weight += static_cast<double>(st.st_size);
    }
    items->push_back(item);
  }
  for (const Item& item : *items) {
    struct stat st {};
    if (stat(item.output.c_str(), &st) == 0) {
      const auto same = by_file.find(std::make_pair(st.st_dev, st.st_ino));
      if (same != by_file.end())
        return ReportError("the output " + item.output + " would replace the input " +
                           (*items)[same->second].input + "; choose another --outdir");
    }
    fbhost::OutputPlan plan;
    std::string error;
    if (!fbhost::PlanOutput(item.output, &plan, &error)) return ReportError(error);
  }
  return kGoOn;
}

// ---- Progress and messages --------------------------------------------------------

enum class Outcome { kConverted, kFailed, kShortOfMemory, kCancelled };

struct FileResult {
  Outcome outcome = Outcome::kConverted;
  // What to print when the file is done, in order: 'v' a -v line (stdout),
  // 'w' a warning, 'e' the error.
  std::vector<std::pair<char, std::string>> lines;
};

// One progress bar for the batch (files done of all, and the share of the
// input bytes converted), and the messages of every file, printed when the
// file is done so that the lines of files converted at once do not mix.
class BatchDisplay {
 public:
  explicit BatchDisplay(const std::vector<Item>& items)
      : enabled_(!Globals().quiet && isatty(STDERR_FILENO) == 1),
        files_(items.size()),
        share_(items.size(), 0) {
    for (const Item& item : items) {
      weight_.push_back(item.weight);
      total_ += item.weight;
    }
  }
  ~BatchDisplay() { Clear(); }

  void Progress(size_t item, double share) {
    std::lock_guard<std::mutex> lock(mutex_);
    Set(item, share);
    Draw(false);
  }

  void Finished(size_t item, const FileResult& r, bool verbose) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clear();
    for (const auto& line : r.lines) {
      if (line.first == 'v') {
        if (verbose) std::printf("%s\n", line.second.c_str());
      } else if (line.first == 'w') {
        ReportWarning(line.second);
      } else {
        ReportError(line.second);
      }
    }
    std::fflush(stdout);
    ++done_;
    if (r.outcome == Outcome::kFailed) ++failed_;
    Set(item, 1);
    Draw(true);
  }

 private:
  void Set(size_t item, double share) {
    converted_ += weight_[item] * (share - share_[item]);
    share_[item] = share;
  }
  void Draw(bool force) {
    if (!enabled_ || total_ <= 0) return;
    const int percent = static_cast<int>(std::lround(std::clamp(converted_ / total_, 0.0, 1.0) * 100));
    if (!force && percent == percent_) return;
    percent_ = percent;
    constexpr int kWidth = 30;
    std::string bar(static_cast<size_t>(percent * kWidth / 100), '#');
    bar.resize(kWidth, '.');
    std::fprintf(stderr, "\rconverting [%s] %3d%%, %zu of %zu files%s", bar.c_str(), percent, done_, files_,
                 failed_ ? (", " + std::to_string(failed_) + " failed").c_str() : "");
    std::fflush(stderr);
    drawn_ = true;
  }
  void Clear() {
    if (drawn_) std::fprintf(stderr, "\r\033[K");
    drawn_ = false;
  }

  std::mutex mutex_;
  const bool enabled_;
  const size_t files_;
  std::vector<double> weight_, share_;
  double total_ = 0, converted_ = 0;
  size_t done_ = 0, failed_ = 0;
  int percent_ = -1;
  bool drawn_ = false;
};

// The progress of one stage of one file (reading, adjusting, converting,
// writing: a quarter of the file each) into the batch's bar; cancels once a
// signal came.
class StageProgress : public DCallback {
 public:
  static constexpr int kStages = 4;
  StageProgress(BatchDisplay* display, size_t item, int stage)
      : display_(display), item_(item), stage_(stage) {}
  void Start(int64_t total, int64_t, int64_t) override {
    total_ = total > 0 ? total : 0;
    done_ = 0;
    Report();
  }
  int Tick(int64_t n) override {
    if (n > 0) done_ += n;
    Report();
    return g_signal ? 0 : 1;
  }
  void Finish() override {}

 private:
  void Report() {
    const double part =
        total_ > 0 ? std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_)) : 0;
    const double share = (stage_ + part) / kStages;
    // The bar's lock only when the file moved by a percent.
    if (std::fabs(share - reported_) < 0.01) return;
    reported_ = share;
    display_->Progress(item_, share);
  }
  BatchDisplay* display_;
  size_t item_;
  int stage_;
  int64_t total_ = 0, done_ = 0;
  double reported_ = 0;
};

// ---- One file ---------------------------------------------------------------------

struct Batch {
  const fbhost::Module* module = nullptr;
  const fbhost::Format* target = nullptr;
  fbhost::DocumentOptions doc_options;
  const BatchOptions* options = nullptr;
  std::vector<Item> items;
};

// Whether a file that failed, or went on past something it could not
// read, may have been short of memory because other files held it: the
// limit refused a frame that fits under it, or refused anything since the
// file started (a codec's working memory, whatever status the codec made of
// that). Such a file is converted again, alone, once the others are done.
bool MayBeCrowdedOut(int32_t status, uint64_t needed, uint64_t refusals, bool alone) {
  if (alone) return false;
  if (needed != 0) return needed <= fbhost::MemoryLimit();
  return status == status::kOutOfMemory || status == corelib::kOutOfMemory ||
         fbhost::MemoryRefusals() != refusals;
}

// A failure is the cancel once a signal came, else set aside or reported.
FileResult Fail(FileResult r, const std::string& message, int32_t status, uint64_t needed, uint64_t refusals,
                bool alone) {
  if (g_signal) {
    r.outcome = Outcome::kCancelled;
  } else if (MayBeCrowdedOut(status, needed, refusals, alone)) {
    r.outcome = Outcome::kShortOfMemory;
  } else {
    r.outcome = Outcome::kFailed;
    r.lines.push_back({'e', message + MemoryAdvice(status, refusals, needed)});
  }
  return r;
}

std::string ReadMessage(const std::string& input, const fbhost::Error& error, int32_t s) {
  return input + ": " + error.message + (s ? " " + fbhost::DescribeStatus(s) : "");
}

std::string Pages(uint32_t n) { return std::to_string(n) + (n == 1 ? " page" : " pages"); }

// Pages first..last; the last warning, else 0, or the error.
int32_t ReadPages(fbhost::Document& doc, uint32_t first, uint32_t last, DCallback* progress,
                  std::vector<std::unique_ptr<fbhost::Page>>* pages, fbhost::Error* error) {
  if (!doc.format().functions().read_page) {
    // Pages composed from earlier ones come all at once.
    std::vector<std::unique_ptr<fbhost::Page>> all;
    const int32_t s = doc.ReadAllPages(&all, progress, error);
    if (fbhost::IsError(s)) return s;
    for (uint32_t i = first; i <= last && i < all.size(); ++i) pages->push_back(std::move(all[i]));
    return s;
  }
  int32_t warning = 0;
  for (uint32_t i = first; i <= last; ++i) {
    auto page = std::make_unique<fbhost::Page>();
    const int32_t s = doc.ReadPage(i, page.get(), progress, error);
    if (fbhost::IsError(s)) return s;
    if (fbhost::IsWarning(s)) warning = s;
    pages->push_back(std::move(page));
  }
  return warning;
}

std::string WriteMessage(const std::string& path, const fbhost::WriteOutcome& w) {
  std::string m = path + ": " + w.stage + " failed";
  if (w.status < 0) m += " " + fbhost::DescribeStatus(w.status);
  if (!w.message.empty()) m += ": " + w.message;
  while (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

// Reads the chosen pages of one input, carries out their requests and
// writes them to its output. alone: no other file is being converted.
FileResult ConvertItem(const Batch& b, size_t index, fbhost::TempFileNote* note, BatchDisplay* display,
                       bool alone) {
  FileResult r;
  const Item& item = b.items[index];
  const BatchOptions& o = *b.options;
  const uint64_t refusals = fbhost::MemoryRefusals();
  fbhost::Error error;
  auto doc = fbhost::Document::OpenFile(*b.module, item.input, b.doc_options, &error);
  if (!doc)
    return Fail(std::move(r), ReadMessage(item.input, error, error.status), error.status, error.needed,
                refusals, alone);
  const uint32_t count = doc->page_count();
  r.lines.push_back({'v', "read " + item.input + ": " + doc->format().id_text() + ", " + Pages(count)});
  const bool multi = b.target->MultiPage();
  uint32_t first = o.page, last = o.page;
  if (!o.has_page) {
    first = 0;
    last = multi && count > 0 ? count - 1 : 0;
  }
  if (last >= count)
    return Fail(std::move(r), item.input + ": has " + Pages(count) + ", no page " + std::to_string(last), 0,
                0, refusals, true);
  if (!multi && !o.has_page && count > 1)
    r.lines.push_back({'w', item.input + " has " + Pages(count) + "; " + b.target->id_text() +
                                " holds one page per file, so only page 0 is written"});

  std::vector<std::unique_ptr<fbhost::Page>> pages;
  StageProgress reading(display, index, 0), adjusting(display, index, 1);
  const int32_t s = ReadPages(*doc, first, last, &reading, &pages, &error);
  if (fbhost::IsError(s) || pages.empty())
    return Fail(std::move(r), ReadMessage(item.input, error, s), s, error.needed, refusals, alone);
  if (fbhost::IsWarning(s)) r.lines.push_back({'w', item.input + ": " + fbhost::DescribeStatus(s)});
  for (size_t k = 0; k < pages.size(); ++k) {
    std::vector<std::string> log;
    const int32_t c =
        fbhost::CarryOutReadRequests(pages[k]->info, &pages[k]->requests, !o.no_gamma, &log, &adjusting);
    if (c < 0 || g_signal)
      return Fail(std::move(r),
                  item.input + ": page " + std::to_string(first + k) +
                      ": the reader asked for a request this host does not know " + fbhost::DescribeStatus(c),
                  c, 0, refusals, true);
    for (const std::string& line : log)
      r.lines.push_back({'v', "  page " + std::to_string(first + k) + " request " + line});
  }

  fbhost::WriteJob job;
  for (const auto& p : pages) job.pages.push_back(&p->info);
  job.settings = o.settings;
  job.temp_note = note;
  StageProgress converting(display, index, 2), writing(display, index, 3);
  job.convert_progress = &converting;
  job.callback = &writing;
  const fbhost::WriteTarget target{&b.target->info(), &b.target->functions()};
  const fbhost::WriteOutcome w = fbhost::WriteFile(target, job, item.output);
  for (const std::string& line : w.log) r.lines.push_back({'v', "  " + line});
  if (!w.ok()) return Fail(std::move(r), WriteMessage(item.output, w), w.status, w.needed, refusals, alone);
  for (const std::string& warning : w.warnings) r.lines.push_back({'w', item.output + ": " + warning});
  // What the file lacks of the source: in the account of -v, else a warning.
  for (const std::string& loss : w.losses)
    r.lines.push_back(o.verbose ? std::make_pair('v', "  " + loss)
                                : std::make_pair('w', item.output + ": " + loss));
  if (fbhost::IsWarning(w.status))
    r.lines.push_back({'w', item.output + ": " + fbhost::DescribeStatus(w.status)});
  r.lines.push_back(
      {'v', "wrote " + item.output + ": " + b.target->id_text() + ", " + Pages(w.pages_written)});
  // A warning may be a block left out for want of memory: the file goes
  // again alone, and its output is replaced by what that run writes.
  const bool warned = fbhost::IsWarning(s) || fbhost::IsWarning(w.status) || !w.warnings.empty();
  if (warned && MayBeCrowdedOut(0, 0, refusals, alone)) r.outcome = Outcome::kShortOfMemory;
  return r;
}

// ---- The batch --------------------------------------------------------------------

// Converts every item with `workers` threads, then, one at a time, the files
// set aside for want of memory. Returns each file's outcome.
std::vector<Outcome> RunAll(const Batch& b, size_t workers, std::vector<fbhost::TempFileNote>* notes,
                            BatchDisplay* display) {
  std::vector<Outcome> outcomes(b.items.size(), Outcome::kCancelled);
  // With several workers the largest inputs go first, so that the last
  // files to start are small ones and no worker is left with a long file
  // while the others are idle; one worker keeps the order given.
  std::vector<size_t> order(b.items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (workers > 1)
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return b.items[x].weight > b.items[y].weight; });
  std::atomic<size_t> next{0};
  const bool alone = workers == 1;
  auto work = [&](size_t slot) {
    for (size_t k; !g_signal && (k = next.fetch_add(1)) < order.size();) {
      const size_t i = order[k];
      const FileResult r = ConvertItem(b, i, &(*notes)[slot], display, alone);
      outcomes[i] = r.outcome;
      if (r.outcome == Outcome::kShortOfMemory)
        display->Progress(i, 0);
      else if (r.outcome != Outcome::kCancelled)
        display->Finished(i, r, b.options->verbose);
    }
  };
  // The workers start with the signals blocked: they reach the main thread.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : kSignals) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::vector<std::thread> threads;
  for (size_t slot = 0; slot < workers; ++slot) {
    try {
      threads.emplace_back(work, slot);
    } catch (const std::system_error&) {
      break;  // the system allows no more threads: those started do the work
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (threads.empty()) work(0);
  for (std::thread& t : threads) t.join();

  for (size_t i = 0; i < b.items.size() && !g_signal; ++i) {
    if (outcomes[i] != Outcome::kShortOfMemory) continue;
    FileResult r = ConvertItem(b, i, &(*notes)[0], display, true);
    r.lines.insert(r.lines.begin(),
                   {'v', b.items[i].input + ": short of memory beside other files; converted alone"});
    outcomes[i] = r.outcome;
    if (r.outcome != Outcome::kCancelled) display->Finished(i, r, b.options->verbose);
  }
  return outcomes;
}

// The target from --to; it must write.
const fbhost::Format* FindTarget(const fbhost::Module& module, const std::string& to) {
  const fbhost::Format* target = FindFormatOrReport(module, to, kBatchUsage);
  if (target && !target->CanWrite()) {
    ReportUsage(target->id_text() + " cannot be written (writable: " + WritableFormats(module) + ")",
                kBatchUsage);
    return nullptr;
  }
  return target;
}

}  // namespace

bool IsBatchConvert(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") return false;
    if (a == "--outdir" || a == "--jobs") return true;
  }
  return false;
}

int RunBatchConvert(int argc, char** argv) {
  BatchOptions o;
  int code = Parse(argc, argv, &o);
  if (code != kGoOn) return code;
  auto module = LoadModule();
  if (!module) return kExitError;
  Batch b;
  b.module = module.get();
  b.options = &o;
  if (!(b.target = FindTarget(*module, o.to))) return kExitUsage;
  if ((code = CheckWriteSettings(*b.target, o.settings)) != kExitOk) return code;
  if (!o.from.empty() && !(b.doc_options.format = FindFormatOrReport(*module, o.from, kBatchUsage)))
    return kExitUsage;
  if ((code = PlanItems(o, *b.target, &b.items)) != kGoOn) return code;

  const size_t workers = std::min<size_t>(o.jobs == 0 ? UsableCores() : o.jobs, b.items.size());
  SetCodecThreads(workers);
  std::vector<fbhost::TempFileNote> notes(workers);
  // Read once before the workers create files: reading it sets it.
  (void)fbhost::CreationMask();
  CatchSignals(&notes);
  std::vector<Outcome> outcomes;
  {
    BatchDisplay display(b.items);
    outcomes = RunAll(b, workers, &notes, &display);
  }
  if (g_signal) {
    ReportError("cancelled");
    return 128 + g_signal;
  }
  const size_t failed = static_cast<size_t>(std::count(outcomes.begin(), outcomes.end(), Outcome::kFailed));
  if (failed > 0) {
    ReportError(std::to_string(failed) + " of " + std::to_string(outcomes.size()) + " files failed");
    return kExitSomeFailed;
  }
  if (o.verbose) std::printf("converted %zu %s\n", outcomes.size(), outcomes.size() == 1 ? "file" : "files");
  return kExitOk;
}

}  // namespace fbcli
