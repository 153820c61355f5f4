// UTF-8 to and from the UTF-16 text of the host's wide strings.
//
// Decoding replaces each ill-formed part of the input with U+FFFD: a byte
// that cannot start a sequence, a sequence cut short (the bytes of it that
// were valid count as one), an overlong form, a surrogate or a value above
// U+10FFFF. Characters above U+FFFF become surrogate pairs. Encoding turns an
// unpaired surrogate into U+FFFD. Neither direction stops at a zero.
#pragma once
#include <cstdint>

namespace fbutf8 {

// Decodes n bytes into out, which holds at least n units (no sequence
// yields more units than it has bytes). Returns the units written.
inline uint32_t ToUtf16(const uint8_t* in, uint32_t n, char16_t* out) {
  uint32_t i = 0, w = 0;
  while (i < n) {
    const uint32_t b = in[i];
    if (b < 0x80) {
      out[w++] = static_cast<char16_t>(b);
      ++i;
      continue;
    }
    // The sequence length and the range of the second byte, which rules
    // out overlong forms, surrogates and values above U+10FFFF.
    uint32_t length = 0, low = 0x80, high = 0xBF, cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, cp = b & 0x0F;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, cp = b & 0x07;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    }
    ++i;
    bool valid = length != 0;
    for (uint32_t k = 1; valid && k < length; ++k) {
      const uint32_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (i >= n || in[i] < lo || in[i] > hi) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (in[i] & 0x3Fu);
      ++i;
    }
    if (!valid) {
      out[w++] = u'\uFFFD';
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      out[w++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[w++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[w++] = static_cast<char16_t>(cp);
    }
  }
  return w;
}

// Encodes n units into out, which holds at least 3 * n bytes. Returns the
// bytes written.
inline uint32_t FromUtf16(const char16_t* in, uint32_t n, uint8_t* out) {
  uint32_t w = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out[w++] = static_cast<uint8_t>(cp);
    } else if (cp < 0x800) {
      out[w++] = static_cast<uint8_t>(0xC0 | (cp >> 6));
      out[w++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out[w++] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      out[w++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[w++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else {
      out[w++] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      out[w++] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      out[w++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[w++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    }
  }
  return w;
}

}  // namespace fbutf8
