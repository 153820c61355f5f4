// The PNG context and the pieces JNG reuses: the image-data streams (IDAT
// through the host's deflate object in both directions), the decoder's row
// pipeline and the encoder's row pipeline. JNG runs them on a context of its
// own in alpha-plane mode, where a grey PNG stream carries the alpha channel
// of a page whose colour comes from elsewhere.
#pragma once
#include <cstdint>

#include "formats/common/format_rules.h"
#include "formats/png/chunk_context.h"
#include "host/codec.h"
#include "module/format_records.h"

namespace png {

// IHDR colour types.
enum : uint8_t {
  kColourGrey = 0,
  kColourRgb = 2,
  kColourPalette = 3,
  kColourGreyAlpha = 4,
  kColourRgba = 6,
};

// How a decoded (unfiltered) row becomes the pixels the host's frame holds.
enum class Expand : uint8_t {
  kCopy,        // stored as is (8-bit samples, packed 1-bit rows)
  kGrey1To8,    // 1-bit grey to 0 / 255 bytes (alpha planes)
  kGrey2To8,    // 2-bit grey scaled to 8 bits
  kGrey4To8,    // 4-bit grey scaled to 8 bits
  kUnpack2,     // 2-bit indices to index bytes
  kUnpack4,     // 4-bit indices to index bytes
  kPaletteBgra, // indices (1, 2, 4 or 8 bits) to blue, green, red, alpha
  kReduce16,    // 16-bit samples to 8 bits
};

// How far a context's decoder has come. The header pass runs once, from
// kStart; the image-data states follow each time the image is decoded.
enum class DecodeStage : uint8_t {
  kStart,          // no header pass has run
  kHeaderRead,     // the header pass ran; header_status is its result
  kImageData,      // inside the data of an IDAT chunk
  kBetweenChunks,  // walking to the next IDAT; a walk that failed stays here,
                   // somewhere inside a chunk, and nothing more can be read
  kImageEnded,     // the compressed stream (or the file's data) ended
};

// What reading needs beyond the chunk layer and the image header.
struct PngDecoder {
  DecodeStage stage = DecodeStage::kStart;
  int32_t header_status = 0;      // the header pass's result, kept for later entry points
  bool data_ended_early = false;  // a row came up short or damaged
  bool palette_damaged = false;  // PLTE had a part entry, or more than a palette (or the depth) holds
  uint32_t idat_remaining = 0;
  uint32_t first_idat_length = 0;
  int64_t first_idat_position = 0;

  // Transparency: palette alpha values (255 until tRNS), or the raw key
  // samples of a grey (key[0]) or RGB image, masked to the bit depth.
  uint8_t transparency[256];
  uint32_t transparency_count = 0;
  uint16_t key[3] = {};
};

// What writing needs: the layout of the delivered rows, the filters to
// choose from and the row buffers (owned; see PrepareEncoder).
struct PngEncoder {
  uint8_t filter_set = 0;
  uint32_t source_row_bytes = 0;
  uint32_t source_bits = 0;
  uint32_t source_channels = 0;
  uint8_t* fetched = nullptr;  // the delivered row
  uint8_t* row = nullptr;      // the converted row, filter byte first
  uint8_t* prev = nullptr;     // the previous converted row of the pass
  uint8_t* filtered[4] = {};   // Sub, Up, Average, Paeth
  uint64_t buffer_bytes = 0;
  DBitsData frame_lock;  // interlaced writing: copy-out locks of the page's frame
};

// One handle reads or writes a PNG (or a JNG's alpha channel): the image
// header is shared, the rest belongs to one direction.
struct PngContext : ChunkContext {
  explicit PngContext(uint32_t flags);
  ~PngContext();

  uint32_t host_bits = 24;    // bits per pixel of the page the host allocates
  uint32_t alpha_plane = 0;   // nonzero: the stream is a JNG alpha channel
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bit_depth = 0;
  uint8_t colour_type = 0;
  uint8_t compression_method = 0;
  uint8_t filter_method = 0;
  uint8_t interlace_method = 0;
  uint32_t channels = 0;
  uint32_t pixel_depth = 0;   // bits of one stored pixel
  uint64_t row_bytes = 0;     // bytes of one full stored row, filter byte excluded
  DZip* zip = nullptr;        // owned

  PngDecoder decoder;
  PngEncoder encoder;

  // Derived from the header and the transparency: the page layout.
  bool HasTransparency() const;
  // One 8-bit sample as the decoder delivers it, from a raw sample of the
  // image's bit depth (a tRNS or bKGD value).
  uint8_t DeliveredSample(uint32_t raw) const;
};

// The handle as a context, or null when it is null or not readable.
inline PngContext* CheckedContext(void* handle) { return fbrules::ContextOf<PngContext>(handle); }

// A new context (null when any part of it cannot be allocated) and its release.
PngContext* CreatePngContext(uint32_t flags);
void DestroyPngContext(PngContext* c);
// A context for a JNG's alpha channel on the JNG's stream and progress.
PngContext* CreateAlphaPlaneContext(uint32_t flags, DSIO* stream, DCallback* progress);

// Validates the image header and derives channels, pixel depth, row sizes
// and the host's bits per pixel. kInvalidContent for a combination PNG does
// not allow. Used by the IHDR handler, and by JNG for its alpha channel.
[[nodiscard]] int32_t SetImageHeader(PngContext* c, uint32_t width, uint32_t height, uint8_t bit_depth,
                       uint8_t colour_type, uint8_t compression, uint8_t filter,
                       uint8_t interlace);

// Adam7: pass p holds the rows start_row + k * row_step and the columns
// start_col + k * col_step.
struct Adam7Pass {
  uint8_t start_row, row_step, start_col, col_step;
};
extern const Adam7Pass kAdam7[7];
inline uint32_t PassWidth(uint32_t width, int pass) {
  const Adam7Pass& a = kAdam7[pass];
  return width > a.start_col ? (width - a.start_col + a.col_step - 1) / a.col_step : 0;
}
inline bool RowInPass(uint32_t y, uint32_t width, int pass) {
  const Adam7Pass& a = kAdam7[pass];
  return y >= a.start_row && (y - a.start_row) % a.row_step == 0 && PassWidth(width, pass) != 0;
}

// ---- Decoding -------------------------------------------------------------

// Marks where the image data starts: the data of an IDAT chunk of `length`
// bytes at stream position `position` (just past its type). The PNG header
// pass records it; JNG sets it for its alpha channel.
void SetImageDataStart(PngContext* c, int64_t position, uint32_t length);

// Decodes the image data into frame, one row at a time. In alpha-plane mode
// the header is a grey one, frame is the 16- or 32-bit page, and each
// sample goes to the alpha byte of its pixel (the other bytes are kept);
// chunks other than IDAT between the image-data chunks are passed over, and
// the progress reporter is started and ticked but not finished. JNG sets a
// context up with SetImageHeader and SetImageDataStart and calls this
// directly (read page would also report the PNG page's palette and DPI).
// Returns 0, kWarnTruncated when the data was damaged or ended early (the
// rows decoded are kept), kCancelled, or a failure status.
[[nodiscard]] int32_t DecodeImage(PngContext* c, DFrameBuffer* frame);

// The row pipeline: expansion of one unfiltered row of `width` pixels.
void ExpandRow(Expand kind, const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t bit_depth,
               uint32_t channels, const uint32_t* bgra);

// ---- Encoding -------------------------------------------------------------
//
// The order of work: SetImageHeader; PrepareEncoder; BeginImageData; for
// each pass (BeginPass first when interlaced) EncodeRow once per row;
// FlushImageData; zip->End(). Delivered samples are 8 bits: 16-bit files
// are widened and sub-byte files packed here (in alpha-plane mode a 1-bit
// file packs bytes holding 0 or 1).

// Filter-set bits.
enum : uint8_t {
  kFilterNone = 0x08,
  kFilterSub = 0x10,
  kFilterUp = 0x20,
  kFilterAverage = 0x40,
  kFilterPaeth = 0x80,
  kFilterAll = 0xF8,
};

// Starts the deflater (level 0..9). kZipInitError when it cannot start.
[[nodiscard]] int32_t BeginImageData(PngContext* c, int level);
// Sets the layout of the rows the encoder is given (bits per pixel and
// channels, for the header already set) and the filters to choose from, and
// allocates the row buffers; the fetch buffer holds one delivered row (its
// stride rounded up to 4 bytes), or min_fetch_bytes when that is more.
// kOutOfMemory when a row is too large or memory runs out.
[[nodiscard]] int32_t PrepareEncoder(PngContext* c, uint32_t source_bits, uint32_t source_channels,
                                     uint8_t filter_set, uint64_t min_fetch_bytes);
// The buffer a delivered row is fetched into before EncodeRow.
inline uint8_t* FetchBuffer(PngContext* c) { return c->encoder.fetched; }
void ReleaseEncoderRows(PngContext* c);
// Converts, filters and compresses one fetched row (in the source layout) of
// pass `pass` (interlaced) or of the image (pass -1). 0 or a failure status.
[[nodiscard]] int32_t EncodeRow(PngContext* c, const uint8_t* fetched, int pass);
// Starts a new pass: the previous row is zeroed.
void BeginPass(PngContext* c);
// Flushes the deflater into the last IDAT chunk. 0 or a failure status.
[[nodiscard]] int32_t FlushImageData(PngContext* c);

// The adaptive filter choice's score of n filtered bytes (type byte
// excluded): the sum of their magnitudes read as signed bytes, into *out.
// False as soon as the sum passes best (the row cannot win). Exposed for
// the tests.
bool ScoreRow(const uint8_t* p, uint64_t n, uint64_t best, uint64_t* out);

// Filters a row with one filter (1..4) into out (filter byte included);
// raw and prior point past their filter bytes. Exposed for the tests.
void FilterRow(int filter, const uint8_t* raw, const uint8_t* prior, uint8_t* out, uint64_t n,
               uint32_t bpp);

}  // namespace png
