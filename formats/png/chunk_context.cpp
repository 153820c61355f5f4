/*
 * Reads and writes the length, type, data and CRC framing that PNG and JNG share, and handles
 * pHYs, gAMA and IEND. When reading, ReadChunkHeader sets chunk_remaining and restarts
 * running_crc, a handler takes its fields through ReadBytes and lowers chunk_remaining by what it
 * took, and SkipChunkRest consumes the rest and compares the CRC. Writing goes through WriteRaw,
 * which stops for good after the first failure. Both directions leave the stream's result in
 * last_io, from which FailureStatus picks the status to return.
 */
#include "formats/png/chunk_context.h"

#include <cstring>
#include <new>

#include "formats/common/byte_reader.h"
#include "host/codec.h"
#include "module/status_codes.h"

namespace png {

// The object is built in host memory, so it must be released through DestroyZip, which runs the
// destructor and then MKfree; a plain delete would use the wrong allocator.
DZip* CreateZip() {
  void* memory = MKallocI(sizeof(DZip), 255);
  return memory ? ::new (memory) DZip() : nullptr;
}

void DestroyZip(DZip* zip) {
  if (zip == nullptr) return;
  zip->~DZip();
  MKfree(zip);
}

ChunkContext::ChunkContext(uint32_t flags) : creation_flags(flags) {
  io_buffer = static_cast<uint8_t*>(MKallocI(kIoBufferSize, 255));
}

ChunkContext::~ChunkContext() {
  MKfree(io_buffer);
  io_buffer = nullptr;
}

static int32_t ClassifySignature(const uint8_t* bytes) {
  if (std::memcmp(bytes, kPngSignature, 8) == 0) return kSignaturePng;
  if (std::memcmp(bytes, kJngSignature, 8) == 0) return kSignatureJng;
  return kSignatureNone;
}

int32_t ProbeSignature(DSIO* stream) {
  uint8_t bytes[8] = {};
  IoResult r = stream->Read(bytes, 8);
  if (IoStatus(r) == status::kShortRead && IoCount(r) != 0 && IoCount(r) < 8) {
    return kSignatureNone;  // fewer than 8 bytes
  }
  if (IoStatus(r) < 0 || IoCount(r) != 8) return kSignatureNone;
  return ClassifySignature(bytes);
}

int32_t ChunkContext::ReadSignature(DSIO* from) {
  stream = from;
  uint8_t bytes[8] = {};
  if (ReadRaw(bytes, 8) != 8) return kSignatureNone;
  return ClassifySignature(bytes);
}

uint32_t ChunkContext::ReadRaw(void* buffer, uint32_t n) {
  uint32_t got = 0;
  // A short count is the caller's to judge; the stream's own status stays
  // in last_io for FailureStatus.
  (void)fbio::ReadUpTo(stream, buffer, n, &got, &last_io);
  return got;
}

uint32_t ChunkContext::ReadBytes(void* buffer, uint32_t n) {
  if (n == 0) return 0;
  const uint32_t got = ReadRaw(buffer, n);
  // Only the bytes that arrived enter the CRC, so after a short read it still matches what was
  // consumed.
  if ((mode & kModeCrcOff) == 0 && got != 0) {
    running_crc = DS_crc32(running_crc, static_cast<const uint8_t*>(buffer), got);
  }
  return got;
}

// The bytes passed over reach neither running_crc nor chunk_remaining; a caller that seeks inside
// a chunk has to account for both.
bool ChunkContext::SkipForward(uint64_t n) {
  if (n == 0) return true;
  const int64_t r = stream->Seek(kSeekCurrent, static_cast<int64_t>(n));
  last_io = MakeIoResult(SeekStatus(r), 0);
  return r >= 0;
}

int32_t ChunkContext::ReadChunkHeader() {
  uint8_t bytes[4];
  if (ReadRaw(bytes, 4) != 4) return FailureStatus(status::kDamaged);
  const uint32_t length = LoadBe32(bytes);
  // The CRC restarts after the length and before the type, because it covers the type and data but
  // not the length.
  running_crc = DS_crc32(0, nullptr, 0);
  if (ReadBytes(bytes, 4) != 4) return FailureStatus(status::kDamaged);
  chunk_type = LoadBe32(bytes);
  if (length > kMaxChunkLength) return status::kDamaged;
  chunk_remaining = length;
  return 0;
}

// Reads through io_buffer instead of seeking, so that skipped data still counts towards the CRC:
// 70000 bytes go as 32768, 32768 and 4464. If the data ends early the CRC field is not read and
// crc_mismatch stays false.
uint32_t ChunkContext::FinishChunk(uint32_t n) {
  crc_mismatch = false;
  uint32_t skipped = 0;
  while (skipped < n) {
    const uint32_t piece = n - skipped < io_buffer_size ? n - skipped : io_buffer_size;
    const uint32_t got = ReadBytes(io_buffer, piece);
    if (got == 0) return skipped;
    skipped += got;
  }
  uint8_t crc[4];
  if (ReadRaw(crc, 4) == 4) {
    stored_crc = LoadBe32(crc);
    crc_mismatch = (mode & kModeCrcOff) == 0 && stored_crc != running_crc;
  }
  return skipped;
}

// Relies on chunk_remaining being exact: a handler that read bytes without subtracting them would
// make this run into the next chunk.
int32_t ChunkContext::SkipChunkRest(bool require_complete) {
  const uint32_t want = chunk_remaining;
  const uint32_t got = FinishChunk(want);
  chunk_remaining = 0;
  if (require_complete && got < want) return FailureStatus(status::kDamaged);
  return 0;
}

uint32_t ChunkContext::WriteRaw(const void* buffer, uint32_t n) {
  // Once a write has failed the file is lost: nothing more is written, and
  // last_io keeps the failure, which is what the writer reports.
  if (write_failed) return 0;
  last_io = stream->Write(buffer, n);
  const uint32_t written = IoStatus(last_io) < 0 ? 0 : IoCount(last_io);
  if (written != n) write_failed = true;
  return written;
}

uint32_t ChunkContext::WriteChunk(uint32_t type, uint32_t length, const void* data) {
  uint8_t field[4];
  StoreBe32(field, length);
  uint32_t total = WriteRaw(field, 4);
  StoreBe32(field, type);
  running_crc = DS_crc32(0, nullptr, 0);
  uint32_t n = WriteRaw(field, 4);
  running_crc = DS_crc32(running_crc, field, n);
  total += n;
  if (length != 0) {
    n = WriteRaw(data, length);
    running_crc = DS_crc32(running_crc, static_cast<const uint8_t*>(data), n);
    total += n;
  }
  StoreBe32(field, running_crc);
  total += WriteRaw(field, 4);
  return total;
}

int32_t ChunkContext::WriteWholeChunk(uint32_t type, uint32_t length, const void* data) {
  // The 12 is the framing: four bytes each of length, type and CRC.
  if (WriteChunk(type, length, data) == 12 + length) return 0;
  return FailureStatus(status::kShortWrite);
}

int32_t ChunkContext::HandlePhys() {
  // A body shorter than 9 bytes is skipped without an error, leaving the DPI as it was.
  if (chunk_remaining >= 9) {
    uint8_t body[9];
    if (ReadBytes(body, 9) != 9) return FailureStatus(status::kDamaged);
    chunk_remaining -= 9;
    const uint32_t x = LoadBe32(body);
    const uint32_t y = LoadBe32(body + 4);
    // Unit 1 is the metre; unit 0 only gives the aspect ratio. A density of
    // 0 says nothing and would make a page of 0 DPI.
    if (body[8] == 1 && x != 0 && y != 0) {
      // Pixels per metre times 0.0254 gives DPI, rounded to nearest: 2835 gives 72.009, stored as
      // 72.
      dpi_x = static_cast<uint32_t>(x * 0.0254 + 0.5);
      dpi_y = static_cast<uint32_t>(y * 0.0254 + 0.5);
    }
  }
  return SkipChunkRest(false);
}

int32_t ChunkContext::HandleGamma() {
  if (chunk_remaining >= 4) {
    uint8_t body[4];
    if (ReadBytes(body, 4) != 4) return FailureStatus(status::kDamaged);
    chunk_remaining -= 4;
    const int32_t value = static_cast<int32_t>(LoadBe32(body));
    // The chunk stores gamma × 100000; 0 and negative values are meaningless.
    if (value > 0) {
      double g = value / 100000.0;
      if (g > 21474.83) g = 21474.83;
      file_gamma = g;
      seen |= kSeenGamma;
    }
  }
  return SkipChunkRest(false);
}

int32_t ChunkContext::HandleEnd() {
  // IEND is accepted only after a header and at least one IDAT or JDAT.
  if ((seen & kSeenHeader) == 0 || (seen & (kSeenFirstIdat | kSeenFirstJdat)) == 0) {
    return status::kDamaged;
  }
  seen |= kSeenEnd;
  return SkipChunkRest(false);
}

bool ChunkContext::GammaCorrection(double* value) const {
  if ((seen & kSeenGamma) == 0 || (seen & kSeenColourSpace) != 0) return false;
  // With the default display gamma of 2.2, a file gamma of 0.45455 gives about 1.00001 and needs
  // no correction, while 1.0 gives 2.2 and is returned.
  const double g = display_gamma > 1e-5 ? display_gamma * file_gamma : file_gamma;
  if (g >= 0.95 && g <= 1.05) return false;
  *value = g;
  return true;
}

// DPI to pixels per metre, kept within the 31 bits PNG allows.
static uint32_t PixelsPerMetre(uint32_t dpi) {
  const double ppm = dpi / 0.0254 + 0.5;
  // The limit is tested before the cast, since a large DPI gives a double beyond uint32_t, whose
  // conversion is undefined. 72 DPI becomes 2835, which HandlePhys turns back into 72.
  return ppm >= 2147483647.0 ? 0x7FFFFFFFu : static_cast<uint32_t>(ppm);
}

int32_t ChunkContext::WritePhys(const FormatValueList* values) {
  uint32_t x = 0, y = 0;
  const bool has_x = values != nullptr && ValueList_GetInteger(values, param::kDPIX, &x);
  const bool has_y = values != nullptr && ValueList_GetInteger(values, param::kDPIY, &y);
  if (!has_x && !has_y) return 0;
  if (!has_x) x = y;
  if (!has_y) y = x;
  dpi_x = x;
  dpi_y = y;
  uint8_t body[9];
  StoreBe32(body, PixelsPerMetre(x));
  StoreBe32(body + 4, PixelsPerMetre(y));
  body[8] = 1;
  return WriteWholeChunk(chunk::kpHYs, 9, body);
}

}  // namespace png
