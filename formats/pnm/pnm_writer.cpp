// PBM, PGM and PPM writing: prepare write and write pages of each format,
// sharing one implementation keyed by the kind. A file is the magic line, the
// comment lines, the size, the maximum 255 (PGM, PPM), then the
// samples, binary or as plain text in lines of about 250 characters.
#include <cstdint>
#include <new>

#include "formats/common/byte_reader.h"
#include "formats/common/format_rules.h"
#include "formats/common/page_rows.h"
#include "formats/pnm/pnm_format.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace pnm {
namespace {

struct WriteLayout {
  uint32_t image_type;  // the one ITYP each format writes
  uint32_t colour_class;
  uint32_t bits;
  uint32_t palette_count;
};
constexpr WriteLayout kWriteLayouts[3] = {
    {1, kClassBilevel, 1, 2},
    {10, kClassGray, 8, 256},
    {16, kClassTrueColour, 24, 0},
};

// COMP 0 is plain text, 1 binary; a page that does not say is written
// binary, the compact form and the writing default. Prepare write and write
// pages read it alike, so the order of PPM samples always agrees.
uint32_t Variant(const FormatValueList* values) {
  uint32_t v = 1;
  if (values == nullptr || !ValueList_GetInteger(values, param::kCOMP, &v)) v = 1;
  return v;
}

int32_t PrepareWrite(int32_t kind, uint32_t page_count, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses) {
  if (page_count == 0) return status::kOutOfRange;
  if (pages == nullptr || pages[0] == nullptr) return status::kBadArgument;
  fbrules::MarkPagesNotWritten(page_count, statuses);
  FormatPageInfo* page = pages[0];
  const FormatValueList* values = page->values;
  const WriteLayout& layout = kWriteLayouts[kind];
  uint32_t image_type = 0;
  // The caller learns the page cannot be written; the page's own status
  // names a parameter (ITYP, COMP) whose value is missing or unusable.
  if (values == nullptr || !ValueList_GetInteger(values, param::kITYP, &image_type) ||
      image_type != layout.image_type || Variant(values) > 1)
    return fbrules::PageOutcome(statuses, 0, status::kTypeNotWritable, status::kUnusableValue);
  const bool binary = Variant(values) == 1;
  FormatRequestList* list = requests != nullptr ? requests[0] : nullptr;
  if (list == nullptr && (kind == kPbm || (kind == kPpm && binary)))
    return fbrules::PageOutcome(statuses, 0, status::kBadArgument);

  page->colour_class = layout.colour_class;
  page->header.biBitCount = static_cast<uint16_t>(layout.bits);
  page->header.biClrUsed = layout.palette_count;
  fbrules::RequestWriter out(list);
  if (kind == kPbm) {
    // Set bits are black, as PBM stores them.
    page->palette[0] = PaletteEntry{255, 255, 255, 0};
    page->palette[1] = PaletteEntry{0, 0, 0, 0};
    out.Add(kRequestPalette, 0);
    out.Add(kRequestReduce, fbrules::Flag(values, param::kDITH) ? 1 : 0);
  } else if (kind == kPgm) {
    for (uint32_t i = 0; i < 256; ++i) {
      const auto g = static_cast<uint8_t>(i);
      page->palette[i] = PaletteEntry{g, g, g, 0};
    }
  } else if (binary) {
    // Binary rows are written as they come: ask for red, green, blue order.
    out.Add(kRequestSwapRedBlue, 0);
  }
  return fbrules::PageOutcome(statuses, 0, out.status());
}

// Plain text lines gather "%d " values and are written once they hold 250
// or more characters, so a line never exceeds 249 + one PPM pixel (3 x 4) +
// CR LF characters.
constexpr uint32_t kLineBreakAt = 250;
constexpr uint32_t kLineSize = 264;

struct RowWriter {
  DSIO* stream;
  int32_t kind;
  bool binary;
  uint32_t width;
  uint32_t row_bytes;  // of the file's binary row
  char line[kLineSize];
  uint32_t fill = 0;

  void Value(uint32_t v) {
    if (v >= 100) line[fill++] = static_cast<char>('0' + v / 100);
    if (v >= 10) line[fill++] = static_cast<char>('0' + v / 10 % 10);
    line[fill++] = static_cast<char>('0' + v % 10);
    line[fill++] = ' ';
  }
  int32_t EndLine() {
    line[fill++] = '\r';
    line[fill++] = '\n';
    const int32_t st = fbio::WriteAll(stream, line, fill);
    fill = 0;
    return st;
  }
  int32_t BreakIfLong() { return fill >= kLineBreakAt ? EndLine() : status::kOk; }

  int32_t Plain(const uint8_t* row) {
    int32_t st = status::kOk;
    for (uint32_t x = 0; x < width && st == status::kOk; ++x) {
      if (kind == kPbm) {
        Value((row[x >> 3] >> (7 - (x & 7))) & 1u);
      } else if (kind == kPgm) {
        Value(row[x]);
      } else {
        // The frame holds blue, green, red: written red first.
        const uint8_t* p = row + 3 * static_cast<size_t>(x);
        Value(p[2]);
        Value(p[1]);
        Value(p[0]);
      }
      st = BreakIfLong();
    }
    return st;
  }

  int32_t Row(uint8_t* row) {
    if (!binary) return Plain(row);
    // Bits past the last pixel of a PBM row are written as 0.
    if (kind == kPbm && (width & 7) != 0)
      row[row_bytes - 1] &= static_cast<uint8_t>(0xFF00u >> (width & 7));
    return fbio::WriteAll(stream, row, row_bytes);
  }
};

// A comment is one "# " line per line of the text (readers take a comment to
// the end of its line, so a text of several lines needs a "#" on each). A
// line is written up to its first character that is not printable ASCII;
// empty lines are left out.
int32_t WriteComment(DSIO* stream, const char* s) {
  while (*s != 0) {
    uint32_t length = 0;
    while (s[length] == '\t' || static_cast<signed char>(s[length]) >= 0x20) ++length;
    if (length != 0) {
      int32_t st = 0;
      if ((st = fbio::WriteAll(stream, "# ", 2)) != 0 || (st = fbio::WriteAll(stream, s, length)) != 0 ||
          (st = fbio::WriteAll(stream, "\r\n", 2)) != 0)
        return st;
    }
    s += length;
    while (*s != 0 && *s != '\n' && *s != '\r') ++s;
    while (*s == '\n' || *s == '\r') ++s;
  }
  return 0;
}

// The magic line, the comment lines and the size (and maximum) lines. Lines
// end CR LF, except the last line of a binary header: exactly one white
// space byte may follow the last number, and every reader takes the byte
// after it as the first sample.
int32_t WriteHeader(DSIO* stream, int32_t kind, bool binary, const FormatPageInfo& page) {
  char text[64];
  const int n = wsprintfA(text, "P%d\r\n", 1 + kind + (binary ? 3 : 0));
  int32_t st = fbio::WriteAll(stream, text, static_cast<uint32_t>(n));
  if (st != 0) return st;
  const DStringW* comment =
      page.values != nullptr ? ValueList_GetText(page.values, param::TX(9)) : nullptr;
  if (comment != nullptr && comment->GetLength() > 0) {
    const DString narrow(*comment);
    st = WriteComment(stream, narrow.c_str());
    if (st != 0) return st;
  }
  const char* last_end = binary ? "\n" : "\r\n";
  int m = 0;
  if (kind == kPbm) {
    m = wsprintfA(text, "%d %d%s", page.header.biWidth, page.header.biHeight, last_end);
  } else {
    m = wsprintfA(text, "%d %d\r\n255%s", page.header.biWidth, page.header.biHeight, last_end);
  }
  return fbio::WriteAll(stream, text, static_cast<uint32_t>(m));
}

int32_t WritePages(int32_t kind, void* handle, DSIO* stream, FormatPageInfo** pages,
                   RowProviderFn* providers, void** contexts, DCallback* callback) {
  PnmContext* ctx = CheckedContext(handle);
  if (ctx == nullptr) return status::kBadArgument;
  uint32_t width = 0, height = 0;
  int32_t st = fbrows::PageToWrite(stream, pages, providers, &width, &height);
  if (st != status::kOk) return st;
  const FormatPageInfo& page = *pages[0];
  const bool binary = Variant(page.values) != 0;
  ctx->stream = stream;
  ctx->callback = callback;

  st = WriteHeader(stream, kind, binary, page);
  if (st != 0) return st;
  const uint32_t bits = kWriteLayouts[kind].bits;
  uint8_t* row = fbrows::AllocateProviderRow(page, width, bits);
  void* memory = MKallocI(sizeof(RowWriter), 255);
  if (row == nullptr || memory == nullptr) {
    MKfree(row);
    MKfree(memory);
    return status::kOutOfMemory;
  }
  // The row was allocated with this many bytes or more, so it fits 32 bits.
  const auto row_bytes = static_cast<uint32_t>((uint64_t{width} * bits + 7) / 8);
  auto* writer = new (memory) RowWriter{stream, kind, binary, width, row_bytes, {}, 0};
  st = fbrows::EmitProvidedRows(width, height, providers[0],
                                contexts != nullptr ? contexts[0] : nullptr, row, callback,
                                [writer](uint8_t* r) { return writer->Row(r); });
  if (st == status::kOk && writer->fill != 0) st = writer->EndLine();
  writer->~RowWriter();
  MKfree(memory);
  MKfree(row);
  ctx->callback = nullptr;
  return st;
}

}  // namespace

int32_t PrepareWritePbm(uint32_t page_count, uint64_t*, FormatPageInfo** pages,
                        FormatRequestList** requests, int32_t* statuses) {
  return PrepareWrite(kPbm, page_count, pages, requests, statuses);
}
int32_t PrepareWritePgm(uint32_t page_count, uint64_t*, FormatPageInfo** pages,
                        FormatRequestList** requests, int32_t* statuses) {
  return PrepareWrite(kPgm, page_count, pages, requests, statuses);
}
int32_t PrepareWritePpm(uint32_t page_count, uint64_t*, FormatPageInfo** pages,
                        FormatRequestList** requests, int32_t* statuses) {
  return PrepareWrite(kPpm, page_count, pages, requests, statuses);
}

int32_t WritePagesPbm(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                      void** contexts, uint32_t, DCallback* callback) {
  return WritePages(kPbm, handle, stream, pages, providers, contexts, callback);
}
int32_t WritePagesPgm(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                      void** contexts, uint32_t, DCallback* callback) {
  return WritePages(kPgm, handle, stream, pages, providers, contexts, callback);
}
int32_t WritePagesPpm(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                      void** contexts, uint32_t, DCallback* callback) {
  return WritePages(kPpm, handle, stream, pages, providers, contexts, callback);
}

}  // namespace pnm
