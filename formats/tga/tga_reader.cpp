// TGA reading: probe, create, free, open, page info and read page.
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "formats/common/byte_reader.h"
#include "formats/tga/tga_format.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace tga {
namespace {

uint32_t ColourMapBytes(const Header& h) {
  if (h.colour_map_type == 0) return 0;
  return fbio::LoadLe16(h.map_length) * ((h.map_entry_bits + 7u) / 8u);
}

// Header, ID and colour map: the smallest file that can hold any pixel.
uint64_t MinimumSize(const Header& h) { return 18u + h.id_length + uint64_t{ColourMapBytes(h)}; }

bool SignatureMatches(const Footer& f) {
  return std::memcmp(f.signature, kSignature, sizeof(kSignature)) == 0;
}

// The length of a fixed-length text field: up to its first zero, never
// beyond the field.
int FieldLength(const uint8_t* field, uint32_t length) {
  const void* end = std::memchr(field, 0, length);
  return static_cast<int>(end != nullptr ? static_cast<const uint8_t*>(end) - field : length);
}

void FieldText(fbrules::ValueWriter& values, uint32_t id, const uint8_t* field, uint32_t length) {
  values.Text(id, reinterpret_cast<const char*>(field), FieldLength(field, length));
}

// Converts one colour map entry of the given stored size; false for sizes
// that have no defined layout (the entry then stays black).
bool ConvertMapEntry(const uint8_t* e, uint32_t bits, PaletteEntry* out) {
  switch (bits) {
    case 15:
    case 16: {
      const uint32_t v = fbio::LoadLe16(e);
      out->blue = Expand5(v);
      out->green = Expand5(v >> 5);
      out->red = Expand5(v >> 10);
      out->alpha = (bits == 16 && (v & 0x8000u) == 0) ? 0 : 255;
      return true;
    }
    case 24:
      *out = PaletteEntry{e[0], e[1], e[2], 255};
      return true;
    case 32:
      *out = PaletteEntry{e[0], e[1], e[2], e[3]};
      return true;
    default:
      return false;
  }
}

// What the alpha bytes of 32-bit colour map entries hold.
struct MapAlpha {
  bool any_set = false;         // an alpha byte is not 0
  bool any_below_full = false;  // an alpha byte is not 255
};

// Fills the palette of a colour-mapped page. Stored entry j is palette index
// first + j; indices from 256 on have no slot and are not read. Returns 0 or
// the warning for a map that is missing, damaged or of an unusable size.
[[nodiscard]] int32_t ReadColourMap(DSIO* stream, const Header& h, FormatPageInfo* info,
                                    MapAlpha* alpha) {
  for (PaletteEntry& p : info->palette) p = PaletteEntry{0, 0, 0, 255};
  const uint32_t first = fbio::LoadLe16(h.map_first);
  const uint32_t length = fbio::LoadLe16(h.map_length);
  const uint32_t bits = h.map_entry_bits;
  const uint32_t entry_bytes = (bits + 7u) / 8u;  // at most 32
  if (h.colour_map_type == 0 || length == 0 || entry_bytes == 0) return status::kWarnBlockUnreadable;
  if (fbio::SeekTo(stream, kSeekBegin, 18 + h.id_length) != 0) return status::kWarnBlockUnreadable;
  int32_t result = 0;
  if (bits != 15 && bits != 16 && bits != 24 && bits != 32) result = status::kWarnBlockUnreadable;
  uint8_t entry[32];
  for (uint32_t j = 0; j < length && first + j < 256; ++j) {
    if (fbio::ReadExact(stream, entry, entry_bytes) != 0) return status::kWarnBlockUnreadable;
    ConvertMapEntry(entry, bits, &info->palette[first + j]);
    if (bits == 32) {
      alpha->any_set |= entry[3] != 0;
      alpha->any_below_full |= entry[3] != 255;
    }
  }
  return result;
}

struct Layout {
  uint32_t colour_class;
  uint32_t frame_bits;
  uint32_t palette_count;
  uint32_t image_type;  // ITYP
};

// The page the host is asked for, by stored type and depth; false when the
// combination is not one this reader decodes.
bool DecideLayout(uint32_t base_type, uint32_t depth, uint32_t alpha_bits, Layout* out) {
  switch (base_type) {
    case kTypeMapped:
    case kTypeGray:
      // 16-bit gray pixels are a gray byte and an alpha byte.
      if (base_type == kTypeGray && depth == 16) {
        *out = Layout{kClassGrayAlpha, 16, 256, 13};
        return true;
      }
      // Indices and gray levels are one byte each; narrower depths still
      // take a byte per pixel, a depth of 0 would take none.
      if (depth == 0 || depth > 8) return false;
      *out = base_type == kTypeMapped ? Layout{kClassIndexed, 8, 256, 9}
                                      : Layout{kClassGray, 8, 256, 10};
      return true;
    case kTypeTrueColour:
      if (depth == 15 || (depth == 16 && alpha_bits == 0)) {
        *out = Layout{kClassTrueColour, 24, 0, 19};
      } else if (depth == 16) {
        *out = Layout{kClassTrueColourAlpha, 32, 0, 24};
      } else if (depth == 24 || (depth == 32 && alpha_bits == 0)) {
        *out = Layout{kClassTrueColour, 24, 0, 16};
      } else if (depth == 32) {
        *out = Layout{kClassTrueColourAlpha, 32, 0, 21};
      } else {
        return false;
      }
      return true;
    default:
      return false;
  }
}

// ---- Pixel decoding ---------------------------------------------------------

// How one stored pixel becomes frame bytes (blue, green, red, alpha order).
enum PixelKind : uint32_t {
  kCopy1 = 0,        // index or gray byte
  kHi15To24 = 1,     // 15/16-bit without alpha
  kCopy3 = 2,        // 24-bit, or 32-bit without alpha
  kHi16To32 = 3,     // 16-bit with the alpha bit
  kCopy4 = 4,        // 32-bit with alpha
  kCopy2 = 5,        // 16-bit gray with alpha
};

PixelKind KindFor(uint32_t file_bytes, uint32_t frame_bits) {
  switch (file_bytes) {
    case 1:
      return kCopy1;
    case 2:
      if (frame_bits == 16) return kCopy2;
      return frame_bits == 32 ? kHi16To32 : kHi15To24;
    case 3:
      return kCopy3;
    default:
      return frame_bits == 32 ? kCopy4 : kCopy3;
  }
}

inline void ConvertPixel(PixelKind kind, const uint8_t* in, uint8_t* out) {
  switch (kind) {
    case kCopy1:
      out[0] = in[0];
      break;
    case kHi15To24:
    case kHi16To32: {
      const uint32_t v = fbio::LoadLe16(in);
      out[0] = Expand5(v);
      out[1] = Expand5(v >> 5);
      out[2] = Expand5(v >> 10);
      if (kind == kHi16To32) out[3] = (v & 0x8000u) != 0 ? 255 : 0;
      break;
    }
    case kCopy3:
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      break;
    case kCopy4:
      std::memcpy(out, in, 4);
      break;
    case kCopy2:
      std::memcpy(out, in, 2);
      break;
  }
}

// n pixels of one kind; the kind is a constant inside the loop, so each
// becomes a plain loop the compiler can unroll.
template <PixelKind kKind>
void ConvertPixels(const uint8_t* in, uint8_t* out, uint32_t n, uint32_t file_bytes,
                   uint32_t frame_bytes) {
  for (uint32_t i = 0; i < n; ++i, in += file_bytes, out += frame_bytes) ConvertPixel(kKind, in, out);
}

void ConvertPixels(PixelKind kind, const uint8_t* in, uint8_t* out, uint32_t n, uint32_t file_bytes,
                   uint32_t frame_bytes) {
  if (file_bytes == frame_bytes && (kind == kCopy1 || kind == kCopy2 || kind == kCopy3 || kind == kCopy4)) {
    std::memcpy(out, in, size_t{n} * file_bytes);
    return;
  }
  switch (kind) {
    case kCopy1: ConvertPixels<kCopy1>(in, out, n, file_bytes, frame_bytes); break;
    case kHi15To24: ConvertPixels<kHi15To24>(in, out, n, file_bytes, frame_bytes); break;
    case kCopy3: ConvertPixels<kCopy3>(in, out, n, file_bytes, frame_bytes); break;
    case kHi16To32: ConvertPixels<kHi16To32>(in, out, n, file_bytes, frame_bytes); break;
    case kCopy4: ConvertPixels<kCopy4>(in, out, n, file_bytes, frame_bytes); break;
    case kCopy2: ConvertPixels<kCopy2>(in, out, n, file_bytes, frame_bytes); break;
  }
}

// n copies of one frame pixel: the first written, then the written part
// doubled until the run is full.
void FillRun(uint8_t* out, const uint8_t* pixel, uint32_t n, uint32_t frame_bytes) {
  if (n == 0) return;
  if (frame_bytes == 1) {
    std::memset(out, pixel[0], n);
    return;
  }
  const size_t total = size_t{n} * frame_bytes;
  std::memcpy(out, pixel, frame_bytes);
  for (size_t done = frame_bytes; done < total;) {
    const size_t step = done < total - done ? done : total - done;
    std::memcpy(out + done, out, step);
    done += step;
  }
}

// The first 16 pixels a packet of kBytes-byte pixels writes at out, p being
// the byte after its header: the run's pixel 16 times, or the 16 pixels of
// data there. With SSE2 the run's chunk is made for every packet (in `runs`,
// 16-byte aligned) and the chunk is copied from there or from the data, the
// source picked by a mask from the header's top bit rather than a branch on
// the packet's kind, which images of short runs and literals make hard to
// predict. The data is read for literals only: loads from the window just
// after stores to the row can be held up by a false match of their
// addresses, the more often the more is loaded.
template <uint32_t kBytes>
inline void FirstChunk(uint8_t* out, const uint8_t* p, uint32_t header, uint8_t* runs) {
#if defined(__SSE2__)
  if constexpr (kBytes != 3) {
    __m128i pixel;
    if constexpr (kBytes == 1) {
      pixel = _mm_set1_epi8(static_cast<char>(p[0]));
    } else if constexpr (kBytes == 2) {
      pixel = _mm_set1_epi16(static_cast<short>(fbio::LoadLe16(p)));
    } else {
      int32_t v;
      std::memcpy(&v, p, 4);
      pixel = _mm_set1_epi32(v);
    }
    for (uint32_t i = 0; i < kBytes; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(runs + 16 * i), pixel);
    const uintptr_t run = 0 - static_cast<uintptr_t>(header >> 7);  // all ones for a run
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto* src = reinterpret_cast<const uint8_t*>(at ^ ((at ^ reinterpret_cast<uintptr_t>(runs)) & run));
    for (uint32_t i = 0; i < kBytes; ++i)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i)));
    return;
  }
#endif
  (void)runs;
  if ((header & 0x80u) != 0) {
    for (uint32_t i = 0; i < 16 * kBytes; i += kBytes) std::memcpy(out + i, p, kBytes);
  } else {
    std::memcpy(out, p, 16 * kBytes);
  }
}

// The stream side of read page: a window over the pixel data and the state
// of the open run-length packet, which carries over from row to row.
struct PixelSource {
  explicit PixelSource(DSIO* stream) : window(stream), stream_(stream) {}
  fbio::ByteWindow<kWindowSize> window;
  uint32_t file_bytes = 1;   // stored bytes per pixel
  uint32_t frame_bytes = 1;  // frame bytes per pixel
  uint32_t width = 0;
  PixelKind kind = kCopy1;
  uint32_t packet_left = 0;  // pixels left in the open packet
  bool packet_is_run = false;
  uint8_t run_pixel[4] = {0, 0, 0, 0};  // converted pixel of the open run

  // The status of the read that ended the data early (0 while none did).
  int32_t status() const { return direct_status_ != 0 ? direct_status_ : window.status(); }

  // Converts up to n whole pixels that are in the window; returns how many.
  uint32_t ConvertFromWindow(uint8_t*& out, uint32_t n) {
    uint32_t have = window.Available() / file_bytes;
    if (have == 0) {
      // Fewer than a pixel after the refill leaves have at 0: the caller ends the row.
      (void)window.Refill(file_bytes);
      have = window.Available() / file_bytes;
    }
    if (n > have) n = have;
    ConvertPixels(kind, window.Data(), out, n, file_bytes, frame_bytes);
    out += size_t{n} * frame_bytes;
    window.Consume(n * file_bytes);
    return n;
  }

  // Decodes one row of width pixels into row; false when the data ran out.
  bool RawRow(uint8_t* row) {
    if (file_bytes == frame_bytes && kind != kHi15To24 && kind != kHi16To32) return DirectRow(row);
    uint32_t done = 0;
    while (done < width) {
      const uint32_t n = ConvertFromWindow(row, width - done);
      if (n == 0) return false;
      done += n;
    }
    return true;
  }

  bool RunLengthRow(uint8_t* row) {
    // Most packets are decoded straight from the window, with one bounds
    // check per refill: while a packet of the longest kind (a header and 128
    // pixels) surely fits, none is checked. The packet-by-packet loop below
    // finishes a packet left open by the previous row and the last packets
    // of the data.
    const uint32_t longest = 1 + 128 * file_bytes;
    uint32_t done = 0;
    while (done < width) {
      if (packet_left == 0 && window.Available() < longest) (void)window.Refill(longest);
      if (packet_left == 0 && window.Available() >= longest) {
        done = PacketsFromWindow(row, done);
        continue;
      }
      if (packet_left == 0) {
        if (window.Available() < file_bytes + 1 && !window.Refill(file_bytes + 1)) return false;
        const uint8_t header = window.Data()[0];
        window.Consume(1);
        packet_is_run = (header & 0x80u) != 0;
        packet_left = (header & 0x7Fu) + 1u;
        if (packet_is_run) {
          ConvertPixel(kind, window.Data(), run_pixel);
          window.Consume(file_bytes);
        }
        continue;
      }
      uint32_t n = width - done;
      if (n > packet_left) n = packet_left;
      uint8_t* out = row + size_t{done} * frame_bytes;
      if (packet_is_run) {
        FillRun(out, run_pixel, n, frame_bytes);
      } else {
        n = ConvertFromWindow(out, n);
      }
      if (n == 0) return false;
      packet_left -= n;
      done += n;
    }
    return true;
  }

 private:
  // Whole packets from the window into row from pixel done on, until the row
  // is full or fewer bytes than the longest packet are left; a packet that
  // runs past the row's end stays open for the next row. Returns the pixels
  // of the row now done.
  template <PixelKind kKind, uint32_t kFileBytes, uint32_t kFrameBytes>
  uint32_t Packets(uint8_t* row, uint32_t done) {
    const uint8_t* const start = window.Data();
    const uint8_t* p = start;
    const uint8_t* const last = start + window.Available() - (1 + 128 * kFileBytes);
    uint8_t* out = row + size_t{done} * kFrameBytes;
    const uint32_t w = width;
    while (done < w && p <= last) {
      const uint32_t header = *p++;
      const uint32_t n = (header & 0x7Fu) + 1u;
      const uint32_t take = n < w - done ? n : w - done;
      if ((header & 0x80u) != 0) {
        uint8_t pixel[4];
        ConvertPixel(kKind, p, pixel);
        p += kFileBytes;
        for (uint32_t i = 0; i < take; ++i, out += kFrameBytes) std::memcpy(out, pixel, kFrameBytes);
        if (take != n) std::memcpy(run_pixel, pixel, kFrameBytes);
        packet_is_run = true;
      } else {
        for (uint32_t i = 0; i < take; ++i, p += kFileBytes, out += kFrameBytes)
          ConvertPixel(kKind, p, out);
        packet_is_run = false;
      }
      packet_left = n - take;
      done += take;
    }
    window.Consume(static_cast<uint32_t>(p - start));
    return done;
  }

  // Packets of pixels stored as the frame holds them, with no branch on a
  // packet's length up to 16 pixels: each writes a chunk of 16 pixels
  // (FirstChunk) and the next packet writes over what went beyond it; a
  // longer packet copies more chunks (a run from its own first chunk). Near
  // the row's end, where that would not fit, the general loop takes over.
  template <uint32_t kBytes>
  uint32_t CopyPackets(uint8_t* row, uint32_t done) {
    constexpr uint32_t kChunk = 16 * kBytes;
    alignas(16) uint8_t runs[kChunk];
    const uint8_t* const start = window.Data();
    const uint8_t* p = start;
    const uint8_t* const last = start + window.Available() - (1 + 128 * kBytes);
    uint8_t* out = row + size_t{done} * kBytes;
    const uint32_t w = width;  // a local: the row's stores cannot change it
    while (w - done >= 128 && p <= last) {
      const uint32_t header = *p++;
      const uint32_t n = (header & 0x7Fu) + 1u;
      const bool run = header >= 0x80u;
      FirstChunk<kBytes>(out, p, header, runs);
      const uint32_t bytes = n * kBytes;
      for (uint32_t i = kChunk; i < bytes; i += kChunk) std::memcpy(out + i, run ? out : p + i, kChunk);
      // The next header's place, the one dependency from packet to packet,
      // in few steps: a literal's header is its pixel count less one.
      const uint32_t literal = (header >> 7) - 1u;  // all ones for a literal
      p += ((header * kBytes) & literal) + kBytes;
      out += bytes;
      done += n;
    }
    window.Consume(static_cast<uint32_t>(p - start));
    packet_left = 0;
    if (p > last) return done;
    constexpr PixelKind kKind = kBytes == 1 ? kCopy1 : kBytes == 2 ? kCopy2 : kBytes == 3 ? kCopy3 : kCopy4;
    return Packets<kKind, kBytes, kBytes>(row, done);
  }

  // The decoder for this page's pixel kind, chosen once per window.
  uint32_t PacketsFromWindow(uint8_t* row, uint32_t done) {
    switch (kind) {
      case kCopy1: return CopyPackets<1>(row, done);
      case kCopy2: return CopyPackets<2>(row, done);
      case kHi15To24: return Packets<kHi15To24, 2, 3>(row, done);
      case kHi16To32: return Packets<kHi16To32, 2, 4>(row, done);
      case kCopy4: return CopyPackets<4>(row, done);
      case kCopy3:
        return file_bytes == 3 ? CopyPackets<3>(row, done) : Packets<kCopy3, 4, 3>(row, done);
    }
    return done;
  }

  // Stored bytes that are the frame's bytes: what the window holds, then the
  // rest of the row read from the stream straight into the row.
  bool DirectRow(uint8_t* row) {
    const uint32_t row_bytes = width * file_bytes;
    const uint32_t buffered = window.Available() < row_bytes ? window.Available() : row_bytes;
    std::memcpy(row, window.Data(), buffered);
    window.Consume(buffered);
    if (buffered == row_bytes) return true;
    uint32_t got = 0;
    const int32_t st = fbio::ReadUpTo(stream_, row + buffered, row_bytes - buffered, &got);
    if (st == 0) return true;
    direct_status_ = st;
    return false;
  }

  DSIO* stream_;
  int32_t direct_status_ = 0;
};

// A pixel source with its 4 KiB window, from the host allocator like the
// module's other memory rather than from the caller's stack; null when
// memory runs out.
struct SourceMemory {
  explicit SourceMemory(DSIO* stream) {
    void* memory = MKallocI(sizeof(PixelSource), 255);
    source = memory != nullptr ? new (memory) PixelSource(stream) : nullptr;
  }
  ~SourceMemory() {
    if (source == nullptr) return;
    source->~PixelSource();
    MKfree(source);
  }
  SourceMemory(const SourceMemory&) = delete;
  SourceMemory& operator=(const SourceMemory&) = delete;
  PixelSource* source;
};

// Whether an alpha byte of the stored pixels is not 0, for 32-bit pixels
// (and 16-bit gray ones) whose descriptor gives no alpha bits: many writers
// store real alpha so, others leave the alpha bytes 0, and only the pixels
// tell the two apart. Rows are decoded up to the first such byte. A file
// that ends early decides on what it holds; without memory for the look
// the alpha is kept, as stored.
bool AnyStoredAlpha(DSIO* stream, const Context& ctx) {
  const uint32_t bytes = (ctx.depth + 7) / 8;  // 4 or 2, alpha the last
  const uint32_t width = ctx.width, height = ctx.height;
  if (width == 0 || height == 0) return false;
  if (fbio::SeekTo(stream, kSeekBegin, ctx.data_offset) != 0) return false;
  SourceMemory memory(stream);
  auto* row = static_cast<uint8_t*>(MKallocI(size_t{width} * bytes, 255));
  if (memory.source == nullptr || row == nullptr) {
    MKfree(row);
    return true;
  }
  PixelSource& source = *memory.source;
  source.file_bytes = bytes;
  source.frame_bytes = bytes;
  source.width = width;
  source.kind = bytes == 4 ? kCopy4 : kCopy2;
  bool found = false;
  for (uint32_t r = 0; r < height && !found; ++r) {
    const bool complete = ctx.run_length != 0 ? source.RunLengthRow(row) : source.RawRow(row);
    // An incomplete row holds what was decoded before the data ended, and
    // after it what the rows before left: alpha bytes that were all 0.
    for (uint32_t x = 0; x < width && !found; ++x) found = row[x * bytes + bytes - 1] != 0;
    if (!complete) break;
  }
  MKfree(row);
  return found;
}

// Turns a decoded row into the page's: indices through the colour map into
// blue, green, red, alpha (from the last pixel back, since the indices
// fill the start of the row), or gray alpha bytes that are not alpha to 255.
void FinishRow(const Context& ctx, uint8_t* row) {
  if (ctx.alpha_mode == kAlphaMapped) {
    for (uint32_t x = ctx.width; x-- > 0;) {
      const PaletteEntry& e = ctx.map[row[x]];
      uint8_t* p = row + size_t{x} * 4;
      p[0] = e.blue;
      p[1] = e.green;
      p[2] = e.red;
      p[3] = e.alpha;
    }
  } else if (ctx.alpha_mode == kAlphaOpaque) {
    for (uint32_t x = 0; x < ctx.width; ++x) row[size_t{x} * 2 + 1] = 255;
  }
}

// The request that puts rows stored in file order the right way up.
uint32_t OrientationRequest(uint32_t origin) {
  switch (origin) {
    case kBottomLeft:
      return kRequestFlip;
    case kBottomRight:
      return kRequestRotate180;
    case kTopRight:
      return kRequestMirror;
    default:
      return 0;
  }
}

}  // namespace

int32_t Probe(DSIO* stream) {
  if (stream == nullptr) return status::kBadArgument;
  const int64_t size = stream->GetDataSize();
  if (size <= 18) return kProbeNot;
  Header h;
  int32_t st = fbio::RandomReadExact(stream, &h, sizeof(h), kSeekBegin, 0);
  if (st != 0) return st;
  const uint32_t type = h.image_type;
  if (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11)
    return kProbeNot;
  if (h.depth != 8 && h.depth != 15 && h.depth != 16 && h.depth != 24 && h.depth != 32)
    return kProbeNot;
  if ((h.descriptor & kDescriptorReserved) != 0) return kProbeNot;
  const uint64_t minimum = MinimumSize(h);
  if (static_cast<uint64_t>(size) <= minimum) return kProbeNot;
  if (static_cast<uint64_t>(size) < minimum + sizeof(Footer)) return kProbePossible;
  Footer f;
  st = fbio::RandomReadExact(stream, &f, sizeof(f), kSeekEnd, -static_cast<int64_t>(sizeof(f)));
  if (st != 0) return st;
  return SignatureMatches(f) ? kProbeCertain : kProbePossible;
}

int32_t Create(uint32_t /*argument*/, void** handle) {
  if (handle == nullptr) return status::kBadArgument;
  *handle = MKallocI(sizeof(Context), 255);
  return *handle != nullptr ? status::kOk : status::kOutOfMemory;
}

int32_t Free(void* handle) {
  if (CheckedContext(handle) == nullptr) return status::kBadArgument;
  MKfree(handle);
  return status::kOk;
}

int32_t Open(void* handle, DSIO* stream, uint32_t* page_count) {
  Context* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || page_count == nullptr) return status::kBadArgument;
  ctx->footer_present = 0;
  ctx->page_ready = 0;
  *page_count = 0;
  const int32_t probe = Probe(stream);
  if (probe == kProbeCertain || probe == kProbePossible) {
    ctx->footer_present = probe == kProbeCertain ? 1 : 0;
    *page_count = 1;
    return status::kOk;
  }
  return status::Failed(probe) ? probe : status::kNotThisFormat;
}

int32_t PageInfo(void* handle, uint32_t /*page*/, DSIO* stream, FormatPageInfo* info) {
  Context* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  ctx->page_ready = 0;
  Header h;
  int32_t st = fbio::RandomReadExact(stream, &h, sizeof(h), kSeekBegin, 0);
  if (st != 0) return st;

  Footer f;
  if (ctx->footer_present != 0) {
    st = fbio::RandomReadExact(stream, &f, sizeof(f), kSeekEnd, -static_cast<int64_t>(sizeof(f)));
    if (st != 0) return st;
    if (!SignatureMatches(f)) ctx->footer_present = 0;
  }

  ctx->run_length = (h.image_type & kTypeRunLength) != 0 ? 1 : 0;
  ctx->base_type = h.image_type & ~kTypeRunLength;
  ctx->depth = h.depth;
  ctx->alpha_bits = h.descriptor & kDescriptorAlphaMask;
  info->header.biClrUsed = 0;

  int32_t result = status::kOk;
  bool no_alpha = false;  // the extension area says the alpha field holds no alpha
  fbrules::ValueWriter values(info->values);
  if (ctx->footer_present != 0 && fbio::LoadLe32(f.extension_offset) != 0) {
    uint8_t area[ext::kSize];
    st = fbio::RandomReadExact(stream, area, sizeof(area), kSeekBegin, fbio::LoadLe32(f.extension_offset));
    if (st != 0 || fbio::LoadLe16(area) != ext::kSize) {
      result = status::kWarnBlockUnreadable;
    } else {
      info->key_colour = fbio::LoadLe32(area + ext::kKeyColour);
      FieldText(values, param::TX(5), area + ext::kSoftware, ext::kSoftwareLength);
      FieldText(values, param::TX(0), area + ext::kJob, ext::kJobLength);
      // The comment field holds four zero-terminated lines: the first is taken.
      FieldText(values, param::TX(9), area + ext::kComments, ext::kCommentsLength);
      FieldText(values, param::TX(1), area + ext::kAuthor, ext::kAuthorLength);
      // 0 no alpha, 1 and 2 undefined data in the alpha field (to ignore,
      // or to keep as it is), 3 alpha, 4 premultiplied alpha; other values
      // are not defined. Only 3 and 4 say the alpha field is alpha.
      const uint32_t attributes = area[ext::kAttributes];
      if (attributes < 3 || attributes > 4) {
        ctx->alpha_bits = 0;
        no_alpha = true;
      }
    }
  }

  // The alpha byte of 32-bit pixels, 16-bit gray pixels and 32-bit colour
  // map entries is kept unless the extension area says it is none, or the
  // descriptor gives no alpha bits and every alpha byte is 0.
  ctx->data_offset = static_cast<uint32_t>(MinimumSize(h));
  ctx->width = fbio::LoadLe16(h.width);
  ctx->height = fbio::LoadLe16(h.height);
  ctx->alpha_mode = kAlphaAsDecoded;
  uint32_t alpha_bits = ctx->alpha_bits;
  if ((ctx->base_type == kTypeTrueColour && ctx->depth == 32) ||
      (ctx->base_type == kTypeGray && ctx->depth == 16)) {
    const bool keep =
        !no_alpha && (ctx->alpha_bits != 0 || AnyStoredAlpha(stream, *ctx));
    alpha_bits = keep ? 8 : 0;
    if (!keep && ctx->base_type == kTypeGray) ctx->alpha_mode = kAlphaOpaque;
  }

  Layout layout;
  if (!DecideLayout(ctx->base_type, ctx->depth, alpha_bits, &layout))
    return status::kInvalidContent;

  if (ctx->base_type == kTypeMapped) {
    MapAlpha map_alpha;
    const int32_t map = ReadColourMap(stream, h, info, &map_alpha);
    if (map != 0) result = map;
    // A map with alpha makes a page of colours: an 8-bit page has no alpha.
    if (!no_alpha && map_alpha.any_below_full && (ctx->alpha_bits != 0 || map_alpha.any_set)) {
      layout = Layout{kClassTrueColourAlpha, 32, 0, 9};
      ctx->alpha_mode = kAlphaMapped;
      std::memcpy(ctx->map, info->palette, sizeof(ctx->map));
    }
  } else if (ctx->base_type == kTypeGray) {
    // The page reports 256 entries in use: give them the gray levels.
    for (uint32_t i = 0; i < 256; ++i) {
      const auto g = static_cast<uint8_t>(i);
      info->palette[i] = PaletteEntry{g, g, g, 255};
    }
  }

  info->colour_class = layout.colour_class;
  info->header.biSize = sizeof(BitmapInfoHeader);
  info->header.biWidth = static_cast<int32_t>(fbio::LoadLe16(h.width));
  info->header.biHeight = static_cast<int32_t>(fbio::LoadLe16(h.height));
  info->header.biPlanes = 1;
  info->header.biBitCount = static_cast<uint16_t>(layout.frame_bits);
  info->header.biCompression = 0;
  info->header.biSizeImage = 0;
  info->header.biXPelsPerMeter = 0;
  info->header.biYPelsPerMeter = 0;
  info->header.biClrUsed = layout.palette_count;

  values.Integer(param::kXorg, fbio::LoadLe16(h.x_origin));
  values.Integer(param::kYorg, fbio::LoadLe16(h.y_origin));
  values.Integer(param::kVER, ctx->footer_present != 0 ? 2 : 1);
  values.Integer(param::kCOMP, ctx->run_length != 0 ? 32773 : 1);
  values.Integer(param::kFMT, FourCC("TGA "));
  values.Integer(param::kBPP, ctx->depth);
  values.Integer(param::kITYP, layout.image_type);
  if (values.status() != 0) return values.status();

  ctx->origin = (h.descriptor >> 4) & 3u;
  ctx->frame_bits = layout.frame_bits;
  ctx->page_ready = 1;
  return result;
}

int32_t ReadPage(void* handle, uint32_t /*page*/, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* requests, DCallback* callback) {
  Context* ctx = CheckedContext(handle);
  if (ctx == nullptr || stream == nullptr || info == nullptr) return status::kBadArgument;
  // Decode only into the page that page info described.
  if (ctx->page_ready == 0 || info->header.biBitCount != ctx->frame_bits ||
      info->header.biWidth != static_cast<int32_t>(ctx->width))
    return status::kInvalidContent;
  // An empty page has nothing to decode, and a host has no frame buffer of
  // zero pixels to give it.
  if (ctx->width == 0 || ctx->height == 0) return status::kOk;
  DFrameBuffer* frame = info->frame;
  if (frame == nullptr) return status::kBadArgument;
  const uint32_t frame_bytes = ctx->frame_bits / 8;
  if (frame->GetBitCount() != static_cast<int32_t>(ctx->frame_bits) ||
      uint64_t{ctx->width} * frame_bytes > static_cast<uint64_t>(frame->GetLineByteWidth()) ||
      frame->GetLineByteWidth() <= 0)
    return status::kInvalidContent;

  int32_t st = fbio::SeekTo(stream, kSeekBegin, ctx->data_offset);
  if (st != 0) return st;

  const uint32_t op = OrientationRequest(ctx->origin);
  if (op != 0) {
    if (requests == nullptr) return status::kBadArgument;
    if (RequestList_Append(requests, op, 0) == 0) return status::kOutOfMemory;
  }
  const int64_t height = ctx->height;
  if (callback != nullptr) {
    callback->Start(requests != nullptr && requests->count != 0 ? height * 2 : height, 1);
  }

  SourceMemory memory(stream);
  PixelSource* source = memory.source;
  int32_t result = status::kOk;
  if (source == nullptr) {
    result = status::kOutOfMemory;
  } else {
    // Mapped pages with alpha decode indices first (FinishRow).
    const uint32_t decoded_bits = ctx->alpha_mode == kAlphaMapped ? 8 : ctx->frame_bits;
    source->file_bytes = (ctx->depth + 7) / 8;
    source->frame_bytes = decoded_bits / 8;
    source->width = ctx->width;
    source->kind = KindFor(source->file_bytes, decoded_bits);
    for (uint32_t r = 0; r < ctx->height; ++r) {
      DBitsData bits;
      int32_t lock_status = 0;
      uint8_t* row = frame->LockRow(static_cast<int32_t>(r), kLockWrite, &bits, &lock_status);
      if (row == nullptr) {
        result = status::Failed(lock_status) ? lock_status : status::kBadArgument;
        break;
      }
      const bool complete =
          ctx->run_length != 0 ? source->RunLengthRow(row) : source->RawRow(row);
      FinishRow(*ctx, row);
      const int32_t unlock_status = frame->UnlockRow(&bits);
      if (!complete) {
        const int32_t s = source->status();
        result = status::Failed(s) ? s : status::kWarnTruncated;
        break;
      }
      if (status::Failed(unlock_status)) {
        result = unlock_status;
        break;
      }
      if (callback != nullptr && callback->Tick(1) == 0) {
        result = status::kCancelled;
        break;
      }
    }
  }
  if (callback != nullptr) callback->Finish();
  // A stream that ended early leaves a usable, partly decoded page.
  return result == status::kShortRead ? status::kWarnTruncated : result;
}

}  // namespace tga
