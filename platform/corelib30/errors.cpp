// Error-text registry: a facility (the second byte of a status) maps to a
// name and a table of texts by the status's low 16 bits. The texts are copied,
// so a library that registered them may be unloaded without leaving dangling
// pointers behind; a looked-up text stays valid until its facility is
// unregistered or registered again.
#include "host/errors.h"

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "host/corelib_status.h"

namespace {

struct Facility {
  std::string name;
  std::map<uint32_t, std::string> texts;
};

std::mutex g_mutex;

std::map<uint32_t, std::unique_ptr<Facility>>& Registry() {
  static auto* registry = new std::map<uint32_t, std::unique_ptr<Facility>>();
  return *registry;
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
    Registry()[facility] = std::move(entry);
  } catch (const std::bad_alloc&) {
    return corelib::kOutOfMemory;
  }
  return 0;
}

int32_t UnRegisterFacilityErrorInfo(uint32_t facility) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Registry().erase(facility) ? 0 : corelib::kInvalidArgument;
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
