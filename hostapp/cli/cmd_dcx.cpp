// formatbase dcx: inserts, deletes and moves the pages of a DCX file. The
// edit runs on a copy next to the file that replaces it only when the edit
// succeeded (--in-place edits the file itself, as a host would).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli_common.h"
#include "hostapp/lib/convert_write.h"
#include "hostapp/lib/pixel_ops.h"

namespace fbcli {
namespace {

const char kUsage[] =
    "usage: formatbase dcx insert FILE POSITION INPUT... [--set ID=VALUE]... [--in-place]\n"
    "       formatbase dcx delete FILE FIRST COUNT [--in-place]\n"
    "       formatbase dcx move FILE FIRST COUNT DESTINATION [--in-place]\n"
    "Page numbers count from 0, as info prints them. POSITION -1 appends; FIRST -1\n"
    "means the last COUNT pages; COUNT -1 runs to the last page; DESTINATION -1 is\n"
    "after the last page. Every page of every INPUT is inserted.\n"
    "  --set ID=VALUE  a writing parameter of the new pages (formatbase params DCX)\n"
    "  --in-place      edit FILE itself instead of a copy that replaces it\n";

// Parse fills this once and the rest of the command only reads it. numbers keeps the order of the
// command line: {POSITION} for insert, {FIRST, COUNT} for delete, {FIRST, COUNT, DESTINATION} for
// move. The edits index it without a size check, so Parse must have stored the full count for the
// action.
struct Options {
  std::string action, file;
  std::vector<int32_t> numbers;
  std::vector<std::string> inputs;
  std::vector<fbhost::Setting> settings;
  bool in_place = false;
};

// What an edit's failure means for the user; the file is left as it was.
std::string Explain(int32_t status) {
  // The codes have their top bit set, so as int32_t they are negative; the cast lets them be
  // compared with the unsigned constants. An unlisted status adds no text, and the message then
  // rests on DescribeStatus.
  switch (static_cast<uint32_t>(status)) {
    case 0x82650001u: return "nothing to edit (a count of 0, or every page would go): ";
    case 0x82650004u: return "no such page or position: ";
    case 0x82650005u: return "the page table is damaged: ";
    default: return "";
  }
}

// Accepts only text that is a decimal number to its end, and writes *out only on success: "12x"
// stops at the x and is refused.
bool ParseNumber(const std::string& text, int32_t* out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Empty text needs its own test, because strtol then leaves end at the terminator, as it does
  // after a complete number. Where long has 64 bits, 3000000000 parses but fails the range test,
  // and so does a longer number, which strtol clamps to the limits of long.
  if (text.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Lets "-1" pass as a page number instead of an unknown option. Only the first digit is looked at,
// so "-1x" gets through here and is refused by ParseNumber when it stands in a number's place.
bool LooksLikeNumber(const std::string& a) {
  return a.size() > 1 && a[0] == '-' && a[1] >= '0' && a[1] <= '9';
}

// Returns -1 when the command should go on, else the exit code to end with, which is kExitOk after
// --help. Callers therefore test for code >= 0. args[0] is the command's own name, so reading
// starts at 1.
int Parse(const std::vector<std::string>& args, Options* o) {
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (a == "--in-place") {
      o->in_place = true;
    } else if (a == "--set") {
      fbhost::Setting s;
      std::string error;
      if (i + 1 >= args.size()) return ReportUsage("--set needs ID=VALUE", kUsage);
      // The increment consumes the value, so the loop does not see it again as an argument; the
      // bounds test has to come first.
      if (!fbhost::ParseSetting(args[++i], &s, &error)) return ReportUsage(error, kUsage);
      o->settings.push_back(s);
    } else if (a.size() > 1 && a[0] == '-' && !LooksLikeNumber(a)) {
      return ReportUsage("unknown option '" + a + "'", kUsage);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() < 2) return ReportUsage("dcx needs an action and a FILE", kUsage);
  o->action = positional[0];
  o->file = positional[1];
  // How many page numbers follow FILE. 0 doubles as the mark of an unknown action.
  const size_t numbers = o->action == "insert" ? 1 : o->action == "delete" ? 2 : o->action == "move" ? 3 : 0;
  if (numbers == 0) return ReportUsage("unknown dcx action '" + o->action + "'", kUsage);
  // The action and FILE take two places. delete therefore needs exactly 4 positional arguments and
  // move exactly 5, while insert needs at least 4: its one number and one or more inputs.
  if (positional.size() < 2 + numbers || (o->action != "insert" && positional.size() != 2 + numbers) ||
      (o->action == "insert" && positional.size() == 2 + numbers))
    return ReportUsage("wrong arguments for dcx " + o->action, kUsage);
  for (size_t k = 0; k < numbers; ++k) {
    int32_t v = 0;
    if (!ParseNumber(positional[2 + k], &v))
      return ReportUsage("'" + positional[2 + k] + "' is not a page number", kUsage);
    o->numbers.push_back(v);
  }
  // What follows the numbers is the inputs. For delete and move the exact count tested above
  // leaves this empty.
  o->inputs.assign(positional.begin() + 2 + static_cast<ptrdiff_t>(numbers), positional.end());
  if (!o->settings.empty() && o->action != "insert")
    return ReportUsage("--set applies to dcx insert only", kUsage);
  return -1;
}

// Every page of an input, with the requests its reader appended carried out.
int ReadInput(const fbhost::Module& module, const std::string& path,
              std::vector<std::unique_ptr<fbhost::Page>>* pages) {
  // Follows the convention of Parse: -1 to go on, else an exit code. Pages are added to the
  // caller's list one at a time, so after a failure the list may already hold some of this input's
  // pages; Insert gives up then and drops them.
  fbhost::Error error;
  auto doc = fbhost::Document::OpenFile(module, path, {}, &error);
  if (!doc)
    return ReportError(path + ": " + error.message +
                       (error.status ? " " + fbhost::DescribeStatus(error.status) : ""));
  std::vector<std::unique_ptr<fbhost::Page>> read;
  ProgressBar progress("reading " + path);
  const int32_t s = doc->ReadAllPages(&read, &progress, &error);
  progress.Finish();
  if (fbhost::IsError(s)) return ReportError(path + ": " + error.message + " " + fbhost::DescribeStatus(s));
  // A warning is shown but does not stop the insert; the pages that were read are still used.
  if (fbhost::IsWarning(s)) ReportWarning(path + ": " + fbhost::DescribeStatus(s));
  for (auto& p : read) {
    std::vector<std::string> log;
    // The requests are applied to the page's info before Insert hands that same info to the
    // writer. One unknown request ends the whole command.
    const int32_t r = fbhost::CarryOutReadRequests(p->info, &p->requests, true, &log);
    if (r < 0) return ReportError(path + ": the reader asked for a request this host does not know");
    // Moving the unique_ptr leaves the Page where it is on the heap, so its address holds while
    // the list grows.
    pages->push_back(std::move(p));
  }
  return -1;
}

// Reads every input before the edit begins, so an input that cannot be read ends the command while
// FILE is still untouched.
int Insert(const fbhost::Module& module, const fbhost::Format& dcx, const Options& o) {
  std::vector<std::unique_ptr<fbhost::Page>> pages;
  for (const std::string& input : o.inputs) {
    const int code = ReadInput(module, input, &pages);
    if (code >= 0) return code;
  }
  fbhost::WriteJob job;
  // The job holds plain pointers into the pages, which stay owned by this vector. It must live,
  // unchanged, until EditFile has returned.
  for (const auto& p : pages) job.pages.push_back(&p->info);
  job.settings = o.settings;
  ProgressBar progress("inserting into " + o.file);
  job.callback = &progress;
  // Declared outside the lambda so that the warnings, stage and message can still be reported once
  // EditFile is done.
  fbhost::WriteOutcome w;
  std::string error;
  const int32_t s = fbhost::EditFile(
      o.file, o.in_place,
      [&](DSIO& stream) {
        // The outcome's status is also the lambda's result, which is how EditFile learns whether
        // the edit succeeded.
        w = fbhost::InsertPages({&dcx.info(), &dcx.functions()}, job, o.numbers[0], &stream);
        return w.status;
      },
      &error);
  progress.Finish();
  // Warnings come before the error test, so they are shown for a failed edit too.
  for (const std::string& warning : w.warnings) ReportWarning(o.file + ": " + warning);
  if (fbhost::IsError(s)) {
    // The failing stage is named first if there is one, else the text EditFile gave, else nothing.
    // A stage "X" with the message "Y" gives "X failed (Y) ".
    std::string why = !w.stage.empty() ? w.stage + " failed " : error.empty() ? "" : error + " ";
    if (!w.message.empty()) why += "(" + w.message + ") ";
    // The promise of an unchanged file is made only for an edit on a copy; with --in-place the
    // edit was working on FILE itself.
    return ReportError(o.file + ": " + Explain(s) + why + fbhost::DescribeStatus(s) +
                       (o.in_place ? "" : "; the file is unchanged"));
  }
  return -1;
}

}  // namespace

// Checks the arguments, the module's abilities and the file's format before it edits anything,
// then opens the result again to report its page count. Each step ends the command with its own
// message when it fails.
int RunDcx(const std::vector<std::string>& args) {
  Options o;
  int code = Parse(args, &o);
  if (code >= 0) return code;
  auto module = LoadModule();
  if (!module) return kExitError;
  const fbhost::Format* dcx = module->Find("DCX");
  if (!dcx || !dcx->CanEdit()) return ReportError("this module cannot edit DCX files");
  {
    // The enclosing braces close this stream before EditFile works on the same path.
    DFileStream probe_stream;
    if (probe_stream.Open(o.file.c_str(), DFileStream::kRead) < 0)
      return ReportError(o.file + ": cannot open the file");
    const int32_t answer = dcx->Probe(probe_stream);
    if (answer != 1 && answer != 2) return ReportError(o.file + ": not a DCX file");
  }
  if (o.action == "insert") {
    // -1 means the insert succeeded, and control goes on to the page count below.
    if ((code = Insert(*module, *dcx, o)) >= 0) return code;
  } else {
    std::string error;
    ProgressBar progress("editing " + o.file);
    const int32_t s = fbhost::EditFile(
        o.file, o.in_place,
        [&](DSIO& stream) {
          // Parse lets only three actions through and insert was handled above, so what is not
          // delete here is move.
          return o.action == "delete"
                     ? fbhost::DeletePages(*dcx, stream, o.numbers[0], o.numbers[1], &progress)
                     : fbhost::MovePages(*dcx, stream, o.numbers[0], o.numbers[1], o.numbers[2]);
        },
        &error);
    progress.Finish();
    if (fbhost::IsError(s))
      return ReportError(o.file + ": " + Explain(s) + (error.empty() ? "" : error + " ") +
                         fbhost::DescribeStatus(s) + (o.in_place ? "" : "; the file is unchanged"));
  }
  // What the file holds now.
  fbhost::Error error;
  fbhost::DocumentOptions options;
  // Naming the format opens the file as DCX. The count printed comes from the file itself and not
  // from the numbers of the request; a failure here comes after the edit, so the file has already
  // changed.
  options.format = dcx;
  auto doc = fbhost::Document::OpenFile(*module, o.file, options, &error);
  if (!doc) return ReportError(o.file + ": the edited file does not open: " + error.message);
  std::printf("%s: %u page%s\n", o.file.c_str(), doc->page_count(), doc->page_count() == 1 ? "" : "s");
  return kExitOk;
}

}  // namespace fbcli
