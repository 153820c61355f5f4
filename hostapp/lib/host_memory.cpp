// The host's memory limit, on the runtime library's memory account.
#include <atomic>
#include <cstdio>

#include "formatbase_host.h"
#include "host/memory_account.h"

namespace fbhost {
namespace {

// Records that a limit has been chosen, whether by the host or by the default; atomic, since loads
// and limit changes may come from different threads.
std::atomic<bool> g_limit_set{false};

}  // namespace

void SetMemoryLimit(uint64_t bytes) {
  // Raised before the limit itself is passed on, so that a Module::Load starting from here on does
  // not put the default over the host's choice.
  g_limit_set = true;
  corelib::SetMemoryLimit(bytes);
}

// For Module::Load: a host that never chose a limit gets the default.
void ApplyDefaultMemoryLimit() {
  // The exchange tests and sets in one step: of several loads, just the first to get here applies
  // the default.
  if (!g_limit_set.exchange(true)) corelib::SetMemoryLimit(kDefaultMemoryLimit);
}

uint64_t MemoryLimit() { return corelib::MemoryLimit(); }
uint64_t MemoryInUse() { return corelib::MemoryInUse(); }
uint64_t MemoryRefusals() { return corelib::MemoryRefusals(); }

std::string ByteText(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double v = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (v >= 1024 && unit < 5) {
    v /= 1024;
    ++unit;
  }
  char text[32];
  // One decimal for a fraction below 10, none otherwise: 1536 bytes give 1.5 KiB, 2048 give 2 KiB.
  std::snprintf(text, sizeof text, v < 10 && v != static_cast<uint64_t>(v) ? "%.1f %s" : "%.0f %s", v,
                kUnits[unit]);
  return text;
}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
  if (this != &other) {
    Release();
    bytes_ = other.bytes_;
    // Emptied so that the same bytes are not credited twice.
    other.bytes_ = 0;
  }
  return *this;
}

bool MemoryCharge::Add(uint64_t bytes) {
  if (!corelib::ChargeMemory(bytes)) return false;
  // Counted after the account accepts them, so Release gives back exactly what was granted.
  bytes_ += bytes;
  return true;
}

void MemoryCharge::Release() {
  if (bytes_ != 0) corelib::CreditMemory(bytes_);
  bytes_ = 0;
}

}  // namespace fbhost
