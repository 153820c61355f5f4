// What a conversion drops that its source had, in the words the tool shows
// the user: one line for each thing lost, naming it and what cannot hold it
// ("TGA cannot hold the loop count").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "module/format_records.h"

namespace fbhost {

struct ConvertReport;
struct PageSurvey;

struct LossFacts {
  const FormatInfo* target = nullptr;
  const FormatParameter* table = nullptr;  // the target's writing table
  uint32_t count = 0;
  const FormatPageInfo* source = nullptr;    // the decoded page and its values
  const FormatValueList* written = nullptr;  // the values the page was written with
  const ConvertReport* report = nullptr;     // the conversion's alpha findings
  // What the source page and the page as written hold (colour, how many
  // colours); either may be null, and then nothing is said of colours.
  const PageSurvey* source_survey = nullptr;
  const PageSurvey* written_survey = nullptr;
  bool type_set = false;  // the caller chose the image type (ITYP or GRAY)
  // More than one page goes into the file: it may be an animation, whose
  // loop count matters (a single page shows nothing of it).
  bool several_pages = false;
};

// Appends to lines (each once) what the written page lacks of the source:
// its alpha or transparent colour, its colour or its colours past 256, the
// loop count, texts, samples of more than 8 bits. Where the caller chose the image type, the type is named as
// what cannot hold it; otherwise the format, whose every type was tried.
void AddLosses(const LossFacts& facts, std::vector<std::string>* lines);

}  // namespace fbhost
