#include "formats/png/text_metadata.h"

#include <cstring>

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

// Appends 8-bit text to a slot's string, up to the length limit. Returns
// false once the limit is reached (the caller may stop reading).
bool AppendLimited(DStringW& s, const char* text, uint32_t length) {
  const int room = kMaxTextLength - s.GetLength();
  if (room <= 0) return false;
  const int take = length < static_cast<uint32_t>(room) ? static_cast<int>(length) : room;
  s.Append(text, take);
  return take < room;
}

// Length of text up to its first zero byte.
uint32_t TextPrefix(const uint8_t* bytes, uint32_t n, bool* ended) {
  const void* zero = std::memchr(bytes, 0, n);
  *ended = zero != nullptr;
  return zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - bytes) : n;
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
  bool first = true, keep = true;
  while (c.chunk_remaining != 0) {
    const uint32_t piece =
        c.chunk_remaining < c.io_buffer_size ? c.chunk_remaining : c.io_buffer_size;
    const uint32_t got = c.ReadBytes(c.io_buffer, piece);
    if (got != piece) return c.FailureStatus(status::kDamaged);
    c.chunk_remaining -= got;
    if (first) {
      keep = static_cast<int8_t>(c.io_buffer[0]) >= 0x20;
      first = false;
    }
    if (!keep) continue;
    bool ended = false;
    const uint32_t len = TextPrefix(c.io_buffer, got, &ended);
    if (!AppendLimited(s, reinterpret_cast<const char*>(c.io_buffer), len) || ended) keep = false;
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

  DZip* zip = CreateZip();
  if (zip == nullptr) return c.SkipChunkRest(false);

  // The inflated text is gathered in 8-bit form and widened once at the end.
  const uint32_t limit = static_cast<uint32_t>(kMaxTextLength - c.texts[slot].GetLength());
  char* text = nullptr;
  uint32_t used = 0, capacity = 0;
  bool ended = false;  // a zero byte, the length limit or the end of the stream
  int32_t result = 0;
  if (zip->InitDecompress(15) >= 0) {
    uint8_t block[1024];
    while (!ended) {
      if (zip->avail_in == 0 && c.chunk_remaining != 0) {
        const uint32_t piece =
            c.chunk_remaining < c.io_buffer_size ? c.chunk_remaining : c.io_buffer_size;
        const uint32_t got = c.ReadBytes(c.io_buffer, piece);
        if (got != piece) {
          result = c.FailureStatus(status::kDamaged);
          break;
        }
        c.chunk_remaining -= got;
        zip->SetInBuffer(c.io_buffer, got);
      }
      zip->SetOutBuffer(block, sizeof(block));
      const int r = zip->Decompress(1);
      const uint32_t produced = static_cast<uint32_t>(sizeof(block)) - zip->avail_out;
      bool zero = false;
      uint32_t take = TextPrefix(block, produced, &zero);
      if (take > limit - used) {
        take = limit - used;
        zero = true;
      }
      if (take != 0) {
        if (used + take > capacity) {
          uint32_t grown = capacity == 0 ? 4096 : capacity * 2;
          while (grown < used + take) grown *= 2;
          void* p = MKreallocI(text, grown, 0);
          if (p == nullptr) break;
          text = static_cast<char*>(p);
          capacity = grown;
        }
        std::memcpy(text + used, block, take);
        used += take;
      }
      // 0: go on (more output or more input to come); anything else ends
      // the text, a damaged stream keeping what came before the damage.
      if (zero || r != 0) ended = true;
    }
  }
  if (used != 0) c.texts[slot].Append(text, static_cast<int>(used));
  MKfree(text);
  zip->Reset();
  zip->End();
  DestroyZip(zip);
  if (result < 0) return result;
  return c.SkipChunkRest(false);
}

int32_t ReportTexts(const ChunkContext& c, FormatValueList* values) {
  if (values == nullptr) return 0;
  for (int i = 0; i < kTextCount; ++i) {
    const DStringW& s = c.texts[i];
    if (s.GetLength() != 0 && SetWideText(values, TextSlotId(i), s.c_str(), s.GetLength()) == 0)
      return status::kOutOfMemory;
  }
  return 0;
}

namespace {

// tEXt: keyword, a zero byte, the text (no terminator).
int32_t WriteTextChunk(ChunkContext& c, const char* keyword, const char* text, uint32_t text_length) {
  const uint32_t keyword_length = static_cast<uint32_t>(std::strlen(keyword));
  const uint64_t body = static_cast<uint64_t>(keyword_length) + 1 + text_length;
  if (body > kMaxChunkLength) return status::kDamaged;
  uint8_t field[4];
  StoreBe32(field, static_cast<uint32_t>(body));
  uint64_t written = c.WriteRaw(field, 4);
  StoreBe32(field, chunk::ktEXt);
  c.running_crc = DS_crc32(0, nullptr, 0);
  c.running_crc = DS_crc32(c.running_crc, field, 4);
  written += c.WriteRaw(field, 4);
  const uint8_t zero = 0;
  c.running_crc = DS_crc32(c.running_crc, reinterpret_cast<const uint8_t*>(keyword), keyword_length);
  c.running_crc = DS_crc32(c.running_crc, &zero, 1);
  c.running_crc = DS_crc32(c.running_crc, reinterpret_cast<const uint8_t*>(text), text_length);
  written += c.WriteRaw(keyword, keyword_length);
  written += c.WriteRaw(&zero, 1);
  if (text_length != 0) written += c.WriteRaw(text, text_length);
  StoreBe32(field, c.running_crc);
  written += c.WriteRaw(field, 4);
  if (written != body + 12) return c.FailureStatus(status::kShortWrite);
  return 0;
}

}  // namespace

int32_t WriteTexts(ChunkContext& c, const FormatValueList* values) {
  if (values == nullptr) return 0;
  for (int i = 0; i < kKeywordCount; ++i) {
    const DStringW* wide = ValueList_GetText(values, kTextIds[i]);
    if (wide == nullptr || wide->GetLength() == 0) continue;
    const DString narrow(*wide);
    // A text cannot hold a zero byte: it would end the text for readers.
    const uint32_t length =
        static_cast<uint32_t>(std::strlen(narrow.c_str() ? narrow.c_str() : ""));
    if (length == 0) continue;
    const int32_t st = WriteTextChunk(c, kTextKeywords[i], narrow.c_str(), length);
    if (st < 0) return st;
  }
  return 0;
}

int SetWideText(FormatValueList* values, uint32_t id, const char16_t* text, int length) {
  return ValueList_SetTextW(values, id, text, length);
}

}  // namespace png
