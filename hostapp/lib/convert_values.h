// The value list a page is written with: built from the target format's
// writing table, the caller's settings and the source page's own values.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "module/format_records.h"

namespace fbhost {

// A value given on the command line (--set ID=VALUE).
struct Setting {
  enum Kind { kInteger, kReal, kText };
  uint32_t id = 0;
  Kind kind = kText;
  int64_t integer = 0;
  double real = 0;
  std::string text;  // the value as typed (also kept for integers and reals)
};

// Parses "ID=VALUE": ID is one to four characters (padded with blanks),
// VALUE an integer, a real (with a decimal point) or anything else as text.
// Returns false with a message for a malformed setting.
bool ParseSetting(const std::string& arg, Setting* out, std::string* error);

// The settings with each identifier matched to the writing table's own as
// format names are matched: case-insensitively (the blank that pads a short
// identifier is already there), so that --set bpp=8 and --set xorg=5 name
// 'BPP ' and 'Xorg'. An exact match wins; an identifier the table does not
// know is left for BuildWriteValues to refuse.
std::vector<Setting> MatchSettings(const FormatParameter* table, uint32_t count, std::vector<Setting> settings);

// "ITYP", "BPP " -> "BPP".
std::string IdName(uint32_t id);

// The descriptors of a writing table, with their sub-tables (depth > 0
// under the enumeration entry that carries them), for listing.
struct DescriptorRef {
  const FormatParameter* descriptor;
  int depth;
};
std::vector<DescriptorRef> FlattenTable(const FormatParameter* table, uint32_t count);

// One line per descriptor: id, display name, type, allowed values, default.
std::string DescribeTable(const FormatParameter* table, uint32_t count);

// Whether a value-list entry is a valid value of the descriptor (an allowed
// value, inside the range, a text for a text).
bool ValueFitsDescriptor(const FormatValue& value, const FormatParameter& descriptor);

struct PageSurvey;

// What the choice of an image type may know beyond the page record: types
// to pass over, and what the page's pixels hold. Either may be null.
struct TypeHints {
  const std::vector<uint32_t>* rejected = nullptr;
  const PageSurvey* survey = nullptr;
};

// The image type a page is written as, unless it was set: the source's type
// when the writing table allows it, else the conversion-table entry for the
// source's type, else the colour-class table entry for the page's class
// (for a bilevel or palette page that hints.survey finds gray, where that
// entry is a colour type, the entry for gray first),
// else (for a page that hints.survey finds transparent) the colour-class entry
// of gray with alpha (for a gray page) or colour with alpha, else the
// writing table's default, else the format's best type. Types in
// hints.rejected are passed over while the rule has others to offer. When
// the type picked is a palette type and hints.survey counts few enough
// colours, the smallest palette type that holds them comes first.
uint32_t ChooseImageType(const FormatInfo& target, const FormatParameter* table, uint32_t count,
                         const FormatPageInfo& source, std::string* why, const TypeHints& hints = TypeHints());

// Whether ChooseImageType may choose otherwise for source with a survey of
// its pixels than without one (hints.survey is not looked at): false for a
// page without transparency, neither bilevel nor a palette page, for which
// the rule picks no palette type. A survey costs a pass over the frame.
bool ChoiceNeedsSurvey(const FormatInfo& target, const FormatParameter* table, uint32_t count,
                       const FormatPageInfo& source, const TypeHints& hints);

// The name the writing table gives an image type ("True Color (24bpp)"),
// or an empty text.
std::string ImageTypeName(const FormatParameter* table, uint32_t count, uint32_t type);

// Fills out (an empty list) for writing source with target: for every
// descriptor of the writing table, including the sub-parameters of the
// chosen enumeration entries, the --set value, else the source value when it
// fits the descriptor, else the descriptor's default; ITYP as
// ChooseImageType says unless set; FMT = the target's identifier. Where
// neither a setting nor the source gives a value, the host's own preference
// (FILT 5, adaptive filtering) comes before the descriptor's default. A setting
// whose id the table does not know, or whose value does not fit, fails with
// a message (and a listing of the table). Returns 0 or a negative status.
// why (optional) receives where the image type came from, for -v; hints
// as for ChooseImageType.
int32_t BuildWriteValues(const FormatInfo& target, const FormatParameter* table, uint32_t count,
                         const FormatPageInfo& source, const std::vector<Setting>& settings,
                         FormatValueList* out, std::string* error, std::string* why = nullptr,
                         const TypeHints& hints = TypeHints());

}  // namespace fbhost
