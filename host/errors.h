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

// Registrations are counted: a facility registered n times (by several
// libraries, or by one loaded twice) keeps the newest table until it has
// been unregistered n times.
int32_t RegisterFacilityErrorInfo(uint32_t facility, const DS_ECodeDescription* table,
                                  uint32_t count, const char* name);
int32_t UnRegisterFacilityErrorInfo(uint32_t facility);
// The registered text of a status (its facility and low 16 bits), or null.
// The pointer is valid until the facility is registered again or removed.
const char* LookupFacilityErrorText(uint32_t status);
// The name a facility was registered under, or null.
const char* LookupFacilityName(uint32_t facility);
// Copies the registered text of a status into buffer (size bytes, always
// terminated when size > 0), under the registry's lock, and sets *length
// (when not null) to the whole text's length. 0, or a negative status when
// the status has no text (buffer then holds an empty string).
int32_t CopyFacilityErrorText(uint32_t status, char* buffer, uint32_t size, uint32_t* length);
