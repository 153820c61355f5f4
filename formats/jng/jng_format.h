// JNG: a JPEG colour or grey image in JDAT chunks and an optional alpha
// channel, as PNG grey data in IDAT chunks or as a JPEG grey image in JDAA
// chunks, inside the PNG chunk framing after the JNG signature.
#pragma once
#include <cstdint>

#include "formats/png/chunk_context.h"
#include "formats/png/png_context.h"
#include "host/jpeg_core.h"
#include "module/format_records.h"

namespace jng {

#pragma pack(push, 1)
// The JHDR chunk's 16 data bytes, in file order (numbers big-endian).
struct JhdrRecord {
  uint8_t width[4];
  uint8_t height[4];
  uint8_t colour_type;        // 8 grey, 10 colour, 12 grey + alpha, 14 colour + alpha
  uint8_t sample_depth;       // 8 or 12 (20: an 8-bit image, then a 12-bit one)
  uint8_t compression;        // 8: JPEG
  uint8_t interlace;          // 0 sequential, 8 progressive
  uint8_t alpha_depth;        // 0, 1, 2, 4, 8, 16
  uint8_t alpha_compression;  // 0 PNG, 8 JPEG
  uint8_t alpha_filter;
  uint8_t alpha_interlace;
};
#pragma pack(pop)
static_assert(sizeof(JhdrRecord) == 16, "JHDR data");

// Colour-type bits.
enum : uint8_t { kColourBit = 2, kAlphaBit = 4 };
// JPEG data and sizes are 16-bit in the frame header.
constexpr uint32_t kMaxDimension = 65535;

// JHDR with width and height in host order.
struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t colour_type = 0;
  uint8_t sample_depth = 0;
  uint8_t compression = 0;
  uint8_t interlace = 0;
  uint8_t alpha_depth = 0;
  uint8_t alpha_compression = 0;
  uint8_t alpha_filter = 0;
  uint8_t alpha_interlace = 0;
  bool HasAlpha() const { return (colour_type & kAlphaBit) != 0; }
  bool HasColour() const { return (colour_type & kColourBit) != 0; }
  // Bytes of one pixel in the host's page: grey 1, grey + alpha 2, colour 3,
  // colour + alpha 4.
  uint32_t PixelBytes() const { return (HasColour() ? 3u : 1u) + (HasAlpha() ? 1u : 0u); }
};

struct JngContext;

// The k stream samples of `count` whole page pixels of `pixel` bytes (the
// samples from byte `offset` of each) into a packed run at dest: colour of
// colour + alpha pixels, alpha of grey + alpha or colour + alpha pixels
// (any other layout too, more slowly).
void GatherSamples(const uint8_t* pixels, uint32_t pixel, uint32_t k, uint32_t offset, uint8_t* dest,
                   uint32_t count);

// JPEG_Core on the chunk stream: the colour stream takes JDAT chunks, the
// alpha stream JDAA and JdAA; decoded rows go into (and rows to encode come
// from) the bytes of the page's pixels that the stream owns.
class JngJpegCodec final : public JPEG_Core {
 public:
  JngJpegCodec(JngContext* owner, bool colour_stream);

  int32_t PutCompressedData(const uint8_t* bytes, uint32_t count) override;
  int32_t GetImageData(uint8_t* dest, uint32_t count) override;
  uint32_t GetCompressedData(uint8_t* buffer, uint32_t count) override;
  void PutImageData(const uint8_t* bytes, uint32_t count) override;

 private:
  // Samples per pixel in the stream, and the byte of a page pixel where the
  // first of them sits (the others follow it).
  uint32_t StreamSamples() const;
  uint32_t SampleOffset() const;
  bool Wanted(uint32_t chunk_type) const;
  bool NextRowToEncode();

  JngContext* owner_;
  bool colour_stream_;  // JDAT; else the alpha stream (JDAA)
};

struct JngContext : png::ChunkContext {
  explicit JngContext(uint32_t flags) : ChunkContext(flags) {}
  ~JngContext();

  Header header;
  bool header_done = false;
  int32_t header_status = 0;
  // Stream positions of the first chunk of each kind (its length field); 0 = none.
  int64_t first_jdat = 0;
  int64_t first_jdaa = 0;
  int64_t first_idat = 0;

  FormatPageInfo* page = nullptr;
  // The row cursor of the running stream.
  uint32_t row_index = 0;
  uint8_t* row = nullptr;     // the locked frame row (or, writing, the fetched row)
  bool row_locked = false;    // row is a frame row under row_lock
  uint32_t row_position = 0;  // stream samples of the row already moved
  uint32_t row_length = 0;    // bytes of one page row
  uint32_t row_stride = 0;
  bool lock_failed = false;
  bool cancelled = false;
  int32_t lock_status = 0;
  // Writing.
  RowProviderFn provider = nullptr;
  void* provider_context = nullptr;
  uint8_t* fetched = nullptr;  // owned while writing without alpha
  int32_t provider_status = 0;
  uint32_t out_fill = 0;
  uint32_t out_chunk_type = 0;

  // Resets the cursor for a new stream; releases a locked row first.
  void StartStream();
  void ReleaseRow();
};

// A header pass once per context; 0 or its failure.
int32_t HeaderPass(JngContext* c);
JngContext* Checked(void* handle);

int32_t Probe(DSIO* stream);
int32_t Create(uint32_t flags, void** handle);
int32_t Free(void* handle);
int32_t Open(void* handle, DSIO* stream, uint32_t* page_count);
int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info);
int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* requests, DCallback* callback);
int32_t PrepareWrite(uint32_t page_count, uint64_t* per_page, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses);
int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback);

}  // namespace jng
