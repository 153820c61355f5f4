// TGA writing: prepare write and write pages. One page per file, written as
// a version 2 file: header, optional 24-bit colour map, rows top first (raw
// or run-length), the extension area and the footer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "formats/common/byte_reader.h"
#include "formats/common/checked_size.h"
#include "formats/tga/tga_format.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace tga {
namespace {

constexpr uint32_t kRunLengthCode = 32773;
constexpr uint32_t kMaxDimension = 65535;  // the header's u16 fields
// In run-length mode the buffer is written out once this much is final; the
// open packet (at most 1 + 128 x 4 bytes) always fits behind it.
constexpr uint32_t kRunFlushAt = 513;

enum WriteKind : uint32_t {
  kByte = 0,      // 8-bit index or gray
  kBgr = 1,       // 24-bit
  kBgra = 2,      // 32-bit
  kHi15 = 3,      // 24-bit frame to 15-bit, bit 15 set
  kHi16Alpha = 4  // 32-bit frame to 16-bit, bit 15 from alpha
};

struct WriteLayout {
  uint32_t image_type;  // ITYP
  uint32_t colour_class;
  uint32_t frame_bits;
  uint32_t header_type;  // without the run-length bit
  uint32_t depth;
  uint32_t descriptor;   // top-left origin plus alpha bits
  uint32_t attributes;   // extension area alpha interpretation
  WriteKind kind;
};

constexpr WriteLayout kLayouts[] = {
    {9, kClassIndexed, 8, kTypeMapped, 8, 0x20, 0, kByte},
    {10, kClassGray, 8, kTypeGray, 8, 0x20, 0, kByte},
    {16, kClassTrueColour, 24, kTypeTrueColour, 24, 0x20, 0, kBgr},
    {19, kClassTrueColour, 24, kTypeTrueColour, 15, 0x20, 0, kHi15},
    {21, kClassTrueColourAlpha, 32, kTypeTrueColour, 32, 0x28, 3, kBgra},
    {24, kClassTrueColourAlpha, 32, kTypeTrueColour, 16, 0x21, 3, kHi16Alpha},
};

const WriteLayout* FindLayout(uint32_t image_type) {
  for (const WriteLayout& l : kLayouts)
    if (l.image_type == image_type) return &l;
  return nullptr;
}

// Bytes a pixel of each kind takes in the frame and in the file.
constexpr uint32_t FrameBytes(WriteKind k) { return k == kByte ? 1 : k == kBgr || k == kHi15 ? 3 : 4; }
constexpr uint32_t FileBytes(WriteKind k) { return k == kByte ? 1 : k == kBgr ? 3 : k == kBgra ? 4 : 2; }

// A frame pixel as the file stores it, in the low FileBytes bytes.
template <WriteKind K>
inline uint32_t Convert(const uint8_t* p) {
  if constexpr (K == kByte) {
    return p[0];
  } else if constexpr (K == kBgr) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
  } else if constexpr (K == kBgra) {
    return fbio::LoadLe32(p);
  } else {
    // 5 bits a sample, blue lowest; bit 15 set (15-bit) or from alpha.
    const uint32_t top = K == kHi15 ? 0x8000u : (p[3] > 127 ? 0x8000u : 0u);
    return top | (static_cast<uint32_t>(p[2] >> 3) << 10) | (static_cast<uint32_t>(p[1] >> 3) << 5) | (p[0] >> 3);
  }
}

template <uint32_t N>
inline void Store(uint8_t* at, uint32_t v) {
  for (uint32_t i = 0; i < N; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Encodes rows into a 4105-byte buffer that is written out as it fills.
// In run-length mode fill is also the position of the open packet's header
// byte, and last the position of the last pixel stored in that packet.
// Packets end with their row. The pixel kind is a template argument of the
// row encoders, so that each pixel is converted and stored without a
// dispatch.
struct RunWriter {
  uint8_t buffer[kWindowSize];
  uint32_t fill = 0;
  DSIO* stream = nullptr;
  uint32_t width = 0;  // pixels encoded per row
  bool run_length = false;
  WriteKind kind = kByte;
  uint32_t last = 0;
  bool run = false;
  uint32_t count = 0;
  bool packet_open = false;
  uint32_t last_value = 0;

  [[nodiscard]] int32_t Flush(uint32_t file_bytes) {
    const int32_t st = fbio::WriteAll(stream, buffer, fill);
    if (st != 0) return st;
    if (packet_open) {
      // The open packet moves to the front; it is completed later.
      std::memmove(buffer, buffer + fill, last + file_bytes - fill);
      last -= fill;
    }
    fill = 0;
    return status::kOk;
  }

  // Ends the open packet: header byte count - 1, bit 7 for a run.
  template <uint32_t N>
  void ClosePacket(uint32_t header) {
    buffer[fill] = static_cast<uint8_t>(header);
    fill = last + N;
  }

  // Starts a packet of one pixel, v, counted as a run until a second pixel
  // tells.
  template <uint32_t N>
  void OpenPacket(uint32_t v) {
    last = fill + 1;
    count = 1;
    run = true;
    Store<N>(buffer + last, v);
  }

  template <uint32_t N>
  void RunLengthPixel(uint32_t v) {
    constexpr uint32_t kMask = 0xFFFFFFFFu >> ((4 - N) * 8);
    const bool same = ((v ^ last_value) & kMask) == 0;
    if (same && run) {
      if (count < 128) {
        ++count;
        return;
      }
      ClosePacket<N>(127 | 0x80);
      OpenPacket<N>(v);
    } else if (same) {
      if (count == 1) {
        run = true;
        count = 2;
        return;
      }
      // The literal ends before its last pixel, which starts a run of two:
      // the header byte goes where that pixel began.
      buffer[fill] = static_cast<uint8_t>(count - 2);
      fill = last;
      OpenPacket<N>(v);
      count = 2;
    } else if (run) {
      if (count == 1) {
        run = false;
        count = 2;
        last += N;
        Store<N>(buffer + last, v);
      } else {
        ClosePacket<N>((count - 1) | 0x80);
        OpenPacket<N>(v);
      }
    } else if (count < 128) {
      ++count;
      last += N;
      Store<N>(buffer + last, v);
    } else {
      ClosePacket<N>(127);
      OpenPacket<N>(v);
    }
    last_value = v;
  }

  template <WriteKind K>
  [[nodiscard]] int32_t RunLengthRow(const uint8_t* row) {
    constexpr uint32_t N = FileBytes(K);
    int32_t st = status::kOk;
    uint32_t v = Convert<K>(row);
    OpenPacket<N>(v);
    packet_open = true;
    last_value = v;
    for (uint32_t x = 1; x < width;) {
      if constexpr (N == FrameBytes(K)) {
        // Pixels each unlike the one before join an open literal (or a
        // packet of one pixel, which becomes one) as they are: the file
        // stores the frame's bytes. The packet stays within the buffer
        // (fill is below kRunFlushAt, the packet at most 1 + 128 x 4).
        if ((!run || count == 1) && count < 128) {
          const uint8_t* p = row + static_cast<size_t>(x) * N;
          const uint32_t most = std::min(width - x, 128 - count);
          uint32_t k = 0;
          while (k < most && std::memcmp(p + k * N, p + k * N - N, N) != 0) ++k;
          if (k > 0) {
            std::memcpy(buffer + last + N, p, k * N);
            last += k * N;
            count += k;
            run = false;
            last_value = Convert<K>(p + (k - 1) * N);
            x += k;
            continue;
          }
        }
      }
      RunLengthPixel<N>(Convert<K>(row + static_cast<size_t>(x) * FrameBytes(K)));
      ++x;
      if (fill >= kRunFlushAt && (st = Flush(N)) != 0) return st;
    }
    ClosePacket<N>((count - 1) | (run ? 0x80u : 0u));
    packet_open = false;
    return st;
  }

  template <WriteKind K>
  [[nodiscard]] int32_t RawRow(const uint8_t* row) {
    constexpr uint32_t N = FileBytes(K);
    if constexpr (N == FrameBytes(K)) {
      // The file stores the frame's bytes: whole stretches of the row, and
      // a row longer than the buffer straight from the row (of at most
      // 65535 pixels of 4 bytes).
      const uint32_t bytes = width * N;
      if (fill + bytes <= kWindowSize) {
        std::memcpy(buffer + fill, row, bytes);
        fill += bytes;
        return status::kOk;
      }
      const int32_t st = Flush(N);
      if (st != 0 || bytes > kWindowSize) return st != 0 ? st : fbio::WriteAll(stream, row, bytes);
      std::memcpy(buffer, row, bytes);
      fill = bytes;
      return status::kOk;
    } else {
      for (uint32_t x = 0; x < width;) {
        if (fill + N > kWindowSize) {
          const int32_t st = Flush(N);
          if (st != 0) return st;
        }
        const uint32_t end = std::min(width, x + (kWindowSize - fill) / N);
        for (; x < end; ++x, fill += N)
          Store<N>(buffer + fill, Convert<K>(row + static_cast<size_t>(x) * FrameBytes(K)));
      }
      return status::kOk;
    }
  }

  template <WriteKind K>
  [[nodiscard]] int32_t EncodeRowAs(const uint8_t* row) {
    if (fill >= kRunFlushAt) {
      const int32_t st = Flush(FileBytes(K));
      if (st != 0) return st;
    }
    if (width == 0) return status::kOk;
    return run_length ? RunLengthRow<K>(row) : RawRow<K>(row);
  }

  [[nodiscard]] int32_t EncodeRow(const uint8_t* row) {
    switch (kind) {
      case kByte: return EncodeRowAs<kByte>(row);
      case kBgr: return EncodeRowAs<kBgr>(row);
      case kBgra: return EncodeRowAs<kBgra>(row);
      case kHi15: return EncodeRowAs<kHi15>(row);
      case kHi16Alpha: return EncodeRowAs<kHi16Alpha>(row);
    }
    return status::kBadArgument;
  }

  [[nodiscard]] int32_t Finish() { return Flush(FileBytes(kind)); }
};

// Copies a text of the value list into a fixed field, as 8-bit characters,
// at most field - 1 of them and zero-terminated.
void PutText(const FormatValueList* values, uint32_t id, uint8_t* field, int length) {
  const DStringW* text = ValueList_GetText(values, id);
  if (text == nullptr) return;
  DString narrow(*text);
  lstrcpynA(reinterpret_cast<char*>(field), narrow.c_str(), length);
}

// Encodes the rows of the page: the part between header and extension area.
[[nodiscard]] int32_t WriteRows(DSIO* stream, const WriteLayout& layout, bool run_length, uint32_t width,
                  uint32_t rows, uint32_t page_width, uint32_t record_bits,
                  RowProviderFn provider, void* context, DCallback* callback) {
  if (width == 0 || rows == 0) return status::kOk;
  // A whole frame row, as the provider fills it, rounded up to the 4-byte
  // row alignment of frame buffers. A provider that goes by a record whose
  // bit count differs from the layout's (a host that skipped prepare write)
  // still fills no more than the buffer holds.
  const uint32_t bits = record_bits > layout.frame_bits && record_bits <= 32 ? record_bits
                                                                            : layout.frame_bits;
  uint64_t row_bytes = 0;
  if (!fbsize::RowBytes(page_width, bits, &row_bytes, 4)) return status::kOutOfMemory;
  auto* row = static_cast<uint8_t*>(MKallocI(static_cast<size_t>(row_bytes), 255));
  void* memory = MKallocI(sizeof(RunWriter), 255);
  if (row == nullptr || memory == nullptr) {
    MKfree(row);
    MKfree(memory);
    return status::kOutOfMemory;
  }
  RunWriter* w = new (memory) RunWriter();
  w->stream = stream;
  w->width = width;
  w->run_length = run_length;
  w->kind = layout.kind;

  int32_t st = status::kOk;
  for (uint32_t r = 0; r < rows; ++r) {
    st = provider(row, context);
    if (status::Failed(st)) break;
    st = w->EncodeRow(row);
    if (status::Failed(st)) break;
    if (callback != nullptr && callback->Tick(1) == 0) {
      st = status::kCancelled;
      break;
    }
  }
  MKfree(row);
  if (!status::Failed(st)) st = w->Finish();
  w->~RunWriter();
  MKfree(memory);
  return status::Failed(st) ? st : status::kOk;
}

}  // namespace

int32_t PrepareWrite(uint32_t page_count, uint64_t* /*per_page*/, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses) {
  if (page_count == 0) return status::kOutOfRange;
  if (pages == nullptr || pages[0] == nullptr) return status::kBadArgument;
  fbrules::MarkPagesNotWritten(page_count, statuses);
  FormatPageInfo* page = pages[0];
  const FormatValueList* values = page->values;
  uint32_t image_type = 0, compression = 0, dither = 0;
  if (values == nullptr || values->count == 0 ||
      !ValueList_GetInteger(values, param::kITYP, &image_type) ||
      !ValueList_GetInteger(values, param::kCOMP, &compression))
    return fbrules::PageOutcome(statuses, 0, status::kMissingParameter);
  if (compression != 1 && compression != kRunLengthCode)
    return fbrules::PageOutcome(statuses, 0, status::kUnusableValue);
  if (!ValueList_GetInteger(values, param::kDITH, &dither)) dither = 0;

  page->header.biClrUsed = 0;
  const WriteLayout* layout = FindLayout(image_type);
  // The caller learns the type cannot be written; the page's own status
  // names the parameter whose value is unusable.
  if (layout == nullptr)
    return fbrules::PageOutcome(statuses, 0, status::kTypeNotWritable, status::kUnusableValue);
  page->colour_class = layout->colour_class;
  page->header.biBitCount = static_cast<uint16_t>(layout->frame_bits);
  if (image_type == 9) {
    FormatRequestList* list = requests != nullptr ? requests[0] : nullptr;
    if (list == nullptr) return fbrules::PageOutcome(statuses, 0, status::kBadArgument);
    fbrules::RequestWriter out(list);
    out.Add(kRequestReduce, dither != 0 ? 1 : 0);
    out.Add(kRequestPalette, 1);
    if (out.status() != 0) return fbrules::PageOutcome(statuses, 0, out.status());
    page->header.biClrUsed = 256;
  } else if (image_type == 10) {
    // Gray rows are written as their levels; the record's palette says so.
    for (uint32_t i = 0; i < 256; ++i) {
      const auto g = static_cast<uint8_t>(i);
      page->palette[i] = PaletteEntry{g, g, g, 255};
    }
    page->header.biClrUsed = 256;
  }
  return fbrules::PageOutcome(statuses, 0, status::kOk);
}

int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback) {
  if (CheckedContext(handle) == nullptr) return status::kBadArgument;
  if (page_count == 0) return status::kOutOfRange;
  if (stream == nullptr || pages == nullptr || pages[0] == nullptr || providers == nullptr ||
      providers[0] == nullptr)
    return status::kBadArgument;
  const FormatPageInfo* page = pages[0];
  const FormatValueList* values = page->values;
  uint32_t image_type = 0, compression = 0;
  if (values == nullptr || !ValueList_GetInteger(values, param::kITYP, &image_type) ||
      !ValueList_GetInteger(values, param::kCOMP, &compression))
    return status::kMissingParameter;
  const bool run_length = compression == kRunLengthCode;
  const WriteLayout* layout = FindLayout(image_type);
  if (layout == nullptr) return status::kUnusableValue;
  if (page->header.biWidth < 0 || page->header.biHeight < 0) return status::kOutOfRange;
  uint32_t palette_count = 0;
  if (image_type == 9) {
    palette_count = page->header.biClrUsed;
    // A mapped page without a palette has no colours to index.
    if (palette_count == 0) return status::kUnusableValue;
    if (palette_count > 256) palette_count = 256;
  }

  uint8_t area[ext::kSize] = {};
  fbio::StoreLe16(area, ext::kSize);
  tga::Footer footer = {};
  std::memcpy(footer.signature, kSignature, sizeof(kSignature));

  int32_t st = fbio::SeekTo(stream, kSeekBegin, 0);
  if (st != 0) return st;

  const auto page_width = static_cast<uint32_t>(page->header.biWidth);
  const uint32_t width = page_width < kMaxDimension ? page_width : kMaxDimension;
  const auto page_height = static_cast<uint32_t>(page->header.biHeight);
  const uint32_t height = page_height < kMaxDimension ? page_height : kMaxDimension;

  Header h = {};
  h.colour_map_type = image_type == 9 ? 1 : 0;
  h.image_type = static_cast<uint8_t>(layout->header_type | (run_length ? kTypeRunLength : 0));
  fbio::StoreLe16(h.map_length, palette_count);
  h.map_entry_bits = 24;
  fbio::StoreLe16(h.width, width);
  fbio::StoreLe16(h.height, height);
  h.depth = static_cast<uint8_t>(layout->depth);
  h.descriptor = static_cast<uint8_t>(layout->descriptor);

  fbio::StoreLe32(area + ext::kKeyColour, page->key_colour);
  area[ext::kAttributes] = static_cast<uint8_t>(layout->attributes);
  PutText(values, param::TX(0), area + ext::kJob, ext::kJobLength);
  PutText(values, param::TX(1), area + ext::kAuthor, ext::kAuthorLength);
  PutText(values, param::TX(5), area + ext::kSoftware, ext::kSoftwareLength);
  PutText(values, param::TX(9), area + ext::kComments, ext::kCommentsLength);

  if ((st = fbio::WriteAll(stream, &h, sizeof(h))) != 0) return st;
  if (palette_count != 0) {
    uint8_t map[256 * 3];
    for (uint32_t i = 0; i < palette_count; ++i) {
      map[3 * i] = page->palette[i].blue;
      map[3 * i + 1] = page->palette[i].green;
      map[3 * i + 2] = page->palette[i].red;
    }
    if ((st = fbio::WriteAll(stream, map, palette_count * 3)) != 0) return st;
  }

  if (callback != nullptr) callback->Start(height, 1);
  st = WriteRows(stream, *layout, run_length, width, height, page_width, page->header.biBitCount,
                 providers[0],
                 contexts != nullptr ? contexts[0] : nullptr, callback);
  if (st == 0) {
    // The extension area follows the pixels; its offset is a u32, so a file
    // that has grown past 4 GiB references none.
    const int64_t position = stream->GetCurPos();
    fbio::StoreLe32(footer.extension_offset,
           position > 0 && position <= 0xFFFFFFFFll ? static_cast<uint32_t>(position) : 0);
    st = fbio::WriteAll(stream, area, sizeof(area));
    if (st == 0) {
      st = fbio::WriteAll(stream, &footer, sizeof(footer));
      // Nothing of a longer file that the stream held before remains.
      const int32_t size_status = stream->SetNewSize(stream->GetCurPos());
      if (st == 0 && status::Failed(size_status)) st = size_status;
    }
  }
  if (callback != nullptr) callback->Finish();
  // The header's sizes are 16-bit fields: a larger page was cut to 65535.
  if (st == 0 && (width != page_width || height != page_height)) return status::kWarnCropped;
  return st;
}

}  // namespace tga
