// The DCX page table: the walk that probe and open make over a table that
// may be damaged, and the strict reading that the editing operations need
// before they change anything.
#pragma once
#include <cstdint>

#include "formats/pcx/pcx_format.h"

namespace dcx {

// Size of one table entry and where the entries start (after the signature).
constexpr uint64_t kEntrySize = 4;
constexpr uint64_t kTableStart = 4;
// Offsets are 32-bit: no page may start at 4 GiB or beyond.
constexpr uint64_t kOffsetLimit = UINT64_C(1) << 32;

// 0 when the stream starts with the DCX signature, kNotThisFormat for
// another signature, or the read's failing status.
int32_t ReadSignature(DSIO* stream);

// What a walk over the table found.
struct WalkResult {
  uint32_t entries = 0;      // non-zero entries read
  uint32_t valid = 0;        // of them, pages with a valid PCX header
  bool damaged = false;      // a read failed, or the table had no end
  bool last_valid = false;   // the last entry examined was a valid page
};

// Walks the table from offset 4 to its 0 entry. The walk stops at the
// lowest page offset seen and at the end of the data, so a table can never
// reach into page data and a small file yields few entries. For each entry,
// when offsets is not null, offsets[i] receives the entry and valid[i]
// whether a PCX header is there (both arrays of at least max entries).
WalkResult WalkTable(DSIO* stream, uint32_t max, uint32_t* offsets, bool* valid);

// The table as the editing operations read it: offsets in page order and
// each page's size, the distance to the next larger offset of any entry
// (the page with the largest offset runs to the end of the data).
struct PageTable {
  uint32_t count = 0;
  uint32_t* offsets = nullptr;
  uint64_t* sizes = nullptr;
  uint64_t data_size = 0;
  PageTable() = default;
  PageTable(const PageTable&) = delete;
  PageTable& operator=(const PageTable&) = delete;
  ~PageTable();
};

// Reads and checks the table: kNotThisFormat for another signature,
// kDamaged for a table without its 0 entry, one that runs into page data or
// past the end, or an entry inside the table or too close to the end for a
// PCX header. Nothing is changed on the stream.
int32_t ReadPageTable(DSIO* stream, PageTable* table);

// Page sizes from offsets (count entries), each at most up to data_size.
// Sorts a copy once; false when memory runs out.
bool ComputeSizes(const uint32_t* offsets, uint32_t count, uint64_t data_size, uint64_t* sizes);

// Writes count entries at the current position, little-endian.
int32_t WriteEntries(DSIO* stream, const uint32_t* entries, uint32_t count);

}  // namespace dcx
