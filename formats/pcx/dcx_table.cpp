/*
 * Reads, checks and writes the DCX offset table: little-endian 32-bit page offsets behind the
 * signature, closed by a 0 entry. WalkTable is tolerant, marking bad entries and going on, so that
 * damaged files can still be opened. ReadPageTable is strict and refuses the table at the first
 * fault, because editing moves data according to it. Opening and editing both read the table
 * twice, to count and then to fill arrays of that size, and ComputeSizes derives page lengths from
 * the offsets.
 */
#include "formats/pcx/dcx_table.h"

#include <algorithm>

#include "formats/common/byte_reader.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace dcx {
namespace {

int32_t ReadEntry(DSIO* stream, uint64_t at, uint32_t* value) {
  uint8_t b[4];
  const int32_t st =
      fbio::RandomReadExact(stream, b, sizeof(b), kSeekBegin, static_cast<int64_t>(at));
  if (st == 0) *value = fbio::LoadLe32(b);
  return st;
}

// A negative size becomes 0; cast directly, it would turn into a huge limit that every range check
// passes.
uint64_t DataSize(DSIO* stream) {
  const int64_t size = stream->GetDataSize();
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// Reads the strict table: counts entries, and stores them when offsets is
// not null (at most max of them).
int32_t ScanStrict(DSIO* stream, uint64_t size, uint32_t max, uint32_t* offsets,
                   uint32_t* count) {
  // No count is stored in the file, so the lowest offset seen bounds the table. A first offset of
  // 12 leaves room for the entry at 4 and the 0 at 8; an offset of 8 fails on the next turn.
  uint64_t limit = size;
  uint32_t n = 0;
  for (uint64_t at = kTableStart;; at += kEntrySize) {
    // This entry, or the 0 that must follow the last one, would run into
    // the first page or past the end.
    if (at + kEntrySize > limit) return status::kDamaged;
    uint32_t offset = 0;
    const int32_t st = ReadEntry(stream, at, &offset);
    if (st != 0) return status::Failed(st) ? st : status::kDamaged;
    if (offset == 0) break;
    if (uint64_t{offset} + sizeof(pcx::Header) > size) return status::kDamaged;
    if (offsets != nullptr) {
      if (n == max) return status::kDamaged;
      offsets[n] = offset;
    }
    limit = std::min<uint64_t>(limit, offset);
    ++n;
  }
  *count = n;
  return status::kOk;
}

}  // namespace

PageTable::~PageTable() {
  MKfree(offsets);
  MKfree(sizes);
}

// A stream too short for four bytes counts as another format, not as a read error.
int32_t ReadSignature(DSIO* stream) {
  uint8_t b[4];
  int32_t st = fbio::SeekTo(stream, kSeekBegin, 0);
  if (st == 0) st = fbio::ReadExact(stream, b, sizeof(b));
  if (st == status::kShortRead) return status::kNotThisFormat;
  if (st != 0) return st;
  return fbio::LoadLe32(b) == pcx::kDcxSignature ? status::kOk : status::kNotThisFormat;
}

// With null offsets it only counts and ignores max; otherwise offsets and valid must both hold max
// entries. Read errors are not returned but end the walk as damaged.
WalkResult WalkTable(DSIO* stream, uint32_t max, uint32_t* offsets, bool* valid) {
  WalkResult r;
  const uint64_t size = DataSize(stream);
  uint64_t limit = size;
  for (uint64_t at = kTableStart;; at += kEntrySize) {
    if (at + kEntrySize > limit) {
      r.damaged = true;  // no 0 entry before the pages or the end
      break;
    }
    uint32_t offset = 0;
    if (ReadEntry(stream, at, &offset) != 0) {
      r.damaged = true;
      break;
    }
    if (offset == 0) break;
    // An entry pointing back into the signature or the table is no page,
    // and it does not stop the walk; any other offset marks where page
    // data begins at the latest.
    const bool behind = offset < at + kEntrySize;
    if (!behind) limit = std::min<uint64_t>(limit, offset);
    // The order matters: the header is read only if the offset lies behind the table so far and a
    // whole header fits.
    const bool ok = !behind && uint64_t{offset} + sizeof(pcx::Header) <= size &&
                    pcx::CheckHeader(stream, offset) == pcx::kProbeCertain;
    if (offsets != nullptr) {
      if (r.entries == max) {
        r.damaged = true;  // more entries than the first pass saw
        break;
      }
      offsets[r.entries] = offset;
      valid[r.entries] = ok;
    }
    ++r.entries;
    if (ok) ++r.valid;
    r.last_valid = ok;
  }
  return r;
}

// The result is false only when memory runs out. Entries sharing an offset get the same size,
// since upper_bound skips equals: offsets 500, 200, 500 in 900 bytes give 400, 300, 400.
bool ComputeSizes(const uint32_t* offsets, uint32_t count, uint64_t data_size, uint64_t* sizes) {
  if (count == 0) return true;
  auto* sorted = static_cast<uint32_t*>(MKallocI(sizeof(uint32_t) * uint64_t{count}, 255));
  if (sorted == nullptr) return false;
  std::copy(offsets, offsets + count, sorted);
  std::sort(sorted, sorted + count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t* next = std::upper_bound(sorted, sorted + count, offsets[i]);
    const uint64_t end = next != sorted + count ? std::min<uint64_t>(*next, data_size) : data_size;
    // An offset at or past the end of the data gets 0 where the subtraction would wrap.
    sizes[i] = end > offsets[i] ? end - offsets[i] : 0;
  }
  MKfree(sorted);
  return true;
}

// Expects a fresh table, as array pointers already in it would be overwritten. Arrays left by a
// failure are released by the destructor, and count is set only once all is checked.
int32_t ReadPageTable(DSIO* stream, PageTable* table) {
  int32_t st = ReadSignature(stream);
  if (st != 0) return st;
  const uint64_t size = DataSize(stream);
  uint32_t count = 0;
  if ((st = ScanStrict(stream, size, 0, nullptr, &count)) != 0) return st;
  table->data_size = size;
  table->count = 0;
  if (count == 0) return status::kOk;
  table->offsets = static_cast<uint32_t*>(MKallocI(sizeof(uint32_t) * uint64_t{count}, 255));
  table->sizes = static_cast<uint64_t*>(MKallocI(sizeof(uint64_t) * uint64_t{count}, 255));
  if (table->offsets == nullptr || table->sizes == nullptr) return status::kOutOfMemory;
  uint32_t again = 0;
  if ((st = ScanStrict(stream, size, count, table->offsets, &again)) != 0) return st;
  // Catches a table that shrank between the scans; one that grew is refused inside ScanStrict.
  if (again != count) return status::kDamaged;
  if (!ComputeSizes(table->offsets, count, size, table->sizes)) return status::kOutOfMemory;
  table->count = count;
  return status::kOk;
}

// Writes at the current position, so callers seek first. Up to 1024 entries go out at a time: 2500
// become 1024, 1024 and 452.
int32_t WriteEntries(DSIO* stream, const uint32_t* entries, uint32_t count) {
  uint8_t chunk[4096];
  constexpr uint32_t kPerChunk = sizeof(chunk) / 4;
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(count - done, kPerChunk);
    for (uint32_t i = 0; i < n; ++i) fbio::StoreLe32(chunk + 4 * i, entries[done + i]);
    const IoResult r = stream->Write(chunk, 4 * n);
    if (status::Failed(IoStatus(r))) return IoStatus(r);
    if (IoCount(r) != 4 * n) return corelib::kIoError;
    done += n;
  }
  return status::kOk;
}

}  // namespace dcx
