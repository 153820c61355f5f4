// formatbase formats [--json]: one row per format of the module.
#include <cstdio>

#include "cli_common.h"

namespace fbcli {
namespace {

const char kUsage[] = "usage: formatbase formats [--json]\n";

// Joins the words for what the format can do with commas: one that reads and holds several pages,
// but neither writes nor edits, gives "read,pages". With no ability the result is "-", so the
// table's column is not blank.
std::string Abilities(const fbhost::Format& f) {
  std::string out;
  auto add = [&out](bool present, const char* word) {
    // The comma depends on out already holding a word. One operand has to be a std::string, as two
    // C strings cannot be added.
    if (present) out += (out.empty() ? "" : ",") + std::string(word);
  };
  add(f.CanRead(), "read");
  add(f.CanWrite(), "write");
  add(f.MultiPage(), "pages");
  add(f.CanEdit(), "edit");
  return out.empty() ? "-" : out;
}

}  // namespace

int RunFormats(const std::vector<std::string>& args) {
  bool json = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else {
      return ReportUsage("formats: unexpected argument '" + args[i] + "'", kUsage);
    }
  }
  // Arguments are dealt with first, so --help and usage errors need no module.
  auto module = LoadModule();
  if (!module) return kExitError;

  if (json) {
    std::printf("[");
    for (const fbhost::Format& f : module->formats()) {
      // The comma goes before every entry but the one with index 0, which therefore has to come
      // first in the list. JsonString supplies the quotes itself, so the format string has none
      // around %s.
      std::printf(
          "%s\n  {\"index\": %u, \"id\": %s, \"short_name\": %s, \"long_name\": %s, "
          "\"filter\": %s, \"mime_type\": %s, \"read\": %s, \"write\": %s, "
          "\"multi_page\": %s, \"edit\": %s}",
          f.index() == 0 ? "" : ",", f.index(), JsonString(fbhost::FourCCText(f.id())).c_str(),
          JsonString(f.short_name()).c_str(), JsonString(f.long_name()).c_str(),
          JsonString(f.filter()).c_str(), JsonString(f.mime_type()).c_str(),
          f.CanRead() ? "true" : "false", f.CanWrite() ? "true" : "false",
          f.MultiPage() ? "true" : "false", f.CanEdit() ? "true" : "false");
    }
    std::printf("\n]\n");
    return kExitOk;
  }
  // The widths must match those of the rows below, or the headings drift from their columns.
  std::printf("%-5s %-5s %-38s %-32s %-15s %s\n", "index", "id", "name", "filter", "MIME type",
              "can");
  for (const fbhost::Format& f : module->formats()) {
    std::printf("%5u %-5s %-38s %-32s %-15s %s\n", f.index(), f.id_text().c_str(),
                f.short_name().c_str(), f.filter().c_str(), f.mime_type().c_str(),
                Abilities(f).c_str());
  }
  return kExitOk;
}

}  // namespace fbcli
