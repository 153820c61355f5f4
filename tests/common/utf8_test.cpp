// UTF-8 to and from UTF-16, against Python's codec: its decoding with
// replacement marks each ill-formed part with U+FFFD as we do.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "formats/common/utf8.h"
#include "tests/support/harness.h"

namespace {

// Two lowercase digits a byte with no separator, the form that bytes.fromhex reads in the script
// below; b holds the two digits and the terminating NUL.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Bytes that are mostly the pieces of UTF-8 sequences, well-formed or not.
std::vector<uint8_t> RandomBytes(std::mt19937& rng) {
  // Lead bytes, continuation bytes and the second bytes at the edges of what E0, ED, F0 and F4
  // allow, so truncated, overlong, surrogate and out-of-range sequences come up often. Uniform
  // bytes alone would seldom form them.
  static const uint8_t kPieces[] = {0x41, 0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                    0xA0, 0xED, 0x9F, 0xEF, 0xF0, 0x90, 0xF4, 0x8F, 0xF5, 0xFF};
  // 0 to 11 bytes, so empty inputs occur too.
  std::vector<uint8_t> b(rng() % 12);
  for (uint8_t& x : b) x = (rng() & 1) ? kPieces[rng() % sizeof kPieces] : static_cast<uint8_t>(rng());
  return b;
}

// The fixed seed makes a failing input come back on every run. One Python process decodes the
// whole batch.
TEST(Utf8, DecodingMatchesPythonsReplacement) {
  std::mt19937 rng(17);
  std::vector<std::vector<uint8_t>> inputs;
  for (int i = 0; i < 3000; ++i) inputs.push_back(RandomBytes(rng));
  const std::string path = fbtest::TempDir() + "/utf8.txt";
  std::string lines;
  // An empty input still gets its own line, and the script prints one line for each it reads, so
  // the getline calls below stay in step with inputs.
  for (const auto& b : inputs) lines += Hex(b.data(), b.size()) + "\n";
  fbtest::WriteFileBytes(path, std::vector<uint8_t>(lines.begin(), lines.end()));
  // Each line: the UTF-16 units of the decoded text, in hexadecimal.
  static const char kScript[] =
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    t = bytes.fromhex(line.strip()).decode('utf-8', 'replace').encode('utf-16-be')\n"
      "    print(' '.join('%04x' % int.from_bytes(t[i:i + 2], 'big') for i in range(0, len(t), 2)))\n";
  std::string out;
  ASSERT_EQ(fbtest::RunCommand("/usr/bin/python3 -c " + fbtest::ShellQuote(kScript) + " " + path, &out), 0);
  std::istringstream expected(out);
  for (const auto& b : inputs) {
    std::string want;
    ASSERT_TRUE(std::getline(expected, want));
    // A byte never yields more than one unit: four bytes make at most a surrogate pair. The extra
    // unit keeps the buffer non-empty for an empty input.
    std::vector<char16_t> units(b.size() + 1);
    const uint32_t n = fbutf8::ToUtf16(b.data(), static_cast<uint32_t>(b.size()), units.data());
    std::string got;
    char h[6];
    for (uint32_t i = 0; i < n; ++i) {
      std::snprintf(h, sizeof h, "%04x", static_cast<unsigned>(units[i]));
      got += (i ? " " : "") + std::string(h);
    }
    ASSERT_EQ(got, want) << "bytes " << Hex(b.data(), b.size());
  }
}

TEST(Utf8, EncodingRoundTripsAndReplacesLoneSurrogates) {
  // Every kind of character, from each end of its range.
  const std::u16string text = u"A\u007F\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF";
  // Three bytes a unit is the worst case, as a surrogate pair takes four bytes for its two units.
  // Here 12 units become 26 bytes.
  std::vector<uint8_t> bytes(3 * text.size());
  const uint32_t n = fbutf8::FromUtf16(text.data(), static_cast<uint32_t>(text.size()), bytes.data());
  EXPECT_EQ(Hex(bytes.data(), n), "417fc280dfbfe0a080ed9fbfee8080efbfbff0908080f48fbfbf");
  std::vector<char16_t> back(n);
  // The call fills back before the string constructor reads it, since arguments are evaluated
  // first.
  EXPECT_EQ(std::u16string(back.data(), fbutf8::ToUtf16(bytes.data(), n, back.data())), text);

  // A high surrogate at the end, a low one before a letter, and a pair in the wrong order, which
  // gives two marks. The literal is split before "a" because the hexadecimal escape would
  // otherwise take it as a digit.
  const struct {
    std::u16string units;
    const char* utf8;
  } kLone[] = {
      {u"\xD800", "efbfbd"},  {u"\xDC00" u"a", "efbfbd61"},
      {u"a\xDBFF", "61efbfbd"}, {u"\xDC00\xD800", "efbfbdefbfbd"},
  };
  for (const auto& k : kLone) {
    std::vector<uint8_t> out(3 * k.units.size());
    const uint32_t m = fbutf8::FromUtf16(k.units.data(), static_cast<uint32_t>(k.units.size()), out.data());
    EXPECT_EQ(Hex(out.data(), m), k.utf8);
  }
}

}  // namespace
