// Error-text registry of the host runtime library.
#pragma once
#include <cstdint>

#pragma pack(push, 1)
struct DS_ECodeDescription {
  uint32_t code;  // low 16 bits of the status
  const char* text;
};
#pragma pack(pop)
static_assert(sizeof(DS_ECodeDescription) == 12, "DS_ECodeDescription is 12 bytes");

int32_t RegisterFacilityErrorInfo(uint32_t facility, const DS_ECodeDescription* table,
                                  uint32_t count, const char* name);
int32_t UnRegisterFacilityErrorInfo(uint32_t facility);
// The registered text of a status (its facility and low 16 bits), or null.
const char* LookupFacilityErrorText(uint32_t status);
// The name a facility was registered under, or null.
const char* LookupFacilityName(uint32_t facility);
