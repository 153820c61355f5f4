// Helpers for the constant descriptor tables of the formats.
#pragma once
#include <cstdint>

#include "format_params.h"

struct FormatParameterList;

// Hands the writing table (selector 0) or the reading table (any other
// selector) to the codec library; a table of 0 entries sets the list's count
// to 0 and returns 0.
[[nodiscard]] int32_t FillParameterTables(FormatParameterList* list, uint32_t flags, int selector,
                            const FormatParameter* writing, uint32_t writing_count,
                            const FormatParameter* reading, uint32_t reading_count);

template <typename T, size_t N>
constexpr uint32_t TableSize(const T (&)[N]) {
  return static_cast<uint32_t>(N);
}

// Display names of the metadata texts TX00 .. TX0B.
inline constexpr const char16_t* kTextNames[12] = {
    u"Title",      u"Author",  u"Description", u"Copyright", u"Creation Time", u"Software",
    u"Disclaimer", u"Warning", u"Source",      u"Comment",   u"Annotation",    u"URL",
};

// The text descriptor of TX00 + n (n = 0..11), for the formats' tables.
constexpr FormatParameter TextParameter(unsigned n) {
  return FormatParameter{param::TX(n), 0, kParamText, nullptr, nullptr, kTextNames[n]};
}
