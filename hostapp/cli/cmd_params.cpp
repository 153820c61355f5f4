// formatbase params FORMAT [--read] [--json]: a format's descriptor table.
#include <cstdio>

#include "cli_common.h"

namespace fbcli {
namespace {

const char kUsage[] =
    "usage: formatbase params FORMAT [--read] [--json]\n"
    "  FORMAT  an identifier (tga, PNG, JBG2) or an index (0-14)\n"
    "  --read  the parameters the format reports when reading, instead of the\n"
    "          options it takes for writing\n";

// Four spaces a level. The depth must not be negative, as the cast would turn it into a huge
// length; the calls start at 1 and only go up.
std::string Indent(int depth) { return std::string(static_cast<size_t>(depth) * 4, ' '); }

// Prints one table and calls itself for the parameters that belong to a single choice, so nested
// tables appear directly below the choice that brings them in.
void PrintText(const std::vector<fbhost::ParamInfo>& table, int depth) {
  for (const fbhost::ParamInfo& p : table) {
    std::printf("%s%-4s  %s  (%s", Indent(depth).c_str(), fbhost::FourCCText(p.id).c_str(),
                p.name.c_str(), fbhost::ParamTypeName(p.type));
    if (p.type == kParamRange) std::printf(" %d..%d", p.minimum, p.maximum);
    // printf does not convert its arguments, so the cast is what makes the value fit %lld.
    if (p.has_default) std::printf(", default %lld", static_cast<long long>(p.default_value));
    std::printf(")\n");
    if (!p.allowed.empty()) {
      std::printf("%s      values:", Indent(depth).c_str());
      for (uint32_t v : p.allowed) std::printf(" %u", v);
      std::printf("\n");
    }
    for (const fbhost::ParamChoice& c : p.choices) {
      std::printf("%s      %5u  %s\n", Indent(depth).c_str(), c.value, c.name.c_str());
      // Two levels deeper, because choices are already set in by 6 more than their parameter. From
      // depth 1 the parameter starts at column 4, its choices at 10 and their parameters at 12.
      if (!c.subs.empty()) PrintText(c.subs, depth + 2);
    }
  }
}

// Returns the table as a complete JSON array, "[]" when it is empty, so the result of the
// recursive call can be placed as it is inside a choice.
std::string Json(const std::vector<fbhost::ParamInfo>& table) {
  std::string out = "[";
  for (size_t i = 0; i < table.size(); ++i) {
    const fbhost::ParamInfo& p = table[i];
    out += i ? ", {" : "{";
    out += "\"id\": " + JsonString(fbhost::FourCCTrimmed(p.id));
    out += ", \"name\": " + JsonString(p.name);
    out += ", \"type\": " + JsonString(fbhost::ParamTypeName(p.type));
    out += ", \"type_code\": " + std::to_string(p.type);
    if (p.type == kParamRange) {
      out += ", \"minimum\": " + std::to_string(p.minimum);
      out += ", \"maximum\": " + std::to_string(p.maximum);
    }
    // Here the type decides which keys appear, so an integer parameter without fixed values still
    // has an empty "allowed". PrintText goes by whether the list is empty instead.
    if (p.type == kParamInteger) {
      out += ", \"allowed\": [";
      for (size_t k = 0; k < p.allowed.size(); ++k) {
        out += (k ? ", " : "") + std::to_string(p.allowed[k]);
      }
      out += "]";
    }
    if (p.type == kParamEnum || p.type == kParamEnumSub) {
      out += ", \"values\": [";
      for (size_t k = 0; k < p.choices.size(); ++k) {
        const fbhost::ParamChoice& c = p.choices[k];
        out += k ? ", {" : "{";
        out += "\"value\": " + std::to_string(c.value) + ", \"name\": " + JsonString(c.name);
        // Written for every choice of this type, as an empty array for a choice that has no
        // parameters of its own.
        if (p.type == kParamEnumSub) out += ", \"sub_parameters\": " + Json(c.subs);
        out += "}";
      }
      out += "]";
    }
    // The key is always present, and null says there is no default, which keeps it apart from a
    // default of 0. The brackets keep + from taking the condition.
    out += ", \"default\": " + (p.has_default ? std::to_string(p.default_value) : "null");
    out += "}";
  }
  return out + "]";
}

}  // namespace

int RunParams(const std::vector<std::string>& args) {
  bool json = false, reading = false;
  std::string name;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--read") {
      reading = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (!a.empty() && a[0] == '-') {
      return ReportUsage("params: unknown option '" + a + "'", kUsage);
    } else if (name.empty()) {
      // An empty argument also ends up here and leaves name empty, so on its own it is answered
      // with "which format?" below.
      name = a;
    } else {
      return ReportUsage("params: one format at a time", kUsage);
    }
  }
  if (name.empty()) return ReportUsage("params: which format?", kUsage);
  auto module = LoadModule();
  if (!module) return kExitError;
  const fbhost::Format* format = FindFormatOrReport(*module, name, kUsage);
  if (format == nullptr) return kExitUsage;

  std::vector<fbhost::ParamInfo> table;
  // 1 selects the table for reading, 0 the one for writing.
  const int32_t s = format->Parameters(reading ? 1 : 0, &table);
  if (fbhost::IsError(s)) {
    return ReportError(format->id_text() + ": the parameter table cannot be read: " +
                       fbhost::DescribeStatus(s));
  }
  const char* which = reading ? "reading" : "writing";
  if (json) {
    // The table's name is one of two fixed words and can stand in plain quotes; the other strings
    // go through JsonString.
    std::printf("{\"format\": %s, \"index\": %u, \"table\": \"%s\", \"parameters\": %s}\n",
                JsonString(fbhost::FourCCText(format->id())).c_str(), format->index(), which,
                Json(table).c_str());
    return kExitOk;
  }
  // Only the text output needs this sentence, as JSON has already shown an empty table as an empty
  // array.
  if (table.empty()) {
    std::printf("%s has no %s parameters.\n", format->id_text().c_str(), which);
    return kExitOk;
  }
  std::printf("%s %s parameters:\n", format->id_text().c_str(), which);
  PrintText(table, 1);
  return kExitOk;
}

}  // namespace fbcli
