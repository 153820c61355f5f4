// The host allocator. Every block carries a small header with its size, so
// that MKreallocI can zero the bytes a block grows by: callers rely on fresh
// memory reading as zero.
#include "host/memory.h"
#include "host/memory_account.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/corelib30/large_blocks.h"
#include "platform/corelib30/test_hooks.h"

namespace {

// 16 bytes keep the caller's block as aligned as malloc's own result.
struct alignas(16) BlockHeader {
  size_t size;
  uint64_t magic;
};
static_assert(sizeof(BlockHeader) == 16, "block header is 16 bytes");

constexpr uint64_t kLiveMagic = 0x4D4B616C6C6F6349ull;  // "MKallocI"
constexpr uint64_t kFreedMagic = 0x6672656564626C6Bull;

std::atomic<long> g_fail_countdown{0};
// Set by FailAllocationsFrom: once the countdown fires, every later
// allocation fails too. g_fail_fired tells that the countdown reached zero.
std::atomic<bool> g_fail_sticky{false};
std::atomic<bool> g_fail_fired{false};
std::atomic<long> g_outstanding{0};

// The memory account: bytes charged now, the limit (0: none), and how many
// charges the limit refused.
std::atomic<uint64_t> g_in_use{0};
std::atomic<uint64_t> g_limit{0};
std::atomic<uint64_t> g_refusals{0};

// True when this allocation is the one a test asked to fail.
bool InjectedFailure() {
  if (g_fail_sticky.load(std::memory_order_relaxed) && g_fail_fired.load(std::memory_order_relaxed))
    return true;
  long n = g_fail_countdown.load(std::memory_order_relaxed);
  while (n > 0) {
    if (g_fail_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
      if (n == 1) g_fail_fired.store(true, std::memory_order_relaxed);
      return n == 1;
    }
  }
  return false;
}

BlockHeader* HeaderOf(void* block) {
  BlockHeader* h = static_cast<BlockHeader*>(block) - 1;
  if (h->magic != kLiveMagic) {
    // A pointer that did not come from MKallocI, or one freed already:
    // continuing would corrupt the heap.
    std::fprintf(stderr, "corelib30: MKfree/MKreallocI of a block not from MKallocI (%p)\n", block);
    std::abort();
  }
  return h;
}

}  // namespace

void* MKallocI(size_t size, unsigned /*flags*/) {
  if (size > SIZE_MAX - sizeof(BlockHeader) || InjectedFailure()) return nullptr;
  if (!corelib::ChargeMemory(size)) return nullptr;
  void* raw = std::calloc(1, sizeof(BlockHeader) + size);
  if (!raw) {
    corelib::CreditMemory(size);
    return nullptr;
  }
  BlockHeader* h = static_cast<BlockHeader*>(raw);
  h->size = size;
  h->magic = kLiveMagic;
  g_outstanding.fetch_add(1, std::memory_order_relaxed);
  return h + 1;
}

void* MKreallocI(void* block, size_t size, unsigned flags) {
  if (!block) return MKallocI(size, flags);
  BlockHeader* h = HeaderOf(block);
  if (size > SIZE_MAX - sizeof(BlockHeader) || InjectedFailure()) return nullptr;
  size_t old_size = h->size;
  if (size > old_size && !corelib::ChargeMemory(size - old_size)) return nullptr;
  void* raw = std::realloc(h, sizeof(BlockHeader) + size);
  if (!raw) {
    if (size > old_size) corelib::CreditMemory(size - old_size);
    return nullptr;
  }
  if (size < old_size) corelib::CreditMemory(old_size - size);
  h = static_cast<BlockHeader*>(raw);
  if (size > old_size) std::memset(reinterpret_cast<uint8_t*>(h + 1) + old_size, 0, size - old_size);
  h->size = size;
  return h + 1;
}

void MKfree(void* block) {
  if (!block) return;
  BlockHeader* h = HeaderOf(block);
  h->magic = kFreedMagic;
  g_outstanding.fetch_sub(1, std::memory_order_relaxed);
  corelib::CreditMemory(h->size);
  std::free(h);
}

namespace corelib {

void SetMemoryLimit(uint64_t bytes) {
  g_limit.store(bytes, std::memory_order_relaxed);
  corelib_large::FitUnderLimit(MemoryInUse(), bytes);
}
uint64_t MemoryLimit() { return g_limit.load(std::memory_order_relaxed); }
uint64_t MemoryInUse() { return g_in_use.load(std::memory_order_relaxed); }
uint64_t MemoryRefusals() { return g_refusals.load(std::memory_order_relaxed); }

bool ChargeMemory(uint64_t bytes) {
  uint64_t used = g_in_use.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t limit = g_limit.load(std::memory_order_relaxed);
    if (limit != 0 && (bytes > limit || used > limit - bytes)) {
      g_refusals.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (g_in_use.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) {
      // Freed frames kept for reuse give way to what is charged.
      corelib_large::FitUnderLimit(used + bytes, limit);
      return true;
    }
  }
}

void CreditMemory(uint64_t bytes) {
  uint64_t used = g_in_use.load(std::memory_order_relaxed);
  while (!g_in_use.compare_exchange_weak(used, used > bytes ? used - bytes : 0, std::memory_order_relaxed)) {
  }
}

}  // namespace corelib

namespace corelib_test {
void FailAllocationAt(long n) {
  g_fail_sticky.store(false, std::memory_order_relaxed);
  g_fail_fired.store(false, std::memory_order_relaxed);
  g_fail_countdown.store(n > 0 ? n : 0, std::memory_order_relaxed);
}
void FailAllocationsFrom(long n) {
  FailAllocationAt(n);
  g_fail_sticky.store(true, std::memory_order_relaxed);
}
bool AllocationFailureReached() { return g_fail_fired.load(std::memory_order_relaxed); }
long OutstandingAllocations() { return g_outstanding.load(std::memory_order_relaxed); }
}  // namespace corelib_test
