// The host allocator. All module memory comes from here.
#pragma once
#include <cstddef>

// Returns a zero-filled block of size bytes (flags: callers pass 255), or
// null when memory runs out.
void* MKallocI(size_t size, unsigned flags);
// Resizes a block (bytes beyond the old size are zero); null on failure, in
// which case the old block is untouched.
void* MKreallocI(void* block, size_t size, unsigned flags);
void MKfree(void* block);
