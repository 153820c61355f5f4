#include "platform/corelib30/large_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/memory_account.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept block reads as freed memory, and the slack behind a block's bytes as
// out of bounds, so that the address sanitizer still sees overruns and late
// uses of frames that never pass through malloc.
#define FB_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define FB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
// Poisoned bytes always follow a block, as a redzone would: mappings may lie
// next to each other, and an overrun must not land in the next frame unseen.
constexpr size_t kGuardBytes = 4096;
#else
constexpr size_t kGuardBytes = 0;
#define FB_POISON(p, n) ((void)(p), (void)(n))
#define FB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace corelib_large {
namespace {

constexpr size_t kMaxCachedBlocks = 32;

struct Kept {
  void* base;
  size_t mapped;
};

std::mutex g_mutex;
Kept g_kept[kMaxCachedBlocks];  // oldest first
size_t g_kept_count = 0;
std::atomic<uint64_t> g_cached{0};

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

size_t MappedSize(size_t bytes) { return (bytes + PageSize() - 1) / PageSize() * PageSize(); }

void Unmap(void* base, size_t mapped) {
  FB_UNPOISON(base, mapped);  // the address may be mapped again by anyone
  munmap(base, mapped);
}

// A fresh mapping, zero-filled by the system. No huge pages: where the
// system has them on request, faulting one in may wait for the kernel to
// compact memory, and on a busy machine that cost more than it saved.
void* MapFresh(size_t mapped) {
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// The room kept blocks may take beside the bytes in use.
uint64_t Room(uint64_t in_use, uint64_t limit) {
  if (limit == 0) return kMaxCachedBytes;
  return in_use >= limit ? 0 : std::min(kMaxCachedBytes, limit - in_use);
}

// Takes the oldest kept blocks out until `room` holds the rest plus `extra`
// bytes (and, with a slot wanted, one slot is free); returns how many went
// into `out`, to be unmapped once the lock is let go.
size_t EvictLocked(uint64_t room, size_t extra, bool want_slot, Kept* out) {
  size_t n = 0;
  uint64_t cached = g_cached.load(std::memory_order_relaxed);
  while (n < g_kept_count &&
         (cached + extra > room || (want_slot && g_kept_count - n == kMaxCachedBlocks))) {
    cached -= g_kept[n].mapped;
    out[n] = g_kept[n];
    ++n;
  }
  std::move(g_kept + n, g_kept + g_kept_count, g_kept);
  g_kept_count -= n;
  g_cached.store(cached, std::memory_order_relaxed);
  return n;
}

void EvictTo(uint64_t room) {
  Kept evicted[kMaxCachedBlocks];
  size_t n;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    n = EvictLocked(room, 0, false, evicted);
  }
  for (size_t i = 0; i < n; ++i) Unmap(evicted[i].base, evicted[i].mapped);
}

// Before each block, in the first bytes of its mapping: the mapping's size
// (a kept block taken for a smaller request keeps its own).
struct alignas(64) Header {
  size_t mapped;
  uint64_t magic;
};
constexpr uint64_t kLiveMagic = 0x4C61726765426C6Bull;  // "LargeBlk"
constexpr uint64_t kKeptMagic = 0x4B657074426C6F63ull;

// Going on would hand out or unmap memory that is not ours.
[[noreturn]] void Corrupt(const void* block) {
  std::fprintf(stderr, "corelib30: a large block freed twice, not from the allocator or overwritten (%p)\n",
               block);
  std::abort();
}

// The smallest kept mapping of at least `mapped` bytes, taken out of the
// list; not one more than twice the size, so that a small page does not
// pin a large mapping.
Header* TakeKept(size_t mapped) {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t best = g_kept_count;
  for (size_t i = 0; i < g_kept_count; ++i) {
    const size_t m = g_kept[i].mapped;
    if (m >= mapped && m / 2 <= mapped && (best == g_kept_count || m < g_kept[best].mapped)) best = i;
  }
  if (best == g_kept_count) return nullptr;
  Header* h = static_cast<Header*>(g_kept[best].base);
  g_cached.fetch_sub(g_kept[best].mapped, std::memory_order_relaxed);
  std::move(g_kept + best + 1, g_kept + g_kept_count, g_kept + best);
  --g_kept_count;
  return h;
}

void* AllocateLarge(size_t bytes) {
  if (bytes > SIZE_MAX - PageSize() - sizeof(Header) - kGuardBytes) return nullptr;
  const size_t mapped = MappedSize(sizeof(Header) + bytes + kGuardBytes);
  Header* h = TakeKept(mapped);
  const bool reused = h != nullptr;
  if (reused) {
    FB_UNPOISON(h, sizeof(Header));
    if (h->magic != kKeptMagic) Corrupt(h + 1);
  } else {
    h = static_cast<Header*>(MapFresh(mapped));
    if (h == nullptr) return nullptr;
    h->mapped = mapped;
  }
  h->magic = kLiveMagic;
  void* block = h + 1;
  FB_POISON(h, h->mapped);
  FB_UNPOISON(block, bytes);
  // A fresh mapping is zero already; a kept one holds its last page.
  if (reused) std::memset(block, 0, bytes);
  return block;
}

void FreeLarge(void* block) {
  Header* h = static_cast<Header*>(block) - 1;
  FB_UNPOISON(h, sizeof(Header));
  if (h->magic != kLiveMagic) Corrupt(block);
  const size_t mapped = h->mapped;
  const uint64_t room = Room(corelib::MemoryInUse(), corelib::MemoryLimit());
  if (mapped > room) {
    Unmap(h, mapped);
    return;
  }
  h->magic = kKeptMagic;
  FB_POISON(h, mapped);
  Kept evicted[kMaxCachedBlocks];
  size_t n;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    n = EvictLocked(room, mapped, true, evicted);
    g_kept[g_kept_count++] = Kept{h, mapped};
    g_cached.fetch_add(mapped, std::memory_order_relaxed);
  }
  for (size_t i = 0; i < n; ++i) Unmap(evicted[i].base, evicted[i].mapped);
}

}  // namespace

void* Allocate(size_t bytes) {
  return bytes >= kLargeBlockBytes ? AllocateLarge(bytes) : std::calloc(1, bytes != 0 ? bytes : 1);
}

void Free(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes >= kLargeBlockBytes)
    FreeLarge(block);
  else
    std::free(block);
}

void FitUnderLimit(uint64_t in_use, uint64_t limit) {
  if (limit == 0) return;
  const uint64_t room = Room(in_use, limit);
  if (g_cached.load(std::memory_order_relaxed) > room) EvictTo(room);
}

void ReleaseCached() { EvictTo(0); }

uint64_t CachedBytes() { return g_cached.load(std::memory_order_relaxed); }

}  // namespace corelib_large
