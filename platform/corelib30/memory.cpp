// The host allocator. Every block carries a small header with its size, so
// that MKreallocI can zero the bytes a block grows by: callers rely on fresh
// memory reading as zero.
#include "host/memory.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
std::atomic<long> g_outstanding{0};

// True when this allocation is the one a test asked to fail.
bool InjectedFailure() {
  long n = g_fail_countdown.load(std::memory_order_relaxed);
  while (n > 0) {
    if (g_fail_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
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
  void* raw = std::calloc(1, sizeof(BlockHeader) + size);
  if (!raw) return nullptr;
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
  void* raw = std::realloc(h, sizeof(BlockHeader) + size);
  if (!raw) return nullptr;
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
  std::free(h);
}

namespace corelib_test {
void FailAllocationAt(long n) { g_fail_countdown.store(n > 0 ? n : 0, std::memory_order_relaxed); }
long OutstandingAllocations() { return g_outstanding.load(std::memory_order_relaxed); }
}  // namespace corelib_test
