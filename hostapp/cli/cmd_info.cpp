// formatbase info FILE... [--json] [--from FORMAT]: what the module reports
// about each file: its format, the probe answer, its pages and their values.
#include <unistd.h>

#include <cstdio>

#include "cli_common.h"

namespace fbcli {
namespace {

const char kUsage[] =
    "usage: formatbase info FILE... [--json] [--from FORMAT] [--]\n"
    "  FILE           a file, or - for standard input\n"
    "  --json         one JSON object per file, one per line\n"
    "  --from FORMAT  read every file as this format, without probing\n";

// One page as it was read. The values are a list of their own, because Describe reuses a single
// Page for every page of the file.
struct PageReport {
  FormatPageInfo record{};
  std::vector<fbhost::Value> values;
};

// The result of one file, complete even after a failure. format is null when none was determined,
// and pages can be shorter than page_count when reading stopped early.
struct FileReport {
  std::string file;
  const fbhost::Format* format = nullptr;
  // Keeps this value when the file does not open and the error names no format.
  int32_t probe = 4;
  int32_t status = 0;
  uint32_t page_count = 0;
  std::vector<PageReport> pages;
  std::string error;  // for a person, when status is an error
};

// The display name of an enumeration value in the format's reading table.
std::string ValueName(const std::vector<fbhost::ParamInfo>& table, const fbhost::Value& v) {
  // An empty result means there is no name to show: the value is not an integer, the table lacks
  // its id, or no choice has that number. The caller then prints the number alone.
  if (v.type != kValueInteger) return {};
  const fbhost::ParamInfo* p = fbhost::FindParameter(table, v.id);
  if (p == nullptr) return {};
  const fbhost::ParamChoice* c = p->FindChoice(v.integer);
  return c != nullptr ? c->name : std::string();
}

FileReport Describe(const fbhost::Module& module, const std::string& path,
                    const fbhost::Format* from) {
  FileReport r;
  r.file = path == "-" ? "standard input" : path;
  fbhost::DocumentOptions options;
  options.format = from;
  fbhost::Error error;
  // Taken before the file is opened, so MemoryAdvice gets the count as it stood before this file's
  // work.
  const uint64_t refusals = fbhost::MemoryRefusals();
  auto doc = path == "-" ? fbhost::Document::OpenDescriptor(module, STDIN_FILENO, "", options, &error)
                         : fbhost::Document::OpenFile(module, path, options, &error);
  if (!doc) {
    // A file that does not open may still have been recognised, so the format is kept for the
    // report. The probe answer is taken over only along with a format.
    r.format = error.format;
    if (error.format != nullptr) r.probe = error.probe;
    r.status = error.status;
    r.error = error.message + MemoryAdvice(error.status, refusals, error.needed);
    return r;
  }
  // The report outlives doc, so this pointer relies on the format lasting longer than the
  // document. RunInfo keeps the module until the last report is printed.
  r.format = &doc->format();
  r.probe = doc->probe();
  r.page_count = doc->page_count();
  r.status = doc->open_status();
  fbhost::Page page;
  for (uint32_t i = 0; i < doc->page_count(); ++i) {
    const int32_t s = doc->ReadInfo(i, &page, &error);
    // The first page that fails ends the loop, but the pages before it stay in the report. If page
    // 2 of 5 fails, pages holds 2 entries while page_count still says 5.
    if (fbhost::IsError(s)) {
      r.status = s;
      r.error = error.message + MemoryAdvice(s, refusals, error.needed);
      break;
    }
    // A later warning replaces an earlier one, including that of the opening; a page without one
    // leaves the status alone.
    if (fbhost::IsWarning(s)) r.status = s;
    PageReport p;
    p.record = page.info;
    // The copied record must not keep pointers that belong to page, which the next ReadInfo fills
    // again. The values live on in p.values; the frame is not reported.
    p.record.values = nullptr;
    p.record.frame = nullptr;
    p.values = fbhost::ListValues(page.values);
    r.pages.push_back(std::move(p));
  }
  return r;
}

std::string ColourText(uint32_t c) {
  if (c == kNoColour) return "none";
  char buffer[16];
  // Always ten characters, such as 0x00FF8000, so the buffer has room for them and the terminator.
  std::snprintf(buffer, sizeof buffer, "0x%08X", c);
  return buffer;
}

void PrintText(const FileReport& r) {
  // The format must not be null here; RunInfo tests that before the call.
  const fbhost::Format& f = *r.format;
  std::printf("%s: %s (%s), probe %d, %u page%s, status %s\n", r.file.c_str(),
              f.id_text().c_str(), f.short_name().c_str(), r.probe, r.page_count,
              r.page_count == 1 ? "" : "s", fbhost::StatusHex(r.status).c_str());
  std::vector<fbhost::ParamInfo> table;
  // 1 asks for the reading table, the one that describes values found in a file. If it stays
  // empty, ValueName finds nothing and integers print without a name.
  f.Parameters(1, &table);
  for (size_t i = 0; i < r.pages.size(); ++i) {
    const FormatPageInfo& p = r.pages[i].record;
    std::printf("  page %zu: %d x %d, %s, %u bits per pixel, %u palette entries\n", i,
                p.header.biWidth, p.header.biHeight, fbhost::ColourClassName(p.colour_class),
                p.header.biBitCount, p.header.biClrUsed);
    std::printf("          key colour %s, transparent %s, delay %u ms\n",
                ColourText(p.key_colour).c_str(), ColourText(p.transparent).c_str(), p.delay_ms);
    for (const fbhost::Value& v : r.pages[i].values) {
      std::printf("          %s = ", fbhost::FourCCText(v.id).c_str());
      switch (v.type) {
        case kValueInteger: {
          const std::string name = ValueName(table, v);
          // FMT holds a format identifier: show its characters too.
          const std::string shown =
              v.id == param::kFMT ? "'" + fbhost::FourCCText(v.integer) + "'" : name;
          // The number always comes first, with the text in brackets only if there is some: the
          // value 3 with a choice named "X" prints as "3 (X)", and without a name as "3".
          std::printf("%u%s\n", v.integer, shown.empty() ? "" : (" (" + shown + ")").c_str());
          break;
        }
        case kValueReal: std::printf("%g\n", v.real); break;
        case kValueText: std::printf("%s\n", JsonString(v.text).c_str()); break;
        default: std::printf("(a block of memory)\n"); break;
      }
    }
  }
}

void PrintJson(const FileReport& r) {
  // The object is built in one string and printed with a single newline, which keeps each file on
  // one line. The error text is not part of it; RunInfo reports that separately.
  std::string out = "{\"file\": " + JsonString(r.file);
  // The brackets are needed because + binds more tightly than ?:. A file without a format gets
  // null here and for the index.
  out += ", \"format\": " + (r.format ? JsonString(fbhost::FourCCText(r.format->id())) : "null");
  out += ", \"index\": " + (r.format ? std::to_string(r.format->index()) : "null");
  out += ", \"probe\": " + std::to_string(r.probe);
  out += ", \"status\": " + JsonString(fbhost::StatusHex(r.status));
  out += ", \"pages\": [";
  for (size_t i = 0; i < r.pages.size(); ++i) {
    const FormatPageInfo& p = r.pages[i].record;
    // kNoColour becomes null, so a reader of the JSON cannot take it for a colour.
    auto colour = [](uint32_t c) { return c == kNoColour ? std::string("null") : std::to_string(c); };
    out += i ? ", {" : "{";
    out += "\"width\": " + std::to_string(p.header.biWidth);
    out += ", \"height\": " + std::to_string(p.header.biHeight);
    out += ", \"colour_class\": " + std::to_string(p.colour_class);
    out += ", \"bits\": " + std::to_string(p.header.biBitCount);
    out += ", \"palette_entries\": " + std::to_string(p.header.biClrUsed);
    out += ", \"key_colour\": " + colour(p.key_colour);
    out += ", \"transparent\": " + colour(p.transparent);
    out += ", \"delay_ms\": " + std::to_string(p.delay_ms);
    out += ", \"values\": {";
    bool first = true;
    for (const fbhost::Value& v : r.pages[i].values) {
      out += first ? "" : ", ";
      first = false;
      out += JsonString(fbhost::FourCCTrimmed(v.id)) + ": ";
      switch (v.type) {
        case kValueInteger: out += std::to_string(v.integer); break;
        case kValueReal: out += JsonNumber(v.real); break;
        case kValueText: out += JsonString(v.text); break;
        default: out += "\"(a block of memory)\""; break;
      }
    }
    out += "}}";
  }
  out += "]}";
  std::printf("%s\n", out.c_str());
}

}  // namespace

// Describes the files one after another. An error in one makes the exit status 1 but the others
// are still described, and a warning leaves the exit status as it is.
int RunInfo(const std::vector<std::string>& args) {
  bool json = false;
  std::string from_name;
  std::vector<std::string> files;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--from") {
      if (i + 1 >= args.size()) return ReportUsage("info: --from needs a format", kUsage);
      from_name = args[++i];
    } else if (a.rfind("--from=", 0) == 0) {
      // "--from=" has 7 characters, so "--from=PNG" gives "PNG". An empty name has the same effect
      // as leaving the option out: the format is probed.
      from_name = a.substr(7);
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (a == "--") {
      // Whatever follows is a file name, even with a leading dash. In "info -- -x" the mark is at
      // i = 1, so copying starts at args[2], which is "-x".
      files.insert(files.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      return ReportUsage("info: unknown option '" + a + "'", kUsage);
    } else {
      // A single "-" arrives here too, since the option test wants more than one character;
      // Describe takes it as standard input.
      files.push_back(a);
    }
  }
  if (files.empty()) return ReportUsage("info: which files?", kUsage);
  auto module = LoadModule();
  if (!module) return kExitError;
  const fbhost::Format* from = nullptr;
  if (!from_name.empty()) {
    from = FindFormatOrReport(*module, from_name, kUsage);
    if (from == nullptr) return kExitUsage;
  }

  int exit_code = kExitOk;
  ProgressBar progress("info");
  if (files.size() > 1) progress.Start(static_cast<int64_t>(files.size()), 0);
  for (const std::string& file : files) {
    const FileReport r = Describe(*module, file, from);
    progress.Finish();  // clear the bar before printing
    if (fbhost::IsError(r.status)) {
      ReportError(r.file + ": " + r.error + "; " + fbhost::DescribeStatus(r.status));
      exit_code = kExitError;
    } else if (fbhost::IsWarning(r.status)) {
      ReportWarning(r.file + ": " + fbhost::DescribeStatus(r.status));
    }
    // JSON output has an object for every file, failed ones included. Text output needs a format,
    // so a file that was not recognised leaves only its error message.
    if (json) {
      PrintJson(r);
    } else if (r.format != nullptr) {
      PrintText(r);
    }
    // stdout may be buffered, so the report is pushed out before the next file's messages and
    // progress appear.
    std::fflush(stdout);
    progress.Tick(1);
  }
  return exit_code;
}

}  // namespace fbcli
