// The memory account of the host process. Every block of the host allocator
// (MKallocI, MKreallocI, MKfree) charges and credits it by itself, and a host
// charges its own large buffers (frame buffers, inputs held in memory) with
// ChargeMemory, so that one limit covers everything held for a piece of work
// at once. With a limit, an allocator block that would pass it is refused as
// if memory had run out.
#pragma once
#include <cstdint>

namespace corelib {

// 0: no limit (the default).
void SetMemoryLimit(uint64_t bytes);
uint64_t MemoryLimit();
// Bytes charged now: live allocator blocks and the host's own charges.
uint64_t MemoryInUse();
// Charges bytes unless that would pass the limit; false, with nothing
// charged, when it would.
[[nodiscard]] bool ChargeMemory(uint64_t bytes);
void CreditMemory(uint64_t bytes);
// Charges the limit refused since the process started (allocator blocks
// included), so that a caller can tell the limit from a real shortage.
uint64_t MemoryRefusals();

}  // namespace corelib
