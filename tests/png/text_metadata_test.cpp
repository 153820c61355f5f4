// Text metadata: keywords to identifiers, tEXt and zTXt in, tEXt out.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "formats/png/text_metadata.h"
#include "module/status_codes.h"
#include "tests/png/png_fixtures.h"

using namespace pngtest;

namespace {

Bytes WithChunks(const std::function<void(PngBuilder&)>& texts) {
  PngBuilder b;
  b.Header(1, 1, 8, 0);
  texts(b);
  b.Chunk("IDAT", Deflate(UnfilteredRows({{0}})));
  return b.End().bytes;
}

std::map<uint32_t, std::u16string> ReportedTexts(const Bytes& file) {
  const fbtest::Decoded d = fbtest::Decode(kPngRegistration, file);
  EXPECT_EQ(d.status, 0);
  std::map<uint32_t, std::u16string> out;
  if (d.pages.empty()) return out;
  for (int i = 0; i < png::kTextCount; ++i) {
    const std::u16string t = d.pages[0]->Text(png::TextSlotId(i));
    if (!t.empty()) out[png::TextSlotId(i)] = t;
  }
  return out;
}

TEST(TextMetadata, ReadingRules) {
  using Texts = std::map<uint32_t, std::u16string>;
  const struct {
    const char* what;
    std::function<void(PngBuilder&)> chunks;
    Texts expected;
  } kCases[] = {
      {"keywords ignore case", [](PngBuilder& b) { b.Text("title", "T"); }, {{param::TX(0), u"T"}}},
      {"texts of one keyword are joined",
       [](PngBuilder& b) { b.Text("Comment", "ab").Text("Comment", "cd"); }, {{param::TX(9), u"abcd"}}},
      {"an empty text reports nothing", [](PngBuilder& b) { b.Text("Author", ""); }, {}},
      {"unknown keywords go to TXFF",
       [](PngBuilder& b) { b.Text("Foo", "bar").Text("", "baz"); }, {{param::kTXFF, u"barbaz"}}},
      {"a text starting outside ASCII is dropped",
       [](PngBuilder& b) { b.Text("Title", "\xE9t\xE9").Text("Source", "\x01x"); }, {}},
      {"Latin-1 after the first byte", [](PngBuilder& b) { b.Text("URL", "caf\xE9"); }, {{param::TX(11), u"caf\u00E9"}}},
      {"a text ends at a zero byte", [](PngBuilder& b) { b.Text("Warning", std::string("ab\0cd", 5)); }, {{param::TX(7), u"ab"}}},
      {"a keyword without terminator is skipped",
       [](PngBuilder& b) { b.Chunk("tEXt", Bytes(90, 'k')).Text("Disclaimer", "d"); }, {{param::TX(6), u"d"}}},
      {"zTXt", [](PngBuilder& b) { b.CompressedText("Comment", std::string(2500, 'z')); },
       {{param::TX(9), std::u16string(2500, u'z')}}},
      {"zTXt of an unknown method is skipped",
       [](PngBuilder& b) { b.Chunk("zTXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 1, 0x78, 0x9C}); }, {}},
      {"a damaged zTXt keeps what came before the damage",
       [](PngBuilder& b) {
         Bytes d = {'T', 'i', 't', 'l', 'e', 0, 0};
         Bytes z = Deflate(Bytes(3000, 'q'), 0);
         z.resize(1500);
         d.insert(d.end(), z.begin(), z.end());
         b.Chunk("zTXt", d);
       },
       {{param::TX(0), std::u16string(1500 - 2 - 5, u'q')}}},
  };
  for (const auto& k : kCases) EXPECT_EQ(ReportedTexts(WithChunks(k.chunks)), k.expected) << k.what;
}

// A small zTXt that inflates to far more than a text may hold is cut at the limit.
TEST(TextMetadata, CompressedTextIsBounded) {
  const Bytes file = WithChunks([](PngBuilder& b) { b.CompressedText("Comment", std::string(3 << 20, 'a')); });
  EXPECT_LT(file.size(), 10000u);
  const auto texts = ReportedTexts(file);
  ASSERT_EQ(texts.count(param::TX(9)), 1u);
  EXPECT_EQ(texts.at(param::TX(9)).size(), static_cast<size_t>(png::kMaxTextLength));
}

fbtest::WriteResult WriteWithTexts(const std::vector<std::pair<int, std::u16string>>& texts) {
  fbtest::Page page;
  EXPECT_TRUE(ValueList_SetInteger(&page.values, param::kITYP, 10));
  for (const auto& t : texts) EXPECT_TRUE(png::SetWideText(&page.values, png::TextSlotId(t.first), t.second.c_str(), -1));
  EXPECT_TRUE(ValueList_SetTextW(&page.values, param::kTXFF, u"never written", -1));
  EXPECT_EQ(page.CreateFrame(2, 2, 8), 0);
  return fbtest::Encode(kPngRegistration, {&page});
}

TEST(TextMetadata, Writing) {
  // One tEXt per identifier, in table order, before PLTE and the image data.
  const fbtest::WriteResult r = WriteWithTexts({{11, u"http://x"}, {0, u"Hello"}, {10, u"note"}, {2, u""}});
  ASSERT_EQ(r.status, 0);
  std::vector<Bytes> bodies;
  for (const ParsedChunk& c : ParseChunks(r.bytes)) {
    if (c.type == "tEXt") bodies.push_back(c.data);
  }
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], (Bytes{'T', 'i', 't', 'l', 'e', 0, 'H', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(std::string(bodies[1].begin(), bodies[1].end()), std::string("Annotation\0note", 15));
  EXPECT_EQ(std::string(bodies[2].begin(), bodies[2].end()), std::string("URL\0http://x", 12));
  const auto back = ReportedTexts(r.bytes);
  EXPECT_EQ(back, (std::map<uint32_t, std::u16string>{
                      {param::TX(0), u"Hello"}, {param::TX(10), u"note"}, {param::TX(11), u"http://x"}}));

  // Latin-1 out: characters beyond it become '?'.
  const fbtest::WriteResult latin = WriteWithTexts({{3, u"\u00A9 caf\u00E9 \u0101"}});
  ASSERT_EQ(latin.status, 0);
  for (const ParsedChunk& c : ParseChunks(latin.bytes)) {
    if (c.type == "tEXt") {
      EXPECT_EQ(std::string(c.data.begin(), c.data.end()), std::string("Copyright\0\xA9 caf\xE9 ?", 18));
    }
  }
}

// ImageMagick reads the texts we write.
TEST(TextMetadata, PeerReadsWrittenTexts) {
  std::vector<std::pair<int, std::u16string>> texts;
  for (int i = 0; i < png::kKeywordCount; ++i) {
    texts.push_back({i, u"value " + std::u16string(1, static_cast<char16_t>(u'A' + i))});
  }
  const fbtest::WriteResult r = WriteWithTexts(texts);
  ASSERT_EQ(r.status, 0);
  const std::string path = fbtest::TempDir() + "/texts.png";
  fbtest::WriteFileBytes(path, r.bytes);
  std::string out;
  ASSERT_EQ(fbtest::RunCommand("identify -verbose " + fbtest::ShellQuote(path), &out), 0);
  for (int i = 0; i < png::kKeywordCount; ++i) {
    std::string keyword = png::kTextKeywords[i];
    std::string lower = keyword;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string value = std::string("value ") + static_cast<char>('A' + i);
    const bool found = out.find(keyword + ": " + value) != std::string::npos ||
                       out.find(lower + ": " + value) != std::string::npos;
    EXPECT_TRUE(found) << keyword << " in\n" << out;
  }
}

}  // namespace
