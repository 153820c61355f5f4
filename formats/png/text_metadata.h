// Descriptive texts: the TX00 .. TX0B identifiers (and TXFF for texts whose
// keyword is not in the table), PNG/JNG text chunks in (tEXt, zTXt, iTXt)
// and out (tEXt, or iTXt for text beyond Latin-1), and the value-list setter
// that formats use to report wide texts.
//
// The keyword of a text chunk is the identifier's display name; keywords are
// matched without regard to case. tEXt and zTXt text is Latin-1, iTXt text
// UTF-8. Texts of chunks with the same keyword (and all texts of keywords
// not in the table) are joined, each on a line of its own.
#pragma once
#include <cstdint>

#include "formats/png/chunk_context.h"
#include "params/format_params.h"

namespace png {

constexpr int kKeywordCount = 12;
// TX00 .. TX0B, in table order, and their chunk keywords.
extern const uint32_t kTextIds[kKeywordCount];
extern const char* const kTextKeywords[kKeywordCount];
// The identifier of text slot i (0..11 the table, kOtherText TXFF).
uint32_t TextSlotId(int slot);

// The slot a keyword's text goes to: 0..11, or kOtherText when the keyword
// is not in the table (an empty keyword included).
int TextSlotForKeyword(const char16_t* keyword);

// One text value keeps at most this many characters; the rest of a long or
// highly compressed text is dropped, and the context's seen flags say so.
constexpr int kMaxTextLength = 1 << 20;

// Chunk handlers, entered after the chunk header was read: they consume
// the chunk (its CRC included) and append the text to context.texts.
// 0, or the stream's failure status.
[[nodiscard]] int32_t HandleTextChunk(ChunkContext& context);            // tEXt
[[nodiscard]] int32_t HandleCompressedTextChunk(ChunkContext& context);  // zTXt
[[nodiscard]] int32_t HandleInternationalTextChunk(ChunkContext& context);  // iTXt

// Sets every non-empty text of the context in the value list: 0, the
// warning kWarnTextCut when a text was cut at the length limit, or
// 0x826503E8 when one could not be stored.
[[nodiscard]] int32_t ReportTexts(const ChunkContext& context, FormatValueList* values);

// Writes one text chunk for each of TX00 .. TX0B present and non-empty in
// the value list, in table order. 0, or the failure status of a write.
[[nodiscard]] int32_t WriteTexts(ChunkContext& context, const FormatValueList* values);

// Sets a wide text value (length -1: up to the terminating zero; null text:
// empty). 1, or 0 when the string cannot be created.
[[nodiscard]] int SetWideText(FormatValueList* values, uint32_t id, const char16_t* text, int length);

}  // namespace png
