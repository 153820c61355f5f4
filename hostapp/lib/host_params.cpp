// Copies of the module's descriptor tables, walked through the codec
// library's parameter list.
#include "formatbase_host.h"

namespace fbhost {
namespace {

// Sub-tables nest a few levels at most (JNG: ITYP > ATYP > CLEV); anything
// deeper is a table that refers back to itself.
constexpr int kMaxDepth = 8;

std::vector<ParamInfo> ReadTable(const FormatParameter* table, uint32_t count, int depth);

ParamInfo ReadDescriptor(const FormatParameter& d, int depth) {
  ParamInfo p;
  p.id = d.id;
  p.type = d.type;
  p.name = ToUtf8(d.name);
  p.descriptor = &d;
  const void* values = d.values;
  const void* def = d.default_value;
  const uint32_t n = d.value_count;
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
            c.subs = ReadTable(e[i].subs, e[i].sub_count, depth + 1);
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

std::vector<ParamInfo> ReadTable(const FormatParameter* table, uint32_t count, int depth) {
  std::vector<ParamInfo> out;
  if (table == nullptr) return out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) out.push_back(ReadDescriptor(table[i], depth));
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
  return ReadTable(table, count, 0);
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
