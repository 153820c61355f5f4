// Text metadata: keywords to identifiers, tEXt, zTXt and iTXt in, tEXt and
// iTXt out.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "formats/png/text_metadata.h"
#include "module/status_codes.h"
#include "tests/png/png_fixtures.h"

using namespace pngtest;

namespace {

// Builds a complete 1x1, 8-bit grey PNG around the chunks a test wants to try. The callback works
// on the builder itself, so its chunks land between the header and IDAT in the order it adds them.
// The image data is one unfiltered row holding the single pixel 0, which leaves the texts as the
// only thing that varies between cases.
Bytes WithChunks(const std::function<void(PngBuilder&)>& texts) {
  PngBuilder b;
  b.Header(1, 1, 8, 0);
  texts(b);
  b.Chunk("IDAT", Deflate(UnfilteredRows({{0}})));
  return b.End().bytes;
}

// Decodes the file and gathers the non-empty texts of its first page by identifier. An absent text
// and an empty one look the same here, as neither gets a map entry. The default status of 0 means
// that a decode ending in a warning fails the test unless the caller names that warning.
std::map<uint32_t, std::u16string> ReportedTexts(const Bytes& file, int32_t status = 0) {
  const fbtest::Decoded d = fbtest::Decode(kPngRegistration, file);
  EXPECT_EQ(d.status, status);
  std::map<uint32_t, std::u16string> out;
  // The status check above does not stop the function, so a decode that yields no page has to
  // return here before pages[0] is used.
  if (d.pages.empty()) return out;
  for (int i = 0; i < png::kTextCount; ++i) {
    const std::u16string t = d.pages[0]->Text(png::TextSlotId(i));
    if (!t.empty()) out[png::TextSlotId(i)] = t;
  }
  return out;
}

// Each case goes through ReportedTexts with its default status, so skipped, ill-formed and damaged
// text chunks must leave the decode at status 0 as well as give the listed texts. The whole map is
// compared, which also catches a text reported under a second identifier.
TEST(TextMetadata, ReadingRules) {
  using Texts = std::map<uint32_t, std::u16string>;
  const struct {
    const char* what;
    std::function<void(PngBuilder&)> chunks;
    Texts expected;
  } kCases[] = {
      {"keywords ignore case", [](PngBuilder& b) { b.Text("title", "T"); }, {{param::TX(0), u"T"}}},
      {"texts of one keyword are joined, each on its own line",
       [](PngBuilder& b) { b.Text("Comment", "ab").CompressedText("Comment", "cd").InternationalText("comment", "ef", false); },
       {{param::TX(9), u"ab\ncd\nef"}}},
      {"an empty text reports nothing", [](PngBuilder& b) { b.Text("Author", ""); }, {}},
      {"unknown keywords go to TXFF",
       [](PngBuilder& b) { b.Text("Foo", "bar").Text("", "baz"); }, {{param::kTXFF, u"bar\nbaz"}}},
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
         // The keyword, its terminator and compression method 0 come before the zlib stream.
         Bytes d = {'T', 'i', 't', 'l', 'e', 0, 0};
         // Level 0 stores the bytes unpacked, so the number of characters that survive the cut can
         // be worked out exactly. Of the 1500 bytes kept, 2 are the zlib header and 5 the stored
         // block's header, which leaves 1493 characters of q.
         Bytes z = Deflate(Bytes(3000, 'q'), 0);
         z.resize(1500);
         d.insert(d.end(), z.begin(), z.end());
         b.Chunk("zTXt", d);
       },
       {{param::TX(0), std::u16string(1500 - 2 - 5, u'q')}}},
      {"iTXt is UTF-8, language tag and translated keyword aside",
       [](PngBuilder& b) {
         // The tag "ja" and the translated keyword are given so that the comparison fails if
         // either leaks into the reported text.
         b.InternationalText("Title", "\xE6\x97\xA5\xE6\x9C\xAC \xE2\x9C\x93", false, "ja", "\xE9\xA1\x8C");
       },
       {{param::TX(0), u"\u65E5\u672C \u2713"}}},
      {"compressed iTXt, a character beyond U+FFFF and an ill-formed byte",
       [](PngBuilder& b) { b.InternationalText("Author", "\xF0\x9F\x98\x80 \xFF.", true, "en-GB"); },
       {{param::TX(1), u"\U0001F600 \uFFFD."}}},
      {"iTXt of an unknown compression is skipped",
       [](PngBuilder& b) {
         // After the keyword's terminator come compression flag 1 and the unknown method 7, then
         // the two zeros that end an empty language tag and an empty translated keyword.
         b.Chunk("iTXt", {'U', 'R', 'L', 0, 1, 7, 0, 0, 'x'});
         // Here the method is 0 but the flag is 2, which is neither plain (0) nor compressed (1).
         b.Chunk("iTXt", {'U', 'R', 'L', 0, 2, 0, 0, 0, 'y'});
       },
       {}},
      {"iTXt whose fields run off the chunk is skipped",
       [](PngBuilder& b) { b.Chunk("iTXt", {'U', 'R', 'L', 0, 0, 0, 'e', 'n'}); }, {}},
  };
  for (const auto& k : kCases) EXPECT_EQ(ReportedTexts(WithChunks(k.chunks)), k.expected) << k.what;
}

// A text longer than a value keeps is cut at the limit, with a warning;
// one that just fits gives none. A small zTXt or iTXt may inflate to far
// more than the limit.
TEST(TextMetadata, TextsAreBounded) {
  // The cases below are sized from this limit, counting the newline that joins two texts. With
  // limit - 3 characters first, the newline and "bc" fill the value exactly and no warning is due.
  // With limit - 1 first, the newline takes the last place and "bc" is cut away entirely.
  const size_t limit = static_cast<size_t>(png::kMaxTextLength);
  const struct {
    const char* what;
    std::function<void(PngBuilder&)> chunks;
    size_t length;
    int32_t status;
  } kCases[] = {
      {"zTXt", [](PngBuilder& b) { b.CompressedText("Comment", std::string(3 << 20, 'a')); }, limit,
       status::kWarnTextCut},
      {"compressed iTXt", [](PngBuilder& b) { b.InternationalText("Comment", std::string(3 << 20, 'a'), true); },
       limit, status::kWarnTextCut},
      {"tEXt just fitting", [&](PngBuilder& b) { b.Text("Comment", std::string(limit, 'a')); }, limit, 0},
      {"a second text past the limit",
       [&](PngBuilder& b) { b.Text("Comment", std::string(limit - 1, 'a')).Text("Comment", "bc"); }, limit,
       status::kWarnTextCut},
      {"a second, compressed text past the limit",
       [&](PngBuilder& b) {
         // Only two characters of the 3 MiB second text fit after the newline, so the limit has to
         // hold for the joined value and not for each chunk alone.
         b.Text("Comment", std::string(limit - 3, 'a')).CompressedText("Comment", std::string(3 << 20, 'b'));
       },
       limit, status::kWarnTextCut},
      {"a second text just fitting",
       [&](PngBuilder& b) { b.Text("Comment", std::string(limit - 3, 'a')).InternationalText("Comment", "bc", true); },
       limit, 0},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.what);
    const Bytes file = WithChunks(k.chunks);
    const auto texts = ReportedTexts(file, k.status);
    // Asserted first because at() would throw if the comment had not been reported.
    ASSERT_EQ(texts.count(param::TX(9)), 1u);
    EXPECT_EQ(texts.at(param::TX(9)).size(), k.length);
  }
}

// Encodes a 2x2 grey page carrying the given texts. The first member of each pair is a slot index
// that TextSlotId turns into an identifier, not the identifier itself. Every page also gets a TXFF
// text, so a caller that compares the full set of written texts also proves that TXFF stays out of
// the file.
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
  // The explicit length is needed because the literal contains a zero byte: 10 for the keyword, 1
  // for the zero and 4 for "note" make 15.
  EXPECT_EQ(std::string(bodies[1].begin(), bodies[1].end()), std::string("Annotation\0note", 15));
  EXPECT_EQ(std::string(bodies[2].begin(), bodies[2].end()), std::string("URL\0http://x", 12));
  const auto back = ReportedTexts(r.bytes);
  EXPECT_EQ(back, (std::map<uint32_t, std::u16string>{
                      {param::TX(0), u"Hello"}, {param::TX(10), u"note"}, {param::TX(11), u"http://x"}}));

  // A text beyond Latin-1 is written as iTXt in UTF-8 (flags 0, no
  // language tag or translated keyword) and reads back the same; Latin-1
  // text stays tEXt.
  const std::u16string wide = u"\u00A9 caf\u00E9 \u65E5\u672C \u2713 \U0001F600";
  const fbtest::WriteResult r2 = WriteWithTexts({{3, wide}, {9, u"caf\u00E9"}});
  ASSERT_EQ(r2.status, 0);
  std::vector<std::string> seen;
  for (const ParsedChunk& c : ParseChunks(r2.bytes)) {
    // The chunk type is put in front of the body so that one comparison covers the choice of
    // chunk, the order and the content.
    if (c.type == "tEXt" || c.type == "iTXt") seen.push_back(c.type + ":" + std::string(c.data.begin(), c.data.end()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "iTXt:Copyright" + std::string(5, '\0') +
                          "\xC2\xA9 caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xE2\x9C\x93 \xF0\x9F\x98\x80",
                      std::string("tEXt:Comment\0caf\xE9", 17)}));
  EXPECT_EQ(ReportedTexts(r2.bytes),
            (std::map<uint32_t, std::u16string>{{param::TX(3), wide}, {param::TX(9), u"caf\u00E9"}}));
}

// ImageMagick reads the texts we write.
TEST(TextMetadata, PeerReadsWrittenTexts) {
  std::vector<std::pair<int, std::u16string>> texts;
  for (int i = 0; i < png::kKeywordCount; ++i) {
    // Each slot gets its own letter, so a value written under the wrong keyword is noticed.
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
    // The keyword is accepted as the table spells it or in lower case, since only the pairing with
    // its value matters here.
    const bool found = out.find(keyword + ": " + value) != std::string::npos ||
                       out.find(lower + ": " + value) != std::string::npos;
    EXPECT_TRUE(found) << keyword << " in\n" << out;
  }
}

}  // namespace

namespace {

// Pillow's view of a file's texts: keyword and text, one pair a line, the
// text's characters as hexadecimal code points.
std::map<std::string, std::u16string> PillowTexts(const std::string& path) {
  // Printing code points in hexadecimal keeps the output plain ASCII, so the result does not
  // depend on the encoding Python picks for its standard output.
  static const char kScript[] =
      "import sys\n"
      "from PIL import Image\n"
      "for k, v in Image.open(sys.argv[1]).text.items():\n"
      "    print(k, ' '.join('%x' % ord(ch) for ch in v))\n";
  std::string out;
  std::map<std::string, std::u16string> texts;
  if (fbtest::RunCommand("/usr/bin/python3 -c " + fbtest::ShellQuote(kScript) + " " + fbtest::ShellQuote(path),
                         &out) != 0) {
    ADD_FAILURE() << "Pillow cannot read " << path;
    return texts;
  }
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Words are split at white space, so this works only for keywords without a space; the second
    // word of a longer one would be parsed as a number.
    std::istringstream words(line);
    std::string keyword, hex;
    words >> keyword;
    std::u16string text;
    while (words >> hex) {
      const unsigned long cp = std::stoul(hex, nullptr, 16);
      if (cp >= 0x10000) {
        // Python gives whole code points, while the expected strings are UTF-16, so larger ones
        // become a surrogate pair. For U+1F600 the offset is F600, whose upper bits 3D give D83D
        // and whose lower ten bits 200 give DE00.
        text += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        text += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        text += static_cast<char16_t>(cp);
      }
    }
    texts[keyword] = text;
  }
  return texts;
}

}  // namespace

// Texts that peers write are read, wherever they stand: ImageMagick puts
// its comment after the image data, Pillow writes iTXt, compressed or not,
// with a language tag and a translated keyword.
TEST(TextMetadata, ReadsTextsPeersWrite) {
  const std::string dir = fbtest::TempDir();
  const std::string magick = dir + "/cm.png", pillow = dir + "/pi.png";
  ASSERT_EQ(fbtest::RunCommand("convert -size 8x8 xc:red -set comment hello " + magick), 0);
  // The doubled backslashes leave the escapes for Python to decode, so the command line itself
  // stays ASCII. One text is compressed and has a tag and translated keyword, the other is plain
  // and has neither.
  static const char kWrite[] =
      "import sys\n"
      "from PIL import Image\n"
      "from PIL.PngImagePlugin import PngInfo\n"
      "i = PngInfo()\n"
      "i.add_itxt('Comment', '\\u65e5\\u672c \\u2713', lang='ja', tkey='\\u30b3\\u30e1\\u30f3\\u30c8', zip=True)\n"
      "i.add_itxt('Title', '\\U0001f600 x', zip=False)\n"
      "Image.new('RGB', (4, 4), (1, 2, 3)).save(sys.argv[1], pnginfo=i)\n";
  ASSERT_EQ(fbtest::RunCommand("/usr/bin/python3 -c " + fbtest::ShellQuote(kWrite) + " " + fbtest::ShellQuote(pillow)),
            0);
  // Only the comment is checked for ImageMagick, which may add texts of its own, whereas the
  // Pillow file must give exactly the two texts set above.
  const auto from_magick = ReportedTexts(fbtest::ReadFileBytes(magick));
  ASSERT_EQ(from_magick.count(param::TX(9)), 1u);
  EXPECT_EQ(from_magick.at(param::TX(9)), u"hello");
  EXPECT_EQ(ReportedTexts(fbtest::ReadFileBytes(pillow)),
            (std::map<uint32_t, std::u16string>{{param::TX(9), u"\u65E5\u672C \u2713"},
                                                {param::TX(0), u"\U0001F600 x"}}));
}

// Pillow reads the texts we write, iTXt included, and pngcheck finds
// nothing wrong with the file.
TEST(TextMetadata, PeersReadWrittenInternationalTexts) {
  const std::u16string wide = u"\u65E5\u672C \u2713 \U0001F600 \u00E9";
  // The first text needs iTXt and the second fits tEXt, so Pillow has to read both kinds from one
  // file.
  const fbtest::WriteResult r = WriteWithTexts({{9, wide}, {0, u"caf\u00E9"}});
  ASSERT_EQ(r.status, 0);
  const std::string path = fbtest::TempDir() + "/itxt.png";
  fbtest::WriteFileBytes(path, r.bytes);
  EXPECT_EQ(fbtest::RunCommand("pngcheck -q " + fbtest::ShellQuote(path)), 0);
  EXPECT_EQ(PillowTexts(path),
            (std::map<std::string, std::u16string>{{"Comment", wide}, {"Title", u"caf\u00E9"}}));
}
