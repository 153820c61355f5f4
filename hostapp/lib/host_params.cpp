// Copies of the module's descriptor tables, walked through the codec
// library's parameter list.
#include "formatbase_host.h"

namespace fbhost {
namespace {

// The one walk over a module's descriptor tables: everything else in the
// host (listings, lookups, the flattened view) works on the copy it makes.
// Neither the tables nor their counts can be checked against anything, so
// the walk bounds what it takes.
//
// Sub-tables nest a few levels at most (JNG: ITYP > ATYP > CLEV); anything
// deeper is a table that refers back to itself.
constexpr int kMaxDepth = 8;
// What one walk takes in all: descriptors and the values they list, sub-
// tables included. No format's tables come near it (a hundred at most); it
// ends a walk that a table referring back to itself from many entries would
// multiply at every level, and bounds how far a wrong count can lead.
constexpr uint32_t kMaxItems = 65536;

class Walk {
 public:
  // Up to count more items, as many as the walk still takes.
  uint32_t Take(uint32_t count) {
    const uint32_t n = count < kMaxItems - taken_ ? count : kMaxItems - taken_;
    taken_ += n;
    return n;
  }

 private:
  uint32_t taken_ = 0;
};

std::vector<ParamInfo> ReadTable(const FormatParameter* table, uint32_t count, int depth, Walk* walk);

ParamInfo ReadDescriptor(const FormatParameter& d, int depth, Walk* walk) {
  ParamInfo p;
  p.id = d.id;
  p.type = d.type;
  p.name = ToUtf8(d.name);
  p.descriptor = &d;
  const void* values = d.values;
  const void* def = d.default_value;
  const uint32_t n = values != nullptr ? walk->Take(d.value_count) : 0;
  switch (d.type) {
    case kParamInteger:
      if (values != nullptr) {
        const auto* v = static_cast<const uint32_t*>(values);
        p.allowed.assign(v, v + n);
      }
      break;
    case kParamRange:
      if (values != nullptr) {
        const auto* r = static_cast<const FormatRange*>(values);
        p.minimum = r->minimum;
        p.maximum = r->maximum;
      }
      if (def != nullptr) {
        p.has_default = true;
        p.default_value = *static_cast<const int32_t*>(def);
      }
      break;
    case kParamEnum:
      if (values != nullptr) {
        const auto* e = static_cast<const FormatEnumEntry*>(values);
        for (uint32_t i = 0; i < n; ++i) {
          ParamChoice c;
          c.value = e[i].value;
          c.name = ToUtf8(e[i].name);
          p.choices.push_back(std::move(c));
        }
      }
      if (def != nullptr) {
        p.has_default = true;
        p.default_value = static_cast<const FormatEnumEntry*>(def)->value;
      }
      break;
    case kParamEnumSub:
      if (values != nullptr) {
        const auto* e = static_cast<const FormatEnumSubEntry*>(values);
        for (uint32_t i = 0; i < n; ++i) {
          ParamChoice c;
          c.value = e[i].value;
          c.name = ToUtf8(e[i].name);
          if (e[i].subs != nullptr && e[i].sub_count > 0 && depth + 1 < kMaxDepth) {
            c.subs = ReadTable(e[i].subs, e[i].sub_count, depth + 1, walk);
          }
          p.choices.push_back(std::move(c));
        }
      }
      if (def != nullptr) {
        p.has_default = true;
        p.default_value = static_cast<const FormatEnumSubEntry*>(def)->value;
      }
      break;
    default:
      break;
  }
  return p;
}

std::vector<ParamInfo> ReadTable(const FormatParameter* table, uint32_t count, int depth, Walk* walk) {
  std::vector<ParamInfo> out;
  if (table == nullptr) return out;
  for (uint32_t i = 0; i < count && walk->Take(1) == 1; ++i) {
    out.push_back(ReadDescriptor(table[i], depth, walk));
  }
  return out;
}

}  // namespace

const char* ParamTypeName(uint32_t type) {
  switch (type) {
    case kParamText: return "text";
    case kParamInteger: return "integer";
    case kParamReal: return "real";
    case kParamRange: return "range";
    case kParamEnum: return "enumeration";
    case kParamEnumSub: return "enumeration with sub-parameters";
    default: return "unknown";
  }
}

const ParamChoice* ParamInfo::FindChoice(uint32_t value) const {
  for (const ParamChoice& c : choices) {
    if (c.value == value) return &c;
  }
  return nullptr;
}

bool ParamInfo::AcceptsInteger(int64_t value) const {
  switch (type) {
    case kParamInteger:
      if (value < 0 || value > 0xFFFFFFFFll) return false;
      if (allowed.empty()) return true;
      for (uint32_t a : allowed) {
        if (a == static_cast<uint32_t>(value)) return true;
      }
      return false;
    case kParamRange:
      return value >= minimum && value <= maximum;
    case kParamEnum:
    case kParamEnumSub:
      return value >= 0 && value <= 0xFFFFFFFFll &&
             FindChoice(static_cast<uint32_t>(value)) != nullptr;
    default:
      return false;
  }
}

std::vector<ParamInfo> ReadParameterTable(const FormatParameter* table, uint32_t count) {
  Walk walk;
  return ReadTable(table, count, 0, &walk);
}

const ParamInfo* FindParameter(const std::vector<ParamInfo>& table, uint32_t id) {
  for (const ParamInfo& p : table) {
    if (p.id == id) return &p;
  }
  for (const ParamInfo& p : table) {
    for (const ParamChoice& c : p.choices) {
      if (const ParamInfo* sub = FindParameter(c.subs, id)) return sub;
    }
  }
  return nullptr;
}

}  // namespace fbhost
