// The chunk layer shared by PNG and JNG: signatures, framed chunks with
// their CRC, the chunks both formats read the same way (pHYs, gAMA, IEND)
// and the pHYs writer. Every PNG and JNG context starts with a ChunkContext.
//
// A chunk on disk is: 4-byte big-endian length (data bytes only), 4 type
// bytes, the data, then a CRC-32 over type and data. CRCs are accumulated
// while reading (unless switched off) and compared at the end of each
// chunk; what a mismatch means is the caller's to decide (the image data
// reader reports it as damaged data and keeps the rows).
#pragma once
#include <cstdint>

#include "formats/common/byte_reader.h"
#include "host/codec.h"
#include "host/corelib30.h"
#include "module/format_records.h"
#include "params/format_params.h"

namespace png {

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kJngSignature[8] = {0x8B, 0x4A, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

enum : int32_t { kSignatureNone = -2, kSignaturePng = 0, kSignatureJng = 1 };

// Chunk types, compared as their four raw bytes (case matters: the case of
// each letter carries the chunk's properties).
namespace chunk {
constexpr uint32_t kIHDR = FourCC("IHDR");
constexpr uint32_t kPLTE = FourCC("PLTE");
constexpr uint32_t kIDAT = FourCC("IDAT");
constexpr uint32_t kIEND = FourCC("IEND");
constexpr uint32_t ktRNS = FourCC("tRNS");
constexpr uint32_t kgAMA = FourCC("gAMA");
constexpr uint32_t ksRGB = FourCC("sRGB");
constexpr uint32_t kiCCP = FourCC("iCCP");
constexpr uint32_t kbKGD = FourCC("bKGD");
constexpr uint32_t kpHYs = FourCC("pHYs");
constexpr uint32_t ktEXt = FourCC("tEXt");
constexpr uint32_t kzTXt = FourCC("zTXt");
constexpr uint32_t kiTXt = FourCC("iTXt");
constexpr uint32_t kJHDR = FourCC("JHDR");
constexpr uint32_t kJDAT = FourCC("JDAT");
constexpr uint32_t kJDAA = FourCC("JDAA");
constexpr uint32_t kJdAA = FourCC("JdAA");
}  // namespace chunk

// Seen flags: what the header pass (or the image-data reader) has met.
enum : uint32_t {
  kSeenHeader = 0x1,  // IHDR or JHDR
  kSeenPalette = 0x4,
  kSeenBackground = 0x10,
  kSeenTransparency = 0x40,
  kSeenFirstIdat = 0x2000,
  kSeenFirstJdat = 0x4000,
  kSeenGamma = 0x8000,
  kSeenEnd = 0x10000,
  kSeenFirstJdaa = 0x20000,
  kSeenColourSpace = 0x40000,  // sRGB or iCCP: the colours are defined without gAMA
  kSeenAfterImage = 0x80000,   // the chunks after the image data were walked for texts
  kSeenTextCut = 0x100000,     // a text was longer than a value keeps and was cut
};

// Mode flags.
enum : uint32_t {
  kModeCrcOff = 0xB00,  // no CRC accumulation (the header pass)
};

constexpr uint32_t kIoBufferSize = 32768;
// PNG limits every length and dimension to 2^31 - 1.
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFFu;

// The thirteen text values: TX00 .. TX0B in table order, then the texts
// whose keyword is not in the table (TXFF).
constexpr int kTextCount = 13;
constexpr int kOtherText = 12;

using fbio::LoadBe16;
using fbio::LoadBe32;
using fbio::StoreBe32;

// Reads 8 bytes from the stream's position: kSignaturePng, kSignatureJng or
// kSignatureNone. For the probes, which have no context.
int32_t ProbeSignature(DSIO* stream);

// A deflate object from the host allocator (null when memory runs out), and
// its release. Both tolerate null.
DZip* CreateZip();
void DestroyZip(DZip* zip);

struct ChunkContext {
  // Runs the initialisation shared by every PNG and JNG context; check
  // Initialised() afterwards (the I/O buffer may not have been allocated).
  explicit ChunkContext(uint32_t flags);
  ~ChunkContext();
  ChunkContext(const ChunkContext&) = delete;
  ChunkContext& operator=(const ChunkContext&) = delete;
  bool Initialised() const { return io_buffer != nullptr; }

  DBitsData row_lock;
  DSIO* stream = nullptr;  // not owned; set by every entry point
  uint32_t creation_flags = 0;
  DCallback* progress = nullptr;  // not owned; decode and encode only
  int32_t signature = kSignatureNone;
  IoResult last_io = 0;  // result of the most recent stream call
  bool write_failed = false;  // a write failed or fell short: WriteRaw writes no more
  double file_gamma = 0.0;
  double display_gamma = 2.2;
  uint32_t dpi_x = 96;
  uint32_t dpi_y = 96;
  uint8_t* io_buffer = nullptr;  // owned, kIoBufferSize bytes
  uint32_t io_buffer_size = kIoBufferSize;
  uint32_t stored_crc = 0;
  uint32_t running_crc = 0;
  // The chunk FinishChunk last ended had its CRC read, with accumulation on,
  // and the CRC did not match.
  bool crc_mismatch = false;
  // An image data chunk's CRC did not match since decoding began.
  bool image_crc_failed = false;
  uint32_t chunk_remaining = 0;  // data bytes of the current chunk not yet consumed
  uint32_t chunk_type = 0;
  uint32_t seen = 0;
  uint32_t mode = 0;
  PaletteEntry palette[256] = {};
  uint32_t palette_count = 0;
  uint32_t background = 0xFF000000u;  // none; else red + green * 256 + blue * 65536
  DStringW texts[kTextCount];

  // High half of the last I/O result.
  int32_t LastStatus() const { return IoStatus(last_io); }
  // The last stream status when it is a failure, else fallback: a short
  // count with a non-negative status still has to fail the caller.
  int32_t FailureStatus(int32_t fallback) const {
    return LastStatus() < 0 ? LastStatus() : fallback;
  }

  // 8 bytes: kSignaturePng, kSignatureJng, or kSignatureNone (other bytes
  // or fewer than 8).
  int32_t ReadSignature(DSIO* from);
  // One read, retried once for exactly the available count after a short
  // transfer. Returns the bytes read (0 on any other failure). No CRC.
  uint32_t ReadRaw(void* buffer, uint32_t n);
  // ReadRaw plus CRC accumulation (unless the CRC is off).
  uint32_t ReadBytes(void* buffer, uint32_t n);
  // Seeks forward by n (64-bit offsets); true when the seek succeeded.
  bool SkipForward(uint64_t n);
  // Reads a chunk's length and type into chunk_remaining and chunk_type and
  // resets the running CRC. 0, or the failure status (a short read, or a
  // length above the PNG limit: kDamaged).
  [[nodiscard]] int32_t ReadChunkHeader();
  // Skips n data bytes (CRC accumulated), reads the chunk's CRC and compares
  // it (crc_mismatch). Returns the bytes skipped; a piece that reads nothing
  // ends the skip early.
  uint32_t FinishChunk(uint32_t n);
  // FinishChunk(chunk_remaining) for handlers: 0, or a failure status when
  // the data could not be skipped in full.
  [[nodiscard]] int32_t SkipChunkRest(bool require_complete);

  uint32_t WriteRaw(const void* buffer, uint32_t n);
  // Writes a framed chunk. Returns the bytes written (12 + length when all went well).
  uint32_t WriteChunk(uint32_t type, uint32_t length, const void* data);
  // 0 when the whole chunk was written, else the failure status.
  [[nodiscard]] int32_t WriteWholeChunk(uint32_t type, uint32_t length, const void* data);

  // Shared handlers, entered after the chunk header. 0 or a failure status.
  [[nodiscard]] int32_t HandlePhys();
  [[nodiscard]] int32_t HandleGamma();
  [[nodiscard]] int32_t HandleEnd();

  // The gamma correction to ask the host for: false when none is wanted.
  // An sRGB or ICC profile chunk defines the colours, and gAMA is only a
  // fallback for decoders without colour management, which viewers then
  // ignore; a correction within 5% of none changes too little to be worth
  // the rounding it costs (files written with gamma 0.45455 for a 2.2
  // display).
  bool GammaCorrection(double* value) const;

  // Writes pHYs from DPIX / DPIY (only one given: both axes take it; neither:
  // nothing is written). 0 or the failure status.
  [[nodiscard]] int32_t WritePhys(const FormatValueList* values);
};

}  // namespace png
