// Error-text registry: a facility (the second byte of a status) maps to a
// name and a table of texts by the status's low 16 bits. The texts are copied,
// so a library that registered them may be unloaded without leaving dangling
// pointers behind. A pointer from LookupFacilityErrorText stays valid only
// until its facility is registered again or removed; code that may race
// with loading and unloading copies the text under the lock instead
// (CopyFacilityErrorText).
#include "host/errors.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "host/corelib_status.h"

namespace {

// Several libraries may register the same facility (two copies of one
// module loaded from different paths, say). Each registration counts: the
// newest table is the one looked up, and the facility stays until as many
// unregistrations have come as registrations, so unloading one copy does
// not take the texts from under the other.
struct Facility {
  std::string name;
  std::map<uint32_t, std::string> texts;
  uint32_t registrants = 0;
};

std::mutex g_mutex;

std::map<uint32_t, std::unique_ptr<Facility>>& Registry() {
  static auto* registry = new std::map<uint32_t, std::unique_ptr<Facility>>();
  return *registry;
}

// Copies text into buffer (size bytes, always terminated when size > 0)
// and returns the length of the whole text.
uint32_t CopyOut(const std::string& text, char* buffer, uint32_t size) {
  if (buffer != nullptr && size != 0) {
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
  }
  return static_cast<uint32_t>(text.size());
}

}  // namespace

int32_t RegisterFacilityErrorInfo(uint32_t facility, const DS_ECodeDescription* table,
                                  uint32_t count, const char* name) {
  if (facility > 0xFF || (!table && count)) return corelib::kInvalidArgument;
  try {
    auto entry = std::make_unique<Facility>();
    if (name) entry->name = name;
    for (uint32_t i = 0; i < count; ++i) {
      if (table[i].text) entry->texts[table[i].code & 0xFFFFu] = table[i].text;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    std::unique_ptr<Facility>& slot = Registry()[facility];
    entry->registrants = slot ? slot->registrants + 1 : 1;
    slot = std::move(entry);
  } catch (const std::bad_alloc&) {
    return corelib::kOutOfMemory;
  }
  return 0;
}

int32_t UnRegisterFacilityErrorInfo(uint32_t facility) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto f = Registry().find(facility);
  if (f == Registry().end()) return corelib::kInvalidArgument;
  if (--f->second->registrants == 0) Registry().erase(f);
  return 0;
}

const char* LookupFacilityErrorText(uint32_t status) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto f = Registry().find((status >> 16) & 0xFFu);
  if (f == Registry().end()) return nullptr;
  auto t = f->second->texts.find(status & 0xFFFFu);
  return t == f->second->texts.end() ? nullptr : t->second.c_str();
}

const char* LookupFacilityName(uint32_t facility) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto f = Registry().find(facility);
  return f == Registry().end() ? nullptr : f->second->name.c_str();
}

int32_t CopyFacilityErrorText(uint32_t status, char* buffer, uint32_t size, uint32_t* length) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (buffer != nullptr && size != 0) buffer[0] = 0;
  auto f = Registry().find((status >> 16) & 0xFFu);
  if (f == Registry().end()) return corelib::kInvalidArgument;
  auto t = f->second->texts.find(status & 0xFFFFu);
  if (t == f->second->texts.end()) return corelib::kInvalidArgument;
  const uint32_t n = CopyOut(t->second, buffer, size);
  if (length != nullptr) *length = n;
  return 0;
}
