#include "hostapp/lib/convert_losses.h"

#include <algorithm>

#include "hostapp/lib/convert_values.h"
#include "hostapp/lib/formatbase_host.h"
#include "hostapp/lib/pixel_convert.h"
#include "params/param_tables.h"

namespace fbhost {
namespace {

// Bits per sample of an image type: 12 and 16 for the deep gray, gray with
// alpha and colour types, 8 or fewer for the others.
int SampleBits(uint32_t type) {
  switch (type) {
    case 11: case 14: case 17: case 22: return 12;
    case 12: case 15: case 18: case 23: return 16;
    default: return 8;
  }
}

bool InTable(const LossFacts& f, uint32_t id) {
  for (const DescriptorRef& ref : FlattenTable(f.table, f.count))
    if (ref.descriptor->id == id) return true;
  return false;
}

// "Title", "Comment", ... for TX00 to TX0B; the identifier for others.
std::string TextName(uint32_t id) {
  for (unsigned n = 0; n < 12; ++n)
    if (id == param::TX(n)) return ToUtf8(kTextNames[n]);
  return IdName(id);
}

}  // namespace

void AddLosses(const LossFacts& f, std::vector<std::string>* lines) {
  if (!f.target || !f.source || !lines) return;
  const std::string format = IdName(f.target->id);
  uint32_t type = 0;
  const bool has_type = f.written && ValueList_GetInteger(f.written, param::kITYP, &type);
  std::string holder = format;
  if (f.type_set && has_type) {
    holder += " image type " + std::to_string(type);
    const std::string name = ImageTypeName(f.table, f.count, type);
    if (!name.empty()) holder += " (" + name + ")";
  }
  auto add = [lines](const std::string& line) {
    if (std::find(lines->begin(), lines->end(), line) == lines->end()) lines->push_back(line);
  };

  const FormatPageInfo& src = *f.source;
  if (f.report && f.report->alpha_changed) {
    const bool own_alpha = src.colour_class == kClassGrayAlpha || src.colour_class == kClassTrueColourAlpha;
    if (f.report->alpha_left)
      add(holder + " cannot hold partial transparency: pixels of alpha below half are written transparent, "
                   "the others opaque");
    else
      add(holder + " cannot hold " + (own_alpha ? "alpha" : "the transparent colour") + ": written opaque");
  }

  const PageSurvey* before = f.source_survey;
  const PageSurvey* after = f.written_survey;
  if (before && after && before->coloured && !after->coloured) {
    add(holder + " cannot hold colour: written gray");
  } else if (before && after && before->PaletteEntries() >= kManyColours && after->PaletteEntries() < kManyColours) {
    add(holder + " cannot hold more than 256 colours: reduced to a palette of " +
        std::to_string(after->PaletteEntries()) + " colours");
  }

  // Pages are decoded and converted with 8 bits per sample: deeper samples
  // lose their low bits even where the target stores as many.
  uint32_t source_type = 0;
  if (src.values && ValueList_GetInteger(src.values, param::kITYP, &source_type) && has_type &&
      SampleBits(source_type) > 8) {
    const std::string deep = std::to_string(SampleBits(source_type)) + "-bit samples";
    if (SampleBits(type) < SampleBits(source_type))
      add(holder + " cannot hold " + deep + ": written with " + std::to_string(SampleBits(type)) + " bits");
    else
      add(deep + " keep 8 bits of precision: pages are converted with 8 bits per sample");
  }

  if (f.several_pages && src.values && ValueList_Find(src.values, param::kLOOP) && !InTable(f, param::kLOOP))
    add(format + " cannot hold the loop count");

  std::vector<std::string> texts;
  for (uint64_t i = 0; src.values && i < src.values->count; ++i) {
    const FormatValue& v = src.values->first[i];
    // TXFF gathers the texts of keywords no table names, without their
    // keywords (ImageMagick's file dates, for one): what the source file
    // says about itself, which no writer takes, not a text to carry over.
    if (v.type == kValueText && v.id != param::kTXFF && !InTable(f, v.id)) texts.push_back(TextName(v.id));
  }
  if (!texts.empty()) {
    std::string line = format + " cannot hold the text" + (texts.size() > 1 ? "s " : " ");
    for (size_t i = 0; i < texts.size(); ++i) line += (i ? ", " : "") + texts[i];
    add(line);
  }
}

}  // namespace fbhost
