#include "hostapp/lib/convert_values.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "host/corelib_status.h"
#include "host/strings.h"
#include "hostapp/lib/formatbase_host.h"
#include "hostapp/lib/pixel_convert.h"

namespace fbhost {
namespace {

// Descriptor tables are packed: copy fields out instead of taking addresses.
uint32_t ListValue(const FormatParameter& d, uint32_t i) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(d.values) + i * 4u, 4);
  return v;
}

FormatRange RangeOf(const FormatParameter& d) {
  FormatRange r{0, 0};
  if (d.values) std::memcpy(&r, d.values, sizeof r);
  return r;
}

uint32_t EnumValue(const FormatParameter& d, uint32_t i) {
  if (d.type == kParamEnumSub) return static_cast<const FormatEnumSubEntry*>(d.values)[i].value;
  return static_cast<const FormatEnumEntry*>(d.values)[i].value;
}

const char16_t* EnumName(const FormatParameter& d, uint32_t i) {
  if (d.type == kParamEnumSub) return static_cast<const FormatEnumSubEntry*>(d.values)[i].name;
  return static_cast<const FormatEnumEntry*>(d.values)[i].name;
}

bool HasDefault(const FormatParameter& d, uint32_t* value) {
  if (!d.default_value) return false;
  switch (d.type) {
    case kParamRange: {
      int32_t v;
      std::memcpy(&v, d.default_value, 4);
      *value = static_cast<uint32_t>(v);
      return true;
    }
    case kParamEnum: *value = static_cast<const FormatEnumEntry*>(d.default_value)->value; return true;
    case kParamEnumSub:
      *value = static_cast<const FormatEnumSubEntry*>(d.default_value)->value;
      return true;
    default: return false;
  }
}

bool IntegerAllowed(const FormatParameter& d, uint32_t v) {
  switch (d.type) {
    case kParamInteger:
      if (d.value_count == 0 || !d.values) return true;
      for (uint32_t i = 0; i < d.value_count; ++i)
        if (ListValue(d, i) == v) return true;
      return false;
    case kParamRange: {
      const FormatRange r = RangeOf(d);
      const int32_t s = static_cast<int32_t>(v);
      return s >= r.minimum && s <= r.maximum;
    }
    case kParamEnum:
    case kParamEnumSub:
      if (!d.values) return false;
      for (uint32_t i = 0; i < d.value_count; ++i)
        if (EnumValue(d, i) == v) return true;
      return false;
    default: return false;
  }
}

// Values the host asks for when the caller sets none, over a table's
// default: adaptive PNG filtering (which the writer turns into None for
// palette and sub-byte rows) makes files about a third smaller than no
// filter at all.
bool HostPrefers(const FormatParameter& d, uint32_t* value) {
  struct Preference {
    uint32_t id, value;
  };
  static const Preference kPreferences[] = {{param::kFILT, 5}};
  for (const Preference& p : kPreferences)
    if (d.id == p.id && IntegerAllowed(d, p.value)) {
      *value = p.value;
      return true;
    }
  return false;
}

const FormatParameter* FindDescriptor(const FormatParameter* table, uint32_t count, uint32_t id) {
  for (const DescriptorRef& ref : FlattenTable(table, count))
    if (ref.descriptor->id == id) return ref.descriptor;
  return nullptr;
}

void AppendUtf8(std::string* out, const char16_t* text) { *out += ToUtf8(text); }

// UTF-8 (as typed on a command line) to UTF-16; invalid bytes read as Latin-1.
std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    uint32_t cp = extra == 3 ? c & 0x07u : extra == 2 ? c & 0x0Fu : extra == 1 ? c & 0x1Fu : c;
    bool ok = c < 0x80 || extra > 0;
    for (int k = 1; ok && k <= extra; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) ok = false;
      else cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    }
    if (!ok) {
      out += static_cast<char16_t>(c);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

const char* TypeName(uint32_t type) {
  switch (type) {
    case kParamText: return "text";
    case kParamInteger: return "integer";
    case kParamReal: return "real";
    case kParamRange: return "range";
    case kParamEnum: return "enumeration";
    case kParamEnumSub: return "enumeration";
    default: return "unknown";
  }
}

std::string AllowedText(const FormatParameter& d) {
  std::string s;
  switch (d.type) {
    case kParamRange: {
      const FormatRange r = RangeOf(d);
      s = std::to_string(r.minimum) + " to " + std::to_string(r.maximum);
      break;
    }
    case kParamInteger:
      if (d.value_count == 0 || !d.values) return "any integer";
      for (uint32_t i = 0; i < d.value_count; ++i)
        s += (i ? ", " : "") + std::to_string(ListValue(d, i));
      break;
    case kParamEnum:
    case kParamEnumSub:
      for (uint32_t i = 0; d.values && i < d.value_count; ++i) {
        s += (i ? ", " : "") + std::to_string(EnumValue(d, i)) + " \"";
        AppendUtf8(&s, EnumName(d, i));
        s += "\"";
      }
      break;
    case kParamReal: return "any real";
    default: return "any text";
  }
  return s;
}

class Builder {
 public:
  Builder(const FormatInfo& target, const FormatParameter* table, uint32_t count,
          const FormatPageInfo& source, const std::vector<Setting>& settings, FormatValueList* out,
          std::string* error, const TypeHints& hints)
      : target_(target), table_(table), count_(count), source_(source), settings_(settings),
        out_(out), error_(error), hints_(hints) {}

  const std::string& why() const { return why_; }

  int32_t Run() {
    // Every setting must name a descriptor of the table.
    for (const Setting& s : settings_) {
      if (!FindDescriptor(table_, count_, s.id)) {
        Fail("the writing table of " + IdName(target_.id) + " has no parameter " + IdName(s.id));
        return corelib::kInvalidArgument;
      }
    }
    int32_t status = Walk(table_, count_);
    if (status < 0) return status;
    // Settings of sub-parameters that the chosen entries do not carry are
    // still honoured: the caller asked for them.
    for (const Setting& s : settings_) {
      if (done_.count(s.id)) continue;
      status = One(*FindDescriptor(table_, count_, s.id));
      if (status < 0) return status;
    }
    if (!done_.count(param::kITYP)) {
      const uint32_t type = ChooseImageType(target_, table_, count_, source_, &why_, hints_);
      if (!ValueList_SetInteger(out_, param::kITYP, type)) return corelib::kOutOfMemory;
    }
    if (!ValueList_SetInteger(out_, param::kFMT, target_.id)) return corelib::kOutOfMemory;
    return 0;
  }

 private:
  void Fail(const std::string& message) {
    if (error_) *error_ = message + "\n" + DescribeTable(table_, count_);
  }

  const Setting* SettingFor(uint32_t id) const {
    const Setting* found = nullptr;
    for (const Setting& s : settings_)
      if (s.id == id) found = &s;  // the last one given wins
    return found;
  }

  int32_t Walk(const FormatParameter* table, uint32_t count) {
    for (uint32_t i = 0; table && i < count; ++i) {
      const int32_t status = One(table[i]);
      if (status < 0) return status;
    }
    return 0;
  }

  // Stores a setting for descriptor d, or fails when the value does not fit.
  int32_t StoreSetting(const FormatParameter& d, const Setting& s, uint32_t* chosen) {
    const uint32_t id = d.id;
    if (d.type == kParamText) {
      const std::u16string text = FromUtf8(s.text);
      return ValueList_SetTextW(out_, id, text.c_str(), static_cast<int>(text.size()))
                 ? 0
                 : corelib::kOutOfMemory;
    }
    if (d.type == kParamReal) {
      if (s.kind == Setting::kText) {
        Fail(IdName(id) + " takes a real number, not \"" + s.text + "\"");
        return corelib::kInvalidArgument;
      }
      const double v = s.kind == Setting::kReal ? s.real : static_cast<double>(s.integer);
      return ValueList_SetReal(out_, id, v) ? 0 : corelib::kOutOfMemory;
    }
    const bool fits_u32 = s.kind == Setting::kInteger && s.integer >= INT32_MIN && s.integer <= UINT32_MAX;
    const uint32_t v = static_cast<uint32_t>(s.integer);
    if (!fits_u32 || !IntegerAllowed(d, v)) {
      Fail("\"" + s.text + "\" is not a valid value of " + IdName(id) + " (" + AllowedText(d) + ")");
      return corelib::kInvalidArgument;
    }
    *chosen = v;
    return ValueList_SetInteger(out_, id, v) ? 0 : corelib::kOutOfMemory;
  }

  int32_t One(const FormatParameter& d) {
    if (done_.count(d.id)) return 0;
    done_.insert(d.id);
    uint32_t chosen = 0;
    bool have_integer = false;
    if (const Setting* s = SettingFor(d.id)) {
      if (d.id == param::kITYP) why_ = "given with --set";
      const int32_t status = StoreSetting(d, *s, &chosen);
      if (status < 0) return status;
      have_integer = d.type != kParamText && d.type != kParamReal;
    } else if (d.id == param::kITYP) {
      chosen = ChooseImageType(target_, table_, count_, source_, &why_, hints_);
      if (!ValueList_SetInteger(out_, d.id, chosen)) return corelib::kOutOfMemory;
      have_integer = true;
    } else {
      const FormatValue* v = source_.values ? ValueList_Find(source_.values, d.id) : nullptr;
      if (v && ValueFitsDescriptor(*v, d)) {
        int ok = 1;
        if (v->type == kValueText) {
          const DStringW* t = v->value.text;
          ok = ValueList_SetTextW(out_, d.id, t->c_str(), t->GetLength());
        } else if (v->type == kValueReal) {
          ok = ValueList_SetReal(out_, d.id, v->value.real);
        } else {
          chosen = v->value.integer;
          have_integer = true;
          ok = ValueList_SetInteger(out_, d.id, chosen);
        }
        if (!ok) return corelib::kOutOfMemory;
      } else if (HostPrefers(d, &chosen) || HasDefault(d, &chosen)) {
        have_integer = true;
        if (!ValueList_SetInteger(out_, d.id, chosen)) return corelib::kOutOfMemory;
      }
    }
    if (have_integer && d.type == kParamEnumSub && d.values) {
      const auto* entries = static_cast<const FormatEnumSubEntry*>(d.values);
      for (uint32_t i = 0; i < d.value_count; ++i)
        if (entries[i].value == chosen) return Walk(entries[i].subs, entries[i].sub_count);
    }
    return 0;
  }

  std::string why_;
  const FormatInfo& target_;
  const FormatParameter* table_;
  uint32_t count_;
  const FormatPageInfo& source_;
  const std::vector<Setting>& settings_;
  FormatValueList* out_;
  std::string* error_;
  const TypeHints& hints_;
  std::set<uint32_t> done_;
};

// The colour class a page of an image type decodes to (1 bit of index may
// also be bilevel).
bool TypeMatchesClass(uint32_t type, uint32_t colour_class) {
  switch (colour_class) {
    case kClassBilevel: return type == 1 || type == 2;
    case kClassIndexed: return type >= 2 && type <= 9;
    case kClassGray: return type >= 10 && type <= 12;
    case kClassGrayAlpha: return type >= 13 && type <= 15;
    case kClassTrueColour: return type >= 16 && type <= 20;
    case kClassTrueColourAlpha: return type >= 21 && type <= 24;
    default: return false;
  }
}

}  // namespace

std::string IdName(uint32_t id) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((id >> shift) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

bool ParseSetting(const std::string& arg, Setting* out, std::string* error) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0 || eq > 4) {
    if (error) *error = "--set takes ID=VALUE with an ID of one to four characters: " + arg;
    return false;
  }
  std::string id = arg.substr(0, eq);
  while (id.size() < 4) id += ' ';
  Setting s;
  for (char c : id) s.id = s.id << 8 | static_cast<unsigned char>(c);
  s.text = arg.substr(eq + 1);
  const char* text = s.text.c_str();
  char* end = nullptr;
  errno = 0;
  // Decimal, or hexadecimal after 0x; a leading zero is not octal.
  const bool hex = s.text.size() > 2 && s.text[0] == '0' && (s.text[1] == 'x' || s.text[1] == 'X');
  const long long integer = std::strtoll(text, &end, hex ? 16 : 10);
  if (!s.text.empty() && *end == '\0' && errno == 0 && s.text.find('.') == std::string::npos) {
    s.kind = Setting::kInteger;
    s.integer = integer;
  } else {
    errno = 0;
    const double real = std::strtod(text, &end);
    if (!s.text.empty() && *end == '\0' && errno == 0 && s.text.find('.') != std::string::npos &&
        std::isfinite(real)) {
      s.kind = Setting::kReal;
      s.real = real;
    } else {
      s.kind = Setting::kText;
    }
  }
  *out = s;
  return true;
}

namespace {

void Flatten(const std::vector<ParamInfo>& table, int depth, std::vector<DescriptorRef>* out) {
  for (const ParamInfo& p : table) {
    out->push_back(DescriptorRef{p.descriptor, depth});
    for (const ParamChoice& c : p.choices) Flatten(c.subs, depth + 1, out);
  }
}

}  // namespace

// The host's copy of the table, in the order the module gave it: each
// descriptor, then the sub-tables of its entries.
std::vector<DescriptorRef> FlattenTable(const FormatParameter* table, uint32_t count) {
  std::vector<DescriptorRef> out;
  Flatten(ReadParameterTable(table, count), 0, &out);
  return out;
}

namespace {

// One line per descriptor; the sub-parameters of an enumeration follow it,
// each once, with the values that carry it ("with ITYP 2, 3, 5, 9"), so that
// a sub-table shared by many entries is not repeated under each of them.
void DescribeDescriptors(const FormatParameter* table, uint32_t count, int depth,
                         const std::string& carried_by, std::string* s) {
  if (depth > 8) return;  // tables nest two levels; guard against a cycle
  for (uint32_t i = 0; table && i < count; ++i) {
    const FormatParameter& d = table[i];
    std::string line(static_cast<size_t>(2 + 2 * depth), ' ');
    line += IdName(d.id);
    line.resize(std::max<size_t>(line.size() + 1, static_cast<size_t>(8 + 2 * depth)), ' ');
    line += "\"";
    AppendUtf8(&line, d.name);
    line += "\" ";
    line += TypeName(d.type);
    line += ": " + AllowedText(d);
    uint32_t def;
    if (HasDefault(d, &def)) line += "; default " + std::to_string(def);
    if (!carried_by.empty()) line += "; " + carried_by;
    *s += line + "\n";
    if (d.type != kParamEnumSub || !d.values) continue;
    // The sub-parameters in the order they first appear, with their entries.
    std::vector<std::pair<const FormatParameter*, std::string>> subs;
    const auto* entries = static_cast<const FormatEnumSubEntry*>(d.values);
    for (uint32_t k = 0; k < d.value_count; ++k) {
      for (uint32_t j = 0; entries[k].subs && j < entries[k].sub_count; ++j) {
        const FormatParameter* sub = &entries[k].subs[j];
        auto it = std::find_if(subs.begin(), subs.end(),
                               [sub](const auto& e) { return e.first->id == sub->id; });
        if (it == subs.end()) {
          subs.push_back({sub, "with " + IdName(d.id) + " "});
          it = subs.end() - 1;
        } else {
          it->second += ", ";
        }
        it->second += std::to_string(entries[k].value);
      }
    }
    for (const auto& sub : subs) DescribeDescriptors(sub.first, 1, depth + 1, sub.second, s);
  }
}

}  // namespace

std::string DescribeTable(const FormatParameter* table, uint32_t count) {
  std::string s;
  DescribeDescriptors(table, count, 0, std::string(), &s);
  if (s.empty()) s = "  (no parameters)\n";
  return s;
}

bool ValueFitsDescriptor(const FormatValue& value, const FormatParameter& d) {
  switch (d.type) {
    case kParamText: return value.type == kValueText && value.value.text != nullptr;
    case kParamReal: return value.type == kValueReal && std::isfinite(value.value.real);
    default: return value.type == kValueInteger && IntegerAllowed(d, value.value.integer);
  }
}

std::string ImageTypeName(const FormatParameter* table, uint32_t count, uint32_t type) {
  const FormatParameter* d = FindDescriptor(table, count, param::kITYP);
  if (!d || (d->type != kParamEnum && d->type != kParamEnumSub) || !d->values) return std::string();
  for (uint32_t i = 0; i < d->value_count; ++i)
    if (EnumValue(*d, i) == type) return ToUtf8(EnumName(*d, i));
  return std::string();
}

uint32_t ChooseImageType(const FormatInfo& target, const FormatParameter* table, uint32_t count,
                         const FormatPageInfo& source, std::string* why, const TypeHints& hints) {
  const std::vector<uint32_t>* rejected = hints.rejected;
  const PageSurvey* survey = hints.survey;
  const FormatParameter* ityp = nullptr;
  for (uint32_t i = 0; table && i < count; ++i)
    if (table[i].id == param::kITYP) ityp = &table[i];
  // Without an ITYP descriptor nothing can be checked: the tables decide.
  auto allowed = [&](uint32_t v) { return !ityp || IntegerAllowed(*ityp, v); };
  uint32_t source_type = 0;
  // The source's type describes what its file stores; it stands for the
  // decoded page only when the two agree. A GIF page composed in true colour
  // from frames with different palettes still carries its frame's small
  // indexed type, and writing that type would lose colours.
  const bool has_source = source.values &&
                          ValueList_GetInteger(source.values, param::kITYP, &source_type) &&
                          TypeMatchesClass(source_type, source.colour_class);
  // The candidates in the order of the rule; the first one not rejected wins
  // (all rejected: the first one, which is then the best there is).
  struct Candidate {
    uint32_t type;
    std::string why;
  };
  std::vector<Candidate> candidates;
  if (has_source && ityp && IntegerAllowed(*ityp, source_type))
    candidates.push_back({source_type, "the source's image type"});
  if (has_source && target.conversion_table) {
    for (uint32_t i = 0; i < target.conversion_count; ++i)
      if (target.conversion_table[i].from == source_type && allowed(target.conversion_table[i].to)) {
        candidates.push_back({target.conversion_table[i].to,
                              "the conversion table's entry for type " + std::to_string(source_type)});
        break;
      }
  }
  // The colour-class table's type for a class (0: none allowed).
  auto class_type = [&](uint32_t colour_class) -> uint32_t {
    for (uint32_t i = 0; target.class_table && i < target.class_count; ++i)
      if (target.class_table[i].from == colour_class && allowed(target.class_table[i].to))
        return target.class_table[i].to;
    return 0;
  };
  auto class_entry = [&](uint32_t colour_class, const std::string& what) {
    if (const uint32_t type = class_type(colour_class))
      candidates.push_back(
          {type, what + "the colour-class table's entry for class " + std::to_string(colour_class)});
  };
  // A black-and-white page, or a palette page whose colours are all gray,
  // goes gray where the class table would make it colour (JPEG, JPEG 2000
  // and JNG map such pages to true colour): the same picture in one sample
  // a pixel, a file every reader takes as gray.
  const bool gray_page = survey && survey->all_colours > 0 && !survey->coloured &&
                         (source.colour_class == kClassBilevel || source.colour_class == kClassIndexed) &&
                         class_type(source.colour_class) >= 16;
  if (gray_page) class_entry(kClassGray, "the page is gray: ");
  class_entry(source.colour_class, "");
  // A page that shows through somewhere keeps that in a type with alpha
  // when the types above drop it (the writer tells: WritePages passes over
  // them then).
  if (survey && survey->transparent) {
    const std::string what = "to keep the page's transparency, ";
    if (gray_page || source.colour_class == kClassGray || source.colour_class == kClassGrayAlpha)
      class_entry(kClassGrayAlpha, what);
    class_entry(kClassTrueColourAlpha, what);
  }
  uint32_t def;
  if (ityp && HasDefault(*ityp, &def)) candidates.push_back({def, "the writing table's default"});
  candidates.push_back({target.best_type, "the format's best type"});
  // Types of 12 bits per sample (gray, gray with alpha, colour, colour with
  // alpha) are written only when asked for: most JPEG decoders open 8-bit
  // files only, and pages are converted with 8 bits per sample, so a deeper
  // file would hold no more than its 8-bit counterpart, one code below.
  for (Candidate& c : candidates)
    if ((c.type == 11 || c.type == 14 || c.type == 17 || c.type == 22) && allowed(c.type - 1)) {
      c.type -= 1;
      c.why += ", with 8 bits per sample (12-bit files open in few readers)";
    }
  auto is_rejected = [rejected](uint32_t type) {
    return rejected && std::find(rejected->begin(), rejected->end(), type) != rejected->end();
  };
  auto first_kept = [&]() {
    for (size_t i = 0; i < candidates.size(); ++i)
      if (!is_rejected(candidates[i].type)) return i;
    return size_t{0};
  };
  size_t pick = first_kept();
  // A palette type as small as the page's colours allow: before the type
  // picked, the smaller palette types (1 to 8 bits, codes 2 to 9) whose
  // entries hold them, smallest first.
  const uint32_t picked = candidates[pick].type;
  const int entries = survey ? survey->PaletteEntries() : kManyColours;
  if (ityp && picked >= 2 && picked <= 9 && entries <= 256) {
    std::vector<Candidate> smaller;
    for (uint32_t t = 2; t < picked; ++t)
      if (IntegerAllowed(*ityp, t) && (1 << (t - 1)) >= entries)
        smaller.push_back({t, "the smallest palette type for the " + std::to_string(entries) +
                                  (entries == 1 ? " entry" : " entries") + " the page needs"});
    candidates.insert(candidates.begin() + static_cast<std::ptrdiff_t>(pick), smaller.begin(), smaller.end());
    pick = first_kept();
  }
  if (why) *why = candidates[pick].why;
  return candidates[pick].type;
}

bool ChoiceNeedsSurvey(const FormatInfo& target, const FormatParameter* table, uint32_t count,
                       const FormatPageInfo& source, const TypeHints& hints) {
  // The survey tells the rule whether a page is gray (asked of bilevel and
  // palette pages), whether it shows through (never, without alpha or a
  // transparent colour), and how many entries a palette type needs.
  if (source.colour_class == kClassBilevel || source.colour_class == kClassIndexed) return true;
  if (PixelSource(source).has_alpha()) return true;
  TypeHints blind = hints;
  blind.survey = nullptr;
  const uint32_t type = ChooseImageType(target, table, count, source, nullptr, blind);
  return type >= 2 && type <= 9;
}

std::vector<Setting> MatchSettings(const FormatParameter* table, uint32_t count, std::vector<Setting> settings) {
  auto upper = [](uint32_t id) {
    uint32_t u = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
      const int c = static_cast<int>((id >> shift) & 0xFF);
      u = u << 8 | static_cast<uint32_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return u;
  };
  const std::vector<DescriptorRef> all = FlattenTable(table, count);
  for (Setting& s : settings) {
    if (FindDescriptor(table, count, s.id)) continue;
    for (const DescriptorRef& ref : all)
      if (upper(ref.descriptor->id) == upper(s.id)) {
        s.id = ref.descriptor->id;
        break;
      }
  }
  return settings;
}

int32_t BuildWriteValues(const FormatInfo& target, const FormatParameter* table, uint32_t count,
                         const FormatPageInfo& source, const std::vector<Setting>& settings,
                         FormatValueList* out, std::string* error, std::string* why,
                         const TypeHints& hints) {
  const std::vector<Setting> matched = MatchSettings(table, count, settings);
  Builder builder(target, table, count, source, matched, out, error, hints);
  const int32_t status = builder.Run();
  if (why) *why = builder.why();
  return status;
}

}  // namespace fbhost
