// Blocks of a megabyte and more: frame buffers and the allocator's large
// blocks. Each is a mapping of its own, and a freed one is kept for the next
// large request instead of going back to the system.
//
// Why: a batch converts many pages at once, and every page wants two or
// three frames of the same few sizes. Handing each frame back to the system
// and asking for a new one costs a page fault per 4 KiB touched, and the
// unmapping stops every thread of the process while the page tables change;
// with a dozen jobs that is most of what a light format costs. Reused blocks
// are zeroed by the caller's thread instead.
//
// What is kept is bounded: at most kMaxCachedBytes, and never so much that
// the kept blocks and the memory account's bytes in use together pass the
// account's limit. Kept blocks are not charged to the account (they hold no
// data); a charge that would leave too little room for them releases them.
#pragma once
#include <cstddef>
#include <cstdint>

namespace corelib_large {

constexpr size_t kLargeBlockBytes = size_t{1} << 20;
constexpr uint64_t kMaxCachedBytes = uint64_t{256} << 20;

// A zero-filled block of bytes, or null when the system gives no memory.
// Below kLargeBlockBytes it comes from malloc.
void* Allocate(size_t bytes);
// A block from Allocate, with the size it was asked for.
void Free(void* block, size_t bytes);
// Gives every kept block back to the system.
void ReleaseCached();
// Bytes kept for reuse now.
uint64_t CachedBytes();
// Releases kept blocks until they and in_use fit under limit (0: no limit).
void FitUnderLimit(uint64_t in_use, uint64_t limit);

}  // namespace corelib_large
