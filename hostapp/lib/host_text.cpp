// Text conversions between the module's records and the host's UTF-8.
#include <cctype>

#include "formatbase_host.h"

namespace fbhost {

// A negative length means the text ends at a zero; otherwise exactly length units are converted,
// zeros included. Null gives an empty string.
std::string ToUtf8(const char16_t* text, int length) {
  std::string out;
  if (text == nullptr) return out;
  for (int i = 0; length < 0 ? text[i] != 0 : i < length; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The next unit is looked at only within the text, so a high surrogate at the very end
      // counts as a lone one.
      const bool has_next = length < 0 ? text[i + 1] != 0 : i + 1 < length;
      const uint32_t low = has_next ? text[i + 1] : 0;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;  // a lone high surrogate
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The lead byte tells the length and the rest carry six bits each: U+00E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string FourCCText(uint32_t id) {
  std::string out(4, ' ');
  for (int i = 0; i < 4; ++i) {
    // The highest byte comes first: 0x504E4720 reads "PNG ". Bytes outside printable ASCII show as
    // '?', so such a text does not parse back to the same id.
    const auto c = static_cast<unsigned char>(id >> (24 - 8 * i));
    out[static_cast<size_t>(i)] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return out;
}

std::string FourCCTrimmed(uint32_t id) {
  std::string out = FourCCText(id);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool ParseFourCC(const std::string& text, uint32_t* id) {
  if (text.empty() || text.size() > 4) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    // Short codes are padded with blanks, so "PNG" and "PNG " give the same id. On failure *id is
    // left untouched.
    const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
    if (c < 0x20 || c >= 0x7F) return false;
    v = (v << 8) | c;
  }
  *id = v;
  return true;
}

const char* ColourClassName(uint32_t colour_class) {
  switch (colour_class) {
    case kClassBilevel: return "bilevel";
    case kClassIndexed: return "indexed";
    case kClassGray: return "gray";
    case kClassGrayAlpha: return "gray with alpha";
    case kClassTrueColour: return "true colour";
    case kClassTrueColourAlpha: return "true colour with alpha";
    default: return "unknown";
  }
}

}  // namespace fbhost
