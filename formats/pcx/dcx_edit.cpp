// Editing DCX files in place: inserting, deleting and moving pages. Each
// operation reads and checks the whole table before it changes a byte, and
// returns the old page count on success.
#include <algorithm>
#include <cstring>

#include "formats/common/byte_reader.h"
#include "formats/pcx/dcx_table.h"
#include "formats/pcx/pcx_format.h"
#include "host/corelib30.h"
#include "module/status_codes.h"

namespace dcx {
namespace {

// The buffer that page data moves through: as large as memory allows, from
// 256 KiB down to 4 KiB.
struct CopyBuffer {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  CopyBuffer() {
    for (uint32_t s = 256 * 1024; s >= 4096 && data == nullptr; s /= 2) {
      data = static_cast<uint8_t*>(MKallocI(s, 255));
      size = data != nullptr ? s : 0;
    }
  }
  ~CopyBuffer() { MKfree(data); }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
};

// A table of u32 entries from the host allocator.
struct Entries {
  uint32_t* data = nullptr;
  explicit Entries(uint64_t count)
      : data(static_cast<uint32_t*>(MKallocI(sizeof(uint32_t) * count, 255))) {}
  ~Entries() { MKfree(data); }
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;
};

int32_t WriteAt(DSIO* stream, uint64_t at, const uint8_t* data, uint32_t n) {
  int32_t st = fbio::SeekTo(stream, kSeekBegin, static_cast<int64_t>(at));
  if (st != 0) return st;
  const IoResult r = stream->Write(data, n);
  if (status::Failed(IoStatus(r))) return IoStatus(r);
  return IoCount(r) == n ? status::kOk : corelib::kIoError;
}

// Copies n bytes from from to to, chunk by chunk, in the direction that
// never overwrites bytes not yet read: forward when moving down, backward
// when moving up. *moved tells whether any chunk reached the stream.
int32_t MoveData(DSIO* stream, uint64_t from, uint64_t to, uint64_t n, const CopyBuffer& buffer,
                 DCallback* callback, bool* moved = nullptr) {
  if (moved != nullptr) *moved = false;
  if (from == to) return status::kOk;
  const bool up = to > from;
  for (uint64_t done = 0; done < n;) {
    const auto chunk = static_cast<uint32_t>(std::min<uint64_t>(buffer.size, n - done));
    // Moving up, the chunks are taken from the end.
    const uint64_t offset = up ? n - done - chunk : done;
    int32_t st = fbio::RandomReadExact(stream, buffer.data, chunk, kSeekBegin,
                                       static_cast<int64_t>(from + offset));
    if (st == 0) st = WriteAt(stream, to + offset, buffer.data, chunk);
    if (st != 0) return status::Failed(st) ? st : status::kDamaged;
    if (moved != nullptr) *moved = true;
    done += chunk;
    // Once data moves, stopping halfway would leave a damaged file: a
    // cancel is not honoured here.
    if (callback != nullptr) (void)callback->Tick(1);
  }
  return status::kOk;
}

uint64_t Chunks(uint64_t bytes, uint32_t chunk) { return (bytes + chunk - 1) / chunk; }

int32_t WriteTable(DSIO* stream, const uint32_t* entries, uint32_t count) {
  const int32_t st = fbio::SeekTo(stream, kSeekBegin, static_cast<int64_t>(kTableStart));
  return st != 0 ? st : WriteEntries(stream, entries, count);
}

// Appends n zero bytes at the end of the data.
int32_t AppendZeros(DSIO* stream, uint64_t end, uint64_t n, const CopyBuffer& zeros) {
  int32_t st = fbio::SeekTo(stream, kSeekBegin, static_cast<int64_t>(end));
  for (uint64_t left = n; st == 0 && left != 0;) {
    const auto chunk = static_cast<uint32_t>(std::min<uint64_t>(left, zeros.size));
    const IoResult r = stream->Write(zeros.data, chunk);
    st = status::Failed(IoStatus(r)) ? IoStatus(r) : IoCount(r) == chunk ? 0 : corelib::kIoError;
    left -= chunk;
  }
  return st;
}

// Encodes the new pages one after the other from position on; their
// offsets go into slots.
int32_t EncodeNewPages(DSIO* stream, uint64_t position, FormatPageInfo** pages,
                       RowProviderFn* providers, void** contexts, uint32_t n, uint32_t* slots,
                       DCallback* callback) {
  for (uint32_t k = 0; k < n; ++k) {
    if (position >= kOffsetLimit) return status::kFileTooLarge;
    pcx::PcxContext page{};
    page.page_offset = position;
    const int32_t st = pcx::EncodePage(&page, stream, pages[k], providers[k],
                                       contexts != nullptr ? contexts[k] : nullptr, callback);
    if (status::Failed(st)) return st;
    slots[k] = static_cast<uint32_t>(position);
    position += page.page_length;
  }
  return status::kOk;
}

}  // namespace

int32_t InsertPages(void* /*unused*/, int32_t position, DSIO* stream, FormatPageInfo** pages,
                    RowProviderFn* providers, void** contexts, uint32_t n, DCallback* callback) {
  if (stream == nullptr || pages == nullptr || providers == nullptr) return status::kBadArgument;
  if (n == 0) return status::kBadArgument;  // nothing to insert
  for (uint32_t k = 0; k < n; ++k)
    if (pages[k] == nullptr || providers[k] == nullptr) return status::kBadArgument;
  PageTable table;
  int32_t st = ReadPageTable(stream, &table);
  if (st != 0) return st;
  const uint32_t m = table.count;
  const uint32_t at = position < 0 ? m : static_cast<uint32_t>(position);
  if (at > m) return status::kOutOfRange;

  // The table grows by 4n bytes and everything behind it moves up by as
  // much; every offset must still fit 32 bits.
  const uint64_t shift = kEntrySize * n;
  const uint64_t old_end = table.data_size;
  const uint64_t data_start = kTableStart + kEntrySize * (uint64_t{m} + 1);
  uint64_t highest = 0;
  for (uint32_t i = 0; i < m; ++i) highest = std::max<uint64_t>(highest, table.offsets[i]);
  if (highest + shift >= kOffsetLimit || old_end + shift >= kOffsetLimit)
    return status::kFileTooLarge;

  const uint64_t entries = uint64_t{m} + n + 1;
  Entries fresh(entries);
  CopyBuffer buffer;
  if (fresh.data == nullptr) return status::kOutOfMemory;
  if (buffer.data == nullptr) return status::kOutOfMemory;
  for (uint32_t i = 0; i < m; ++i)
    fresh.data[i < at ? i : i + n] = static_cast<uint32_t>(table.offsets[i] + shift);

  int64_t rows = 0;
  for (uint32_t k = 0; k < n; ++k) rows += pcx::EncodedRows(pages[k]->header.biHeight);
  const uint64_t data_length = old_end - data_start;
  if (callback != nullptr)
    callback->Start(static_cast<int64_t>(Chunks(data_length, buffer.size)) + rows, 1);
  // The new pages go behind the room for the larger table; until the old
  // data moves, the file before the old end is untouched, so a failure
  // only has to cut the file back.
  st = AppendZeros(stream, old_end, shift, buffer);
  if (st == 0)
    st = EncodeNewPages(stream, old_end + shift, pages, providers, contexts, n, fresh.data + at,
                        callback);
  bool moved = false;
  if (st == 0) {
    st = MoveData(stream, data_start, data_start + shift, data_length, buffer, callback, &moved);
    if (st == 0) st = WriteTable(stream, fresh.data, static_cast<uint32_t>(entries));
  }
  // A failure before the first chunk of old data landed leaves the old
  // bytes as they were: only what was appended has to go.
  if (st != 0 && !moved) (void)stream->SetNewSize(static_cast<int64_t>(old_end));
  if (callback != nullptr) callback->Finish();
  return st != 0 ? st : static_cast<int32_t>(m);
}

int32_t DeletePages(void* /*unused*/, int32_t first, int32_t count, DSIO* stream,
                    DCallback* callback) {
  if ((first < 0 && count < 0) || count == 0) return status::kBadArgument;
  if (stream == nullptr) return status::kBadArgument;
  PageTable table;
  int32_t st = ReadPageTable(stream, &table);
  if (st != 0) return st;
  const int64_t m = table.count;
  const int64_t start = first < 0 ? m - count : first;
  if (start < 0 || start >= m) return status::kOutOfRange;
  const int64_t removed = count < 0 || start + count > m ? m - start : count;
  if (removed == m) return status::kBadArgument;  // a DCX file keeps one page at least
  const auto keep = static_cast<uint32_t>(m - removed);

  Entries fresh(uint64_t{keep} + 1);
  Entries order(static_cast<uint64_t>(m));
  CopyBuffer buffer;
  if (fresh.data == nullptr || order.data == nullptr || buffer.data == nullptr)
    return status::kOutOfMemory;
  // The kept pages in file order, packed right behind the smaller table.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < m; ++i)
    if (i < start || i >= start + removed) order.data[kept++] = i;
  // By offset, then page order (std::sort takes no memory of its own).
  std::sort(order.data, order.data + kept, [&](uint32_t a, uint32_t b) {
    return table.offsets[a] != table.offsets[b] ? table.offsets[a] < table.offsets[b] : a < b;
  });
  if (callback != nullptr) callback->Start(keep, 1);
  uint64_t write = kTableStart + kEntrySize * (uint64_t{keep} + 1);
  for (uint32_t k = 0; k < kept && st == 0; ++k) {
    const uint32_t i = order.data[k];
    const uint32_t index = i < start ? i : static_cast<uint32_t>(i - removed);
    // Entries that share an offset share the page: its data moves once.
    if (k > 0 && table.offsets[order.data[k - 1]] == table.offsets[i]) {
      const uint32_t j = order.data[k - 1];
      fresh.data[index] = fresh.data[j < start ? j : static_cast<uint32_t>(j - removed)];
      continue;
    }
    fresh.data[index] = static_cast<uint32_t>(write);
    st = MoveData(stream, table.offsets[i], write, table.sizes[i], buffer, nullptr);
    write += table.sizes[i];
    if (callback != nullptr) (void)callback->Tick(1);
  }
  if (st == 0) st = WriteTable(stream, fresh.data, keep + 1);
  if (st == 0) {
    const int32_t size_status = stream->SetNewSize(static_cast<int64_t>(write));
    if (status::Failed(size_status)) st = size_status;
  }
  if (callback != nullptr) callback->Finish();
  return st != 0 ? st : static_cast<int32_t>(m);
}

int32_t MovePages(void* /*unused*/, int32_t first, int32_t count, int32_t destination,
                  DSIO* stream) {
  if ((first < 0 && (count < 0 || destination < 0)) || count == 0) return status::kBadArgument;
  if (stream == nullptr) return status::kBadArgument;
  PageTable table;
  int32_t st = ReadPageTable(stream, &table);
  if (st != 0) return st;
  const int64_t m = table.count;
  const int64_t start = first < 0 ? m - count : first;
  const int64_t to = destination < 0 ? m : destination;
  if (start < 0 || start >= m || to > m) return status::kOutOfRange;
  const int64_t moved = count < 0 || start + count > m ? m - start : count;
  if (to >= start && to <= start + moved) return status::kOutOfRange;  // nothing moves

  // Only the table changes: the block and the pages between it and the
  // destination trade places.
  uint32_t* o = table.offsets;
  if (to > start)
    std::rotate(o + start, o + start + moved, o + to);
  else
    std::rotate(o + to, o + start, o + start + moved);
  st = WriteTable(stream, o, static_cast<uint32_t>(m));
  return st != 0 ? st : static_cast<int32_t>(m);
}

}  // namespace dcx
