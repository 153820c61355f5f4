#include "formats/png/text_metadata.h"

#include <cstring>

#include "formats/common/checked_size.h"
#include "formats/common/utf8.h"
#include "host/codec.h"
#include "module/status_codes.h"

namespace png {

const uint32_t kTextIds[kKeywordCount] = {
    param::TX(0), param::TX(1), param::TX(2), param::TX(3), param::TX(4),  param::TX(5),
    param::TX(6), param::TX(7), param::TX(8), param::TX(9), param::TX(10), param::TX(11),
};
const char* const kTextKeywords[kKeywordCount] = {
    "Title",      "Author",  "Description", "Copyright", "Creation Time", "Software",
    "Disclaimer", "Warning", "Source",      "Comment",   "Annotation",    "URL",
};
// The same keywords as wide text, for the case-insensitive comparison.
static const char16_t* const kWideKeywords[kKeywordCount] = {
    u"Title",      u"Author",  u"Description", u"Copyright", u"Creation Time", u"Software",
    u"Disclaimer", u"Warning", u"Source",      u"Comment",   u"Annotation",    u"URL",
};

uint32_t TextSlotId(int slot) {
  return slot >= 0 && slot < kKeywordCount ? kTextIds[slot] : param::kTXFF;
}

int TextSlotForKeyword(const char16_t* keyword) {
  for (int i = 0; i < kKeywordCount; ++i) {
    if (lstrcmpiW(keyword, kWideKeywords[i]) == 0) return i;
  }
  return kOtherText;
}

namespace {

// A keyword is 1 to 79 Latin-1 bytes followed by a zero byte.
constexpr uint32_t kMaxKeywordBytes = 80;

enum class Keyword { kFound, kNone, kStreamFailed };

// Reads the keyword and its terminator; slot receives where its text goes.
Keyword ReadKeyword(ChunkContext& c, int* slot) {
  if (c.chunk_remaining == 0) return Keyword::kNone;
  char16_t keyword[kMaxKeywordBytes + 1] = {};
  uint32_t n = 0;
  for (;;) {
    if (c.chunk_remaining == 0 || n == kMaxKeywordBytes) return Keyword::kNone;
    uint8_t byte = 0;
    if (c.ReadBytes(&byte, 1) != 1) return Keyword::kStreamFailed;
    --c.chunk_remaining;
    if (byte == 0) break;
    keyword[n++] = byte;
  }
  *slot = TextSlotForKeyword(keyword);
  return Keyword::kFound;
}

// Appends one chunk's text, or a piece of it, to a slot's string, up to
// the length limit. A keyword met again adds its text on a new line.
// begun tells whether this chunk's text has already started. Returns false
// once the limit is reached: the text was cut (and the context says so).
template <typename Char>
bool AppendText(ChunkContext& c, DStringW& s, bool* begun, const Char* text, uint32_t length) {
  if (length == 0) return true;
  if (!*begun) {
    *begun = true;
    if (s.GetLength() != 0 && s.GetLength() < kMaxTextLength) s.Append(u"\n", 1);
  }
  const uint32_t have = static_cast<uint32_t>(s.GetLength());
  const uint32_t limit = kMaxTextLength;
  const uint32_t room = have < limit ? limit - have : 0;
  const uint32_t take = length < room ? length : room;
  if (take != 0) s.Append(text, static_cast<int>(take));
  if (take == length) return true;
  c.seen |= kSeenTextCut;
  return false;
}

// How many more characters a slot keeps for the next chunk's text (after
// the line feed that separates it from what the slot holds).
uint32_t Room(const DStringW& s) {
  const uint32_t have = static_cast<uint32_t>(s.GetLength()) + (s.GetLength() != 0 ? 1u : 0u);
  const uint32_t limit = kMaxTextLength;
  return have < limit ? limit - have : 0;
}

// Length of text up to its first zero byte.
uint32_t TextPrefix(const uint8_t* bytes, uint32_t n, bool* ended) {
  const void* zero = std::memchr(bytes, 0, n);
  *ended = zero != nullptr;
  return zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - bytes) : n;
}

// Reads the next piece of the chunk's data, at most the I/O buffer, into
// the I/O buffer: its size, or 0 when the read fell short (or nothing was
// left).
uint32_t ReadPiece(ChunkContext& c) {
  const uint32_t piece = c.chunk_remaining < c.io_buffer_size ? c.chunk_remaining : c.io_buffer_size;
  const uint32_t got = c.ReadBytes(c.io_buffer, piece);
  if (got != piece) return 0;
  c.chunk_remaining -= got;
  return got;
}

// Bytes of a text gathered from the host allocator, up to a limit: the
// text up to its first zero byte. over is set when there was more.
struct TextBytes {
  explicit TextBytes(uint32_t limit_bytes) : limit(limit_bytes) {}
  ~TextBytes() { MKfree(data); }
  TextBytes(const TextBytes&) = delete;
  TextBytes& operator=(const TextBytes&) = delete;

  // Adds a piece; false when the text has ended (a zero byte, the limit,
  // or no memory) and nothing more is wanted.
  bool Add(const uint8_t* piece, uint32_t n) {
    bool zero = false;
    uint32_t take = TextPrefix(piece, n, &zero);
    if (take > limit - used) {
      take = limit - used;
      over = true;
    }
    if (used + take > capacity) {
      uint32_t grown = capacity == 0 ? 4096 : capacity;
      while (grown < used + take) grown *= 2;
      void* p = MKreallocI(data, grown, 255);
      if (p == nullptr) return false;
      data = static_cast<uint8_t*>(p);
      capacity = grown;
    }
    if (take != 0) std::memcpy(data + used, piece, take);
    used += take;
    return !zero && !over;
  }

  uint8_t* data = nullptr;
  uint32_t used = 0, capacity = 0;
  uint32_t limit;
  bool over = false;
};

// Inflates the zlib stream that makes up the rest of the chunk into text.
// 0, or the stream's failure status; a damaged stream keeps what came
// before the damage.
int32_t InflateText(ChunkContext& c, TextBytes* text) {
  DZip* zip = CreateZip();
  if (zip == nullptr) return 0;
  int32_t result = 0;
  if (zip->InitDecompress(15) >= 0) {
    uint8_t block[1024];
    bool more = true;
    while (more) {
      if (zip->avail_in == 0 && c.chunk_remaining != 0) {
        const uint32_t got = ReadPiece(c);
        if (got == 0) {
          result = c.FailureStatus(status::kDamaged);
          break;
        }
        zip->SetInBuffer(c.io_buffer, got);
      }
      zip->SetOutBuffer(block, sizeof(block));
      const int r = zip->Decompress(1);
      const uint32_t produced = static_cast<uint32_t>(sizeof(block)) - zip->avail_out;
      // 0: go on (more output or more input to come); anything else ends
      // the text.
      more = text->Add(block, produced) && r == 0;
    }
  }
  zip->Reset();
  zip->End();
  DestroyZip(zip);
  return result;
}

// Reads the uncompressed rest of the chunk into text.
int32_t ReadText(ChunkContext& c, TextBytes* text) {
  while (c.chunk_remaining != 0) {
    const uint32_t got = ReadPiece(c);
    if (got == 0) return c.FailureStatus(status::kDamaged);
    if (!text->Add(c.io_buffer, got)) break;
  }
  return 0;
}

// Skips a zero-terminated field of an iTXt chunk (the language tag, the
// translated keyword); false when the chunk ends first.
bool SkipField(ChunkContext& c) {
  for (;;) {
    if (c.chunk_remaining == 0) return false;
    uint8_t byte = 0;
    if (c.ReadBytes(&byte, 1) != 1) return false;
    --c.chunk_remaining;
    if (byte == 0) return true;
  }
}

}  // namespace

int32_t HandleTextChunk(ChunkContext& c) {
  int slot = kOtherText;
  const Keyword k = ReadKeyword(c, &slot);
  if (k == Keyword::kStreamFailed) return c.FailureStatus(status::kDamaged);
  if (k == Keyword::kNone || c.chunk_remaining == 0) return c.SkipChunkRest(false);

  // The text runs to the end of the chunk, without terminator. It is read
  // through the I/O buffer in pieces, so a huge chunk needs no huge buffer.
  // A value whose first byte is a control character or outside ASCII is
  // dropped: such text is taken to be binary or in an unknown encoding.
  DStringW& s = c.texts[slot];
  bool first = true, keep = true, begun = false;
  while (c.chunk_remaining != 0) {
    const uint32_t got = ReadPiece(c);
    if (got == 0) return c.FailureStatus(status::kDamaged);
    if (first) {
      keep = static_cast<int8_t>(c.io_buffer[0]) >= 0x20;
      first = false;
    }
    if (!keep) continue;
    bool ended = false;
    const uint32_t len = TextPrefix(c.io_buffer, got, &ended);
    const char* text = reinterpret_cast<const char*>(c.io_buffer);
    if (!AppendText(c, s, &begun, text, len) || ended) keep = false;
  }
  return c.SkipChunkRest(false);
}

int32_t HandleCompressedTextChunk(ChunkContext& c) {
  int slot = kOtherText;
  const Keyword k = ReadKeyword(c, &slot);
  if (k == Keyword::kStreamFailed) return c.FailureStatus(status::kDamaged);
  if (k == Keyword::kNone || c.chunk_remaining == 0) return c.SkipChunkRest(false);
  uint8_t method = 0xFF;
  if (c.ReadBytes(&method, 1) != 1) return c.FailureStatus(status::kDamaged);
  --c.chunk_remaining;
  if (method != 0) return c.SkipChunkRest(false);  // only deflate is defined

  // Gathered in 8-bit form, one byte a character, and widened once. No more
  // is inflated than the slot keeps.
  TextBytes text(Room(c.texts[slot]));
  const int32_t st = InflateText(c, &text);
  bool begun = false;
  AppendText(c, c.texts[slot], &begun, reinterpret_cast<const char*>(text.data), text.used);
  if (text.over) c.seen |= kSeenTextCut;
  if (st < 0) return st;
  return c.SkipChunkRest(false);
}

int32_t HandleInternationalTextChunk(ChunkContext& c) {
  int slot = kOtherText;
  const Keyword k = ReadKeyword(c, &slot);
  if (k == Keyword::kStreamFailed) return c.FailureStatus(status::kDamaged);
  if (k == Keyword::kNone || c.chunk_remaining < 2) return c.SkipChunkRest(false);
  // Compression flag and method, then the language tag and the translated
  // keyword, each ending with a zero byte; the text is UTF-8.
  uint8_t compression[2];
  if (c.ReadBytes(compression, 2) != 2) return c.FailureStatus(status::kDamaged);
  c.chunk_remaining -= 2;
  const bool compressed = compression[0] == 1;
  if (compression[0] > 1 || (compressed && compression[1] != 0)) return c.SkipChunkRest(false);
  if (!SkipField(c) || !SkipField(c)) {
    if (c.LastStatus() < 0) return c.LastStatus();
    return c.SkipChunkRest(false);
  }

  // A UTF-16 unit takes at most 3 bytes of UTF-8: this many bytes hold
  // every unit the slot keeps.
  TextBytes text(3u * Room(c.texts[slot]));
  const int32_t st = compressed ? InflateText(c, &text) : ReadText(c, &text);
  if (text.used != 0) {
    void* memory = MKallocI(size_t{text.used} * sizeof(char16_t), 255);
    if (memory != nullptr) {
      auto* wide = static_cast<char16_t*>(memory);
      const uint32_t units = fbutf8::ToUtf16(text.data, text.used, wide);
      bool begun = false;
      AppendText(c, c.texts[slot], &begun, wide, units);
      MKfree(memory);
    }
  }
  if (text.over) c.seen |= kSeenTextCut;
  if (st < 0) return st;
  return c.SkipChunkRest(false);
}

int32_t ReportTexts(const ChunkContext& c, FormatValueList* values) {
  if (values == nullptr) return 0;
  for (int i = 0; i < kTextCount; ++i) {
    const DStringW& s = c.texts[i];
    if (s.GetLength() != 0 && SetWideText(values, TextSlotId(i), s.c_str(), s.GetLength()) == 0)
      return status::kOutOfMemory;
  }
  return (c.seen & kSeenTextCut) != 0 ? status::kWarnTextCut : 0;
}

namespace {

// One text chunk: keyword, a zero byte, the fields that follow it in
// chunks of this type, then the text (no terminator).
int32_t WriteTextChunk(ChunkContext& c, uint32_t type, const char* keyword, const uint8_t* fields,
                       uint32_t field_length, const uint8_t* text, uint32_t text_length) {
  const uint32_t keyword_length = static_cast<uint32_t>(std::strlen(keyword));
  const uint64_t body = uint64_t{keyword_length} + 1 + field_length + text_length;
  if (body > kMaxChunkLength) return status::kDamaged;
  uint8_t field[4];
  StoreBe32(field, static_cast<uint32_t>(body));
  uint64_t written = c.WriteRaw(field, 4);
  StoreBe32(field, type);
  c.running_crc = DS_crc32(0, nullptr, 0);
  c.running_crc = DS_crc32(c.running_crc, field, 4);
  written += c.WriteRaw(field, 4);
  const uint8_t zero = 0;
  c.running_crc = DS_crc32(c.running_crc, reinterpret_cast<const uint8_t*>(keyword), keyword_length);
  c.running_crc = DS_crc32(c.running_crc, &zero, 1);
  c.running_crc = DS_crc32(c.running_crc, fields, field_length);
  c.running_crc = DS_crc32(c.running_crc, text, text_length);
  written += c.WriteRaw(keyword, keyword_length);
  written += c.WriteRaw(&zero, 1);
  if (field_length != 0) written += c.WriteRaw(fields, field_length);
  if (text_length != 0) written += c.WriteRaw(text, text_length);
  StoreBe32(field, c.running_crc);
  written += c.WriteRaw(field, 4);
  if (written != body + 12) return c.FailureStatus(status::kShortWrite);
  return 0;
}

// A text that Latin-1 holds is written as tEXt, which every reader knows;
// any other as iTXt in UTF-8, uncompressed, without language tag or
// translated keyword. Either ends before a zero character, which would end
// the text for readers.
int32_t WriteOneText(ChunkContext& c, const char* keyword, const DStringW& wide) {
  const char16_t* w = wide.c_str();
  uint32_t n = 0;
  bool latin1 = true;
  while (n < static_cast<uint32_t>(wide.GetLength()) && w[n] != 0) {
    if (w[n] > 0xFF) latin1 = false;
    ++n;
  }
  if (n == 0) return 0;
  uint64_t bytes = 0;
  if (!fbsize::Mul(n, latin1 ? 1 : 3, &bytes) || bytes > kMaxChunkLength) return status::kDamaged;
  auto* text = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(bytes), 255));
  if (text == nullptr) return status::kOutOfMemory;
  int32_t st;
  if (latin1) {
    for (uint32_t i = 0; i < n; ++i) text[i] = static_cast<uint8_t>(w[i]);
    st = WriteTextChunk(c, chunk::ktEXt, keyword, nullptr, 0, text, n);
  } else {
    // Compression flag 0, method 0, an empty language tag and an empty
    // translated keyword.
    static const uint8_t kFields[4] = {0, 0, 0, 0};
    const uint32_t length = fbutf8::FromUtf16(w, n, text);
    st = WriteTextChunk(c, chunk::kiTXt, keyword, kFields, sizeof(kFields), text, length);
  }
  MKfree(text);
  return st;
}

}  // namespace

int32_t WriteTexts(ChunkContext& c, const FormatValueList* values) {
  if (values == nullptr) return 0;
  for (int i = 0; i < kKeywordCount; ++i) {
    const DStringW* wide = ValueList_GetText(values, kTextIds[i]);
    if (wide == nullptr) continue;
    const int32_t st = WriteOneText(c, kTextKeywords[i], *wide);
    if (st < 0) return st;
  }
  return 0;
}

int SetWideText(FormatValueList* values, uint32_t id, const char16_t* text, int length) {
  return ValueList_SetTextW(values, id, text, length);
}

}  // namespace png
